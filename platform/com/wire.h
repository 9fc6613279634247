// Messages between a proxy and its local server: a 32-bit little-endian
// length, then the body. Every read of outside bytes goes through Reader,
// which fails instead of running past the end.
#pragma once
#include <plat/bytes.h>
#include <plat/com.h>
#include <plat/secure.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plat::com::wire {

constexpr uint32_t kMaxMessage = 64u << 20;
enum Op : uint8_t { kCreate = 1, kCall = 2 };

class Writer {
 public:
  void U8(uint8_t v) { buf_.push_back(v); }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_.push_back(uint8_t(v >> (8 * i)));
  }
  void I32(int32_t v) { U32(uint32_t(v)); }
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  void Guid(const GUID& g) { Bytes(&g, sizeof g); }
  void Value(const WireValue& v);
  void Values(const Frame& f) {
    U32(uint32_t(f.size()));
    for (const auto& v : f) Value(v);
  }
  ByteView buf() const { return buf_; }

 private:
  // Requests carry passwords: every buffer the message grows out of is wiped too.
  SecureBytes buf_;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool U8(uint8_t& v) {
    if (n_ < 1) return false;
    v = *p_++;
    --n_;
    return true;
  }
  bool U32(uint32_t& v) {
    if (n_ < 4) return false;
    v = uint32_t(p_[0]) | uint32_t(p_[1]) << 8 | uint32_t(p_[2]) << 16 | uint32_t(p_[3]) << 24;
    p_ += 4;
    n_ -= 4;
    return true;
  }
  bool I32(int32_t& v) {
    uint32_t u;
    if (!U32(u)) return false;
    v = int32_t(u);
    return true;
  }
  bool Bytes(void* out, size_t n) {
    if (n_ < n) return false;
    if (n) std::memcpy(out, p_, n);
    p_ += n;
    n_ -= n;
    return true;
  }
  bool Guid(GUID& g) { return Bytes(&g, sizeof g); }
  bool Value(WireValue& v);
  bool Values(Frame& f);
  bool AtEnd() const { return n_ == 0; }

 private:
  const uint8_t* p_;
  size_t n_;
};

// Whole messages over a stream socket. False on EOF, error or an oversized length.
bool SendMessage(int fd, ByteView body);
bool ReceiveMessage(int fd, std::vector<uint8_t>& body, int timeout_ms = -1);

}  // namespace plat::com::wire
