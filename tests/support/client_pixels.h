// The pixels of a window's client area as the window system holds them, row
// by row: what it last painted (a test that changed the window paints it
// first, plat::ui::PaintNow, where no loop paints for it).
#pragma once
#include <plat/gdi.h>
#include <plat/user.h>

#include <vector>

namespace nimbra::test {

inline std::vector<COLORREF> ClientPixels(HWND h) {
  RECT r{};
  GetClientRect(h, &r);
  HDC dc = GetDC(h);
  std::vector<COLORREF> px;
  for (int y = 0; y < r.bottom; ++y)
    for (int x = 0; x < r.right; ++x) px.push_back(GetPixel(dc, x, y));
  ReleaseDC(h, dc);
  return px;
}

}  // namespace nimbra::test
