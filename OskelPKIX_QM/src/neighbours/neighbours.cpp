/*
 * Binds functions of user32, comdlg32 and the language library at run time; a message box loads
 * user32 itself, while the dialog-item setter only looks up one already loaded, without adding a
 * reference.
 */
#include "neighbours/neighbours.h"

#include <plat/module.h>

namespace oskel::neighbours {

constexpr const char* kUser = "user32.dll";

int MessageBoxLate(HWND owner, LPCSTR text, LPCSTR caption, UINT flags) {
  return PLAT_CALL_LATE(kUser, LoadLibraryA, MessageBoxA, 0, owner, text, caption, flags);
}

decltype(&SetDlgItemTextA) DlgItemSetter() { return PLAT_LATE_EXPORT(GetModuleHandleA(kUser), SetDlgItemTextA); }

decltype(&NimbraLang_LoadString) LanguageLoader(HMODULE lang) { return PLAT_LATE_EXPORT(lang, NimbraLang_LoadString); }

CommonDialogs::CommonDialogs() : plat::CommonDialogs(plat::LateModule("comdlg32.dll", LoadLibraryA)) {}

}  // namespace oskel::neighbours
