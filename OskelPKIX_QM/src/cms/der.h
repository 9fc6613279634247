// DER for the CMS structures: the toolkit's bounded reader, and a small writer.
#pragma once
#include <tarvok/der.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace oskel::der {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

// The toolkit's bounded reader. Messages come from other producers too, so
// lengths in a longer form than DER's shortest are accepted here.
using Element = tarvok::der::Tlv;

class Reader : public tarvok::der::Reader {
 public:
  Reader() = default;
  explicit Reader(View in) : tarvok::der::Reader(in, /*minimal_lengths=*/false) {}
};

using tarvok::der::PutLength;

// The tags the CMS structures use.
using tarvok::der::kBitString;
using tarvok::der::kGeneralizedTime;
using tarvok::der::kInteger;
using tarvok::der::kOctetString;
using tarvok::der::kOid;
using tarvok::der::kSequence;
using tarvok::der::kSet;
using tarvok::der::kUtcTime;
constexpr uint8_t kContext0 = 0xA0;          // [0], constructed
constexpr uint8_t kContext1 = 0xA1;          // [1], constructed
constexpr uint8_t kContextPrimitive0 = 0x80; // [0], primitive

inline Bytes Tlv(uint8_t tag, View content) {
  Bytes out;
  out.reserve(content.size() + 6);
  tarvok::der::Append(out, tag, content);
  return out;
}

inline void Append(Bytes& out, View part) { out.insert(out.end(), part.begin(), part.end()); }

// A constructed element from already-encoded parts.
inline Bytes Wrap(uint8_t tag, std::initializer_list<View> parts) {
  Bytes body;
  for (auto p : parts) Append(body, p);
  return Tlv(tag, body);
}

inline Bytes Integer(long value) {
  Bytes v;
  if (value == 0) v.push_back(0);
  while (value) {
    v.insert(v.begin(), static_cast<uint8_t>(value & 0xff));
    value >>= 8;
  }
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  return Tlv(kInteger, v);
}

inline View ViewOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace oskel::der
