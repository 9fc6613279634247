#include "program_files.h"

#include <plat/fs.h>
#include <plat/module.h>
#include <plat/system.h>

#include <cstdio>
#include <cstring>

namespace zrqv {

std::string ProgramFilesDir() {
  char env[1024];
  DWORD n = GetEnvironmentVariableA("ProgramFiles", env, sizeof env);
  if (n > 0 && n < sizeof env) return std::string(env, n);
  char sys[1024];
  UINT m = GetSystemDirectoryA(sys, sizeof sys);
  if (m == 0 || m >= sizeof sys) return {};
  std::string s(sys, m);
  size_t cut = s.find('\\');
  if (cut == std::string::npos || cut == 0) return {};
  return s.substr(0, cut) + "\\Program Files";
}

void ProgramFilesPath(char* out) {
  if (!out) return;
  if (GetEnvironmentVariableA("ProgramFiles", out, MAX_PATH) - 1u < MAX_PATH - 1u) return;
  char sys[MAX_PATH] = {0};
  UINT n = GetSystemDirectoryA(sys, MAX_PATH);
  const char* colon = (n && n < MAX_PATH) ? std::strchr(sys, ':') : nullptr;
  const size_t drive = colon ? size_t(colon - sys + 1) : 0;
  std::snprintf(out, MAX_PATH, "%.*s\\Program Files", int(drive), sys);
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
  return LoadLibraryExA((dir + file).c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace zrqv
