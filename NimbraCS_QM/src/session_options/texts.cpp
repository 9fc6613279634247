// The session's text and number options: language, keystroke module,
// security description, ID number, PIN and limits, keyboard and cloud-signing
// options, server connection, and the values other calls left in the session.
#include <NimbraCS_QM.h>
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/system.h>
#include <plat/text.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "qv_common/ansi_upper.h"
#include "session_options/options.h"

namespace qvcs {
namespace {

// Moves small text and number options between the page and the session's fixed-size fields, and
// passes some on to the utility and certificate libraries. Most text setters go through Store,
// which cuts long input; the keyboard and cloud-signing options use a refusing FillField instead
// and report -1. Getters with a size go through CopyBounded. With a null session the plain setters
// and getters do nothing and return 0, but the keyboard and cloud-signing setters hand their text
// straight to the library.
constexpr int kMsgLanguage = 1094;
constexpr int kMsgSksOption = 1097;
constexpr std::string_view kSksSuffix = "_WITH_SKS_ENCRYPT";

std::string_view Text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// At most n characters of text into a zeroed field (n below its width).
template <size_t N>
void Store(char (&field)[N], std::string_view text, size_t n) {
  // Wiping the whole field first removes the tail of a longer old value and supplies the zero
  // after the new one.
  plat::Wipe(field, N);
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) memcpy(field, text.data(), std::min(text.size(), n));
}

}  // namespace

void CopyBounded(char* out, int size, std::string_view text) {
  // Getters rely on this check and pass the page's buffer and size on unexamined.
  if (!out || size <= 0) return;
  // Terminated within the caller's size: a page reads the buffer as a C text.
  plat::FillField(std::span<char>(out, static_cast<size_t>(size)), text, plat::Overflow::Cut, plat::Tail::Zero);
}

// The match is exact and case-sensitive, which is why QV_SetLanguage upper-cases the name before
// calling.
int LanguageId(std::string_view name) {
  if (name == "KOREAN") return 1042;
  if (name == "ENGLISH") return 1033;
  if (name == "CHINESE") return 3076;
  if (name == "JAPANESE") return 1041;
  return GetSystemDefaultLangID();
}

}  // namespace qvcs

using namespace qvcs;

QVCS_API int QV_SetLanguage(QVSession* session, char* name) {
  return plat::Guarded(0, [&] {
    if (!session || !name) return 0;
    // Works in the caller's own buffer, which must be writable and comes back in upper case.
    AnsiUpperInPlace(name);
    Store(session->szLanguage, name, sizeof session->szLanguage - 1);
    ZRQV_SetLanguage(LanguageId(name));
    // The id is read back from the library, so the message carries the language now in force
    // there, not the one computed here.
    ZRQV_SendMsgToTVN(kMsgLanguage, ZRQV_GetLanguage(), nullptr);
    return 0;
  });
}

QVCS_API int QV_GetLanguage(QVSession* session, char* out, int size) {
  return plat::Guarded(0, [&] {
    if (session) CopyBounded(out, size, plat::FieldText(session->szLanguage));
    return 0;
  });
}

QVCS_API int QV_SetSecKeyStroke(QVSession* session, const char* module) {
  return plat::Guarded(0, [&] {
    if (!session) return 0;
    std::string name(Text(module).substr(0, 255));
    // The suffix is a switch, not part of the module name: "ABC_WITH_SKS_ENCRYPT" sets bSKSEncrypt
    // and goes on as "ABC". Anything behind the suffix is dropped as well. A name without it
    // leaves the flag as it was.
    if (size_t at = name.find(kSksSuffix); at != std::string::npos) {
      session->bSKSEncrypt = 1;
      // The suffix alone turns on the flag and leaves the current module untouched, with no
      // message sent.
      if (at == 0) return 0;
      name.resize(at);
    }
    int index = EnableSecKeyStroke(name.c_str(), -1);
    // The field names a module only if the library accepted it; after -1 it is empty. The message
    // below goes out in both cases, with -1 as the index on failure.
    if (index == -1) plat::Wipe(session->szSecKeyStroke, sizeof session->szSecKeyStroke);
    else Store(session->szSecKeyStroke, name, 255);
    ZRQV_SendMsgToTVN(kMsgSksOption, index, nullptr);
    return 0;
  });
}

QVCS_API int QV_GetSecKeyStroke(QVSession* session, char* out, int size) {
  return plat::Guarded(0, [&] {
    if (session) CopyBounded(out, size, plat::FieldText(session->szSecKeyStroke));
    return 0;
  });
}

QVCS_API int QV_SetSecDesc(QVSession* session, const char* text) {
  return plat::Guarded(0, [&] {
    if (session) Store(session->szSecDesc, Text(text), 1023);
    return 0;
  });
}

QVCS_API int QV_GetSecDesc(QVSession* session, char* out, int size) {
  return plat::Guarded(0, [&] {
    if (session) CopyBounded(out, size, plat::FieldText(session->szSecDesc));
    return 0;
  });
}

QVCS_API int QV_SetIDNum(QVSession* session, const char* text) {
  return plat::Guarded(0, [&] {
    if (session) Store(session->szIDNum, Text(text), 127);
    return 0;
  });
}

QVCS_API int QV_SetPinNum(QVSession* session, const char* text) {
  return plat::Guarded(0, [&] {
    if (!session) return 0;
    // Done before the null check, so a null text clears the stored PIN.
    plat::Wipe(session->szPin, sizeof session->szPin);
    if (text) memcpy(session->szPin, text, strnlen(text, sizeof session->szPin));
    return 0;
  });
}

QVCS_API int QV_SetLimitPinNum(QVSession* session, int limit) {
  if (session) session->nLimitPinNum = limit;
  return 0;
}

QVCS_API int QV_GetLimitPinNum(QVSession* session, int* out) {
  if (session && out) *out = session->nLimitPinNum;
  return 0;
}

QVCS_API int QV_SetLimitCertPassword(QVSession* session, int limit) {
  if (session) session->nLimitCertPassword = limit;
  return 0;
}

QVCS_API int QV_GetLimitCertPassword(QVSession* session, int* out) {
  if (session && out) *out = session->nLimitCertPassword;
  return 0;
}

QVCS_API int QV_GetSID(QVSession* session, char* out, int size) {
  return plat::Guarded(0, [&] {
    if (session) CopyBounded(out, size, plat::FieldText(session->szSID));
    return 0;
  });
}

QVCS_API int QV_GetVidInfo(QVSession* session, char* out, int size) {
  return plat::Guarded(0, [&] {
    if (session) CopyBounded(out, size, plat::FieldText(session->szVidInfo));
    return 0;
  });
}

QVCS_API int QV_GetSignTime(QVSession* session, char* out, int size) {
  return plat::Guarded(0, [&] {
    if (!session) return 0;
    CopyBounded(out, size, plat::FieldText(session->szSignTime));
    // The time can be fetched once: a second call gets an empty text. The field is cleared even if
    // the caller's buffer was null or had no size.
    memset(session->szSignTime, 0, sizeof session->szSignTime);
    return 0;
  });
}

QVCS_API int QV_GetCacheCertLocation(const char* gateAddress, int* location) {
  return plat::Guarded(0, [&] {
    if (!location) return 0;
    // A failed lookup reads as location 0, and the return value is 0 either way, so the caller
    // cannot tell it from a stored 0.
    if (GetCertLocation(gateAddress, location) < 0) *location = 0;
    return 0;
  });
}

QVCS_API int QV_SetVKeyOption(QVSession* session, const char* text) {
  return plat::Guarded(-1, [&] {
    if (!session) {
      SetVKeyOpt(text);
      return 0;
    }
    // A text the field cannot hold is refused whole: a cut option would
    // name another keyboard or address.
    return plat::FillField(session->szVKeyOption, Text(text), plat::Overflow::Refuse) ? 0 : -1;
  });
}

// The option getters write into the caller's buffer of the field's width: a
// field the caller's record holds without a terminator would not fit with
// one, and is refused (-1, an empty text) rather than cut or run past.
QVCS_API int QV_GetVKeyOption(QVSession* session, char* out) {
  return plat::Guarded(0, [&] {
    if (!out) return 0;
    // Reported when there is no session or its option is empty.
    std::string_view option = "QV_VKEY_NO_USE";
    if (session && session->szVKeyOption[0]) {
      option = plat::FieldText(session->szVKeyOption);
      // Just the part before the first '&' is given out: "A&B" yields "A". Without an '&', find
      // returns npos and the whole text stays.
      option = option.substr(0, option.find('&'));
    }
    // Set before the copy so that a refused text leaves an empty string and not the buffer's old
    // content.
    out[0] = 0;
    return plat::FillField({out, sizeof session->szVKeyOption}, option, plat::Overflow::Refuse) ? 0 : -1;
  });
}

QVCS_API int QV_SetSkarvelConfData(QVSession* session, const char* text) {
  return plat::Guarded(-1, [&] {
    if (session) return plat::FillField(session->szSkarvelConfData, Text(text), plat::Overflow::Refuse) ? 0 : -1;
    // Without a session the data is filed under the process id, so an id of 0 leaves nothing to
    // file it under and fails.
    DWORD pid = ZRQV_GetCurrentProcessId();
    if (pid == 0) return -1;
    SetSkarvelConfData(text, std::to_string(pid).c_str());
    return 0;
  });
}

QVCS_API int QV_GetSkarvelConfData(QVSession* session, char* out) {
  return plat::Guarded(0, [&] {
    if (!session || !out) return 0;
    out[0] = 0;
    return plat::FillField({out, sizeof session->szSkarvelConfData}, plat::FieldText(session->szSkarvelConfData),
                           plat::Overflow::Refuse)
               ? 0
               : -1;
  });
}

QVCS_API int QV_SetServerConnect(QVSession* session, const int* mode) {
  if (!session) return 0;
  int m = mode ? *mode : 0;
  // Values other than 0, 1 and 2 fall back to 0, as does a null pointer: 5 is stored as 0.
  session->nServerConnect = (m == 0 || m == 1 || m == 2) ? m : 0;
  return 0;
}

QVCS_API int QV_GetServerConnect(QVSession* session, int* out) {
  if (session && out) *out = session->nServerConnect;
  return 0;
}

QVCS_API int QV_SetPhoneData(const char* data, int /*value*/) {
  return plat::Guarded(-1, [&] {
    std::string_view d = Text(data);
    // The prefix picks the call's second argument and is cut off, 7 characters here and 9 below.
    // It is matched with its case; other text, and null, gives -1. The temporary string supplies a
    // terminator and lives until the call returns.
    if (d.starts_with("MPHONE:")) return SetMPhoneDataEx(std::string(d.substr(7)).c_str(), 17);
    if (d.starts_with("MOBISIGN:")) return SetMPhoneDataEx(std::string(d.substr(9)).c_str(), 33);
    return -1;
  });
}
