/*
 * Holds the one PIN of the process, presents PINs to the card on the open connection, and finds
 * the built-in PIN of the marked card. Both verify functions check the PIN's length, then the
 * card's presence, and let Info().kind decide whether selecting or verifying comes first, so the
 * kind must have been read for this connection beforehand. Verifying does not store the PIN;
 * SetPassword and TakeBuiltInPin do that.
 */
#include "pin.h"

#include <plat/registry.h>

#include <cstring>

#include <QVSmartCard_QM.h>

#include "commands.h"
#include "files.h"
#include "pcsc.h"
#include "zrqv_log.h"

namespace zrsc {
namespace {

// Fifteen zero-filled bytes holding a zero-terminated PIN; wiped whenever it
// changes and when the process ends.
plat::SecretBuffer<15> g_pin;

bool PinLength(const char* pin, size_t& len) {
  // Looks one character past the limit: eight characters give 8 and pass, nine or more give 9 and
  // are refused without reading further.
  len = strnlen(pin, kMaxPin + 1);
  return len <= kMaxPin;
}

}  // namespace

// The view points into g_pin itself, so a later SetPassword changes what it shows; it is empty
// while no PIN is set.
std::string_view CurrentPin() { return std::string_view(g_pin.data(), strnlen(g_pin.data(), kMaxPin)); }

int SetPassword(const char* pin) {
  size_t len = 0;
  if (!pin || !PinLength(pin, len)) return -1;
  // Zeroing the whole buffer first supplies the terminator and leaves nothing of a longer PIN
  // behind a shorter one.
  g_pin.Wipe();
  std::memcpy(g_pin.data(), pin, len);
  return 0;
}

int VerifyPin(const char* pin) {
  ZRQV_LOG(ZRQV_TRACE, "[ZRSC_VerifyPin] - Start");
  size_t len = 0;
  if (!pin || !PinLength(pin, len)) return -1;
  std::string_view p(pin, len);
  Channel& ch = pcsc::Card();
  if (!pcsc::CheckCard()) return ZRSC_ERR_NO_CARD;
  // Kind 1 takes the PIN before the select, the other kinds after it.
  if (Info().kind == 1) {
    if (!cmd::VerifyPin(ch, p)) return ZRSC_ERR_CARD_ACCESS_DENIED;
    if (!cmd::SelectFile(ch, kDirSign, kAidNpki)) return ZRSC_ERR_CARD_READ_ERROR;
    return 0;
  }
  if (!cmd::SelectFile(ch, kDirSign, kAidNpki) && !cmd::SelectFile(ch, kDirCourt, kAidNpki)) return ZRSC_ERR_CARD_READ_ERROR;
  if (!cmd::VerifyPin(ch, p)) return ZRSC_ERR_CARD_ACCESS_DENIED;
  return 0;
}

int VerifyPinWithRC(const char* pin, int* tries_left) {
  size_t len = 0;
  if (!pin || !PinLength(pin, len)) return -1;
  std::string_view p(pin, len);
  Channel& ch = pcsc::Card();
  if (!pcsc::CheckCard()) return ZRSC_ERR_NO_CARD;
  int tries = -1;
  if (Info().kind == 1) {
    bool ok = cmd::VerifyPinWithRC(ch, p, tries);
    // Handed over before the result is judged, so the caller gets the count with a refused PIN
    // too; it is -1 if the command set none.
    if (tries_left) *tries_left = tries;
    if (!ok) return ZRSC_ERR_CARD_ACCESS_DENIED;
    if (!cmd::SelectFile(ch, kDirSign, kAidNpki)) return ZRSC_ERR_CARD_READ_ERROR;
    return 0;
  }
  // The second choice here is kAidGpki under kDirSign, where VerifyPin falls back to kDirCourt.
  if (!cmd::SelectFile(ch, kDirSign, kAidNpki) && !cmd::SelectFile(ch, kDirSign, kAidGpki)) return ZRSC_ERR_CARD_READ_ERROR;
  bool ok = cmd::VerifyPinWithRC(ch, p, tries);
  if (tries_left) *tries_left = tries;
  return ok ? 0 : ZRSC_ERR_CARD_ACCESS_DENIED;
}

bool IsMarkedCard() {
  if (!pcsc::CheckCard()) return false;
  plat::SecureBytes data;
  if (!cmd::GetData(pcsc::Card(), 0x01, 0x21, 3, data)) return false;
  // The size is tested first so that memcmp cannot read past a short answer; the marker's
  // terminator is not compared.
  return data.size() == 3 && std::memcmp(data.data(), kCardMarker, 3) == 0;
}

plat::SecureString BuiltInPin() {
  plat::SecureString pin(kDefaultBuiltInPin);
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\TarvokWeb\\ICCard", 0, KEY_READ, &key) != 0) return pin;
  char value[64] = {};
  // One byte less than the buffer, so a value stored without a terminator still ends in a zero.
  DWORD type = 0, size = sizeof value - 1;
  LONG rc = RegQueryValueExA(key, "BuiltInPin", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (rc == 0 && type == REG_SZ && size < sizeof value) {
    size_t len = strnlen(value, size);
    bool printable = len >= 1 && len <= kMaxPin;
    // Accepts 0x21 to 0x7E, so a space is refused; one bad character rejects the whole value and
    // the default stays.
    for (size_t i = 0; i < len && printable; ++i) printable = value[i] > 0x20 && value[i] < 0x7F;
    if (printable) pin.assign(value, len);
  }
  plat::Wipe(value, sizeof value);
  return pin;
}

bool TakeBuiltInPin(char* out) {
  if (!out || !IsMarkedCard()) return false;
  plat::SecureString pin = BuiltInPin();
  // Copies the terminator too, hence nine bytes for an eight-character PIN.
  std::memcpy(out, pin.c_str(), pin.size() + 1);
  SetPassword(pin.c_str());
  return true;
}

}  // namespace zrsc
