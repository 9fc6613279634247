// Messages between a proxy and its local server: a 32-bit little-endian
// length, then the body. Every read of outside bytes goes through Reader,
// which stands on plat::ByteReader and fails instead of running past the end.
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
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  void U8(uint8_t v) { w_.U8(v); }
  void U32(uint32_t v) { w_.U32LE(v); }
  void I32(int32_t v) { U32(uint32_t(v)); }
  void Bytes(const void* p, size_t n) { w_.Bytes(p, n); }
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
  plat::ByteWriter<SecureBytes> w_{buf_};
};

// The message's fields over the house's bounded reader.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : r_(p, n) {}
  bool U8(uint8_t& v) { return r_.U8(v); }
  bool U32(uint32_t& v) { return r_.U32LE(v); }
  bool I32(int32_t& v) {
    uint32_t u;
    if (!U32(u)) return false;
    v = int32_t(u);
    return true;
  }
  bool Bytes(void* out, size_t n) { return r_.Copy(out, n); }
  bool Guid(GUID& g) { return Bytes(&g, sizeof g); }
  bool Value(WireValue& v);
  bool Values(Frame& f);
  bool AtEnd() const { return r_.empty(); }

 private:
  plat::ByteReader r_;
};

// Whole messages over a stream socket. False on EOF, error or an oversized length.
bool SendMessage(int fd, ByteView body);
bool ReceiveMessage(int fd, std::vector<uint8_t>& body, int timeout_ms = -1);

}  // namespace plat::com::wire
