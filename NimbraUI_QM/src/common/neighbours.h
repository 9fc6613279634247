// The platform modules the dialogs library binds late, typed by the platform's
// headers and bound in neighbours.cpp alone: the document control (ieframe),
// which starts a browser engine, the CryptoAPI provider list, the window
// animation and the theme question that older systems lack.
#pragma once
#include <plat/crypt.h>
#include <plat/html.h>
#include <plat/late_call.h>
#include <plat/user.h>

namespace nimui::neighbours {

// The document control's calls the HTML signing variant makes, bound at the
// first use and kept loaded: the engine runs threads of its own that must not
// outlive its code. Null when the control or any of the three is missing.
struct HtmlApi {
  decltype(&PlatHtmlWrite) write = nullptr;
  decltype(&PlatHtmlReadBody) readBody = nullptr;
  decltype(&PlatHtmlCompareBody) compareBody = nullptr;
};
const HtmlApi* Html();

// url in a bar-less browser window of the document control, which stays
// loaded (the window runs on its own thread inside it). False when the control
// or its export is missing or the window fails.
bool OpenBrowser(const char* url, int left, int top, int width, int height);

// advapi32 held for one listing; enumerate null when it or
// CryptAcquireContextA is missing.
struct ProviderList {
  ProviderList();
  plat::LateModule module;
  decltype(&CryptEnumProvidersA) enumerate = nullptr;
};

// AnimateWindow of the user32 already in the process, or null.
decltype(&AnimateWindow) WindowAnimation();
// uxtheme's IsThemeDialogTextureEnabled(owner); false when uxtheme or the
// export is missing.
bool ThemeDialogTextureEnabled(HWND owner);

}  // namespace nimui::neighbours
