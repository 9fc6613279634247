// The process-wide table of the vendor keystroke libraries' entry points
// resolved at the last set-up (their types: <zrsc/keystroke_vendors.h>).
#pragma once
#include <plat/user.h>

#include <cstdint>

#include "seckey.h"

namespace zrsc::vendor {

void Set(const char* name, void* entry);
void* Get(const char* name);
void ClearAll();

template <class F>
F Fn(const char* name) {
  return reinterpret_cast<F>(Get(name));
}

}  // namespace zrsc::vendor
