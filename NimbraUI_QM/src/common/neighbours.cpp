#include "neighbours.h"

#include <plat/module.h>
#include <plat/fs.h>

#include <string>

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
  // uxtheme has no header here: typed as Windows declares it. A system
  // library, taken from the system folder by full path: a search by name
  // reaches the current folder, which a page or a download can fill.
  using ThemeFn = BOOL(HWND);
  char dir[MAX_PATH];
  const UINT n = GetSystemDirectoryA(dir, sizeof dir);
  if (n == 0 || n >= sizeof dir) return false;
  const std::string path = std::string(dir, n) + "\\" + "uxtheme.dll";
  auto load = [](const char* file) { return LoadLibraryExA(file, 0, 0); };
  return plat::CallLateBound<ThemeFn>(path.c_str(), load, "IsThemeDialogTextureEnabled", FALSE, owner) == 1;
}

}  // namespace nimui::neighbours
