/*
 * Finds, loads and frees system libraries by full path; when the system folder is unknown the path
 * is empty and both lookups give 0, as a bare file name would go through the search path.
 */
#include "module_shim.h"

#include <plat/late_call.h>
#include <plat/module.h>

#include <string>

#include "product_paths.h"

namespace zrsc::mod {
namespace {
// Empty when the system folder is not known.
std::string SystemPath(const char* file) {
  const std::string dir = SystemFolder();
  return dir.empty() ? dir : dir + file;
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
// The type void() is not the export's real one; the caller must cast the pointer before calling
// it.
void* Proc(uint32_t module, const char* name) { return reinterpret_cast<void*>(plat::ExportOf<void()>(module, name)); }
bool Free(uint32_t module) { return FreeLibrary(module) != 0; }
}  // namespace zrsc::mod
