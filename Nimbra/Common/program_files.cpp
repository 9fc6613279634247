#include "program_files.h"

#include <plat/fs.h>
#include <plat/system.h>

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

}  // namespace zrqv
