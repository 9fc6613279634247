#include <tarvok/bn.h>
#include <tarvok/errors.h>

#include "internal/util.h"

namespace {

bool grow(KTO_BIGINT* n, int words) {
  if (words <= n->alloc) return true;
  auto* w = static_cast<uint32_t*>(KTO_calloc(static_cast<size_t>(words), sizeof(uint32_t)));
  if (!w) return false;
  if (n->words) {
    std::memcpy(w, n->words, static_cast<size_t>(n->alloc) * sizeof(uint32_t));
    plat::Wipe(n->words, static_cast<size_t>(n->alloc) * sizeof(uint32_t));
    KTO_free(n->words);
  }
  n->words = w;
  n->alloc = words;
  return true;
}

// Drops leading zero words from the used length.
void trim(KTO_BIGINT* n) {
  while (n->length > 0 && n->words[n->length - 1] == 0) --n->length;
}

}  // namespace

KTO_API KTO_BIGINT* KTO_BigInt_New(int words) {
  auto* n = static_cast<KTO_BIGINT*>(KTO_calloc(1, sizeof(KTO_BIGINT)));
  if (!n) return nullptr;
  if (!grow(n, words < 1 ? 1 : words)) {
    KTO_free(n);
    return nullptr;
  }
  return n;
}

KTO_API void KTO_BigInt_Free(KTO_BIGINT* n) {
  if (!n) return;
  if (n->words) {
    plat::Wipe(n->words, static_cast<size_t>(n->alloc) * sizeof(uint32_t));
    KTO_free(n->words);
  }
  KTO_free(n);
}

KTO_API int KTO_BigInt_SetWord(KTO_BIGINT* n, uint32_t value) {
  if (!n || n->alloc < 1 || !n->words) return KTO_ERR_CSP_ARG;
  std::memset(n->words, 0, static_cast<size_t>(n->alloc) * sizeof(uint32_t));
  n->words[0] = value;
  n->length = value ? 1 : 0;
  n->sign = 0;
  return 0;
}

KTO_API int KTO_BigInt_SetByteArray(KTO_BIGINT* n, const unsigned char* bytes, int length) {
  if (!n || length < 0 || (!bytes && length)) return KTO_ERR_CSP_ARG;
  int words = (length + 3) / 4;
  if (!grow(n, words < 1 ? 1 : words)) return KTO_ERR_CSP_MEMORY;
  std::memset(n->words, 0, static_cast<size_t>(n->alloc) * sizeof(uint32_t));
  for (int i = 0; i < length; ++i) n->words[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
  n->length = words;
  n->sign = 0;
  trim(n);
  return 0;
}

KTO_API int KTO_BigInt_GetByteLength(const KTO_BIGINT* n) {
  if (!n || !n->words) return 0;
  for (int i = n->length - 1; i >= 0; --i) {
    uint32_t w = n->words[i];
    if (!w) continue;
    int bytes = 4;
    while (!(w >> 24)) {
      w <<= 8;
      --bytes;
    }
    return i * 4 + bytes;
  }
  return 0;
}

KTO_API int KTO_BigInt_GetByteArray(const KTO_BIGINT* n, unsigned char* out, int capacity) {
  if (!n || capacity < 0 || (!out && capacity)) return KTO_ERR_CSP_ARG;
  int len = KTO_BigInt_GetByteLength(n);
  if (len > capacity) return KTO_ERR_CSP_BUFFER;
  for (int i = 0; i < capacity; ++i) out[i] = i < len ? static_cast<unsigned char>(n->words[i / 4] >> (8 * (i % 4))) : 0;
  return 0;
}
