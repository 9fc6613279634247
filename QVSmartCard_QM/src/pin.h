// The current PIN of the process, the verify exports and the built-in PIN of
// the marked card kind.
#pragma once
#include <string_view>

#include <plat/secure.h>

namespace zrsc {

constexpr size_t kMaxPin = 8;

// The PIN every certificate operation presents (at most 8 characters).
std::string_view CurrentPin();
int SetPassword(const char* pin);
int VerifyPin(const char* pin);
int VerifyPinWithRC(const char* pin, int* tries_left);

// The 3-byte marker that cards of the marked kind answer to GET DATA 01 21.
inline constexpr char kCardMarker[] = "NBK";
// True when the connected card answers GET DATA 01 21 with exactly the marker.
bool IsMarkedCard();
// The built-in PIN of the marked kind: the machine's setting
// HKLM\SOFTWARE\Brenmoor\TarvokWeb\ICCard "BuiltInPin" (1 to 8 printable
// characters), else the default.
inline constexpr char kDefaultBuiltInPin[] = "k-Vari37";
plat::SecureString BuiltInPin();
// For the PIN dialogs: on a marked card, copies the built-in PIN into out (at
// least 9 bytes), makes it the current PIN and answers true.
bool TakeBuiltInPin(char* out);

}  // namespace zrsc
