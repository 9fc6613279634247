// KTO_ASN_DecodePDU of every PDU type on arbitrary bytes; what decodes encodes again.
#include <Tarvok.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
const int kTypes[] = {KTO_PDU_CONTENT_INFO, KTO_PDU_SIGNED_DATA, KTO_PDU_OCTET_STRING,
                      KTO_PDU_SUBJECT_PUBLIC_KEY_INFO, KTO_PDU_NAME, KTO_PDU_CERTIFICATE,
                      KTO_PDU_CERTIFICATE_SERIAL_NUMBER, KTO_PDU_CERTIFICATES, KTO_PDU_CERTIFICATE_LIST,
                      KTO_PDU_ALGORITHM_IDENTIFIER, KTO_PDU_AUTHORITY_KEY_IDENTIFIER, KTO_PDU_TST_INFO, KTO_PDU_CTL};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  KTO_BIN in{static_cast<uint32_t>(size), const_cast<uint8_t*>(data)};
  for (int type : kTypes) {
    void* pdu = nullptr;
    if (KTO_ASN_DecodePDU(&pdu, &in, type) != 0) {
      if (pdu) std::abort();
      continue;
    }
    KTO_BIN out{};
    if (KTO_ASN_EncodePDU(&out, pdu, type) == 0) {
      // Every type here keeps or rebuilds the exact DER it came from.
      if (out.length != size || std::memcmp(out.data, data, size) != 0) std::abort();
      KTO_free(out.data);
    }
    if (type == KTO_PDU_NAME) {
      char* dn = nullptr;
      if (KTO_ExtractRDN(0, static_cast<KTO_Name*>(pdu), &dn) == 0) KTO_free(dn);
    }
    KTO_ASN_FreePDU(pdu, type);
  }
  return 0;
}
