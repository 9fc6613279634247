/*
 * Binds the export anew for each call, and a missing folder, library or export all end in the same
 * -1, so callers cannot tell these cases apart.
 */
#include "neighbours.h"

#include <NimbraCS_QM.h>
#include <plat/module.h>
#include <program_files.h>

#include <string>

#include "paths.h"

namespace qmrctrl::neighbours {

int SetPhoneData(const char* data, int value) {
  char pf[1024] = {};
  EnsureProgramFilesDir(pf);
  if (!pf[0]) return -1;
  const std::string path = zrqv::ProductDir(pf) + "NimbraCS_QM.dll";
  // The flag makes the library's own dependencies resolve from its folder instead of the host
  // program's.
  HMODULE api = LoadLibraryExA(path.c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!api) return -1;
  auto fn = reinterpret_cast<decltype(&QV_SetPhoneData)>(GetProcAddress(api, "QV_SetPhoneData"));
  const int rc = fn ? fn(data, value) : -1;
  FreeLibrary(api);
  return rc;
}

}  // namespace qmrctrl::neighbours
