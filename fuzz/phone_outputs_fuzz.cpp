// What the phone libraries and the page hand the certificate manager: the
// transfer's certificate and key with the lengths the phone answers, the relay's
// signature record, and the session texts the page sets. The first byte
// chooses; then the transfer takes the phone's two answered lengths (signed,
// 2 bytes each), the certificate block's length and bytes and the key block's
// bytes; the relay three 2-byte lengths and their bytes; the session table a
// flags byte and the text.
#include <NimbraCertMng_QM.h>
#include <plat/bytes.h>
#include <tarvok/common.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mobile/phone_outputs.h"
#include "mobile/session_tables.h"
#include "records/alloc.h"
#include "throwaway_root.h"

namespace {
using namespace certmng::mobile;

void Transfer(plat::ByteReader& in) {
  // The phone fills blocks of 4 KiB; its answered lengths may say anything.
  static unsigned char cert[4096], key[4096];
  uint16_t certLen = 0, keyLen = 0, n = 0;
  plat::ByteView c, k;
  if (!in.U16BE(certLen) || !in.U16BE(keyLen) || !in.U16BE(n)) return;
  in.Bytes(std::min<size_t>({n, sizeof cert, in.remaining()}), c);
  in.Bytes(std::min<size_t>(sizeof key, in.remaining()), k);
  std::memset(cert, 0, sizeof cert);
  std::memset(key, 0, sizeof key);
  if (!c.empty()) std::memcpy(cert, c.data(), c.size());
  if (!k.empty()) std::memcpy(key, k.data(), k.size());
  const int cl = int16_t(certLen), kl = int16_t(keyLen);
  if (cl > 4096 || kl > 4096) return;  // beyond the blocks the phone was given
  static auto* list = new MobilePhoneCertList;
  std::memset(list, 0, sizeof *list);
  if (AddTransferred(list, cert, cl, key, kl, nullptr, nullptr, nullptr) == Read::Added &&
      (list->nCount != 1 || list->nKeyLen[0] != kl || !std::memchr(list->szSubjectDN[0], 0, sizeof list->szSubjectDN[0])))
    std::abort();
}

void Relay(plat::ByteReader& in) {
  KTO_BIN blocks[3] = {};
  for (auto& b : blocks) {
    uint16_t n = 0;
    plat::ByteView v;
    if (!in.U16BE(n) || !in.Bytes(std::min<size_t>(n, in.remaining()), v)) break;
    b.length = uint32_t(v.size());
    b.data = v.empty() ? nullptr : const_cast<uint8_t*>(v.data());
  }
  XcResult sig{1, nullptr, &blocks[0], &blocks[1], &blocks[2]};
  KTO_BIN result1{}, random{}, signature{};
  unsigned char pRandom[40];
  CertKeyDerData d{};
  d.pRandom = pRandom;
  d.pRelayResult1 = &result1;
  d.pRelayRandom = &random;
  d.pRelaySig = &signature;
  // Twice: the second replaces what the first kept.
  for (int round = 0; round < 2; ++round)
    if (TakeSignature(sig, &d) == 0 && (d.nRandomLen < 0 || d.nRandomLen > 39)) std::abort();
  for (KTO_BIN* b : {&result1, &random, &signature}) certmng::Release(b->data);
}

void Sessions(plat::ByteReader& in) {
  uint8_t flags = 0;
  if (!in.U8(flags)) return;
  plat::ByteView rest = in.rest();
  // The page's text ends at its first zero.
  std::string text(reinterpret_cast<const char*>(rest.data()), strnlen(reinterpret_cast<const char*>(rest.data()), rest.size()));
  SetMPhoneDataEx(text.c_str(), flags & 0x31);
  const int kind = flags & 0x10 ? kKindTransfer : kKindRelay;
  for (const char* key : {kDefaultAddress, "a:b:c:d", text.c_str()}) {
    char out[64];
    for (int field = 1; field <= 4; ++field)
      if (GetMPhoneData(key, field, out, sizeof out, kind) == 0 && !std::memchr(out, 0, sizeof out)) std::abort();
    if (const char* msg = GetMPhoneMsg(key, kind); msg && !std::memchr(msg, 0, 1024)) std::abort();
  }
  ClearMPhoneData(flags & 0x40 ? nullptr : text.c_str(), kind);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzroot::UseThrowawayMachineRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::ByteReader in(data, size);
  uint8_t choice = 0;
  if (!in.U8(choice)) return 0;
  switch (choice % 3) {
    case 0: Transfer(in); break;
    case 1: Relay(in); break;
    default: Sessions(in); break;
  }
  return 0;
}
