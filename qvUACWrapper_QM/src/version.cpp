// Windows-version and integrity tests, the LocalLow test and the folder-path
// query (the kernel's version calls and the shell are bound in neighbours.cpp).
#include <cstring>
#include <vector>

#include <plat/fs.h>
#include <plat/module.h>
#include <plat/system.h>

#include "qvUACWrapper_QM.h"
#include "neighbours.h"

namespace {

bool IsNT6() {
  const auto& kernel = qvuac::neighbours::KernelVersionCalls();
  if (kernel.verify && kernel.mask) {
    ULONGLONG cond = kernel.mask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    cond = kernel.mask(cond, VER_PLATFORMID, VER_EQUAL);
    OSVERSIONINFOEXA osvi;
    memset(&osvi, 0, sizeof osvi);
    osvi.dwOSVersionInfoSize = sizeof osvi;
    osvi.dwMajorVersion = 6;
    osvi.dwPlatformId = VER_PLATFORM_WIN32_NT;
    return kernel.verify(&osvi, VER_MAJORVERSION | VER_PLATFORMID, cond) != FALSE;
  }
  OSVERSIONINFOEXA osvi;
  memset(&osvi, 0, sizeof osvi);
  osvi.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
  if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&osvi))) {
    osvi.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&osvi))) return false;
  }
  return osvi.dwPlatformId == VER_PLATFORM_WIN32_NT && osvi.dwMajorVersion >= 6;
}

// Owns the token handle so that every path releases it.
struct TokenHandle {
  HANDLE h = 0;
  ~TokenHandle() {
    if (h) CloseHandle(h);
  }
};

bool RunsAtExactlyHighIntegrity() {
  TokenHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_QUERY_SOURCE, &token.h)) return false;
  DWORD needed = 0;
  if (GetTokenInformation(token.h, TokenIntegrityLevel, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return false;
  std::vector<BYTE> buf;
  try {
    buf.resize(needed);
  } catch (...) {
    return false;
  }
  if (!GetTokenInformation(token.h, TokenIntegrityLevel, buf.data(), needed, &needed)) return false;
  auto* label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buf.data());
  BYTE count = *GetSidSubAuthorityCount(label->Label.Sid);
  if (count == 0) return false;
  return *GetSidSubAuthority(label->Label.Sid, DWORD(count - 1)) == SECURITY_MANDATORY_HIGH_RID;
}

}  // namespace

QVUAC_API int CheckVista(int mode) {
  if (!IsNT6()) return 0;
  if (mode != 1) return 1;
  return RunsAtExactlyHighIntegrity() ? 0 : 1;
}

QVUAC_API int qvSHGetFolderPath(HWND owner, int folder, HANDLE token, DWORD flags, char* path) {
  return qvuac::neighbours::ShellFolderPath(owner, folder, token, flags, path);
}

QVUAC_API int CheckVistaWritablePath(const char* path) {
  if (!path) return 0;
  char profile[1024];
  memset(profile, 0, sizeof profile);
  // Without a profile there is no LocalLow to write in.
  if (!qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, profile) || !profile[0]) return 0;
  char prefix[1024];
  // A profile too long for the prefix leaves nothing writable: a cut prefix
  // would match paths outside AppData\LocalLow.
  int len = snprintf(prefix, sizeof prefix, "%s\\%s", profile, "AppData\\LocalLow");
  if (len < 0 || size_t(len) >= sizeof prefix) return 0;
  // Where the path leads, not how it begins: "LocalLow\..\.." or a link
  // inside it may reach any folder of the profile.
  return plat::PathLeadsInto(path, prefix) ? 1 : 0;
}
