// The module calls the PC/SC layer needs, kept apart from the platform's
// headers: the PC/SC code uses pcsc-lite's own DWORD and LONG, which differ
// from the platform's.
#pragma once
#include <cstdint>

namespace zrsc::mod {
uint32_t HandleOf(const char* name);  // no reference taken; 0 when not loaded
uint32_t Load(const char* name);      // 0 on failure
void* Proc(uint32_t module, const char* name);
bool Free(uint32_t module);
}  // namespace zrsc::mod
