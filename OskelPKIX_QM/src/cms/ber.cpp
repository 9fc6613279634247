// BER to DER: one pass over the element tree with a bounded depth; every
// read checks what remains.
#include "cms/ber.h"

#include <tarvok/der.h>

namespace oskel::cms {
namespace {

constexpr uint8_t kConstructed = 0x20;
constexpr uint8_t kOctetString = 0x04;

class Converter {
 public:
  explicit Converter(std::span<const uint8_t> in) : in_(in) {}

  // Converts the element at pos; pos moves past it (past its end-of-contents
  // octets for an indefinite length).
  bool Element(int depth, std::vector<uint8_t>& out) {
    if (depth > kBerMaxDepth) return false;
    uint8_t tag;
    size_t len;
    bool indefinite;
    if (!Header(tag, len, indefinite)) return false;
    if (!(tag & kConstructed)) {
      if (indefinite) return false;
      tarvok::der::Append(out, tag, in_.subspan(pos_ - len, len));
      return true;
    }
    // Constructed: convert the children into a buffer, then write it whole.
    std::vector<uint8_t> body;
    const bool pieces = tag == (kOctetString | kConstructed);
    const size_t end = indefinite ? in_.size() : pos_ + len;
    while (true) {
      if (indefinite) {
        if (in_.size() - pos_ < 2) return false;
        if (in_[pos_] == 0 && in_[pos_ + 1] == 0) {
          pos_ += 2;
          break;
        }
      } else if (pos_ == end) {
        break;
      }
      std::vector<uint8_t> child;
      Converter sub = *this;
      if (!indefinite) sub.in_ = in_.subspan(0, end);
      if (!sub.Element(depth + 1, child)) return false;
      pos_ = sub.pos_;
      if (pieces) {
        // A piece of a string: after conversion an OCTET STRING; its content joins.
        tarvok::der::Reader r(child);
        tarvok::der::Tlv t;
        if (!r.Expect(kOctetString, t)) return false;
        body.insert(body.end(), t.content.begin(), t.content.end());
      } else {
        body.insert(body.end(), child.begin(), child.end());
      }
    }
    tarvok::der::Append(out, pieces ? kOctetString : tag, body);
    return true;
  }

  bool AtEnd() const { return pos_ == in_.size(); }

 private:
  // Reads an identifier and length; for a definite length the content must be
  // there and pos_ is left after it (children are read from pos_ - len), for
  // an indefinite one pos_ is left at the first child.
  bool Header(uint8_t& tag, size_t& len, bool& indefinite) {
    if (in_.size() - pos_ < 2) return false;
    tag = in_[pos_++];
    if ((tag & 0x1f) == 0x1f) return false;
    size_t first = in_[pos_++];
    indefinite = first == 0x80;
    len = 0;
    if (indefinite) return (tag & kConstructed) != 0;
    if (first & 0x80) {
      size_t n = first & 0x7f;
      if (n > 4 || in_.size() - pos_ < n) return false;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | in_[pos_++];
    } else {
      len = first;
    }
    if (in_.size() - pos_ < len) return false;
    if (tag & kConstructed) return true;  // children follow at pos_
    pos_ += len;
    return true;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// Walks the elements without writing: false at the first one that is not
// DER as BerToDer writes it.
bool DerElement(tarvok::der::Reader& r, int depth) {
  if (depth > kBerMaxDepth) return false;
  tarvok::der::Tlv t;
  if (!r.Next(t)) return false;
  if (!(t.tag & kConstructed)) return true;
  if (t.tag == (kOctetString | kConstructed)) return false;
  tarvok::der::Reader children(t.content);
  while (!children.empty())
    if (!DerElement(children, depth + 1)) return false;
  return true;
}

}  // namespace

bool AlreadyDer(std::span<const uint8_t> in) {
  tarvok::der::Reader r(in);  // minimal lengths only
  return DerElement(r, 0) && r.empty();
}

bool BerToDer(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(in.size() + 16);
  Converter c(in);
  return c.Element(0, out) && c.AtEnd();
}

}  // namespace oskel::cms
