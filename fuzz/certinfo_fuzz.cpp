// KTO_ExtractCertInfo(Ex) and KTO_PKC_GetHashAlg on arbitrary bytes: every text
// stays inside its field, and the record's DN texts are the Name renderer's.
#include <Tarvok.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  auto ex = std::make_unique<KTO_CERT_INFO_EX>();
  int rc = KTO_ExtractCertInfoEx(0, nullptr, data, static_cast<int>(size), 1, ex.get());
  const KTO_CERT_INFO& i = ex->info;
  KTO_BIN whole{static_cast<uint32_t>(size), const_cast<uint8_t*>(data)};
  int digest = -1;
  if (KTO_PKC_GetHashAlg(&digest, &whole) == 0 && (digest < 1 || digest > 8)) std::abort();
  if (rc == 0) {
    // Every text field ends inside its field.
    if (!std::memchr(i.issuerDN, 0, sizeof(i.issuerDN)) || !std::memchr(i.subjectDN, 0, sizeof(i.subjectDN)) ||
        !std::memchr(i.crlDistributionPoints, 0, sizeof(i.crlDistributionPoints)) ||
        !std::memchr(ex->corporationName, 0, sizeof(ex->corporationName)))
      std::abort();
    // The record and the Name renderer agree.
    KTO_BIN in{static_cast<uint32_t>(size), const_cast<uint8_t*>(data)};
    void* pdu = nullptr;
    if (KTO_ASN_DecodePDU(&pdu, &in, KTO_PDU_CERTIFICATE) == 0) {
      char* dn = nullptr;
      if (KTO_ExtractRDN(0, static_cast<KTO_Certificate*>(pdu)->subject, &dn) == 0) {
        if (std::strncmp(dn, i.subjectDN, std::strlen(i.subjectDN)) != 0) std::abort();
        KTO_free(dn);
      }
      // The store lists take the issuer text from the record.
      if (KTO_ExtractRDN(0, static_cast<KTO_Certificate*>(pdu)->issuer, &dn) == 0) {
        if (std::strncmp(dn, i.issuerDN, std::strlen(i.issuerDN)) != 0) std::abort();
        KTO_free(dn);
      }
      KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
    }
  } else {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(ex.get());
    for (size_t k = 0; k < sizeof(*ex); ++k)
      if (b[k]) std::abort();  // a failure leaves the record zeroed
  }
  return 0;
}
