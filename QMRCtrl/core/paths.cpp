/*
 * Builds the viewer's page and folder paths from the program-files folder and the viewer's
 * language, and tells whether a path calls for elevation. The path functions write through Put,
 * which ignores a null buffer and counts on 1,024 bytes. Korean picks the plain names and any
 * other language the "_E" ones; the language is shared by the whole process, so a later
 * SetViewerLanguage changes what the next call returns.
 */
#include "paths.h"

#include <plat/fs.h>
#include <plat/system.h>
#include <plat/text.h>
#include <program_files.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "zrqv_viewer_log.h"

namespace qmrctrl {
namespace {

constexpr LANGID kKorean = 1042;
std::atomic<LANGID> g_lang{0};

bool Korean() { return ViewerLanguage() == kKorean; }

std::string ProgramFiles() {
  char p[1024] = {};
  GetViewerProgramFilesDir(p);
  return p;
}

void Put(char* out, const std::string& s) {
  if (out) plat::FillField({out, 1024}, s);
}

bool IsDirectory(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

LANGID ViewerLanguage() {
  // 0 stands for not set, and the system's default language then applies.
  LANGID l = g_lang.load();
  return l ? l : GetSystemDefaultLangID();
}
void SetViewerLanguage(LANGID lang) { g_lang = lang; }

void GetEnvInfoPagePath(char* out) {
  Put(out, zrqv::ViewerDir(ProgramFiles()) + (Korean() ? "\\default\\envInfo.html" : "\\default\\envInfo_E.html"));
}
void GetSignInfoPagePath(char* out) {
  Put(out, zrqv::ViewerDir(ProgramFiles()) + (Korean() ? "\\default\\signInfo.html" : "\\default\\signInfo_E.html"));
}
void GetErrorPagePath(char* out) {
  Put(out, zrqv::ViewerDir(ProgramFiles()) + (Korean() ? "\\default\\error.html" : "\\default\\error_E.html"));
}
void GetDefaultPageDir(char* out) {
  const std::string dir = zrqv::ViewerDir(ProgramFiles()) + (Korean() ? "\\default" : "\\default_E");
  // Setup never made the English folder: it is made here, as far as this
  // process may write there.
  if (!Korean() && !IsDirectory(dir)) CreateDirectoryA(dir.c_str(), nullptr);
  Put(out, dir);
}
// Ends in a separator, unlike the page folder, and is the same for both languages.
void GetDefaultImgDir(char* out) { Put(out, zrqv::ViewerDir(ProgramFiles()) + "\\default\\img\\"); }
void GetConfigFilePath(char* out) { Put(out, zrqv::ViewerProgramDir(ProgramFiles()) + "\\conf\\QMJ.cfg"); }

void EnsureProgramFilesDir(char* out) {
  if (!out) return;
  // The environment's folder only when it exists; else the system drive's,
  // made when missing.
  const std::string env = zrqv::ProgramFilesFromEnvironment(1024);
  if (!env.empty() && GetFileAttributesA(env.c_str()) != INVALID_FILE_ATTRIBUTES) return Put(out, env);
  const std::string drive = zrqv::SystemFolderDrive(1024);
  if (drive.empty()) return Put(out, "");
  const std::string p = drive + "\\Program Files";
  // The folder is created only when nothing has that name; a file called "Program Files" fails
  // both tests and leaves out empty.
  if (IsDirectory(p) || (GetFileAttributesA(p.c_str()) == INVALID_FILE_ATTRIBUTES && CreateDirectoryA(p.c_str(), nullptr)))
    return Put(out, p);
  Put(out, "");
}

int NeedElevationForPath(const char* path) {
  char profile[1024] = {};
  DWORD n = GetEnvironmentVariableA("UserProfile", profile, sizeof profile);
  if (!path || n == 0 || n >= sizeof profile) return 0;
  // With the profile "C:\Users\Ann", "C:\Data\a.txt" gives 1 and "D:\a.txt" gives 0. A profile
  // that starts with a backslash, such as a network share, has an empty drive and gives 0.
  const std::string p = plat::AsciiLower(std::string(path).substr(0, 1023));
  const std::string home = plat::AsciiLower(profile);
  const size_t slash = home.find('\\');
  const std::string drive = home.substr(0, slash);
  if (drive.empty() || p.compare(0, home.size(), home) == 0) return 0;
  return p.compare(0, drive.size(), drive) == 0 ? 1 : 0;
}

}  // namespace qmrctrl
