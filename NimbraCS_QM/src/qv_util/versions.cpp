// Whether the operating system and the browser are recent enough.
#include <NimbraCS_QM.h>
#include <plat/guard.h>
#include <plat/registry.h>
#include <plat/system.h>

#include <cstdlib>
#include <cstring>

// Two yes-or-no checks that return 1 or 0: the first asks Windows for its version, the second
// reads Internet Explorer's version from the registry. A version that cannot be read counts as not
// acceptable.
QVCS_API int IsAcceptableOSVersion(const char* name) {
  return plat::Guarded(0, [&] {
    const char* n = name ? name : "";
    if (strcmp(n, "Win95") == 0) return 1;
    OSVERSIONINFOEXA ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    OSVERSIONINFOA basic{};
    basic.dwOSVersionInfoSize = sizeof basic;
    DWORD platform = 0, major = 0;
    // The size field tells the API which structure it got; the shorter one is tried when the
    // extended one is refused.
    if (GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex))) {
      platform = ex.dwPlatformId;
      major = ex.dwMajorVersion;
    } else if (GetVersionExA(&basic)) {
      platform = basic.dwPlatformId;
      major = basic.dwMajorVersion;
    } else {
      return 0;
    }
    if (strcmp(n, "Win2000") == 0) return platform == VER_PLATFORM_WIN32_NT && major > 4 ? 1 : 0;
    return 1;
  });
}

QVCS_API int IsAcceptableIEVersion(const char* text) {
  return plat::Guarded(0, [&] {
    HKEY key = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer\\Version Vector", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
      return 0;
    char value[256] = {};
    // One byte is held back so that a registry string stored without a terminator still ends in
    // zero.
    DWORD type = 0, size = sizeof value - 1;
    LONG rc = RegQueryValueExA(key, "IE", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return 0;
    // Compared as numbers: a stored "6.0000" satisfies "5.5". A null text counts as 0.
    return atof(value) >= atof(text ? text : "") ? 1 : 0;
  });
}
