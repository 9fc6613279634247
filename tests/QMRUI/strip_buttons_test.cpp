// The viewer controls' title-strip buttons as a person sees them: every
// picture (details, print and attachments, normal and pressed) is a face that
// stands out from the strip's blue band, with a symbol that stands out from
// the face, and a pressed picture that differs from the normal one.
#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/user.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "resources.h"

namespace {

// WCAG's relative luminance of a colour, and the contrast of two of them.
double Luminance(COLORREF c) {
  auto lin = [](int v) {
    double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(GetRValue(c)) + 0.7152 * lin(GetGValue(c)) + 0.0722 * lin(GetBValue(c));
}

double Contrast(COLORREF a, COLORREF b) {
  double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The picture's pixels as the control loads it (the 3-D colour mapping on).
std::vector<std::vector<COLORREF>> Pixels(int id) {
  HBITMAP bmp = (HBITMAP)LoadImageA(qmrui::ModuleHandle(), MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0, LR_LOADMAP3DCOLORS);
  if (!bmp) return {};
  BITMAP info{};
  GetObjectA(bmp, sizeof info, &info);
  HDC dc = CreateCompatibleDC(0);
  HGDIOBJ old = SelectObject(dc, bmp);
  std::vector<std::vector<COLORREF>> px(size_t(info.bmHeight), std::vector<COLORREF>(size_t(info.bmWidth)));
  for (int y = 0; y < info.bmHeight; ++y)
    for (int x = 0; x < info.bmWidth; ++x) px[size_t(y)][size_t(x)] = GetPixel(dc, x, y);
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(bmp);
  return px;
}

struct StripButton {
  const char* what;
  int normal, pressed, width;
};

TEST(StripButtons, EveryButtonStandsOutFromTheStripAndCarriesASymbol) {
  // The strip's band runs from this blue at its top to a darker one below.
  const COLORREF strip_top = RGB(0x30, 0x60, 0xE8), strip_bottom = RGB(0x30, 0x60, 0xE8 - 39 * 3);
  for (const StripButton& b : {StripButton{"details", 3121, 3120, 78}, StripButton{"print", 3124, 3123, 78},
                               StripButton{"attachments", 3149, 3148, 77}}) {
    std::vector<std::vector<COLORREF>> pictures[2] = {Pixels(b.normal), Pixels(b.pressed)};
    for (const auto& px : pictures) {
      SCOPED_TRACE(b.what + std::string(&px == &pictures[0] ? " normal" : " pressed"));
      ASSERT_EQ(px.size(), 23u);
      ASSERT_EQ(px[0].size(), size_t(b.width));
      // The face (the colour of most of the inside) stands out from the strip, the edge from the face.
      const COLORREF face = px[4][4];
      for (COLORREF strip : {strip_top, strip_bottom}) {
        EXPECT_GE(Contrast(face, strip), 3.0);
        EXPECT_GE(Contrast(px[0][b.width / 2], face), 3.0);
      }
      // The symbol: enough pixels of it in the middle, each plainly darker than the face.
      int ink = 0;
      for (size_t y = 3; y + 3 < px.size(); ++y)
        for (size_t x = 3; x + 3 < px[y].size(); ++x) ink += Contrast(px[y][x], face) >= 4.5;
      EXPECT_GE(ink, 40);
    }
    EXPECT_NE(pictures[0], pictures[1]) << b.what << ": pressed looks like normal";
  }
}

}  // namespace
