// The one bounded byte reader and writer of the house. Every read checks what
// remains and fails (returning false, consuming nothing) instead of running
// past the end; once a read fails the reader stays failed, so a parser may
// read a whole record and check ok() once. Header-only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteView b) : rest_(b) {}
  ByteReader(const void* p, size_t n) : rest_(static_cast<const uint8_t*>(p), n) {}

  bool ok() const { return ok_; }
  bool empty() const { return rest_.empty(); }
  size_t remaining() const { return rest_.size(); }
  ByteView rest() const { return rest_; }
  // Marks the reader failed (a parser that found a bad value).
  bool Fail() { ok_ = false; return false; }

  bool Skip(size_t n) {
    if (!Have(n)) return false;
    rest_ = rest_.subspan(n);
    return true;
  }
  bool Bytes(size_t n, ByteView& out) {
    if (!Have(n)) return false;
    out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return true;
  }
  bool Copy(void* dst, size_t n) {
    ByteView v;
    if (!Bytes(n, v)) return false;
    if (n) std::memcpy(dst, v.data(), n);
    return true;
  }
  bool U8(uint8_t& v) { return Int(1, false, v); }
  bool U16LE(uint16_t& v) { return Int(2, false, v); }
  bool U32LE(uint32_t& v) { return Int(4, false, v); }
  bool U64LE(uint64_t& v) { return Int(8, false, v); }
  bool U16BE(uint16_t& v) { return Int(2, true, v); }
  bool U32BE(uint32_t& v) { return Int(4, true, v); }
  bool U64BE(uint64_t& v) { return Int(8, true, v); }
  // A field of exactly n bytes that holds a zero-terminated text (the text
  // ends at the first zero, or fills the field).
  bool FixedText(size_t n, std::string& out) {
    ByteView v;
    if (!Bytes(n, v)) return false;
    size_t len = 0;
    while (len < n && v[len]) ++len;
    out.assign(reinterpret_cast<const char*>(v.data()), len);
    return true;
  }
  // Bytes up to (not including) delim, which is consumed; fails when absent.
  bool Until(uint8_t delim, ByteView& out) {
    if (!ok_) return false;
    for (size_t i = 0; i < rest_.size(); ++i)
      if (rest_[i] == delim) {
        out = rest_.first(i);
        rest_ = rest_.subspan(i + 1);
        return true;
      }
    return Fail();
  }

 private:
  bool Have(size_t n) {
    if (!ok_ || rest_.size() < n) return Fail();
    return true;
  }
  template <class T>
  bool Int(size_t n, bool big, T& v) {
    if (!Have(n)) return false;
    T x = 0;
    for (size_t i = 0; i < n; ++i) {
      size_t k = big ? i : n - 1 - i;
      x = static_cast<T>((x << 8) | rest_[k]);
    }
    v = x;
    rest_ = rest_.subspan(n);
    return true;
  }

  ByteView rest_;
  bool ok_ = true;
};

// Appends to a byte vector (any allocator, so secrets can go to a wiping one).
template <class Vec = std::vector<uint8_t>>
class ByteWriter {
 public:
  explicit ByteWriter(Vec& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(v); }
  void U16LE(uint16_t v) { Int(v, 2, false); }
  void U32LE(uint32_t v) { Int(v, 4, false); }
  void U64LE(uint64_t v) { Int(v, 8, false); }
  void U16BE(uint16_t v) { Int(v, 2, true); }
  void U32BE(uint32_t v) { Int(v, 4, true); }
  void U64BE(uint64_t v) { Int(v, 8, true); }
  void Bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Bytes(const void* p, size_t n) { Bytes(ByteView(static_cast<const uint8_t*>(p), n)); }
  void Text(std::string_view s) { Bytes(AsBytes(s)); }
  // A field of exactly n bytes: the text cut to n-1 bytes, zero-filled.
  void FixedText(std::string_view s, size_t n) {
    if (!n) return;
    size_t len = s.size() < n - 1 ? s.size() : n - 1;
    Bytes(s.data(), len);
    out_.insert(out_.end(), n - len, uint8_t{0});
  }
  void Zeros(size_t n) { out_.insert(out_.end(), n, uint8_t{0}); }
  size_t size() const { return out_.size(); }

 private:
  void Int(uint64_t v, size_t n, bool big) {
    for (size_t i = 0; i < n; ++i) {
      size_t shift = 8 * (big ? n - 1 - i : i);
      out_.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
  Vec& out_;
};

}  // namespace plat
