// The little DER the crypto families need: INTEGER, BIT STRING, SEQUENCE,
// through a bounded reader that fails instead of running past the end.
#pragma once
#include <tarvok/der.h>

#include "internal/owners.h"
#include "internal/util.h"

#include <openssl/bn.h>

#include <memory>

namespace tarvok {


class DerReader {
 public:
  explicit DerReader(Bytes in) : in_(in) {}
  bool at_end() const { return in_.empty(); }
  // Reads one element with the given tag.
  bool read(uint8_t tag, Bytes& content) {
    der::Tlv t;
    if (!in_.Expect(tag, t)) return false;
    content = t.content;
    return true;
  }
  // A non-negative INTEGER as a big number.
  bool read_uint(Bn& out) {
    Bytes c;
    if (!read(0x02, c) || c.empty() || (c[0] & 0x80)) return false;
    out.reset(BN_bin2bn(c.data(), static_cast<int>(c.size()), nullptr));
    return out != nullptr;
  }

 private:
  der::Reader in_;
};

inline void der_put(std::vector<uint8_t>& out, uint8_t tag, Bytes content) { der::Append(out, tag, content); }

// A non-negative big number as a DER INTEGER.
inline bool der_put_uint(std::vector<uint8_t>& out, const BIGNUM* v) {
  int n = BN_num_bytes(v);
  SecureBytes c(static_cast<size_t>(n) + 1, 0);
  if (n && BN_bn2bin(v, c.data() + 1) != n) return false;
  size_t skip = (n && !(c[1] & 0x80)) ? 1 : 0;  // a leading zero only when the top bit is set
  if (n == 0) skip = 0;                          // zero is the single byte 00
  der_put(out, 0x02, Bytes(c.data() + skip, c.size() - skip));
  return true;
}

// Big-endian bytes of v, left-padded with zeros to len bytes.
inline bool bn_fixed(const BIGNUM* v, size_t len, SecureBytes& out) {
  out.assign(len, 0);
  return BN_bn2binpad(v, out.data(), static_cast<int>(len)) == static_cast<int>(len);
}

}  // namespace tarvok
