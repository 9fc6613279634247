// The bounded cache of parsed keys (see key_cache.h).
#include "rsa/key_cache.h"

#include <plat/secure.h>

#include <array>
#include <cstring>
#include <mutex>

namespace tarvok::keycache {
namespace {

struct Entry {
  EVP_PKEY* key = nullptr;
  int kind = 0;
  size_t length = 0;
  unsigned char digest[32] = {};
  std::chrono::steady_clock::time_point used;
};

struct Cache {
  std::mutex lock;
  std::array<Entry, kEntries> entries;
};

// Never destroyed: keys stay reachable until the process ends or Clear runs.
Cache& TheCache() {
  static Cache* c = new Cache;
  return *c;
}

// Releases only the cache's reference, so callers still holding the key keep it; an empty slot
// works too, since freeing null does nothing.
void Drop(Entry& e) {
  EVP_PKEY_free(e.key);
  plat::Wipe(e.digest, sizeof e.digest);
  e = Entry{};
}

}  // namespace

// The caller owns one reference to a non-null result, whether found or freshly parsed, and must
// free it.
EVP_PKEY* Get(int kind, std::span<const uint8_t> der, const std::function<EVP_PKEY*()>& parse) {
  unsigned char digest[32];
  unsigned int n = 0;
  if (der.empty() || EVP_Digest(der.data(), der.size(), digest, &n, EVP_sha256(), nullptr) != 1) return parse();
  Cache& c = TheCache();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> g(c.lock);
    for (Entry& e : c.entries) {
      // Idle keys expire only during this scan, which stops at a hit, so later entries may outlast
      // the limit.
      if (e.key && now - e.used > kIdleSeconds) Drop(e);
      if (e.key && e.kind == kind && e.length == der.size() && CRYPTO_memcmp(e.digest, digest, 32) == 0) {
        e.used = now;
        EVP_PKEY_up_ref(e.key);
        return e.key;
      }
    }
  }
  // Parsing runs unlocked so a slow parse doesn't block others; two threads missing together may
  // each store the same key.
  EVP_PKEY* key = parse();
  if (!key) return nullptr;
  std::lock_guard<std::mutex> g(c.lock);
  Entry* slot = &c.entries[0];
  for (Entry& e : c.entries) {
    if (!e.key) {
      slot = &e;
      break;
    }
    // With no free slot, the least recently used loses: times 5, 3, 9 evict the second.
    if (e.used < slot->used) slot = &e;
  }
  Drop(*slot);
  // This extra reference is the cache's; parse's own goes to the caller.
  EVP_PKEY_up_ref(key);
  slot->key = key;
  slot->kind = kind;
  slot->length = der.size();
  std::memcpy(slot->digest, digest, sizeof digest);
  slot->used = now;
  return key;
}

void Clear() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> g(c.lock);
  for (Entry& e : c.entries) Drop(e);
}

}  // namespace tarvok::keycache
