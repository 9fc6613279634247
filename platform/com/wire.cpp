/*
 * Encodes values as a kind byte followed by their payload, and moves whole messages over a socket
 * behind a 4-byte length. Writer and Reader must agree on this layout, so a new kind needs a case
 * in both. Counts from outside are checked against the bytes left or the message limit before
 * memory is sized by them.
 */
#include <plat/hostio.h>

#include "wire.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat::com::wire {

void Writer::Value(const WireValue& v) {
  U8(v.kind);
  switch (v.kind) {
    case WireValue::kI4:
      I32(v.i4);
      break;
    case WireValue::kBstr:
      U32(uint32_t(v.str.size()));
      // Each char goes out low byte first, the order in which Reader joins the pairs: 0x41, 0x00
      // is 'A'.
      for (char16_t c : v.str) {
        U8(uint8_t(c));
        U8(uint8_t(c >> 8));
      }
      break;
    case WireValue::kBytes:
      U32(uint32_t(v.bytes.size()));
      Bytes(v.bytes.data(), v.bytes.size());
      break;
    default:
      break;
  }
}

bool Reader::Value(WireValue& v) {
  uint8_t k;
  if (!U8(k)) return false;
  v = WireValue{};
  switch (k) {
    case WireValue::kEmpty:
    case WireValue::kNullBstr:
      v.kind = WireValue::Kind(k);
      return true;
    case WireValue::kI4:
      v.kind = WireValue::kI4;
      return I32(v.i4);
    case WireValue::kBstr: {
      uint32_t n;
      plat::ByteView units;
      // The count is in chars, so 5 needs 10 bytes. It is compared with half of what remains
      // before it is doubled or used to size the string.
      if (!U32(n) || n > r_.remaining() / 2 || !r_.Bytes(2 * size_t(n), units)) return false;
      v.kind = WireValue::kBstr;
      v.str.resize(n);
      for (uint32_t i = 0; i < n; ++i) v.str[i] = char16_t(units[2 * i] | units[2 * i + 1] << 8);
      return true;
    }
    case WireValue::kBytes: {
      uint32_t n;
      plat::ByteView b;
      if (!U32(n) || !r_.Bytes(n, b)) return false;
      v.kind = WireValue::kBytes;
      v.bytes.assign(b.begin(), b.end());
      return true;
    }
    default:
      return false;
  }
}

bool Reader::Values(Frame& f) {
  uint32_t n;
  if (!U32(n) || n > r_.remaining()) return false;  // every value takes at least one byte
  f.clear();
  f.resize(n);
  for (auto& v : f)
    if (!Value(v)) return false;
  return true;
}

namespace {

bool WriteAll(int fd, const uint8_t* p, size_t n) { return plat::SendAll(fd, p, n); }
bool ReadAll(int fd, uint8_t* p, size_t n, int timeout_ms) { return plat::RecvAll(fd, p, n, timeout_ms); }

}  // namespace

bool SendMessage(int fd, ByteView body) {
  if (body.size() > kMaxMessage) return false;
  std::vector<uint8_t> len;
  plat::ByteWriter<>(len).U32LE(uint32_t(body.size()));
  return WriteAll(fd, len.data(), 4) && WriteAll(fd, body.data(), body.size());
}

bool ReceiveMessage(int fd, std::vector<uint8_t>& body, int timeout_ms) {
  uint8_t len[4];
  if (!ReadAll(fd, len, 4, timeout_ms)) return false;
  uint32_t n = 0;
  plat::ByteReader(len, 4).U32LE(n);
  if (n > kMaxMessage) return false;
  // The old contents are cleared first, because assign may move to a new buffer and release the
  // old one.
  plat::Wipe(body.data(), body.size());
  body.assign(n, 0);
  return ReadAll(fd, body.data(), n, timeout_ms);
}

}  // namespace plat::com::wire
