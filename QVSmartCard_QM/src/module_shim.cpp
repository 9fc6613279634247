#include "module_shim.h"

#include <plat/late_call.h>
#include <plat/module.h>

namespace zrsc::mod {
uint32_t HandleOf(const char* name) { return GetModuleHandleA(name); }
uint32_t Load(const char* name) { return LoadLibraryA(name); }
void* Proc(uint32_t module, const char* name) { return reinterpret_cast<void*>(plat::ExportOf<void()>(module, name)); }
bool Free(uint32_t module) { return FreeLibrary(module) != 0; }
}  // namespace zrsc::mod
