// Secrets in memory: one wipe, and containers that wipe what they held when
// they free or grow. Keys, PINs and passwords live in these; records at the
// boundary are wiped by the free functions that own them. Header-only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace plat {

// Zeroes n bytes in a way the compiler may not drop, at memset's speed
// (a byte loop through a volatile pointer costs a millisecond per megabyte).
inline void Wipe(void* p, size_t n) {
  if (!p || !n) return;
  explicit_bzero(p, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Wipes a zero-terminated text in place (null accepted).
inline void WipeText(char* s) {
  if (!s) return;
  size_t n = 0;
  while (s[n]) ++n;
  Wipe(s, n);
}

// Whether two byte runs are equal, in a time that depends on their lengths
// only (MACs and tags): no exit at the first difference.
inline bool EqualConstantTime(const void* a, size_t a_len, const void* b, size_t b_len) {
  if (a_len != b_len) return false;
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  unsigned char diff = 0;
  for (size_t i = 0; i < a_len; ++i) {
    diff |= static_cast<unsigned char>(x[i] ^ y[i]);
    __asm__ __volatile__("" : "+r"(diff));  // keeps the compiler from cutting the loop short
  }
  return diff == 0;
}

// A fixed-size text field for a secret that C calls fill (a typed password,
// a PIN): zeroed when made, wiped when it goes or when asked, never copied.
template <size_t N>
class SecretBuffer {
 public:
  static_assert(N > 0);
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { plat::Wipe(bytes_, N); }
  char* data() { return bytes_; }
  const char* data() const { return bytes_; }
  static constexpr size_t size() { return N; }
  std::span<char, N> span() { return std::span<char, N>(bytes_); }
  bool empty() const { return bytes_[0] == 0; }
  // Ends the text at the last byte, for a filler that may not.
  void Terminate() { bytes_[N - 1] = 0; }
  void Wipe() { plat::Wipe(bytes_, N); }

 private:
  char bytes_[N] = {};
};

// A record of plain data that holds secrets (a certificate list with its
// keys and PINs, a saved session), on the heap: zeroed when made, wiped when
// it goes, never copied. Null only when memory ran out.
template <class T>
class SecretRecord {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SecretRecord() : p_(new (std::nothrow) T) {
    if (p_) std::memset(static_cast<void*>(p_), 0, sizeof(T));
  }
  SecretRecord(const SecretRecord&) = delete;
  SecretRecord& operator=(const SecretRecord&) = delete;
  ~SecretRecord() {
    if (!p_) return;
    plat::Wipe(p_, sizeof(T));
    delete p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_;
};

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) {
    Wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
// A string whose heap buffer is wiped. Short texts live inside the object
// (small-string buffer); the destructor wipes that too.
class SecureString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
 public:
  using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  using Base::Base;
  SecureString(const Base& b) : Base(b) {}
  ~SecureString() { Wipe(this->data(), this->capacity()); }
};
using SecureU16String = std::basic_string<char16_t, std::char_traits<char16_t>, WipingAllocator<char16_t>>;

}  // namespace plat
