// The platform modules the PKI core binds late, typed by the platform's
// headers and bound in neighbours.cpp alone: the window system and the common
// dialogs, so that the library also serves processes without a window system.
#pragma once
#include <NimbraLang.h>
#include <plat/common_dialogs.h>
#include <plat/late_call.h>
#include <plat/shell.h>
#include <plat/user.h>

namespace oskel::neighbours {

// MessageBoxA's answer; 0 when user32 or its export is missing.
int MessageBoxLate(HWND owner, LPCSTR text, LPCSTR caption, UINT flags);
// SetDlgItemTextA of the user32 already in the process, or null.
decltype(&SetDlgItemTextA) DlgItemSetter();

// NimbraLang_LoadString of the language library lang (loaded by language), or null.
decltype(&NimbraLang_LoadString) LanguageLoader(HMODULE lang);

// The common dialogs (comdlg32), held while this lives; each call null when missing.
struct CommonDialogs : plat::CommonDialogs {
  CommonDialogs();
};

}  // namespace oskel::neighbours
