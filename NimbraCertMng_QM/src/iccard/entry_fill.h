// Filling one SmartCardCertList entry from a signing pair read from the
// standard IC card or the session cache.
#pragma once
#include <NimbraCertMng_QM.h>

#include <cstdint>
#include <span>
#include <string>

namespace certmng::iccard {

struct PairView {
  std::span<const uint8_t> cert, key, random, kmCert, kmKey;
  bool kmRead = false;  // the key-management read answered 0
};

// The text up to its first space (the date of a validity text).
std::string FirstWord(const char* text);

// A certificate read from a whole record file ends in the zero bytes that
// fill the file: the DER element alone, when only zero bytes follow it.
std::span<const uint8_t> TrimPadding(std::span<const uint8_t> der);

// Clears every field of entry e, the key bytes wiped.
void ClearEntry(SmartCardCertList* list, int e);
// 0, or the code of the failure: 116 for a certificate or DN that does not
// decode, 104 for an item longer than its field. The entry is cleared on failure.
int FillStandardEntry(SmartCardCertList* list, int e, const PairView& pair);

}  // namespace certmng::iccard
