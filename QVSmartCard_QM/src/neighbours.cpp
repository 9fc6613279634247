/*
 * Looks up functions of other modules at run time, so that this library can load without them and
 * callers get a default or null instead.
 */
#include "neighbours.h"

#include <plat/late_call.h>
#include <plat/module.h>

#include "product_paths.h"

namespace zrsc::neighbours {

int KeystrokeOption() {
  // The utility library sits above this one: its header is not visible here.
  using OptionFn = int();
  constexpr const char* kUtil = "NimbraUtil_QM.dll";
  auto load = [](const char* file) {
    // With a full path this flag makes the loader search the DLL's own folder for the libraries it
    // needs.
    return LoadLibraryExA((ActiveXFolder() + file).c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH);
  };
  return plat::CallLateBound<OptionFn>(kUtil, load, "GetSecKeyStrokeOpt", 0);
}

VersionCalls KernelVersionCalls() {
  VersionCalls c;
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  c.verify = PLAT_LATE_EXPORT(kernel, VerifyVersionInfoA);
  c.mask = PLAT_LATE_EXPORT(kernel, VerSetConditionMask);
  return c;
}

decltype(&NimbraLang_LoadString) LanguageLoader(HMODULE lang) { return PLAT_LATE_EXPORT(lang, NimbraLang_LoadString); }

}  // namespace zrsc::neighbours
