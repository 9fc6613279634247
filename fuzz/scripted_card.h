// A card whose answers are the fuzzer's bytes: each a 2-byte big-endian length
// and its bytes; the end of the input is a failed transmission.
#pragma once
#include <cstdint>

#include "channel.h"

namespace fuzzcard {

class Scripted : public zrsc::Channel {
 public:
  explicit Scripted(plat::ByteReader in) : in_(in) {}
  bool Transmit(plat::ByteView, plat::SecureBytes& answer) override {
    uint16_t n = 0;
    plat::ByteView bytes;
    if (!in_.U16BE(n) || !in_.Bytes(n, bytes)) return false;
    answer.assign(bytes.begin(), bytes.end());
    return true;
  }

 private:
  plat::ByteReader in_;
};

}  // namespace fuzzcard
