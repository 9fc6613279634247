/*
 * Turns a result code into English text. One table holds the library's own negative codes beside
 * the PC/SC statuses, and a code is looked up in it as an unsigned 32-bit number. A code with no
 * row still gets a sentence that shows it in hexadecimal, so the result is not empty for any
 * input.
 */
#include "errors.h"

#include <cstdint>
#include <cstdio>

namespace zrsc {
namespace {

struct Text {
  // Unsigned, because the PC/SC statuses from 0x80100001 up do not fit a positive 32-bit int; a
  // caller's int is converted the same way before the comparison.
  uint32_t code;
  const char* text;
};

// The negative codes need the cast, as a brace initializer rejects a negative constant for an
// unsigned field: -1001 is stored as 0xFFFFFC17. ZRSC_GetErrorMsg copies a text into 100 bytes, so
// a new one should stay within 99 characters; the longest here, at 0x8010000F, has 90.
constexpr Text kTexts[] = {
    {0, "OK"},
    {uint32_t(-1001), "Unknown type of smart card"},
    {uint32_t(-1003), "Access denied"},
    {uint32_t(-1004), "The card is not in the reader."},
    {uint32_t(-1005), "Can't read the smart card information."},
    {uint32_t(-1006), "Can't write smart card information"},
    {uint32_t(-1007), "Smart card has no space to write"},
    {uint32_t(-1008), "Memory allocation failure"},
    {0x80100001, "An internal consistency check failed."},
    {0x80100002, "The action was cancelled by an SCardCancel request."},
    {0x80100003, "The supplied handle was invalid."},
    {0x80100004, "One or more of the supplied parameters could not be properly interpreted."},
    {0x80100005, "Registry startup information is missing or invalid."},
    {0x80100006, "Not enough memory available to complete this command."},
    {0x80100007, "An internal consistency timer has expired."},
    {0x80100008, "The data buffer to receive returned data is too small for the returned data."},
    {0x80100009, "The specified reader name is not recognized."},
    {0x8010000A, "The user-specified timeout value has expired."},
    {0x8010000B, "The card cannot be accessed because of other connections outstanding."},
    {0x8010000C, "The operation requires a smart card but no smart card is currently in the device."},
    {0x8010000D, "The specified card name is not recognized."},
    {0x8010000E, "The system could not dispose of the media in the requested manner."},
    {0x8010000F, "The requested protocols are incompatible with the protocol currently in use with the card."},
    {0x80100010, "The reader or card is not ready to accept commands."},
    {0x80100011, "One or more of the supplied parameters?values could not be properly interpreted."},
    {0x80100012, "The action was cancelled by the system presumably to log off or shut down."},
    {0x80100013, "An internal communications error has been detected."},
    {0x80100014, "An internal error has been detected but the source is unknown."},
    {0x80100015, "An ATR obtained from the registry is not a valid ATR string."},
    {0x80100016, "An attempt was made to end a non-existent transaction."},
    {0x80100017, "The specified reader is not currently available for use."},
    {0x80100019, "The PCI Receive buffer was too small."},
    {0x8010001A, "The reader driver does not meet minimal requirements for support."},
    {0x8010001B, "The reader driver didn't produce a unique reader name."},
    {0x8010001C, "The smart card does not meet minimal requirements for support."},
    {0x8010001D, "The Smart card resource manager is not running."},
    {0x8010001E, "The Smart card resource manager has shut down."},
    {0x80100065, "The reader cannot communicate with the card due to ATR configuration conflicts."},
    {0x80100066, "The card is not responding to a reset."},
    {0x80100067, "Power has been removed from the card so that further communication is not possible."},
    {0x80100068, "The card has been reset so any shared state information is invalid."},
    {0x80100069, "The card has been removed so that further communication is not possible."},
};

}  // namespace

std::string ErrorText(int code) {
  for (const auto& t : kTexts)
    if (t.code == uint32_t(code)) return t.text;
  // Codes without a row, such as -1002 or 0x80100018, come here: -1002 gives "Function returned
  // 0xFFFFFC16 error code." The fixed words take 32 characters and the number at most 8, so 64
  // bytes hold the text and its zero byte.
  char buf[64];
  std::snprintf(buf, sizeof buf, "Function returned 0x%X error code.", unsigned(code));
  return buf;
}

}  // namespace zrsc
