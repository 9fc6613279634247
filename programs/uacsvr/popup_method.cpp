#include "popup_method.h"

#include <plat/module.h>
#if UAC_HAVE_USER
#include <plat/user.h>
#endif

#include "web_popup_text.h"

namespace uac {

int OpenWebPopup(std::string_view text) {
  nimui::WorkArea area{0, 0, 1024, 768};
#if UAC_HAVE_USER
  RECT work{};
  if (SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0)) area = {work.left, work.top, work.right, work.bottom};
#endif
  auto popup = nimui::ParseWebPopup(text, area);
  if (!popup) return -1;
  HMODULE browser = LoadLibraryA("ieframe");
  if (!browser) return -1;
  using OpenBrowserFn = HWND (*)(LPCSTR, int, int, int, int);
  auto open = reinterpret_cast<OpenBrowserFn>(GetProcAddress(browser, "PlatHtmlOpenBrowser"));
  return open && open(popup->url.c_str(), popup->left, popup->top, popup->width, popup->height) ? 0 : -1;
}

}  // namespace uac
