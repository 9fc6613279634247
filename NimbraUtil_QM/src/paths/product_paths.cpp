// The product folders (per user under LocalLow on NT 6.0 and later, made on
// first use) and the system locations.
#include <NimbraUtil_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/system.h>
#include <plat/text.h>
#include <program_files.h>
#include <qvUACWrapper_QM.h>

#include <cstring>
#include <string>

#include "helpers/helpers.h"
#include "paths.h"

namespace util {
namespace {

// True for files and folders alike. Any failed query counts as absent, including one refused for
// lack of rights.
bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Copies text into out when it fits in size bytes with its terminator;
// otherwise out becomes empty (a cut path would name another place).
void PutWhole(char* out, size_t size, const std::string& text) {
  if (out && size && !plat::FillField({out, size}, text, plat::Overflow::Refuse)) out[0] = 0;
}

std::string Env(const char* name) {
  char buf[1024];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  // When the buffer is too small, Windows returns the size needed with the terminator: a value of
  // 1023 characters gives 1023 and is taken, one of 1024 gives 1025 and is refused. Missing, empty
  // and too long all end as an empty text.
  return (n && n < sizeof buf) ? std::string(buf, n) : std::string();
}

}  // namespace

std::string ProductBase() {
  char buf[MAX_PATH] = {0};
  if (CheckVista(0) == 1) {
    qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, buf);  // a failed lookup leaves the profile part empty
    return std::string(buf) + "\\AppData\\LocalLow";
  }
  GetProgramFilesDir(buf);
  return buf;
}

std::string ProductDir() { return zrqv::ProductDir(ProductBase()); }

// The result has no trailing backslash, so callers add one before a file name. sub must not be
// null.
std::string ProductFolder(const char* sub) {
  std::string base = ProductBase();
  std::string target = zrqv::ProductDir(base) + sub;
  if (CheckVista(0) == 1 && !Exists(target)) zrqv::MakeProductSubDir(base, sub);  // only the last step matters
  return target;
}

// 1 is returned even when the path didn't fit and out was emptied.
int GetDownloadDir(char* out) {
  PutWhole(out, kProductPathSize, ProductFolder("Download"));
  return 1;
}

void GetSystemDriveProgramFilesDir(char* out) {
  if (!out) return;
  char buf[MAX_PATH] = {0};
  certmng::qvCertMng_GetSysDriveProgramFiles(buf);
  // A leading backslash means the text is "\Program Files" without a drive.
  if (buf[0] != '\\') std::memcpy(out, buf, std::strlen(buf) + 1);
}

std::string DriveRootList(const std::function<bool(const char* root)>& keep, int& count) {
  std::string list;
  count = 0;
  DWORD drives = GetLogicalDrives();
  // Bit 0 is A, bit 2 is C: a mask of 12 (binary 1100) gives "C:\,D:\" and a count of 2 if keep
  // accepts both. A failed query gives mask 0 and so an empty list.
  for (int bit = 0; bit < 26; ++bit) {
    if (!(drives & (1u << bit))) continue;
    char root[4] = {static_cast<char>('A' + bit), ':', '\\', 0};
    if (!keep(root)) continue;
    // The count is tested before it rises, so the first root gets no comma.
    if (count++) list += ",";
    list += root;
  }
  return list;
}

}  // namespace util

using namespace util;

// The path is cut to size - 1 characters and always terminated.
UTIL_API int GetNimbraTempPath(char* out, int size) {
  return plat::Guarded(0, [&] {
    // Comes before the check of out, so a call with a null buffer still makes the folder.
    std::string path = ProductFolder("temp");
    if (!out || size <= 0) return 0;
    plat::FillField(std::span(out, static_cast<size_t>(size)), path);
    return 0;
  });
}

UTIL_API int GetNimbraConfPath(char* out, int size, const char* fileName) {
  return plat::Guarded(-1, [&] {
    if (!fileName) return -1;
    std::string path = ProductFolder("conf") + "\\" + fileName;
    if (CheckVista(0) == 1 && !Exists(path)) {
      // The per-user copy starts as the machine's file and is never refreshed from it.
      char pf[MAX_PATH] = {0};
      GetProgramFilesDir(pf);
      std::string machine = zrqv::ProductDir(pf) + "conf\\" + fileName;
      // A failed copy returns before out is written. With no buffer given, the copy is still made
      // and 0 returned.
      if (!CopyFileA(machine.c_str(), path.c_str(), FALSE)) return -1;
    }
    if (out && size > 0) plat::FillField(std::span(out, static_cast<size_t>(size)), path);
    return 0;
  });
}

UTIL_API int GetHomeDir(char* out) {
  return plat::Guarded(0, [&] {
    std::string home = Env("USERPROFILE");
    // HOMEDRIVE and HOMEPATH count only as a pair, for example "C:" and "\Users\Me". With neither
    // source out becomes empty, and the result is still 0.
    if (home.empty()) {
      std::string drive = Env("HOMEDRIVE"), path = Env("HOMEPATH");
      if (!drive.empty() && !path.empty()) home = drive + path;
    }
    PutWhole(out, kSitePathSize, home);
    return 0;
  });
}

// The second argument, unnamed, is ignored; out must be large enough for what the callee writes.
UTIL_API int GetSystemDrive_GPKI(char* out, int) {
  return plat::Guarded(-1, [&] { return out ? certmng::qvCertMng_GetRootDrive(out) : -1; });
}

UTIL_API int xGetSystemWindowsDirectory(char* out, int size) {
  return plat::Guarded(1, [&] {
    if (!out || size <= 0) return 1;
    // The larger structure is tried first. Systems that don't know it reject its size, so the call
    // is repeated with the smaller size, whose fields lie at the same start.
    OSVERSIONINFOEXA ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    bool known = GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&ex));
    if (!known) {
      ex = {};
      ex.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
      known = GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&ex));
    }
    std::string root = (known && ex.dwPlatformId == VER_PLATFORM_WIN32_NT) ? Env("SystemRoot") : std::string();
    // Strictly less leaves room for the terminator: "C:\Windows" has 10 characters and needs a
    // size of 11. SystemRoot is preferred because GetWindowsDirectoryA can return a private folder
    // per user on a terminal server.
    if (!root.empty() && root.size() < static_cast<size_t>(size))
      std::memcpy(out, root.c_str(), root.size() + 1);
    else
      GetWindowsDirectoryA(out, static_cast<UINT>(size));
    return 1;
  });
}

UTIL_API int ZRQV_Get_HardDrive(int, char* out) {
  return plat::Guarded(0, [&] {
    int count = 0;
    std::string list = DriveRootList(
        [](const char* root) {
          // The volume query fails for a fixed drive without a readable file system, which drops
          // it from the list.
          return GetDriveTypeA(root) == DRIVE_FIXED &&
                 GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0);
        },
        count);
    // All 26 roots take 26 * 3 + 25 = 103 characters, so the list always fits in 260. A null out
    // still gets the count.
    PutWhole(out, kSitePathSize, list);
    return count;
  });
}
