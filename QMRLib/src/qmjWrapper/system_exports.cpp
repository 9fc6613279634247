// The engine's system exports: its heap for callers, code-page conversions in
// the toolkit's allocator, the browser and system version checks on the
// machine's registry and version, and the attachment check.
#include <QMRLib.h>
#include <tarvok/mem.h>

#include <plat/guard.h>
#include <plat/registry.h>
#include <plat/system.h>

#include <strings.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qmjSmime/attach_check.h"

namespace {

// A positive page is used as given, without a check; if the system does not know it, the
// conversion reports 0 and the export returns null. Zero or a negative number takes the first of
// 949 and 932 that the system can describe, else the ANSI page.
UINT ConversionPage(int code_page) {
  if (code_page > 0) return UINT(code_page);
  CPINFO info{};
  if (GetCPInfo(949, &info)) return 949;
  if (GetCPInfo(932, &info)) return 932;
  return CP_ACP;
}

// The leading number of a text as a floating-point value (0 when none).
double LeadingNumber(const char* text) {
  if (!text) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  double v = 0;
  // from_chars does not skip blanks, hence the loop above, and it ignores the locale. It stops
  // where the number ends: "5.50.4134" gives 5.5, and a text without a leading number leaves v at
  // 0.
  std::from_chars(text, text + std::strlen(text), v);
  return v;
}

}  // namespace

QMR_API void* qmjSMIME_calloc(int count, int size) {
  return plat::Guarded<void*>(nullptr, [&]() -> void* {
    size_t bytes = 0;
    // Negative counts are refused before the casts, which would turn them into huge sizes.
    if (count < 0 || size < 0 || __builtin_mul_overflow(size_t(count), size_t(size), &bytes)) return nullptr;
    // A request for zero bytes gets one byte, so null always means failure.
    return std::calloc(bytes ? bytes : 1, 1);
  });
}

QMR_API char* qmjSMIME_ToMultiChar(const char16_t* text, int codePage) {
  return plat::Guarded<char*>(nullptr, [&]() -> char* {
    if (!text) return nullptr;
    const UINT cp = ConversionPage(codePage);
    // Length -1 makes the call convert up to and including the terminating zero, so n already
    // counts it. This first pass only measures.
    int n = WideCharToMultiByte(cp, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return nullptr;
    // The caller has to release the result with KTO_free, the partner of this allocator.
    auto* out = static_cast<char*>(KTO_calloc(size_t(n) + 1, 1));
    if (!out) return nullptr;
    if (WideCharToMultiByte(cp, 0, text, -1, out, n, nullptr, nullptr) <= 0) {
      KTO_free(out);
      return nullptr;
    }
    return out;
  });
}

QMR_API char16_t* qmjSMIME_ToWideChar(const char* text, int codePage) {
  return plat::Guarded<char16_t*>(nullptr, [&]() -> char16_t* {
    if (!text) return nullptr;
    const UINT cp = ConversionPage(codePage);
    int n = MultiByteToWideChar(cp, 0, text, -1, nullptr, 0);
    if (n <= 0) return nullptr;
    // Here n counts char16_t units, not bytes, hence the element size.
    auto* out = static_cast<char16_t*>(KTO_calloc(size_t(n) + 1, sizeof(char16_t)));
    if (!out) return nullptr;
    if (MultiByteToWideChar(cp, 0, text, -1, out, n) <= 0) {
      KTO_free(out);
      return nullptr;
    }
    return out;
  });
}

QMR_API int IsAcceptableIEVersion(const char* minimum) {
  return plat::Guarded(0, [&] {
    HKEY key = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer\\Version Vector", 0, KEY_READ,
                      &key) != 0)
      return 0;
    // The query may fill 1024 bytes and the array has 1025, so the last zero survives even when
    // the stored value has no terminator.
    char value[1025] = {};
    DWORD type = 0, size = 1024;
    LONG rc = RegQueryValueExA(key, "IE", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (rc != 0) return 0;
    // The values are compared as numbers, so "10.0" passes a minimum of "9.0", which a text
    // comparison would reject. A null minimum counts as 0.
    return LeadingNumber(value) >= LeadingNumber(minimum) ? 1 : 0;
  });
}

QMR_API int IsAcceptableOSVersion(const char* name) {
  return plat::Guarded(0, [&] {
    if (name && strcasecmp(name, "Win95") == 0) return 1;
    OSVERSIONINFOEXA ex{};
    ex.dwOSVersionInfoSize = sizeof(ex);
    OSVERSIONINFOA& v = reinterpret_cast<OSVERSIONINFOA&>(ex);
    if (!GetVersionExA(&v)) {
      // The size field tells the system which layout it is given. The shorter structure is the
      // leading part of the extended one, so the retry can use the same storage.
      v.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
      if (!GetVersionExA(&v)) return 0;
    }
    // Version 5.0 on the NT platform passes and 4.0 does not. Other names, and null, are accepted
    // once the version could be read.
    if (name && std::strcmp(name, "Win2000") == 0)
      return v.dwPlatformId == VER_PLATFORM_WIN32_NT && v.dwMajorVersion > 4 ? 1 : 0;
    return 1;
  });
}

QMR_API int qmjSaveAttachFile(const char* header, const char* password, const char* block, const char* path,
                              const char* attachment, int mode) {
  return plat::Guarded(-1, [&] { return qmj::SaveAttachFile(header, password, block, path, attachment, mode); });
}
