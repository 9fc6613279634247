#include "neighbours.h"

#include <plat/module.h>

namespace nimui::neighbours {

const HtmlApi* Html() {
  static const HtmlApi api = [] {
    HtmlApi a;
    HMODULE m = LoadLibraryA("ieframe.dll");
    if (!m) return a;
    a.write = PLAT_LATE_EXPORT(m, PlatHtmlWrite);
    a.readBody = PLAT_LATE_EXPORT(m, PlatHtmlReadBody);
    a.compareBody = PLAT_LATE_EXPORT(m, PlatHtmlCompareBody);
    if (!a.write || !a.readBody || !a.compareBody) a = HtmlApi{};
    return a;
  }();
  return api.write ? &api : nullptr;
}

bool OpenBrowser(const char* url, int left, int top, int width, int height) {
  HMODULE browser = LoadLibraryA("ieframe.dll");
  auto open = PLAT_LATE_EXPORT(browser, PlatHtmlOpenBrowser);
  return open && open(url, left, top, width, height);
}

ProviderList::ProviderList() {
  module = plat::LateModule("advapi32.dll", LoadLibraryA);
  if (PLAT_LATE_EXPORT(module.get(), CryptAcquireContextA))
    enumerate = PLAT_LATE_EXPORT(module.get(), CryptEnumProvidersA);
}

decltype(&AnimateWindow) WindowAnimation() { return PLAT_LATE_EXPORT(GetModuleHandleA("user32.dll"), AnimateWindow); }

bool ThemeDialogTextureEnabled(HWND owner) {
  // uxtheme has no header here: typed as Windows declares it.
  using ThemeFn = BOOL(HWND);
  return plat::CallLateBound<ThemeFn>("uxtheme.dll", LoadLibraryA, "IsThemeDialogTextureEnabled", FALSE, owner) == 1;
}

}  // namespace nimui::neighbours
