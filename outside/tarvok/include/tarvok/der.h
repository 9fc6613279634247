// The one bounded DER reader of the toolkit and the libraries over it: every
// read checks what remains and fails instead of running past the end. Only
// definite lengths of at most four octets; by default in their shortest form,
// as DER requires (a reader of messages from other producers may accept longer
// forms). It reads through the house's bounded byte reader. Header-only:
// nothing here is exported.
#pragma once
#include <plat/bytes.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarvok::der {

using Bytes = std::span<const uint8_t>;

struct Tlv {
  uint8_t tag = 0;     // identifier octet (low tag numbers only)
  Bytes content;       // the value octets
  Bytes whole;         // identifier, length and value
};

class Reader {
 public:
  Reader() = default;
  explicit Reader(Bytes b, bool minimal_lengths = true) : rest_(b), minimal_(minimal_lengths) {}
  bool empty() const { return rest_.empty(); }
  size_t remaining() const { return rest_.size(); }
  Bytes rest() const { return rest_; }
  uint8_t peek() const { return rest_.empty() ? 0 : rest_[0]; }

  // The next element, whatever its tag.
  bool Next(Tlv& out) {
    plat::ByteReader r(rest_);
    uint8_t tag, first;
    if (!r.U8(tag) || !r.U8(first)) return false;
    if ((tag & 0x1f) == 0x1f) return false;  // high tag numbers are not used here
    size_t len = first;
    if (first & 0x80) {
      size_t n = first & 0x7f;
      plat::ByteView octets;
      if (n == 0 || n > 4 || !r.Bytes(n, octets)) return false;
      if (minimal_ && octets[0] == 0) return false;  // minimal length octets
      len = 0;
      for (uint8_t b : octets) len = (len << 8) | b;
      if (minimal_ && len < 0x80) return false;  // not minimal
    }
    size_t head = rest_.size() - r.remaining();
    if (!r.Bytes(len, out.content)) return false;
    out.tag = tag;
    out.whole = rest_.first(head + len);
    rest_ = r.rest();
    return true;
  }
  // The next element, which must carry this tag.
  bool Expect(uint8_t tag, Tlv& out) {
    Reader save = *this;
    if (!Next(out) || out.tag != tag) {
      *this = save;
      return false;
    }
    return true;
  }
  // The next element when it carries this tag; otherwise nothing is consumed.
  bool Optional(uint8_t tag, Tlv& out, bool& present) {
    present = false;
    if (rest_.empty() || rest_[0] != tag) return true;
    if (!Next(out)) return false;
    present = true;
    return true;
  }
  bool PeekTag(uint8_t& tag) const {
    if (rest_.empty()) return false;
    tag = rest_[0];
    return true;
  }

 private:
  Bytes rest_;
  bool minimal_ = true;
};

constexpr uint8_t kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kNull = 0x05,
                  kOid = 0x06, kUtf8 = 0x0c, kSequence = 0x30, kSet = 0x31, kUtcTime = 0x17,
                  kGeneralizedTime = 0x18;

// A small INTEGER (at most 4 octets) as int.
inline bool SmallInt(Bytes content, int& value) {
  if (content.empty() || content.size() > 4) return false;
  int64_t v = (content[0] & 0x80) ? -1 : 0;
  for (uint8_t b : content) v = (v << 8) | b;
  value = static_cast<int>(v);
  return true;
}

// Appends a definite length in its shortest form.
template <class Out>
inline void PutLength(Out& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t len[8];
  int k = 0;
  for (size_t v = n; v; v >>= 8) len[k++] = static_cast<uint8_t>(v & 0xff);
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k) out.push_back(len[--k]);
}

// Appends one TLV with a definite minimal length.
template <class Out>
inline void Append(Out& out, uint8_t tag, Bytes content) {
  out.push_back(tag);
  PutLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

}  // namespace tarvok::der
