/*
 * Copies a rectangle of the root window over a display connection opened and closed within the
 * call, so grabs share no state.
 */
#include "screen_grab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace nimbra::test {

std::optional<std::vector<uint32_t>> GrabScreen(int x, int y, int width, int height) {
  Display* d = XOpenDisplay(getenv("DISPLAY"));
  if (!d) return std::nullopt;
  // The rectangle must lie wholly on the screen, or XGetImage raises a BadMatch error.
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
  std::optional<std::vector<uint32_t>> out;
  if (img) {
    out.emplace();
    out->reserve((size_t)width * height);
    for (int row = 0; row < height; ++row)
      for (int col = 0; col < width; ++col) out->push_back((uint32_t)(XGetPixel(img, col, row) & 0xFFFFFF));
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace nimbra::test
