// The browser window of install pages: records the address, place and size
// it was asked to open, and opens nothing.
#include <plat/module.h>

#include "fake_script.h"

// The build names the version as four numbers; expanded before the macro sees them.
#define FAKE_MODULE_VERSION(...) PLAT_MODULE_VERSION(__VA_ARGS__)
FAKE_MODULE_VERSION(FAKE_VERSION, "Fake", "Browser", "Browser");

FAKE_EXPORT HWND PlatHtmlOpenBrowser(LPCSTR url, int left, int top, int width, int height) {
  fake::Log("PlatHtmlOpenBrowser", fake::S(url) + " " + std::to_string(left) + " " + std::to_string(top) + " " +
                                       std::to_string(width) + " " + std::to_string(height));
  return HWND(1);
}
