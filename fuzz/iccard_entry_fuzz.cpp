// A list entry filled from what the standard IC card gave: certificate (with
// the zero bytes that fill its file), key, random value and key-management
// pair, of any length and content. The input is the five items, each a 2-byte
// big-endian length and its bytes, after one flag byte (the key-management
// read answered). A filled entry holds the random value whole and the key as
// its DER element, without the zero bytes that fill its file.
#include <NimbraCertMng_QM.h>
#include <plat/bytes.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "iccard/entry_fill.h"
#include "throwaway_root.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzroot::UseThrowawayMachineRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::ByteReader in(data, size);
  uint8_t flags = 0;
  if (!in.U8(flags)) return 0;
  certmng::iccard::PairView pair;
  pair.kmRead = flags & 1;
  for (auto* item : {&pair.cert, &pair.key, &pair.random, &pair.kmCert, &pair.kmKey}) {
    uint16_t n = 0;
    plat::ByteView bytes;
    if (!in.U16BE(n) || !in.Bytes(n, bytes)) break;
    *item = bytes;
  }
  static auto* list = new SmartCardCertList;
  const int e = flags >> 1 & 7;
  std::memset(list, 0xA5, sizeof *list);
  int rc = certmng::iccard::FillStandardEntry(list, e, pair);
  if (rc == 0) {
    const auto key = certmng::iccard::TrimPadding(pair.key);
    if (list->nKeyLen[e] != int(key.size()) || list->nExtraLen[e] != int(pair.random.size()) ||
        (!key.empty() && std::memcmp(list->keyDER[e], key.data(), key.size()) != 0) ||
        list->nCertLen[e] <= 0 ||
        !std::memchr(list->szSubjectDN[e], 0, sizeof list->szSubjectDN[e]))
      std::abort();
  }
  return 0;
}
