/* One late-bound call into another library, the way the libraries reach their
 * optional neighbours: the export of that name in the copy the caller's loader
 * gives (by its full path; a reference for this call alone, freed after it, so
 * no handle outlives the call), else in the one the process runs from beside
 * the calling library, else the fallback. */
#pragma once
#ifdef __cplusplus
#include <plat/module.h>
#include <plat/module_beside.h>

#include <string_view>
#include <type_traits>
#include <utility>

namespace plat {

namespace {
// This translation unit's own mark: internal, so every library has its own
// copy and no other library's can stand in for it. Its address, a default
// argument and so taken where a late call is written, tells which library
// makes the call.
inline void LateCallerMark() {}
}  // namespace

// A neighbour's name ("X.dll", or a full path) and the library that asks for it.
struct LateName {
  // Implicit: every late call names its module by a plain string.
  LateName(const char* module, void (*caller)() = &LateCallerMark) : name(module), caller(caller) {}
  const char* name;
  void (*caller)();
};

// The module already loaded for that name, no reference taken: a full path
// names one file; a bare name is the file of that name beside the calling
// library, never a module of the name loaded from another folder (a page's
// download, another program's copy), which would answer every call.
inline HMODULE LoadedNeighbour(const LateName& module) {
  if (!module.name) return 0;
  if (std::string_view(module.name).find_first_of("\\/:") != std::string_view::npos)
    return GetModuleHandleA(module.name);
  return PlatModuleBeside(PlatModuleFromAddress(reinterpret_cast<const void*>(module.caller)), module.name);
}

// The export of that name in mod, typed Fn, or nullptr (mod 0 too): the one
// resolver under every late-bound call. A library reaches its neighbours and
// the platform's modules through its neighbours file (the build refuses the
// loader's own calls anywhere else); a driver a setting or a card names is
// reached through this alone.
template <class Fn>
Fn* ExportOf(HMODULE mod, const char* name) {
  return mod ? reinterpret_cast<Fn*>(GetProcAddress(mod, name)) : nullptr;
}

// A module reached late: the copy load(module) gives (the install's file by
// its full path, or the platform's own for a system name), freed when this
// goes; else the one already loaded for that name (LoadedNeighbour), no
// reference taken. Whatever the export made that runs its code later (a window
// and its procedure) must go first.
class LateModule {
 public:
  LateModule() = default;
  template <class Load>
  LateModule(LateName module, Load load) {
    if (!module.name) return;
    if ((mod_ = load(module.name))) owned_ = true;
    else mod_ = LoadedNeighbour(module);
  }
  LateModule(LateModule&& o) noexcept
      : mod_(std::exchange(o.mod_, HMODULE{0})), owned_(std::exchange(o.owned_, false)) {}
  LateModule& operator=(LateModule&& o) noexcept {
    if (this != &o) {
      Release();
      mod_ = std::exchange(o.mod_, HMODULE{0});
      owned_ = std::exchange(o.owned_, false);
    }
    return *this;
  }
  LateModule(const LateModule&) = delete;
  LateModule& operator=(const LateModule&) = delete;
  ~LateModule() { Release(); }

  HMODULE get() const { return mod_; }
  template <class Fn>
  Fn* Export(const char* name) const {
    return ExportOf<Fn>(mod_, name);
  }
  void Release() {
    if (owned_) FreeLibrary(mod_);
    mod_ = 0;
    owned_ = false;
  }

 private:
  HMODULE mod_ = 0;
  bool owned_ = false;
};

// Fn: the export's function type. load(module) gives a handle or 0.
template <class Fn, class R, class Load, class... A>
R CallLateBound(LateName module, Load load, const char* name, R fallback, A... args) {
  LateModule mod(module, load);
  if (auto fn = mod.Export<Fn>(name)) return fn(args...);
  return fallback;
}

}  // namespace plat

// The same for an export declared in a header the caller includes: the call is
// typed by that declaration (decltype) and the export named by it, so neither
// can drift from the neighbour's header.
#define PLAT_CALL_LATE(module, load, fn, fallback, ...) \
  ::plat::CallLateBound<std::remove_pointer_t<decltype(&fn)>>(module, load, #fn, fallback __VA_OPT__(, ) __VA_ARGS__)
// The export of a module handle (or LateModule's get()) typed and named by
// the declaration fn, for a caller that keeps the module.
#define PLAT_LATE_EXPORT(mod, fn) ::plat::ExportOf<std::remove_pointer_t<decltype(&fn)>>(mod, #fn)
#endif
