/*
 * Loads one of the package's controls, calls its registration export and unloads it, all within a
 * single call.
 */
#include "neighbours.h"

#include <plat/late_call.h>
#include <plat/module.h>

namespace qmrsetup::neighbours {

const char* const kControls[4] = {"QMRCtrl.dll", "QMRCtrl_Type1.dll", "npQMRPlugin.dll", "TabrinControl.dll"};

std::optional<HRESULT> RunRegistration(const std::string& library, bool unregister) {
  // With a full path, the altered search looks for the control's own dependencies in its folder
  // first.
  HMODULE mod = LoadLibraryExA(library.c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!mod) return std::nullopt;
  using Entry = HRESULT();
  auto fn = plat::ExportOf<Entry>(mod, unregister ? "DllUnregisterServer" : "DllRegisterServer");
  const HRESULT hr = fn ? fn() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  FreeLibrary(mod);
  return hr;
}

}  // namespace qmrsetup::neighbours
