#include "module_shim.h"

#include <plat/fs.h>
#include <plat/late_call.h>
#include <plat/module.h>

#include <string>

namespace zrsc::mod {
namespace {
std::string SystemPath(const char* file) {
  char dir[MAX_PATH];
  const UINT n = GetSystemDirectoryA(dir, sizeof dir);
  if (n == 0 || n >= sizeof dir) return {};
  return std::string(dir, n) + "\\" + file;
}
}  // namespace

uint32_t SystemHandleOf(const char* file) {
  const std::string path = SystemPath(file);
  return path.empty() ? 0 : GetModuleHandleA(path.c_str());
}
uint32_t LoadSystem(const char* file) {
  const std::string path = SystemPath(file);
  return path.empty() ? 0 : LoadLibraryA(path.c_str());
}
void* Proc(uint32_t module, const char* name) { return reinterpret_cast<void*>(plat::ExportOf<void()>(module, name)); }
bool Free(uint32_t module) { return FreeLibrary(module) != 0; }
}  // namespace zrsc::mod
