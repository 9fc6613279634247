// A key as a card listing gives it: the court applet hands its key file over
// whole, so the key is the DER element at its start when only the file's zero
// fill follows it.
#pragma once
#include <tarvok/der.h>

#include <algorithm>
#include <cstdint>
#include <span>

namespace util {

inline std::span<const uint8_t> CardKeyElement(std::span<const uint8_t> bytes) {
  tarvok::der::Reader r(bytes);
  tarvok::der::Tlv t;
  if (!r.Next(t)) return bytes;
  auto rest = r.rest();
  return std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; }) ? t.whole : bytes;
}

}  // namespace util
