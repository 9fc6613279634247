/*
 * Converts between payloads and the record format on the card, and parses identifiers, DER lengths
 * and record answers. For writing, LayOutStream puts the length prefix before the payload; for
 * reading, SplitRecordAnswer strips an answer to its data and PayloadAssembler collects pieces at
 * offsets the caller works out. Lengths found in the input are checked or capped before use.
 */
#include "records.h"

#include <algorithm>

namespace zrsc {

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

bool HexToBytes(std::string_view hex, plat::SecureBytes& out) {
  // After a failure out may hold the pairs converted before the bad one, so callers must go by the
  // result.
  out.clear();
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

uint8_t SfiOf(std::string_view file_id) {
  plat::SecureBytes id;
  if (!HexToBytes(file_id, id) || id.size() < 2) return 0;
  // "F303" has 03 as its second byte and gives 3; 0 stands for an id that cannot be parsed.
  return id[1] & 0x1F;
}

bool IsDerFile(std::string_view file_id) {
  return file_id == "F303" || file_id == "F304" || file_id == "F403" || file_id == "F404";
}

plat::SecureBytes LayOutStream(plat::ByteView payload, int records) {
  plat::SecureBytes stream(size_t(records) * PieceSize(records), 0);
  if (stream.size() < 2) return stream;
  size_t n = payload.size();
  // High byte first: a payload of 300 bytes is stored with the prefix 01 2C.
  stream[0] = uint8_t((n >> 8) & 0xFF);
  stream[1] = uint8_t(n & 0xFF);
  size_t keep = std::min(n, stream.size() - 2);
  if (keep) std::copy_n(payload.begin(), keep, stream.begin() + 2);
  return stream;
}

size_t DerElementLength(plat::ByteView bytes) {
  plat::ByteReader in(bytes);
  uint8_t tag = 0, first = 0;
  if (!in.U8(tag) || tag != 0x30 || !in.U8(first)) return 0;
  uint64_t len = 0;
  if (first <= 0x80) {
    len = uint64_t(first) + 2;
  } else {
    // Long form: the low seven bits count the length bytes. For 30 82 03 10, n is 2, v becomes 784
    // and the element is 784 + 2 + 2 = 788 bytes.
    size_t n = first & 0x7F;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = 0;
      if (!in.U8(b)) return 0;
      if (v > (UINT64_MAX >> 8)) v = UINT64_MAX >> 8;  // far beyond any read anyway
      v = v << 8 | b;
    }
    len = v + n + 2;
    // A sum that wrapped round is smaller than v; it becomes the maximum and is then cut to the
    // bytes at hand.
    if (len < v) len = UINT64_MAX;
  }
  return size_t(std::min<uint64_t>(len, bytes.size()));
}

std::optional<RecordAnswer> SplitRecordAnswer(plat::ByteView answer) {
  // Four bytes are the least: tag, length and the two status bytes, which leaves empty data.
  if (answer.size() < 4 || answer.size() > kMaxAnswer) return std::nullopt;
  plat::ByteReader in(answer.first(answer.size() - 2));
  RecordAnswer r;
  uint8_t tag = 0;
  in.U8(tag);
  in.U8(r.length);
  r.data = in.rest();
  return r;
}

bool PayloadAssembler::Place(size_t offset, plat::ByteView bytes) {
  // Testing offset first keeps the subtraction from wrapping, and comparing this way avoids an
  // overflowing sum.
  if (offset > buf_.size() || bytes.size() > buf_.size() - offset) return false;
  std::copy(bytes.begin(), bytes.end(), buf_.begin() + long(offset));
  taken_ = std::max(taken_, offset + bytes.size());
  // A piece beyond a gap moves only taken_. Placing 50 bytes at 50 and then 50 at 0 gives taken_
  // 100 but filled_ 50, so pieces should come in ascending order.
  if (offset <= filled_) filled_ = std::max(filled_, offset + bytes.size());
  return true;
}

}  // namespace zrsc
