/*
 * Calls an option export through a function pointer, loading its library only when the process has
 * not.
 */
#include "keystroke_option.h"

#include <plat/module.h>

#include "product_paths.h"

namespace zrsc {

int KeystrokeOption() {
  using OptionFn = int (*)();
  HMODULE loaded = GetModuleHandleA("NimbraUtil_QM.dll");
  HMODULE mine = 0;
  if (!loaded) {
    mine = LoadLibraryExA((ActiveXFolder() + "NimbraUtil_QM.dll").c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!mine) return 0;
  }
  auto fn = reinterpret_cast<OptionFn>(GetProcAddress(loaded ? loaded : mine, "GetSecKeyStrokeOpt"));
  int option = fn ? fn() : 0;
  // Must follow the call through fn; a handle from GetModuleHandleA carries no reference to
  // release.
  if (mine) FreeLibrary(mine);
  return option;
}

}  // namespace zrsc
