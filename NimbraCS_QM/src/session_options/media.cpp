// Which certificate media a page allows, its security option and context,
// and the tray icon that the context shows or hides.
#include <NimbraCS_QM.h>
#include <plat/guard.h>
#include <plat/text.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qv_util/providers.h"
#include "session_options/options.h"
#include "tvn_requests/requests.h"

namespace qvcs {
namespace {

// Turns a page's text options into bit words in the session and back into text. SetCertLocation
// and SetSecOption parse token lists against the two tables below, and CertLocationText rebuilds a
// list from the stored bits. SetSecContext derives nSecContext from the nSecOption that
// SetSecOption stored, so the option has to be set first. The exports at the end add the null
// checks and hand the work to these functions.
constexpr int32_t kNoFerrowBit = 1 << 28;

struct Medium {
  const char* token;
  int32_t bit;
  int code;  // -1: never sets nCertLoc
};

// In the order QV_GetCertLocation reports them.
constexpr Medium kMedia[] = {
    {"HARD", 0x10, 0},           {"REMOVABLE", 0x20, 1},      {"ICCARD", 0x40, 2},       {"CSP", 0x80, 3},
    {"VSC", 0x100, 4},           {"USBTOKEN", 0x200, 5},      {"USBTOKEN_KB", 0x400, 6}, {"USBTOKEN_ZIVI", 0x800, 7},
    {"PKCS11", 0x1000, 8},       {"MPHONE", 0x2000, 9},       {"MOBISIGN", 0x4000, 10},  {"SKARVEL", 0x8000, 12},
    {"NO_FERROW", kNoFerrowBit, -1},
};

// A narrower set than kMedia: SetSecOption reads just the bit from here, and names such as CSP or
// VSC find no entry.
constexpr Medium kSecOptionMedia[] = {
    {"HARD", 0x10, 0},          {"REMOVABLE", 0x20, 0}, {"ICCARD", 0x40, 0}, {"USBTOKEN", 0x200, 0},
    {"USBTOKEN_KB", 0x400, 0},  {"USBTOKEN_ZIVI", 0x800, 0}, {"PKCS11", 0x1000, 0}, {"MPHONE", 0x2000, 0},
};

bool Same(std::string_view a, const char* b) { return plat::CompareNoCase(a, b) == 0; }

// Whole names are compared, so "usbtoken" finds USBTOKEN and not USBTOKEN_KB. The result points
// into the static table and is null for an unknown name.
template <size_t N>
const Medium* Find(const Medium (&table)[N], std::string_view token) {
  for (const Medium& m : table)
    if (Same(token, m.token)) return &m;
  return nullptr;
}

}  // namespace

int SetCertLocation(QVSession* s, std::string_view list, const PKCS11ProviderSink& provider) {
  s->bCertLocSet = 1;
  if (list.empty()) {
    s->nAvailableStorage = s->nCertLoc = s->bCertLocSet = 0;
    return 0;
  }
  // Kept apart from nCertLoc because 0 is a valid code. "REMOVABLE,HARD" sets the bits 0x30 and
  // leaves nCertLoc at 1; in "NO_FERROW,ICCARD" the first token has no code, so ICCARD gives 2.
  bool codeSet = false;
  for (;;) {
    size_t comma = list.find(',');
    std::string_view token = list.substr(0, comma);
    std::string_view name = token, providerName;
    bool hasProvider = false;
    if (size_t colon = token.find(':'); colon != std::string_view::npos) {
      name = token.substr(0, colon);
      providerName = token.substr(colon + 1);
      hasProvider = true;
    }
    const Medium* m = Find(kMedia, name);
    // Only the PKCS#11 token may carry a provider name.
    if (!m || (hasProvider && m->bit != 0x1000)) {
      // Bits from earlier tokens and earlier calls go too. An empty token, as after a trailing
      // comma, also ends here. The result is still 0, so the caller learns of the refusal only
      // through the session's fields.
      s->nAvailableStorage = s->nCertLoc = s->bCertLocSet = 0;
      return 0;
    }
    s->nAvailableStorage |= m->bit;
    if (!codeSet && m->code >= 0) {
      s->nCertLoc = m->code;
      codeSet = true;
    }
    // A bare PKCS11 token still calls the sink, with an empty name, which the export turns into a
    // null provider.
    if (m->bit == 0x1000 && provider) provider(hasProvider ? std::string(providerName) : std::string());
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return 0;
}

std::string CertLocationText(const QVSession* s) {
  std::string out;
  if (s->bCertLocSet != 1) return out;
  bool first = true;
  // Table order decides the text, not the page's order: "ICCARD,HARD" on a new session comes back
  // as "HARD,ICCARD".
  for (const Medium& m : kMedia) {
    if (m.code < 0 || !(s->nAvailableStorage & m.bit)) {
      if (m.bit == 0x10) first = false;
      continue;
    }
    if (!first) out += ',';
    first = false;
    out += m.token;
  }
  return out;
}

void SetSecOption(QVSession* s, std::string_view option) {
  size_t colon = option.find(':');
  std::string number(option.substr(0, colon));
  int value = atoi(number.c_str());
  // Unlike the certificate media, these bits start afresh at each call.
  s->nSecOptionStorage = 0;
  // Each round drops everything up to the last colon found and looks up the next token.
  // "3:HARD:ICCARD" gives the number 3 and the bits 0x10 | 0x40 = 0x50. Unknown tokens are skipped
  // without undoing the others.
  while (colon != std::string_view::npos) {
    option.remove_prefix(colon + 1);
    colon = option.find(':');
    if (const Medium* m = Find(kSecOptionMedia, option.substr(0, colon))) s->nSecOptionStorage |= m->bit;
  }
  s->nSecOption = value < 0 ? 0 : value;
}

void SetSecContext(QVSession* s) {
  const int option = s->nSecOption;
  if (option <= 0) {
    s->nSecContext = 0;
    return;
  }
  // Options 1 to 4 add bits to what the context already holds. From zero they give 0x40, 0xC0,
  // 0x70 and 0xF0. Options 3 and 4 thus carry both 0x40 and 0x20, which co-signing requires before
  // it tries the session's certificate without a dialog.
  if (option <= 4) {
    s->nSecContext |= 0x40;
    if (option == 2) s->nSecContext |= 0x80;
    if (option == 3) s->nSecContext |= 0x30;
    if (option == 4) s->nSecContext |= 0xB0;
  } else {
    // A larger option is itself the bit word and replaces the old context: 0x440 is taken as it is
    // and, through its 0x400 bit, hides the icon.
    s->nSecContext = option;
  }
  ShowTrayIcon((s->nSecContext & 0x400) ? 0 : 1);
}

}  // namespace qvcs

using namespace qvcs;

QVCS_API int QV_SetCertLocation(QVSession* session, char* list) {
  return plat::Guarded(0, [&] {
    if (!session) return 0;
    return SetCertLocation(session, list ? std::string_view(list) : std::string_view(),
                           [](const std::string& name) { SetPKCS11Provider(name.empty() ? nullptr : name.c_str()); });
  });
}

QVCS_API int QV_GetCertLocation(QVSession* session, char* out, int size) {
  return plat::Guarded(0, [&] {
    if (!session || !out || size <= 0) return 0;
    // The list replaces what the buffer held and stays within its size: a
    // second call or a short buffer never writes past it.
    if (session->bCertLocSet != 1) return 0;
    CopyBounded(out, size, CertLocationText(session));
    return 0;
  });
}

QVCS_API int QV_SetSecOption(QVSession* session, char* option) {
  return plat::Guarded(0, [&] {
    if (session) SetSecOption(session, option ? std::string_view(option) : std::string_view());
    return 0;
  });
}

QVCS_API int QV_GetSecOption(QVSession* session, char* out, int size) {
  return plat::Guarded(0, [&] {
    if (session) CopyBounded(out, size, std::to_string(session->nSecContext));
    return 0;
  });
}

QVCS_API int QV_SetSecContext(QVSession* session, const char* /*context*/, const char* /*hostName*/) {
  return plat::Guarded(0, [&] {
    if (session) SetSecContext(session);
    return 0;
  });
}

QVCS_API int QV_GetSecContext(QVSession* session, char* out, int size) {
  return plat::Guarded(0, [&] {
    if (!session) return 0;
    // Options 1 to 4 all set 0x40 and so read as TRUE, whereas 0x80 or 0x400 alone reads as FALSE.
    bool on = (session->nSecContext & 0x70) || (session->nSecContext & 0x300);
    CopyBounded(out, size, on ? "TRUE" : "FALSE");
    return 0;
  });
}
