/* One late-bound call into another library, the way the libraries reach their
 * optional neighbours: the export of that name in the module already loaded,
 * else in a copy the loader brings in for this call alone (freed after it, so no
 * handle outlives the call), else the fallback. */
#pragma once
#ifdef __cplusplus
#include <plat/module.h>

namespace plat {

// Fn: the export's function type. load(module) gives a handle or 0.
template <class Fn, class R, class Load, class... A>
R CallLateBound(const char* module, Load load, const char* name, R fallback, A... args) {
  HMODULE mod = GetModuleHandleA(module);
  bool loaded_here = false;
  if (!mod) {
    mod = load(module);
    if (!mod) return fallback;
    loaded_here = true;
  }
  R result = fallback;
  if (auto fn = reinterpret_cast<Fn*>(GetProcAddress(mod, name))) result = fn(args...);
  if (loaded_here) FreeLibrary(mod);
  return result;
}

}  // namespace plat
#endif
