/*
 * Reads the hardware token's serial through an export found by name, in the IC card library
 * already loaded or one loaded for this call and freed afterwards.
 */
#include "usb/iccard_seam.h"

#include <plat/module.h>

namespace certmng::usb {

int ReadSerialFromTarvokHSM(char** serial) {
  constexpr const char* kLibrary = "QVSmartCard_QM.dll";
  HMODULE mod = GetModuleHandleA(kLibrary);
  bool loadedHere = false;
  if (!mod && (mod = LoadLibraryA(kLibrary)) != 0) loadedHere = true;
  if (!mod) return -1;
  int result = -1;
  if (auto fn = reinterpret_cast<int (*)(char**)>(GetProcAddress(mod, "ZRSC_ReadSerialFromTarvokHSM")))
    result = fn(serial);
  if (loadedHere) FreeLibrary(mod);
  return result;
}

}  // namespace certmng::usb
