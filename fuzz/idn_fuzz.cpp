// The identification-number structure and envelope text from outside: the
// decoder must refuse or read any bytes, and the envelope reader any text.
#include <OskelPKIX_QM.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/envelope_pdu.h>
#include <tarvok/mem.h>
#include <tarvok/pkc.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KTO_BIN in{static_cast<uint32_t>(size), const_cast<uint8_t*>(data)};
  void* pdu = nullptr;
  if (KTO_ASN_DecodePDU(&pdu, &in, KTO_PDU_IDN_RANDOM) == 0) {
    auto* p = static_cast<KTO_IDNandRandom*>(pdu);
    KTO_BIN vid{}, again{};
    std::string idn(reinterpret_cast<char*>(p->idn.data), p->idn.length);
    KTO_PKC_ComputeVID(&vid, 3, idn.c_str(), &p->random);
    KTO_ASN_EncodePDU(&again, p, KTO_PDU_IDN_RANDOM);
    KTO_BIN_Reset(&vid);
    KTO_BIN_Reset(&again);
  }
  KTO_ASN_FreePDU(pdu, KTO_PDU_IDN_RANDOM);

  // The same bytes as envelope text: hex, length and the key's refusal.
  std::string text(reinterpret_cast<const char*>(data), size);
  KTO_IDN_ENVELOPE env{static_cast<int32_t>(text.size()), text.data()};
  static unsigned char notAKey[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  KTO_BIN key{sizeof(notAKey), notAKey};
  char* idnOut = nullptr;
  KTO_BIN vid{};
  KTO_CMS_DecIDNandRandom(&env, &key, &idnOut, &vid, "0");
  KTO_free(idnOut);
  KTO_BIN_Reset(&vid);
  return 0;
}
