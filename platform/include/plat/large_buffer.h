// Buffers that hold a whole message (a mail, a decoded layer, its content):
// backed by huge pages where the kernel offers them, and their pages put in
// place in one call before the first write. A 10 MB copy otherwise takes
// 2,500 page faults, which a virtual machine makes dearer than the copy
// itself (a 10 MB signed mail took four times as long on fresh pages as on
// pages an earlier parse had left). Header-only.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// Below this a buffer's faults cost less than the advice's system call.
inline constexpr size_t kLargeBuffer = size_t(2) << 20;

// For a buffer about to be written whole. Advice only: a kernel without huge
// pages or without the call keeps small pages faulted one by one. The pages
// the buffer shares with its neighbours get the same treatment, which
// changes nothing they hold.
inline void AdviseLargeBuffer(const void* p, size_t n) {
  if (!p || n < kLargeBuffer) return;
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t from = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n + page - 1) & ~(page - 1);
  madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

// An empty string with room for n bytes, advised as above: for a text
// appended up to n bytes.
inline std::string LargeRoom(size_t n) {
  std::string s;
  s.reserve(n);
  AdviseLargeBuffer(s.data(), n);
  return s;
}

// n zero bytes, advised as above.
inline std::string LargeString(size_t n) {
  std::string s = LargeRoom(n);
  s.resize(n);
  return s;
}

// A copy of text, advised as above.
inline std::string LargeCopy(std::string_view text) {
  std::string s = LargeRoom(text.size());
  s.assign(text);
  return s;
}

}  // namespace plat
