// Card descriptions for the emulator: the ATR of each card kind and a PKI
// card with the applets, directories and files the library addresses.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zrsc_test {

using Blob = std::vector<uint8_t>;

// The ATR of a card kind (1..6, row 7 and 8 are also kind 6); kind 0: an ATR
// that matches no row.
std::string AtrOfKind(int kind);
extern const char* const kAtrRows[8];

// A DER SEQUENCE of `size` bytes in all (header included), with a pattern.
Blob Der(size_t size, uint8_t seed);
Blob Bytes(size_t size, uint8_t seed);

struct PkiCard {
  std::string reader = "{R0}";
  std::string atr = AtrOfKind(2);
  std::string pin = "1234";
  int tries = 3;
  bool npki = true, gpki = false, npki_km = false, gpki_km = false, court = false, identify = false;
  Blob key, cert, random;           // NPKI signing set, stored when not empty
  Blob gkey, gcert, grandom;        // GPKI signing set
  Blob km_key, km_cert;             // KM set of the present KM applet
  Blob court_key, court_cert, court_random;
  std::vector<std::string> extra;  // more lines for this card
  std::string Config() const;
};

}  // namespace zrsc_test
