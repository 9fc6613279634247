/*
 * Asks the late-bound dialogs library for a provider name; the zeroed buffer stays an empty string
 * if nothing is written.
 */
#include "cmp_keys/neighbours.h"

#include <NimbraUI_QM.h>
#include <plat/late_call.h>
#include <program_files.h>

namespace nimbra::cmp::neighbours {

std::string SelectCSP(HWND owner, const char* filter) {
  char name[256] = {};
  PLAT_CALL_LATE("NimbraUI_QM.dll", zrqv::LoadProductLibrary, ZRGUI_SelectCSP, -1, owner, name, 0, filter);
  name[sizeof name - 1] = '\0';
  return name;
}

}  // namespace nimbra::cmp::neighbours
