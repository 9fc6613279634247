// Time-stamp responses and tokens come from a server on the network.
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/tsp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kImprint[20] = {1, 2, 3};
  KTO_TSP_REQUEST req;
  std::memset(&req, 0, sizeof req);
  req.hashAlgorithm = 2;
  // The three listed bytes are followed by 17 zeros, giving a 20-byte imprint.
  req.messageImprint = KTO_BIN{sizeof kImprint, const_cast<uint8_t*>(kImprint)};
  req.version = 1;
  req.nonce = 12345;
  req.certReq = 1;
  tarvok::OwnedBin request, token;
  if (KTO_TSP_EncodeRequest(request.get(), &req) != 0) return 0;
  KTO_BIN in{static_cast<uint32_t>(size), const_cast<uint8_t*>(data)};
  KTO_TSTInfo* info = nullptr;
  // The input's length picks the mode: 7 bytes ask for signature verification, 8 bytes pass 0.
  if (KTO_TSP_DecodeResponseEx(&in, request.get(), size & 1 ? KTO_TSP_VERIFY_SIGNATURE : 0, token.get(), &info) == 0)
    KTO_ASN_FreePDU(info, KTO_PDU_TST_INFO);
  void* tst = nullptr;
  // The same bytes are decoded again as a bare TSTInfo, so this path runs even when they fail as a
  // response.
  if (KTO_ASN_DecodePDU(&tst, &in, KTO_PDU_TST_INFO) == 0) KTO_ASN_FreePDU(tst, KTO_PDU_TST_INFO);
  return 0;
}
