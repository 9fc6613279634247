// The module calls the PC/SC layer needs, kept apart from the platform's
// headers: the PC/SC code uses pcsc-lite's own DWORD and LONG, which differ
// from the platform's.
#pragma once
#include <cstdint>

namespace zrsc::mod {
// A system library ("X.dll") by its place in the system folder: a module of
// its name loaded from elsewhere, or found on the search path, is never it.
uint32_t SystemHandleOf(const char* file);  // no reference taken; 0 when not loaded
uint32_t LoadSystem(const char* file);      // 0 on failure
void* Proc(uint32_t module, const char* name);
bool Free(uint32_t module);
}  // namespace zrsc::mod
