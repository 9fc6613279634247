// A 2 x 2 picture of one colour (blue 0x10, green 0x20, red 0xC0), 24 bits,
// bottom-up rows padded to 4 bytes: the setup's picture files in the tests.
#pragma once
#include <cstdint>
#include <string>

inline constexpr uint32_t kSmallBmpRgb = 0xC02010;  // as 0xRRGGBB

inline std::string SmallBmp() {
  std::string b = "BM";
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b += char(v >> (8 * i));
  };
  auto put16 = [&](uint16_t v) {
    b += char(v);
    b += char(v >> 8);
  };
  put32(54 + 16), put32(0), put32(54);
  put32(40), put32(2), put32(2), put16(1), put16(24), put32(0), put32(16), put32(0), put32(0), put32(0), put32(0);
  for (int row = 0; row < 2; ++row) b += std::string("\x10\x20\xC0\x10\x20\xC0\0\0", 8);
  return b;
}
