// Method 32: a web page's install address in a bar-less browser window.
#pragma once
#include <string_view>

namespace uac {
// 0 when the window opened; -1 for a text the popup reader refuses (no web
// address, no second field) or a window that does not open. Nothing else is
// started.
int OpenWebPopup(std::string_view text);
}  // namespace uac
