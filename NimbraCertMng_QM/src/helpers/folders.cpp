// Folders and the platform test.
#include <plat/fs.h>
#include <plat/system.h>
#include <program_files.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helpers.h"

namespace certmng {
namespace {

// The drive part ("C:") of a path, or "".
std::string DriveOf(const char* path) {
  const char* colon = std::strchr(path, ':');
  // For "C:\Windows" the colon is at 1, so two characters are taken: "C:".
  return colon ? std::string(path, static_cast<size_t>(colon - path + 1)) : std::string();
}

}  // namespace

void qvCertMng_GetSysDriveProgramFiles(char* out) {
  if (!out) return;
  char sys[MAX_PATH] = {0};
  UINT n = GetSystemDirectoryA(sys, MAX_PATH);
  // A result of MAX_PATH or more means the buffer was too small and holds no usable path. The
  // drive then stays empty and out becomes "\Program Files".
  std::string drive = (n && n < MAX_PATH) ? DriveOf(sys) : std::string();
  std::snprintf(out, MAX_PATH, "%s\\Program Files", drive.c_str());
}

int qvCertMng_GetRootDrive(char* out) {
  if (!out) return -1;
  // Written before any check, so that out holds a usable root on the later -1 returns too.
  std::strcpy(out, "C:\\");
  if (GetFileAttributesA("C:\\") != INVALID_FILE_ATTRIBUTES) return 0;
  char win[MAX_PATH] = {0};
  UINT n = GetWindowsDirectoryA(win, MAX_PATH);
  if (!n || n >= MAX_PATH) return -1;
  std::string drive = DriveOf(win);
  // Anything longer than a letter and a colon would not fit the 4 bytes written below: drive,
  // backslash and terminator.
  if (drive.empty() || drive.size() > 2) return -1;
  std::snprintf(out, 4, "%s\\", drive.c_str());
  return 0;
}

char* qvCertMng_GetCertStorageDir() {
  auto* out = static_cast<char*>(std::calloc(1, 1024));
  if (!out) return nullptr;
  char pf[MAX_PATH] = {0};
  zrqv::ProgramFilesPath(pf);
  std::snprintf(out, 1024, "%s", zrqv::CertStorageDir(pf).c_str());
  return out;
}

int IsUnicodeSupported() {
  OSVERSIONINFOEXA ex{};
  // The size tells GetVersionExA which structure it was given, so it must be set before the call.
  // If the extended form is refused, the basic one is tried.
  ex.dwOSVersionInfoSize = sizeof ex;
  if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&ex))) return ex.dwPlatformId == VER_PLATFORM_WIN32_NT;
  OSVERSIONINFOA basic{};
  basic.dwOSVersionInfoSize = sizeof basic;
  if (GetVersionExA(&basic)) return basic.dwPlatformId == VER_PLATFORM_WIN32_NT;
  return 0;
}

}  // namespace certmng
