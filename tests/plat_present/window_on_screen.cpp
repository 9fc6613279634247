/*
 * Compares a window's place on the X screen with its own surface, pixel by pixel, after a pixel
 * read that brings the surface up to date.
 */
#include "window_on_screen.h"

#include <plat/gdi.h>
#include <plat/test_operator.h>

#include <cstdint>

#include "screen_grab.h"

namespace nimbra::test {

int ScreenDiffers(HWND h) {
  RECT r;
  if (!GetWindowRect(h, &r)) return -1;  // gone meanwhile
  const int w = r.right - r.left, ht = r.bottom - r.top;
  auto grab = GrabScreen(r.left, r.top, w, ht);
  if (!grab || plat::testop::WindowPixel(h, 0, 0) == CLR_INVALID) return -1;  // the pixel read paints what is due
  cairo_surface_t* surface = plat::ui::WindowSurface(h, nullptr);
  int differ = 0;
  for (int y = 0; y < ht; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t px = (*grab)[size_t(y) * w + x];
      // RGB keeps red in the low byte: a screen pixel 0xFF0000 becomes 0x0000FF before the
      // comparison.
      if (RGB((px >> 16) & 0xFF, (px >> 8) & 0xFF, px & 0xFF) != plat::gdi::SurfacePixel(surface, x, y)) ++differ;
    }
  return differ;
}

}  // namespace nimbra::test
