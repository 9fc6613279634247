// Method 32: a web page's install address in a bar-less browser window.
#pragma once
#include <string_view>

namespace uac {
// 0 when the window opened; -1 for a text the popup reader refuses (no web
// address, no second field) or a window that does not open. The window lives
// in a process of its own (this program with kPopupArgument), so that it stays
// open after the caller lets the broker go, as a browser does on Windows.
// Nothing else is started.
int OpenWebPopup(std::string_view text);

inline constexpr char kPopupArgument[] = "--web-popup";
// The popup process: argv holds the address, left, top, width and height
// (what OpenWebPopup passes); it tells fd 3 whether the window opened, then
// runs until the user closes it. The exit code.
int RunWebPopup(char** argv);
}  // namespace uac
