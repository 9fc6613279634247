// Shared helpers of the toolkit's families (not exported).
#pragma once
#include <tarvok/common.h>
#include <tarvok/mem.h>

#include <plat/secure.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace tarvok {

using Bytes = std::span<const uint8_t>;

// A view of a buffer; a null or empty buffer is an empty view.
inline Bytes view(const KTO_BIN* b) {
  if (!b || !b->data || b->length == 0) return {};
  return {b->data, b->length};
}

// Keys, PINs and intermediate secrets live in the house's wiping containers.
using plat::SecureBytes;
using plat::Wipe;
using plat::WipingAllocator;

// Wipes and frees a buffer's bytes, zeroing both fields.
inline void reset_bin(KTO_BIN* b) {
  if (!b) return;
  if (b->data) {
    Wipe(b->data, b->length);
    KTO_free(b->data);
  }
  b->data = nullptr;
  b->length = 0;
}

// Stores a copy of bytes in out (one zero byte follows them). The copy is
// made before out is released, so bytes may point into out itself.
// false when memory runs out (out is then reset).
inline bool set_bin(KTO_BIN* out, Bytes bytes, size_t extra_zeros = 1) {
  if (bytes.size() > UINT32_MAX - 8) {
    reset_bin(out);
    return false;
  }
  auto* p = static_cast<unsigned char*>(KTO_malloc(bytes.size() + extra_zeros));
  if (!p) {
    reset_bin(out);
    return false;
  }
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  std::memset(p + bytes.size(), 0, extra_zeros);
  reset_bin(out);
  out->data = p;
  out->length = static_cast<uint32_t>(bytes.size());
  return true;
}

inline bool set_bin(KTO_BIN* out, std::string_view text) {
  return set_bin(out, Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace tarvok
