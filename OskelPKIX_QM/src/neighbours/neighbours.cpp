#include "neighbours/neighbours.h"

#include <plat/module.h>

namespace oskel::neighbours {

constexpr const char* kUser = "user32.dll";

int MessageBoxLate(HWND owner, LPCSTR text, LPCSTR caption, UINT flags) {
  return PLAT_CALL_LATE(kUser, LoadLibraryA, MessageBoxA, 0, owner, text, caption, flags);
}

decltype(&SetDlgItemTextA) DlgItemSetter() { return PLAT_LATE_EXPORT(GetModuleHandleA(kUser), SetDlgItemTextA); }

decltype(&NimbraLang_LoadString) LanguageLoader(HMODULE lang) { return PLAT_LATE_EXPORT(lang, NimbraLang_LoadString); }

CommonDialogs::CommonDialogs() : module("comdlg32.dll", LoadLibraryA) {
  open = PLAT_LATE_EXPORT(module.get(), GetOpenFileNameA);
  save = PLAT_LATE_EXPORT(module.get(), GetSaveFileNameA);
  set_error = PLAT_LATE_EXPORT(module.get(), PlatSetCommDlgExtendedError);
}

}  // namespace oskel::neighbours
