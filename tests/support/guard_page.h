// A buffer whose last byte is the last of a page, with an inaccessible page
// right after it: a write of one byte past the size the caller was told
// crashes the test at the write, with or without the sanitizers.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace nimbra::test {

class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t room = (size + page - 1) / page * page;
    length_ = room + page;
    void* map = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    base_ = static_cast<char*>(map);
    if (mprotect(base_ + room, page, PROT_NONE) != 0) return;
    data_ = base_ + room - size;
    std::memset(data_, 0, size);
  }
  ~GuardedBuffer() {
    if (base_) munmap(base_, length_);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  // Null when the pages could not be had.
  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0, length_ = 0;
  char* base_ = nullptr;
  char* data_ = nullptr;
};

}  // namespace nimbra::test
