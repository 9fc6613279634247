/*
 * Finds the program-files folder and builds the product's folder names under it. The environment
 * is asked first and the system folder's drive second; the name builders then just join text,
 * while MakeProductSubDir also creates what it names. LoadProductLibrary turns the same path into
 * a loaded module.
 */
#include "program_files.h"

#include <plat/fs.h>
#include <plat/module.h>
#include <plat/system.h>

#include <cstdio>
#include <cstring>

namespace zrqv {

std::string ProgramFilesFromEnvironment(size_t limit) {
  std::string env(limit, '\0');
  const DWORD n = GetEnvironmentVariableA("ProgramFiles", env.data(), static_cast<DWORD>(limit));
  // When the buffer is too small the call returns the size it needs, so n >= limit means nothing
  // usable was written. With a limit of 260 the longest accepted value has 259 characters.
  if (n == 0 || n >= limit) return {};
  env.resize(n);
  return env;
}

std::string SystemFolderDrive(size_t limit) {
  std::string sys(limit, '\0');
  const UINT m = GetSystemDirectoryA(sys.data(), static_cast<UINT>(limit));
  if (m == 0 || m >= limit) return {};
  sys.resize(m);
  // The drive: up to the colon that comes before the first separator.
  const size_t colon = sys.find(':');
  // With no separator at all, find gives npos, the largest value, so a bare "C:" still passes; a
  // path that starts with a separator does not.
  if (colon == std::string::npos || colon > sys.find('\\')) return {};
  return sys.substr(0, colon + 1);
}

std::string ProgramFilesPath(size_t limit) {
  std::string env = ProgramFilesFromEnvironment(limit);
  if (!env.empty()) return env;
  const std::string drive = SystemFolderDrive(limit);
  return drive.empty() ? std::string() : drive + "\\Program Files";
}

std::string ProgramFilesDir() { return ProgramFilesPath(1024); }

void ProgramFilesPath(char* out) {
  if (!out) return;
  std::string p = ProgramFilesPath(MAX_PATH);
  // No system drive known: the folder's name alone, as the Windows code wrote it.
  if (p.empty()) p = "\\Program Files";
  std::snprintf(out, MAX_PATH, "%s", p.c_str());
}

std::string MakerDir(std::string_view base) { return std::string(base) + "\\Brenmoor"; }
std::string ProductDir(std::string_view base) { return MakerDir(base) + "\\TarvokWeb\\ActiveX\\"; }
std::string CertStorageDir(std::string_view base) { return MakerDir(base) + "\\CertStorage"; }
std::string ViewerDir(std::string_view base) { return MakerDir(base) + "\\QMJ"; }
std::string ViewerProgramDir(std::string_view base) { return MakerDir(base) + "\\TarvokVelmora"; }

std::string MakeProductSubDir(std::string_view base, std::string_view sub) {
  std::string step(base);
  for (std::string_view part : {std::string_view("Brenmoor"), std::string_view("TarvokWeb"), std::string_view("ActiveX"), sub}) {
    step += '\\';
    step += part;
    // CreateDirectoryA makes just the last folder of a path, so the parents must come first, from
    // "Brenmoor" down to sub.
    CreateDirectoryA(step.c_str(), nullptr);
  }
  return step;
}

std::string ProductDir() {
  std::string pf = ProgramFilesDir();
  return pf.empty() ? std::string() : ProductDir(pf);
}

HMODULE LoadProductLibrary(const char* file) {
  if (!file || !*file) return 0;
  std::string dir = ProductDir();
  if (dir.empty()) return 0;  // "\Brenmoor\..." alone would name a folder of whatever drive is current
  // The altered search path makes Windows look for the library's own dependencies in the library's
  // folder first.
  return LoadLibraryExA((dir + file).c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace zrqv
