#include "heap.h"

#include <cstdlib>
#include <cstring>

#include <plat/secure.h>

namespace zrsc {
namespace {
// Each block starts with its size, so that the release can wipe it whole.
constexpr size_t kHeader = 16;
}  // namespace

unsigned char* Allocate(size_t n) {
  if (n > (size_t(1) << 30)) return nullptr;
  auto* block = static_cast<unsigned char*>(std::calloc(1, n + kHeader));
  if (!block) return nullptr;
  std::memcpy(block, &n, sizeof n);
  return block + kHeader;
}

unsigned char* AllocateCopy(plat::ByteView bytes) {
  unsigned char* p = Allocate(bytes.size());
  if (p && !bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

void Release(void* buffer) {
  if (!buffer) return;
  unsigned char* block = static_cast<unsigned char*>(buffer) - kHeader;
  size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  plat::Wipe(block, n + kHeader);
  std::free(block);
}

}  // namespace zrsc
