// The CSP wrappers' own helpers: the system libraries, the Windows folder,
// wide text and reversed byte order.
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/system.h>

#include <string>

#include "csp/csp_internal.h"
#include "frame/frame.h"

using namespace oskel::csp;

// Accepts just the two short names and loads the DLL by its full path in the system directory, so
// the usual DLL search order plays no part.
OSKEL_API HMODULE CSP_LoadLibrary(const char* name) {
  return plat::Guarded<HMODULE>(0, [&]() -> HMODULE {
    if (!name) return 0;
    std::string file;
    if (std::strcmp(name, "advapi32") == 0) file = "\\advapi32.dll";
    else if (std::strcmp(name, "crypt32") == 0) file = "\\crypt32.dll";
    else return 0;
    char dir[1024];
    // On a buffer that is too small the function answers the size it needs, hence the upper test
    // as well as the one for 0.
    UINT n = GetSystemDirectoryA(dir, sizeof dir);
    if (n == 0 || n >= sizeof dir) return 0;
    return LoadLibraryA((std::string(dir, n) + file).c_str());
  });
}

OSKEL_API int CSP_UnloadLibrary(HMODULE module) {
  if (!module) return 0;
  return FreeLibrary(module) ? 0 : -1;
}

// The result has two meanings: on the NT platform it is 1, otherwise it is what
// GetWindowsDirectoryA answered.
OSKEL_API int CSP_GetSystemWindowsDirectory(char* buffer, int size) {
  return plat::Guarded<int>(0, [&]() -> int {
    if (!buffer || size <= 0) return 0;
    OSVERSIONINFOEXA ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    bool known = GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex));
    DWORD platform = ex.dwPlatformId;
    // A system that rejects the extended structure size is asked again with the plain one.
    if (!known) {
      OSVERSIONINFOA plain{};
      plain.dwOSVersionInfoSize = sizeof plain;
      known = GetVersionExA(&plain);
      platform = plain.dwPlatformId;
    }
    if (!known || platform != VER_PLATFORM_WIN32_NT) return int(GetWindowsDirectoryA(buffer, UINT(size)));
    DWORD n = GetEnvironmentVariableA("SystemRoot", buffer, DWORD(size));
    // A result of size or more means the variable did not fit, so the system is asked for the
    // folder instead.
    if (n == 0 || n >= DWORD(size)) GetWindowsDirectoryA(buffer, UINT(size));
    return 1;
  });
}

OSKEL_API WCHAR* ZR_ToWideChar(const char* text) {
  return plat::Guarded<WCHAR*>(nullptr, [&]() -> WCHAR* {
    if (!text) return nullptr;
    CPINFO info;
    UINT cp = GetCPInfo(CP_949, &info) ? CP_949 : CP_ACP;
    // The length -1 makes the count include the terminator: "AB" gives 3, so 6 bytes are
    // allocated. The caller owns the result.
    int n = MultiByteToWideChar(cp, 0, text, -1, nullptr, 0);
    if (n <= 0) return nullptr;
    auto* out = static_cast<WCHAR*>(KTO_calloc(size_t(n), sizeof(WCHAR)));
    if (out && MultiByteToWideChar(cp, 0, text, -1, out, n) <= 0) {
      KTO_free(out);
      return nullptr;
    }
    return out;
  });
}

// Turns big-endian into little-endian or back: 01 02 03 becomes 03 02 01. The result is a new
// KTO_malloc buffer and the input is left alone.
OSKEL_API int CSP_InvertSignature(const unsigned char* bytes, int length, unsigned char** out, int* outLength) {
  if (!bytes || length <= 0 || !out || !outLength) return -1;
  auto* p = static_cast<unsigned char*>(KTO_malloc(size_t(length)));
  if (!p) return -1;
  for (int i = 0; i < length; ++i) p[i] = bytes[length - 1 - i];
  *out = p;
  *outLength = length;
  return 0;
}
