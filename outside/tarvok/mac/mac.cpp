/*
 * Computes an HMAC for C callers: KTO_CSP_MAC turns the MAC id into a digest id, hmac runs the
 * inner and outer passes over that digest, and set_bin hands the result to the caller's KTO_BIN.
 */
#include <plat/guard.h>
#include <tarvok/constants.h>
#include <tarvok/errors.h>
#include <tarvok/mac.h>

#include "internal/hasher.h"

namespace tarvok {
namespace {

int mac_digest(int macAlg) {
  switch (macAlg) {
    case KTO_MAC_HMAC_SHA1: return KTO_DIGEST_SHA1;
    case KTO_MAC_HMAC_SHA256: return KTO_DIGEST_SHA256;
    default: return 0;
  }
}

// HMAC (RFC 2104) over any of our digest engines, so every toolkit digest can
// carry one.
bool hmac(int digestId, Bytes key, Bytes data, std::vector<uint8_t>& out) {
  auto inner = make_hasher(digestId), outer = make_hasher(digestId);
  if (!inner || !outer) return false;
  const size_t block = inner->block();
  SecureBytes k(block, 0);
  // A key longer than one block is replaced by its digest. With SHA-256's 64-byte block, a 65-byte
  // key becomes 32 digest bytes and 32 zeros, while a 64-byte key is used as it stands.
  if (key.size() > block) {
    std::vector<uint8_t> kd;
    if (!digest(digestId, key, kd)) return false;
    std::memcpy(k.data(), kd.data(), kd.size());
    // The digest stands in for the key, so it is wiped as the key would be.
    plat::Wipe(kd.data(), kd.size());
  } else if (!key.empty()) {
    std::memcpy(k.data(), key.data(), key.size());
  }
  SecureBytes pad(block);
  for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x36;
  inner->update(pad);
  inner->update(data);
  SecureBytes ih(inner->size());
  if (!inner->final(ih.data())) return false;
  for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x5c;
  outer->update(pad);
  outer->update(ih);
  out.resize(outer->size());
  return outer->final(out.data());
}

}  // namespace
}  // namespace tarvok

KTO_API int KTO_CSP_MAC(KTO_BIN* out, const KTO_BIN* data, const KTO_BIN* key, int macAlg, void* /*param*/) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!out || !data || !key) return KTO_ERR_CSP_ARG;
    int d = tarvok::mac_digest(macAlg);
    // Zero is mac_digest's answer for an id it does not know.
    if (!d) return KTO_ERR_CSP_MAC_ID;
    std::vector<uint8_t> mac;
    if (!tarvok::hmac(d, tarvok::view(key), tarvok::view(data), mac)) return KTO_ERR_CSP_MAC;
    return tarvok::set_bin(out, mac) ? 0 : KTO_ERR_CSP_MEMORY;
  });
}
