// A card channel: one command out, one answer (data and the two status bytes)
// back. The PC/SC connection is one; parsers are fuzzed over a scripted one.
#pragma once
#include <plat/bytes.h>
#include <plat/secure.h>

namespace zrsc {

class Channel {
 public:
  virtual ~Channel() = default;
  // False when the transmission failed; answer then holds nothing.
  virtual bool Transmit(plat::ByteView command, plat::SecureBytes& answer) = 0;
};

// The answer rule: SW1 0x90 or 0x61 is success, SW2 is not examined.
inline bool OkByte(uint8_t b) { return b == 0x90 || b == 0x61; }
// Commands whose answers carry no data are judged by their first byte.
inline bool FirstOk(const plat::SecureBytes& a) { return !a.empty() && OkByte(a[0]); }
// Otherwise by the status byte, two before the end.
inline bool StatusOk(const plat::SecureBytes& a) { return a.size() >= 2 && OkByte(a[a.size() - 2]); }

}  // namespace zrsc
