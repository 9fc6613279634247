// The browser window of install pages: records the address, place and size
// it was asked to open, and opens nothing.
#include <plat/base.h>

#include "fake_script.h"

FAKE_EXPORT HWND PlatHtmlOpenBrowser(LPCSTR url, int left, int top, int width, int height) {
  fake::Log("PlatHtmlOpenBrowser", fake::S(url) + " " + std::to_string(left) + " " + std::to_string(top) + " " +
                                       std::to_string(width) + " " + std::to_string(height));
  return HWND(1);
}

// Lets a test tell this double from the platform's browser module, which a
// system module name reaches first once the platform's HTML view is built.
FAKE_EXPORT int FakeBrowserDouble(void) { return 1; }
