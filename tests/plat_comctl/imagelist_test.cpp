// Image lists from bitmap strips and icons, and the bounded ICO decoder.
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/gdi.h>
#include <plat/module.h>

#include <cstdint>
#include <string>
#include <vector>

#include "machine_fixture.h"

namespace {

using plat::comctl::ImagePixels;

struct Pixels {
  std::vector<uint32_t> rgb;
  std::vector<uint8_t> mask;
  uint32_t at(int x, int y, int w = 20) const { return rgb[y * w + x]; }
  bool shown(int x, int y, int w = 20) const { return mask[y * w + x] != 0; }
};

Pixels Of(HIMAGELIST il, int i) {
  Pixels p;
  EXPECT_TRUE(ImagePixels(il, i, p.rgb, p.mask));
  return p;
}

TEST(ImageListTest, AStripWithTheDefaultMaskColourLoadsAsTheDialogsLoadIt) {
  nimbra::test::ScratchMachine machine;
  // As the wizards load their list images: 20 pixels wide, default mask colour, 3-D colours, transparent.
  HIMAGELIST il = ImageList_LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCE(3063), 20, 2, CLR_DEFAULT,
                                       IMAGE_BITMAP, LR_LOADMAP3DCOLORS | LR_LOADTRANSPARENT);
  ASSERT_NE(il, 0u);
  EXPECT_EQ(ImageList_GetImageCount(il), 3);
  int cx = 0, cy = 0;
  ASSERT_TRUE(ImageList_GetIconSize(il, &cx, &cy));
  EXPECT_EQ(cx, 20);
  EXPECT_EQ(cy, 20);
  Pixels square = Of(il, 0), disc = Of(il, 1), tri = Of(il, 2);
  // The background (the top-left colour) is masked out in every image; the shapes keep their colours.
  EXPECT_FALSE(square.shown(0, 0));
  EXPECT_FALSE(square.shown(2, 10));
  EXPECT_TRUE(square.shown(5, 5));
  EXPECT_EQ(square.at(5, 5), 0xFF0000u);
  EXPECT_FALSE(disc.shown(0, 19));
  EXPECT_TRUE(disc.shown(10, 10));
  EXPECT_EQ(disc.at(10, 10), 0x00A000u);
  EXPECT_TRUE(tri.shown(10, 18));
  EXPECT_FALSE(tri.shown(1, 18));
  EXPECT_EQ(tri.at(10, 18), 0x0000FFu);

  // Drawn transparently, the background of the DC shows where the mask is clear.
  HDC dc = CreateCompatibleDC(0);
  HBITMAP target = CreateBitmap(20, 20, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, target);
  RECT all{0, 0, 20, 20};
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  FillRect(dc, &all, white);
  ASSERT_TRUE(ImageList_Draw(il, 1, dc, 0, 0, ILD_TRANSPARENT));
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(dc, 10, 10), RGB(0, 160, 0));
  // With a background colour and ILD_NORMAL the masked part takes that colour.
  ImageList_SetBkColor(il, RGB(1, 2, 3));
  ASSERT_TRUE(ImageList_Draw(il, 1, dc, 0, 0, ILD_NORMAL));
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(1, 2, 3));
  EXPECT_FALSE(ImageList_Draw(il, 3, dc, 0, 0, ILD_NORMAL));
  SelectObject(dc, old);
  DeleteObject(target);
  DeleteObject(white);
  DeleteDC(dc);

  // A masked add of an explicit colour, and growth past the initial size.
  HIMAGELIST own = ImageList_Create(20, 20, ILC_COLOR8 | ILC_MASK, 1, 1);
  HBITMAP strip = (HBITMAP)LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCE(3063), IMAGE_BITMAP, 0, 0, 0);
  EXPECT_EQ(ImageList_AddMasked(own, strip, RGB(0, 128, 128)), 0);
  EXPECT_EQ(ImageList_AddMasked(own, strip, RGB(0, 128, 128)), 3);
  EXPECT_EQ(ImageList_GetImageCount(own), 6);
  EXPECT_FALSE(Of(own, 4).shown(0, 0));
  DeleteObject(strip);
  EXPECT_TRUE(ImageList_Destroy(own));
  EXPECT_FALSE(ImageList_Destroy(own));
  EXPECT_TRUE(ImageList_Destroy(il));
}

TEST(ImageListTest, IconResourcesAreReadAtTheAskedSizeAndAddedToLists) {
  nimbra::test::ScratchMachine machine;
  HINSTANCE self = GetModuleHandleA(nullptr);
  HICON small = (HICON)LoadImageA(self, MAKEINTRESOURCE(7001), IMAGE_ICON, 16, 16, 0);
  HICON large = LoadIconA(self, MAKEINTRESOURCE(7001));
  ASSERT_NE(small, 0u);
  ASSERT_NE(large, 0u);
  int w, h;
  std::vector<uint32_t> rgb;
  std::vector<uint8_t> mask;
  ASSERT_TRUE(plat::gdi::IconPixels(small, w, h, rgb, mask));
  EXPECT_EQ(w, 16);
  EXPECT_EQ(mask[0], 0);  // the AND mask hides the border
  EXPECT_EQ(mask[8 * 16 + 8], 1);
  EXPECT_EQ(rgb[8 * 16 + 8], 0xFFFF00u);
  ASSERT_TRUE(plat::gdi::IconPixels(large, w, h, rgb, mask));
  EXPECT_EQ(w, 32);
  EXPECT_EQ(mask[0], 0);  // alpha decides for a 32-bit image
  EXPECT_EQ(mask[16 * 32 + 16], 1);
  EXPECT_EQ(rgb[16 * 32 + 16], 0x800080u);
  EXPECT_EQ(LoadIconA(self, MAKEINTRESOURCE(7002)), 0u);

  HIMAGELIST il = ImageList_Create(16, 16, ILC_COLOR8 | ILC_MASK, 2, 2);
  EXPECT_EQ(ImageList_AddIcon(il, small), 0);
  EXPECT_EQ(ImageList_AddIcon(il, large), 1);  // scaled to the list's size
  EXPECT_EQ(ImageList_ReplaceIcon(il, 0, large), 0);
  EXPECT_EQ(ImageList_ReplaceIcon(il, 5, large), -1);
  Pixels p = Of(il, 1);
  EXPECT_EQ(p.at(8, 8, 16), 0x800080u);
  EXPECT_FALSE(p.shown(0, 0, 16));
  ImageList_Destroy(il);
  DestroyIcon(small);
  DestroyIcon(large);
}

// A well-formed one-image icon file (8x8, 24 bits) to cut up.
std::vector<uint8_t> SmallIco() {
  std::vector<uint8_t> v = {0, 0, 1, 0, 1, 0, 8, 8, 0, 0, 1, 0, 24, 0};
  uint32_t size = 40 + 8 * 8 * 3 + 8 * 4, offset = 22;
  for (int i = 0; i < 4; ++i) v.push_back((size >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) v.push_back((offset >> (8 * i)) & 0xFF);
  uint8_t hdr[40] = {40, 0, 0, 0, 8, 0, 0, 0, 16, 0, 0, 0, 1, 0, 24, 0};
  v.insert(v.end(), hdr, hdr + 40);
  v.resize(v.size() + 8 * 8 * 3 + 8 * 4, 0x40);
  return v;
}

TEST(ImageListTest, MalformedIconFilesAreRefused) {
  auto good = SmallIco();
  HICON ok = plat::gdi::DecodeIco(good, 0, 0);
  EXPECT_NE(ok, 0u);
  DestroyIcon(ok);
  struct Case {
    const char* name;
    size_t at;  // byte to change (or the new length when cut)
    int value;  // -1: cut the file at `at`
  };
  const Case cases[] = {
      {"empty", 0, -1},
      {"cut inside the directory", 10, -1},
      {"cut inside the pixels", 100, -1},
      {"not an icon type", 2, 2},
      {"no images", 4, 0},
      {"image beyond the end", 20, 0x7F},
      {"header size not 40", 22, 12},
      {"width zero", 26, 0},
      {"width above 256", 27, 2},
      {"compressed", 38, 1},
      {"16 bits per pixel", 36, 16},
  };
  for (const auto& c : cases) {
    auto v = good;
    if (c.value < 0) v.resize(c.at);
    else v[c.at] = (uint8_t)c.value;
    HICON icon = plat::gdi::DecodeIco(v, 0, 0);
    EXPECT_EQ(icon, 0u) << c.name;
    if (icon) DestroyIcon(icon);
  }
}

}  // namespace
