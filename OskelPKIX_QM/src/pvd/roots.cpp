/*
 * Works out the folders that path validation searches: a "|"-joined store text and one NPKI
 * folder, built from the system drive, the ProgramFiles variable and, when CheckVista(0) returns
 * 1, the user's profile. LocalLowStore also tries to create its folder, so asking for the roots
 * can write to disk. A path that does not fit its limit comes back as nullopt rather than cut.
 * DirectoryTimeoutSeconds stands apart and reads only the environment.
 */
#include "pvd/roots.h"

#include <plat/fs.h>
#include <plat/system.h>
#include <program_files.h>
#include <qvUACWrapper_QM.h>

#include <cstdlib>
#include <string_view>

namespace oskel::pvd {
namespace {

constexpr size_t kPathBuffer = 1024;

bool IsDirectory(const std::string& p) {
  DWORD a = GetFileAttributesA(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::string> Profile() {
  char buf[kPathBuffer] = {};
  if (qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, buf) != 1 || !buf[0]) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::optional<std::string> LocalLowStore() {
  auto profile = Profile();
  if (!profile) return std::nullopt;
  std::string brenmoor = zrqv::MakerDir(*profile + "\\AppData\\LocalLow");
  std::string store = brenmoor + "\\CertStorage";
  if (store.size() >= kPathBuffer) return std::nullopt;
  if (!IsDirectory(store)) {
    // CreateDirectoryA makes one level at a time, so the parent has to come first.
    CreateDirectoryA(brenmoor.c_str(), nullptr);
    CreateDirectoryA(store.c_str(), nullptr);
  }
  return store;
}

std::optional<Roots> DefaultRoots() {
  char buf[kPathBuffer] = {};
  std::string systemDrive = "C:";
  UINT n = GetSystemDirectoryA(buf, sizeof buf);
  if (n > 0 && n < sizeof buf) {
    std::string_view sys(buf, n);
    // "C:\Windows\system32" gives slash 2 and so "C:"; a path that starts with a backslash gives 0
    // and keeps the default drive.
    size_t slash = sys.find('\\');
    if (slash != std::string_view::npos && slash > 0) systemDrive = std::string(sys.substr(0, slash));
  }
  Roots r;
  // A result of sizeof buf or more is the size needed, not a length written, so the text is used
  // only below that.
  DWORD len = GetEnvironmentVariableA("ProgramFiles", buf, sizeof buf);
  if (len > 0 && len < sizeof buf)
    r.store = zrqv::CertStorageDir(std::string_view(buf, len));
  else
    r.store = zrqv::CertStorageDir(systemDrive + "\\Program Files");
  r.npki = systemDrive + "\\Program Files\\NPKI";
  if (CheckVista(0) == 1) {
    auto local = LocalLowStore();
    auto profile = Profile();
    if (!local || !profile) return std::nullopt;
    r.store += "|" + *local;
    r.npki = *profile + "\\AppData\\LocalLow\\NPKI";
  }
  if (r.store.size() >= 2048 || r.npki.size() >= kPathBuffer) return std::nullopt;
  return r;
}

int DirectoryTimeoutSeconds() {
  if (const char* s = std::getenv("NIMBRA_TEST_LDAP_TIMEOUT")) {
    // atoi gives 0 for text that is not a number, which falls through to 30.
    int v = std::atoi(s);
    if (v > 0 && v < 30) return v;
  }
  return 30;
}

}  // namespace oskel::pvd
