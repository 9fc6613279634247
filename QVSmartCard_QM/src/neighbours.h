// The modules the IC card library binds late, all in neighbours.cpp: the
// utility library (above this one), the kernel's version calls, which old
// systems lack, and the language library's text export.
#pragma once
#include <NimbraLang.h>
#include <plat/system.h>

namespace zrsc::neighbours {

// The keystroke-protection option the web page chose, asked of the utility
// library each time a PIN dialog opens: GetSecKeyStrokeOpt of the library the
// process has loaded, else of the ActiveX folder's copy (loaded for the call);
// 0 when the library or its export is missing.
int KeystrokeOption();

// The kernel's VerifyVersionInfoA and VerSetConditionMask, each null when absent.
struct VersionCalls {
  decltype(&VerifyVersionInfoA) verify = nullptr;
  decltype(&VerSetConditionMask) mask = nullptr;
};
VersionCalls KernelVersionCalls();

// NimbraLang_LoadString of the language library lang (loaded by language), or null.
decltype(&NimbraLang_LoadString) LanguageLoader(HMODULE lang);

}  // namespace zrsc::neighbours
