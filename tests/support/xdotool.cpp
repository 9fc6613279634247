/*
 * Drives windows by running xdotool once per step; Type and Key name no window, so focus must be
 * settled first.
 */
#include "xdotool.h"

namespace nimbra::test::xdo {

std::string WindowNamed(const std::string& pattern) {
  const std::string ids = Xdo({"search", "--sync", "--onlyvisible", "--name", pattern});
  // Several matches print one id per line: "12\n34" gives "12".
  return ids.substr(0, ids.find('\n'));
}

bool FocusOn(const std::string& window) {
  // A failed Xdo also returns "", which would equal an empty window.
  return !window.empty() && WaitUntil([&] { return Xdo({"getwindowfocus"}) == window; }, kXdoHang);
}

void ClickAt(int x, int y) {
  Xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
  Xdo({"click", "1"});
}

void Type(const std::string& text) { Xdo({"type", "--delay", "30", text}); }

void Key(const std::string& keys) { Xdo({"key", keys}); }

}  // namespace nimbra::test::xdo
