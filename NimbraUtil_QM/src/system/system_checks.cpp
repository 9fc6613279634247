// Module and file version fields, the hosting-browser check, card and token
// presence, the dialog font and the certificate-location option bits.
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <QVSmartCard_QM.h>
#include <plat/fs.h>
#include <plat/gdi.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/system.h>
#include <plat/user.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sysinfo.h"

namespace util {
namespace {

// Answers questions about the running program and its surroundings: version fields, file facts,
// which program hosts the module, card and token presence, the dialog font and
// certificate-location bits. The browser check takes the most steps: a window class and two token
// lists go to AnyTokenMatches, and the keyword tokens compare the executable's path and version
// block with known install paths. GetModuleInfo and that check both read through VersionField,
// whose field number is an index into this table. The order is therefore part of the interface:
// callers pass 1 for ProductVersion, 3 for CompanyName and 9 for ProductName. Nothing is kept
// between calls.
constexpr const char* kVersionFields[] = {"FileVersion",      "ProductVersion",   "FileDescription", "CompanyName",
                                          "InternalName",     "LegalCopyright",   "LegalTrademarks", "OriginalFilename",
                                          "PrivateBuild",     "ProductName",      "SpecialBuild",    "Comments"};

std::string Upper(std::string s) {
  // The cast matters: toupper is undefined for a negative char, which a byte above 127 can be.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// A field of a module's version block, or nullopt when the module, its block
// or the field is missing.
std::optional<std::string> VersionField(const char* moduleName, int field) {
  if (field < 0 || field >= int(std::size(kVersionFields))) return std::nullopt;
  // A null module name leaves the handle 0, which GetModuleFileNameA takes as the program's own
  // executable. A named module must already be loaded, since GetModuleHandleA loads nothing.
  HMODULE mod = 0;
  if (moduleName) {
    mod = GetModuleHandleA(moduleName);
    if (!mod) return std::nullopt;
  }
  char path[MAX_PATH] = {0};
  if (!GetModuleFileNameA(mod, path, sizeof path)) return std::nullopt;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &handle);
  if (!size) return std::nullopt;
  std::vector<char> block(size);
  if (!GetFileVersionInfoA(path, handle, size, block.data())) return std::nullopt;
  void* tr = nullptr;
  UINT trLen = 0;
  // One translation entry is two WORDs, language then code page, so fewer than 4 bytes cannot be
  // used. Only the first entry is read.
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &tr, &trLen) || trLen < 4) return std::nullopt;
  WORD pair[2];
  std::memcpy(pair, tr, sizeof pair);
  char sub[128];
  // The string table is named by both numbers in four hex digits each: 0x0409 and 0x04b0 with
  // field 3 give "\StringFileInfo\040904b0\CompanyName".
  std::snprintf(sub, sizeof sub, "\\StringFileInfo\\%04x%04x\\%s", pair[0], pair[1], kVersionFields[field]);
  void* val = nullptr;
  UINT valLen = 0;
  if (!VerQueryValueA(block.data(), sub, &val, &valLen) || !val) return std::nullopt;
  const char* text = static_cast<const char*>(val);
  // val points into block, so the text is copied before block goes. strnlen stops at the
  // terminator or at valLen, whichever comes first.
  return std::string(text, strnlen(text, valLen));
}

std::string ExecutablePath() {
  char path[MAX_PATH] = {0};
  DWORD n = GetModuleFileNameA(0, path, sizeof path);
  // A result that fills the buffer means the path was cut. It becomes "", which
  // IsMicrosoftProgramAt rejects, rather than a partial path.
  return n && n < sizeof path ? std::string(path, n) : std::string();
}

// The program at one of these paths, published by Microsoft. A block that
// cannot be read does not vouch for the program.
bool IsMicrosoftProgramAt(const std::vector<std::string>& paths) {
  std::string exe = ExecutablePath();
  if (exe.empty()) return false;
  // Empty candidates are passed over, so callers may hand in a path they failed to find, as
  // AppPath and IsExplorer do.
  bool at = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return !p.empty() && EqualNoCase(p, exe); });
  if (!at) return false;
  auto company = VersionField(nullptr, 3);
  auto product = VersionField(nullptr, 9);
  if (!company || !product) return false;
  // The company must match in full apart from case, while the product name needs only to contain
  // "Microsoft", in that exact case.
  return EqualNoCase(*company, "Microsoft Corporation") && product->find("Microsoft") != std::string::npos;
}

std::string AppPath(const char* program) {
  std::string sub = std::string("Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + program;
  // The empty value name reads the key's default value, where App Paths keeps the program's full
  // path. A missing key or a value that is not text gives "".
  return RegString(HKEY_LOCAL_MACHINE, sub.c_str(), "", MAX_PATH).value_or("");
}

// Accepts two programs: Internet Explorer and the Windows shell. For the two NT codes the
// browser's path comes from the registry, otherwise it is built from the Program Files folder.
bool IsExplorer() {
  std::string ie;
  int code = GetSystemVersion(nullptr, 0);
  if (code == ZRQV_OS_NT4_WORKSTATION || code == ZRQV_OS_NT_SERVER) {
    ie = AppPath("iexplore.exe");
  } else {
    char pf[MAX_PATH] = {0};
    GetProgramFilesDir(pf);
    ie = std::string(pf) + "\\Internet Explorer\\iexplore.exe";
  }
  char win[MAX_PATH] = {0};
  UINT n = GetWindowsDirectoryA(win, sizeof win);
  std::string shell = n && n < sizeof win ? std::string(win) + "\\explorer.exe" : std::string();
  return IsMicrosoftProgramAt({ie, shell});
}

bool IsOutlook() { return IsMicrosoftProgramAt({AppPath("outlook.exe")}); }

// Expects the token in upper case, as AnyTokenMatches passes it. Keywords are compared whole and
// judge the executable; any other token is a prefix of the window class, ignoring case, so "IEFRA"
// matches "IEFrame".
bool TokenMatches(const std::string& token, const std::string& className) {
  if (token == "IE") return IsExplorer();
  if (token == "OLK") return IsOutlook();
  if (token == "WM") return Upper(ExecutablePath()).find("WEBMA") != std::string::npos;
  // These keywords match nothing. Without this line they would fall through to the prefix test,
  // and "OP" would match a class such as "OperaWindowClass".
  if (token == "NS" || token == "MZ" || token == "FX" || token == "OP") return false;
  return !className.empty() && className.size() >= token.size() && EqualNoCase(className.substr(0, token.size()), token);
}

// 1 when a token of the comma-separated list matches, 0 when none does.
bool AnyTokenMatches(const char* list, const std::string& className) {
  std::string upper = Upper(list);
  size_t start = 0;
  // Looks at no more than 256 items, empty ones included. start may equal the size after a
  // trailing comma; that last item is empty and ends the loop.
  for (int count = 0; count < 256 && start <= upper.size(); ++count) {
    size_t comma = upper.find(',', start);
    std::string token = upper.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // An empty item has to be skipped, because as a prefix of length 0 it would match any class
    // name that is not empty. Blanks are not trimmed, so " IE" is not the keyword.
    if (!token.empty() && TokenMatches(token, className)) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

struct FontChoice {
  const char* face;
  BYTE charset;
};

FontChoice FontFor(LANGID lang) {
  switch (lang) {
    case 1041: return {"MS UI Gothic", SHIFTJIS_CHARSET};
    case 1042: return {"Gulim", HANGUL_CHARSET};
    case 2052: case 3076: case 31748: return {"MS Song", GB2312_CHARSET};
    default: return {"Gulim", DEFAULT_CHARSET};
  }
}

// Maps a location to its bit in SetDefaultCertLocation's mask: 0 gives 0x10, 2 gives 0x40, 10
// gives 0x4000. 12 has its own bit, and 4 or any unlisted number shares 0x10 with location 0.
int DefaultLocationBit(int location) {
  if (location >= 0 && location <= 10 && location != 4) return 0x10 << location;
  if (location == 12) return 0x8000;
  return 0x10;
}

// Uses the same shift as DefaultLocationBit but for fewer locations, and answers 0 for the rest,
// so an unlisted location has no bit to test.
int OptionLocationBit(int location) {
  switch (location) {
    case 0: case 1: case 2: case 5: case 6: case 7: case 8: case 9: return 0x10 << location;
    default: return 0;
  }
}

}  // namespace
}  // namespace util

UTIL_API int GetModuleInfo(const char* moduleName, int field, char* out, int len) {
  return plat::Guarded(-1, [&] {
    if (!out || len <= 0) return -1;
    auto value = util::VersionField(moduleName, field);
    if (!value) return -1;
    // Copies at most len bytes and adds no terminator. A caller that wants a C string zeroes the
    // buffer and passes its size less one, as GetInternetExplorerVersion does.
    std::memcpy(out, value->data(), std::min<size_t>(size_t(len), value->size()));
    return 0;
  });
}

UTIL_API int GetFileInformation(const char* fileName, int kind, char* out, int len) {
  return plat::Guarded(-1, [&] {
    if (!fileName || !out || len <= 0 || kind < 1 || kind > 4) return -1;
    // Sharing both read and write lets the open succeed on a file another program has open for
    // writing.
    HANDLE f = CreateFileA(fileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, 0);
    if (f == INVALID_HANDLE_VALUE) return -1;
    char text[64];
    bool ok = true;
    if (kind == 1) {
      std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(GetFileSize(f, nullptr)));
    } else {
      FILETIME times[3] = {};
      FILETIME local{};
      SYSTEMTIME st{};
      // GetFileTime fills creation, last access and last write in that order, so kinds 2, 3 and 4
      // pick index 0, 1 and 2.
      ok = GetFileTime(f, &times[0], &times[1], &times[2]) && FileTimeToLocalFileTime(&times[kind - 2], &local) &&
           FileTimeToSystemTime(&local, &st);
      if (ok)
        std::snprintf(text, sizeof text, "%d/%02d/%02d  %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour,
                      st.wMinute, st.wSecond);
    }
    // Failures are reported after this point, so the handle is closed on both outcomes.
    CloseHandle(f);
    if (!ok) return -1;
    std::snprintf(out, size_t(len), "%s", text);
    return 0;
  });
}

UTIL_API int CheckValidWebBrowser(HWND window, const char* allowList, const char* denyList) {
  return plat::Guarded(0, [&] {
    // With no window given, the foreground window is judged. If there is none either, the class
    // name stays empty and only the keyword tokens can still match.
    HWND w = window ? window : GetForegroundWindow();
    char cls[256] = {0};
    if (w) GetClassNameA(w, cls, sizeof cls);
    std::string className = cls;
    // The deny list goes first, so a program on both lists is refused. A null or empty allow list
    // then accepts whatever was not denied.
    if (denyList && util::AnyTokenMatches(denyList, className)) return 0;
    if (!allowList || !*allowList) return 1;
    return util::AnyTokenMatches(allowList, className) ? 1 : 0;
  });
}

UTIL_API int CheckPCSC(void) {
  return plat::Guarded(-1, [&] {
    char message[1024] = {0};
    // The loadable driver is tried first, and a card found there ends the check. The connection is
    // closed before the driver is unloaded; otherwise the second interface, ZRSC_ConnectCard2,
    // decides.
    if (HMODULE driver = ZRSCLoadLibrary(message)) {
      if (ZR_ConnectCard(driver) == 0) {
        ZRSC_DisconnectCard();
        ZRSCUnloadLibrary(driver);
        return 0;
      }
      ZRSCUnloadLibrary(driver);
    }
    int rc = ZRSC_ConnectCard2();
    ZRSC_DisconnectCard2();
    return rc == 0 ? 0 : -1;
  });
}

UTIL_API int ZRQV_IsUSBTokenAvailable(int kind) {
  return plat::Guarded(-1, [&] {
    // Kind 6 and kind 7 each ask their own probes, and any other kind accepts either family. The
    // probes report 1 for present, while this function returns 0 for it.
    bool found;
    if (kind == 6) found = ZRQV_IsKBUSBAvailable() == 1;
    else if (kind == 7) found = ZRQV_IsKIUPUSBAvailable() == 1 || ZRQV_IsKIUPUSBAvailable_Mager() == 1;
    else
      found = ZRQV_IsKBUSBAvailable() == 1 || ZRQV_IsKIUPUSBAvailable() == 1 || ZRQV_IsKIUPUSBAvailable_Mager() == 1;
    return found ? 0 : -1;
  });
}

UTIL_API void SetDefaultFont(HWND control, int) {
  plat::GuardedVoid([&] {
    LANGID lang = ZRQV_GetLanguage();
    if (lang == 0) lang = GetSystemDefaultLangID();
    util::FontChoice choice = util::FontFor(lang);
    LOGFONTA lf{};
    if (lang == 1041) {
      lf.lfHeight = 13;
    } else if (HDC dc = GetDC(0)) {
      // A negative height asks for character height rather than cell height. Nine points at 96
      // dots per inch give 9 * 96 / 72 = 12, so -12, the same value used when no device context is
      // available.
      lf.lfHeight = -MulDiv(9, GetDeviceCaps(dc, LOGPIXELSY), 72);
      ReleaseDC(0, dc);
    } else {
      lf.lfHeight = -12;
    }
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = choice.charset;
    lf.lfOutPrecision = OUT_DEFAULT_PRECIS;
    lf.lfPitchAndFamily = VARIABLE_PITCH;
    std::snprintf(lf.lfFaceName, sizeof lf.lfFaceName, "%s", choice.face);
    HFONT font = CreateFontIndirectA(&lf);
    SendMessageA(control, WM_SETFONT, WPARAM(font), TRUE);
  });
}

UTIL_API int SetDefaultCertLocation(int defaultLocation, int requestedLocation, int allowedMask) {
  // With mask 0x50, a request for 2 (bit 0x40) is granted, while a request for 3 (bit 0x80) yields
  // defaultLocation.
  return (allowedMask & util::DefaultLocationBit(requestedLocation)) ? requestedLocation : defaultLocation;
}

UTIL_API int IsSecOptAppliedCertLocation(int optionMask, int location) {
  optionMask &= 0xFFFF;  // the option word is 16 bits wide
  // An option word of 0 means nothing was chosen, and a fixed set of locations applies. Bits above
  // the low 16 are cut before this test, so 0x10000 also counts as 0.
  if (optionMask == 0) return (location == 2 || location == 5 || location == 6 || location == 7) ? 1 : 0;
  int bit = util::OptionLocationBit(location);
  // Mask 0x240 holds the bits of locations 2 (0x40) and 5 (0x200), so those give 1 and location 6
  // (0x400) gives 0.
  return (bit && (optionMask & bit)) ? 1 : 0;
}

// These three ignore their arguments and report 0; nothing is stored, and ZRQV_GetEnv writes
// nothing to its pointers.
UTIL_API int ZRQV_PutEnv(void*, void*) { return 0; }
UTIL_API int ZRQV_GetEnv(void*, void*, void*, void*) { return 0; }
UTIL_API int ZRQV_ReleaseEnv(void*) { return 0; }
