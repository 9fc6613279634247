// The raster: blits with raster operations and monochrome conversion,
// transparent drawing, focus rectangles, regions, BMP decoding and text.
#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/text.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine_fixture.h"

namespace {

// Draws on small in-memory bitmaps and checks single pixels against colours worked out by hand.
// Canvas supplies the drawing surface for the raster, region and text tests. The bitmap tests
// build BMP files byte by byte with Bmp, then decode them either through LoadImageA on a scratch
// machine or straight through DecodeBmp. Text tests compare font names, sizes and drawn pixels.
// Objects selected into a DC are swapped out before they are deleted, an order that new tests must
// keep.
constexpr COLORREF kRed = RGB(255, 0, 0), kGreen = RGB(0, 160, 0), kBlue = RGB(0, 0, 255), kWhite = RGB(255, 255, 255),
                   kBlack = RGB(0, 0, 0);

// A memory DC with its own colour bitmap; cleans up both.
struct Canvas {
  HDC dc;
  HBITMAP bmp;
  // What the DC held at first; it goes back in before bmp is deleted.
  HGDIOBJ old;
  Canvas(int w, int h, COLORREF fill, bool mono = false) {
    dc = CreateCompatibleDC(0);
    bmp = mono ? CreateBitmap(w, h, 1, 1, nullptr) : CreateBitmap(w, h, 1, 32, nullptr);
    old = SelectObject(dc, bmp);
    RECT r{0, 0, w, h};
    HBRUSH b = CreateSolidBrush(fill);
    FillRect(dc, &r, b);
    DeleteObject(b);
  }
  ~Canvas() {
    // GDI does not delete a bitmap that is still selected into a DC, so the order of these three
    // calls matters.
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
  }
};

// The picture of the location buttons: a green square on red.
void Picture(Canvas& c) {
  // Right and bottom are exclusive: pixels 2 to 5 turn green both ways, the rest of the 8 by 8
  // picture stays red.
  RECT sq{2, 2, 6, 6};
  HBRUSH g = CreateSolidBrush(kGreen);
  FillRect(c.dc, &sq, g);
  DeleteObject(g);
}

TEST(Raster, TransparentBlitLeavesTheKeyColourUnpainted) {
  Canvas src(8, 8, kRed), dst(10, 10, kBlue);
  Picture(src);
  // Source pixel (x, y) lands on (x+1, y+1), so the green square covers 3 to 6 in the destination.
  ASSERT_TRUE(TransparentBlt(dst.dc, 1, 1, 8, 8, src.dc, 0, 0, 8, 8, kRed));
  EXPECT_EQ(GetPixel(dst.dc, 1, 1), kBlue);  // red source pixel: destination kept
  EXPECT_EQ(GetPixel(dst.dc, 3, 3), kGreen);
  EXPECT_EQ(GetPixel(dst.dc, 6, 6), kGreen);
  // Source pixel (6,6), the first one past the square.
  EXPECT_EQ(GetPixel(dst.dc, 7, 7), kBlue);
  EXPECT_EQ(GetPixel(dst.dc, 0, 0), kBlue);
}

// The classic mask sequence (monochrome mask from the background colour,
// AND, inverted-mask clearing, OR) gives the same picture.
TEST(Raster, MaskSequenceThroughMonochromeBitmap) {
  Canvas src(8, 8, kRed), dst(10, 10, kBlue), mask(8, 8, kBlack, true), work(8, 8, kBlack);
  Picture(src);
  // Going from colour to mono, the background colour is taken from the source DC, so it is set on
  // src and not on mask.
  SetBkColor(src.dc, kRed);
  BitBlt(mask.dc, 0, 0, 8, 8, src.dc, 0, 0, SRCCOPY);  // colour to mono: background colour gives 1
  EXPECT_EQ(GetPixel(mask.dc, 0, 0), kWhite);
  EXPECT_EQ(GetPixel(mask.dc, 3, 3), kBlack);
  // Work starts as a copy of the area to be painted, so the picture is put together off the
  // destination.
  BitBlt(work.dc, 0, 0, 8, 8, dst.dc, 1, 1, SRCCOPY);
  // Going from mono to colour, the colours come from the DC drawn on. White keeps a pixel under
  // AND and black clears it: work keeps its blue around the square and gets a black hole where the
  // square goes.
  SetTextColor(work.dc, kBlack);
  SetBkColor(work.dc, kWhite);
  BitBlt(work.dc, 0, 0, 8, 8, mask.dc, 0, 0, SRCAND);  // mono to colour: 0 text colour, 1 background colour
  // The same mask with the colours swapped does the opposite to src: the red goes black and the
  // green square stays.
  SetTextColor(src.dc, kWhite);
  SetBkColor(src.dc, kBlack);
  BitBlt(src.dc, 0, 0, 8, 8, mask.dc, 0, 0, SRCAND);
  EXPECT_EQ(GetPixel(src.dc, 0, 0), kBlack);
  // Each pixel is now black in one of the two pictures, so OR joins them without mixing colours.
  BitBlt(work.dc, 0, 0, 8, 8, src.dc, 0, 0, SRCPAINT);
  BitBlt(dst.dc, 1, 1, 8, 8, work.dc, 0, 0, SRCCOPY);
  EXPECT_EQ(GetPixel(dst.dc, 1, 1), kBlue);
  EXPECT_EQ(GetPixel(dst.dc, 3, 3), kGreen);
  EXPECT_EQ(GetPixel(dst.dc, 7, 7), kBlue);
}

TEST(Raster, StretchAndRopsAndPatterns) {
  Canvas src(2, 2, kWhite), dst(4, 4, kBlack);
  SetPixel(src.dc, 1, 0, kRed);
  // Each source pixel becomes a 2 by 2 block, so the red one at (1,0) covers x 2 to 3 and y 0 to
  // 1.
  StretchBlt(dst.dc, 0, 0, 4, 4, src.dc, 0, 0, 2, 2, SRCCOPY);
  EXPECT_EQ(GetPixel(dst.dc, 2, 0), kRed);
  EXPECT_EQ(GetPixel(dst.dc, 3, 1), kRed);
  EXPECT_EQ(GetPixel(dst.dc, 1, 1), kWhite);
  // This operation uses no source, hence the null DC. Red (255,0,0) inverts to (0,255,255).
  BitBlt(dst.dc, 0, 0, 4, 4, 0, 0, 0, DSTINVERT);
  EXPECT_EQ(GetPixel(dst.dc, 2, 0), RGB(0, 255, 255));
  SelectObject(dst.dc, GetStockObject(BLACK_BRUSH));
  PatBlt(dst.dc, 0, 0, 1, 1, PATCOPY);
  EXPECT_EQ(GetPixel(dst.dc, 0, 0), kBlack);
}

TEST(Raster, FocusRectangleIsACheckerOnTheBorderAndUndoesItself) {
  Canvas c(12, 8, kWhite);
  RECT r{1, 1, 9, 6};
  ASSERT_TRUE(DrawFocusRect(c.dc, &r));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 12; ++x) {
      // The rectangle's right and bottom are exclusive, so its last column is 8 and its last row
      // is 5.
      bool border = x >= 1 && x < 9 && y >= 1 && y < 6 && (x == 1 || x == 8 || y == 1 || y == 5);
      // Dots fall where x + y is even: (1,1) is inverted to black, (2,1) stays white.
      bool dot = border && (x + y) % 2 == 0;
      EXPECT_EQ(GetPixel(c.dc, x, y), dot ? kBlack : kWhite) << x << "," << y;
    }
  // The dots are drawn by inverting, so a second call with the same rectangle restores them.
  DrawFocusRect(c.dc, &r);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 12; ++x) EXPECT_EQ(GetPixel(c.dc, x, y), kWhite);
}

TEST(Raster, LinesRectanglesAndClipping) {
  Canvas c(10, 10, kWhite);
  MoveToEx(c.dc, 3, 2, nullptr);
  LineTo(c.dc, 7, 2);  // end point excluded
  EXPECT_EQ(GetPixel(c.dc, 3, 2), kBlack);
  EXPECT_EQ(GetPixel(c.dc, 6, 2), kBlack);
  EXPECT_EQ(GetPixel(c.dc, 7, 2), kWhite);
  HBRUSH red = CreateSolidBrush(kRed);
  SelectObject(c.dc, red);
  // The outline comes from the DC's default black pen and the inside from the selected brush. It
  // covers x 1 to 5 and y 4 to 8, so (6,8) is outside.
  Rectangle(c.dc, 1, 4, 6, 9);
  EXPECT_EQ(GetPixel(c.dc, 1, 4), kBlack);
  EXPECT_EQ(GetPixel(c.dc, 3, 6), kRed);
  EXPECT_EQ(GetPixel(c.dc, 5, 8), kBlack);
  EXPECT_EQ(GetPixel(c.dc, 6, 8), kWhite);
  IntersectClipRect(c.dc, 8, 0, 10, 10);
  RECT all{0, 0, 10, 10};
  FillRect(c.dc, &all, red);
  // GetPixel gives no colour outside the clip, so the clip is lifted before checking that the fill
  // stopped at x 8.
  EXPECT_EQ(GetPixel(c.dc, 7, 0), CLR_INVALID);  // outside the clip
  SelectClipRgn(c.dc, 0);
  EXPECT_EQ(GetPixel(c.dc, 7, 0), kWhite);
  EXPECT_EQ(GetPixel(c.dc, 9, 0), kRed);
  // The red brush must leave the DC before it can be deleted; Canvas puts back only the bitmap.
  SelectObject(c.dc, GetStockObject(WHITE_BRUSH));
  DeleteObject(red);
}

TEST(Regions, ShapesCombineAndFrame) {
  // Corner ellipses 8 wide and 8 high cut off (0,0) but leave the middle of the top edge, (10,0),
  // inside.
  HRGN round = CreateRoundRectRgn(0, 0, 20, 20, 8, 8);
  EXPECT_FALSE(PtInRegion(round, 0, 0));
  EXPECT_TRUE(PtInRegion(round, 10, 0));
  EXPECT_TRUE(PtInRegion(round, 10, 10));
  // A triangle pointing down from the lower edge of the rounded shape, like the tail of a speech
  // balloon.
  POINT tail[3] = {{5, 20}, {15, 20}, {10, 30}};
  HRGN tri = CreatePolygonRgn(tail, 3, ALTERNATE);
  EXPECT_TRUE(PtInRegion(tri, 10, 22));
  // CombineRgn writes into a region that already exists, so an empty one is made to receive the
  // result.
  HRGN both = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(CombineRgn(both, round, tri, RGN_OR), COMPLEXREGION);
  RECT box;
  GetRgnBox(both, &box);
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.top, 0);
  EXPECT_EQ(box.right, 20);
  // The tail narrows to a point at y 30, and its last rows may hold no pixel, so the bound is
  // loose.
  EXPECT_GE(box.bottom, 28);
  HRGN diff = CreateRectRgn(0, 0, 0, 0);
  // Taking the rounded shape away again leaves just the tail.
  EXPECT_EQ(CombineRgn(diff, both, round, RGN_DIFF), COMPLEXREGION);
  EXPECT_FALSE(PtInRegion(diff, 10, 10));
  EXPECT_TRUE(PtInRegion(diff, 10, 24));
  HRGN copy = CreateRectRgn(0, 0, 0, 0);
  CombineRgn(copy, both, 0, RGN_COPY);
  EXPECT_TRUE(EqualRgn(copy, both));
  // Equality covers position as well as shape, so a moved copy no longer matches.
  OffsetRgn(copy, 5, 5);
  EXPECT_FALSE(EqualRgn(copy, both));
  // A one-pixel frame: the outline of the shape, nothing inside.
  Canvas c(40, 40, kWhite);
  HBRUSH black = CreateSolidBrush(kBlack);
  FrameRgn(c.dc, round, black, 1, 1);
  EXPECT_EQ(GetPixel(c.dc, 10, 0), kBlack);
  EXPECT_EQ(GetPixel(c.dc, 0, 10), kBlack);
  // The right edge, 20, is exclusive, so 19 is the last column of the frame.
  EXPECT_EQ(GetPixel(c.dc, 19, 10), kBlack);
  EXPECT_EQ(GetPixel(c.dc, 10, 10), kWhite);
  EXPECT_EQ(GetPixel(c.dc, 0, 0), kWhite);
  DeleteObject(black);
  for (HRGN r : {round, tri, both, diff, copy}) EXPECT_TRUE(DeleteObject(r));
}

// ---- BMP files ----
std::string Bmp(int w, int h, int bpp, const std::vector<uint32_t>& palette, const std::vector<uint8_t>& pixels) {
  // Rows in a BMP are padded to a multiple of 4 bytes: 3 pixels of 8 bits are 24 bits, (24 + 31) /
  // 32 = 1, so 4 bytes.
  int stride = ((w * bpp + 31) / 32) * 4;
  std::string out;
  auto u16 = [&](uint32_t v) { out += (char)(v & 0xFF), out += (char)(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  // Pixels start after the two headers and four bytes per palette entry, at 66 for three colours.
  uint32_t off = 14 + 40 + (uint32_t)palette.size() * 4;
  out += "BM";
  u32(off + stride * h);
  u32(0);
  u32(off);
  u32(40);
  u32(w);
  u32(h);
  u16(1);
  u16(bpp);
  u32(0);
  u32(stride * h);
  u32(2835);
  u32(2835);
  u32((uint32_t)palette.size());
  u32(0);
  for (uint32_t c : palette) u32(c);  // 0x00RRGGBB as B, G, R, 0
  // The caller's rows carry no padding but do fill whole bytes: 9 pixels of 1 bit take 2 bytes, so
  // pixels must hold h times this many.
  int bytes_per_row = (w * bpp + 7) / 8;
  // A positive height means the bottom row comes first in the file, while the caller gives the top
  // row first.
  for (int y = h - 1; y >= 0; --y) {
    out.append(reinterpret_cast<const char*>(pixels.data()) + (size_t)y * bytes_per_row, bytes_per_row);
    out.append(stride - bytes_per_row, '\0');
  }
  return out;
}

class BmpTest : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine;
  HBITMAP Load(const std::string& bytes, UINT flags) {
    // Written to the scratch machine's drive, so that LoadImageA finds it under the same Windows
    // path.
    machine.PutFile("C:\\pics\\b.bmp", bytes);
    return (HBITMAP)LoadImageA(0, "C:\\pics\\b.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | flags);
  }
  static COLORREF At(HBITMAP b, int x, int y) {
    // The bitmap is selected into a DC just for the read and then taken out, so the caller can
    // still delete it.
    HDC dc = CreateCompatibleDC(0);
    HGDIOBJ old = SelectObject(dc, b);
    COLORREF c = GetPixel(dc, x, y);
    SelectObject(dc, old);
    DeleteDC(dc);
    return c;
  }
};

TEST_F(BmpTest, PaletteBitmapWithTransparencyAnd3DColours) {
  // First pixel (bottom-left in the file) is 3-D grey; a dark grey and a blue pixel follow.
  std::string b = Bmp(3, 2, 8, {0xC0C0C0, 0x808080, 0x0000FF}, {2, 1, 0, /* bottom row */ 0, 1, 2});
  HBITMAP plain = Load(b, 0);
  ASSERT_NE(plain, 0u);
  BITMAP bm;
  ASSERT_EQ(GetObjectA(plain, sizeof bm, &bm), (int)sizeof bm);
  EXPECT_EQ(bm.bmWidth, 3);
  EXPECT_EQ(bm.bmHeight, 2);
  EXPECT_EQ(At(plain, 0, 1), RGB(192, 192, 192));
  EXPECT_EQ(At(plain, 2, 1), RGB(0, 0, 255));
  // The first pixel in the file has palette index 0, so that entry, the light grey, becomes the
  // window colour.
  HBITMAP trans = Load(b, LR_LOADTRANSPARENT);
  EXPECT_EQ(At(trans, 0, 1), GetSysColor(COLOR_WINDOW));
  // With both flags the first pixel's entry becomes the 3-D face colour instead, and the dark grey
  // the 3-D shadow.
  HBITMAP both = Load(b, LR_LOADTRANSPARENT | LR_LOADMAP3DCOLORS);
  EXPECT_EQ(At(both, 0, 1), GetSysColor(COLOR_3DFACE));
  EXPECT_EQ(At(both, 1, 1), GetSysColor(COLOR_3DSHADOW));
  EXPECT_EQ(At(both, 0, 0), RGB(0, 0, 255));  // top row read from the end of the file
  for (HBITMAP h : {plain, trans, both}) DeleteObject(h);
}

TEST_F(BmpTest, TrueColourAndMissingFile) {
  // Pixels are stored as blue, green, red: 00 00 FF is red and FF 00 00 is blue.
  std::string b = Bmp(2, 1, 24, {}, {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00});
  // The mapping flag works on a colour table, and a 24-bit file has none, so its colours come
  // through unchanged.
  HBITMAP h = Load(b, LR_LOADMAP3DCOLORS);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(At(h, 0, 0), kRed);
  EXPECT_EQ(At(h, 1, 0), kBlue);
  DeleteObject(h);
  EXPECT_EQ(LoadImageA(0, "C:\\pics\\none.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(BmpTest, MalformedFilesAreRefused) {
  // Four pixels of 3 bytes make a row of 12 with no padding, so 48 bytes of pixels follow the 54
  // bytes of headers.
  std::string good = Bmp(4, 4, 24, {}, std::vector<uint8_t>(48, 0x7F));
  // Overwrites bytes in a copy of the good file. The offsets used below are 10 for the start of
  // the pixels, 14 for the header size, 18 for the width, 28 for the depth and 30 for the
  // compression.
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    std::string s = good;
    size_t i = at;
    for (uint8_t v : bytes) s[i++] = (char)v;
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header only", good.substr(0, 20)},
      {"bad magic", with(0, {'X', 'M'})},
      {"unknown header size", with(14, {41})},
      {"zero width", with(18, {0, 0, 0, 0})},
      {"huge", with(18, {0xFF, 0xFF, 0, 0})},
      {"odd depth", with(28, {7})},
      {"run-length", with(30, {BI_RLE8})},
      {"pixels cut off", good.substr(0, good.size() - 5)},
      {"offset past the end", with(10, {0xFF, 0xFF, 0, 0})},
      {"palette past the end", Bmp(1, 1, 8, {}, {0}).substr(0, 54) + std::string(4, '\0')},
  };
  for (auto& c : cases) {
    EXPECT_EQ(plat::gdi::DecodeBmp(std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), 0), 0u)
        << c.what;
  }
  // The undamaged file must decode, or the refusals above would prove nothing.
  EXPECT_NE(plat::gdi::DecodeBmp(std::span(reinterpret_cast<const uint8_t*>(good.data()), good.size()), 0), 0u);
}

// Banners come from web sites: random damage to a valid file must never read
// outside it (the sanitizer build checks) and every result must be usable.
TEST_F(BmpTest, DamagedFilesNeverCrash) {
  // One valid file for each depth of 24, 8, 1 and 4 bits.
  std::vector<std::string> seeds = {
      Bmp(5, 3, 24, {}, std::vector<uint8_t>(45, 0x40)),
      Bmp(6, 4, 8, {0xC0C0C0, 0x808080, 0xFF}, std::vector<uint8_t>(24, 1)),
      Bmp(9, 2, 1, {0, 0xFFFFFF}, std::vector<uint8_t>(4, 0xA5)),
      Bmp(3, 3, 4, {0x112233, 0x445566}, std::vector<uint8_t>(6, 0x10)),
  };
  // A fixed seed makes every run damage the files alike, so a failing round can be repeated.
  uint32_t rng = 12345;
  auto next = [&] { return rng = rng * 1103515245u + 12345u; };
  int decoded = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string b = seeds[round % seeds.size()];
    int edits = 1 + next() % 4;
    for (int e = 0; e < edits; ++e) {
      size_t at = next() % b.size();
      // Puts in a random byte, cuts the file off at this point, or sets the byte to FF, which
      // pushes sizes and offsets to extremes.
      switch (next() % 3) {
        case 0: b[at] = (char)next(); break;
        case 1: b.resize(at); break;
        default: b[at] = (char)0xFF;
      }
      // A cut at 0 leaves nothing to edit, and the next remainder by b.size() would divide by
      // zero.
      if (b.empty()) break;
    }
    HBITMAP h = plat::gdi::DecodeBmp(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()),
                                     round % 2 ? LR_LOADTRANSPARENT | LR_LOADMAP3DCOLORS : 0);
    if (h) {
      ++decoded;
      BITMAP bm;
      ASSERT_EQ(GetObjectA(h, sizeof bm, &bm), (int)sizeof bm);
      EXPECT_GT(bm.bmWidth, 0);
      EXPECT_GT(bm.bmHeight, 0);
      EXPECT_TRUE(DeleteObject(h));
    }
  }
  // Without at least one decoded file, the checks on results would never have run.
  EXPECT_GT(decoded, 0);
}

// ---- fonts and text ----
TEST(Text, KoreanFacesMapToTheKoreanFont) {
  using plat::gdi::MappedFamily;
  // The face name is passed in the ANSI code page, as a caller of the A functions would give it.
  EXPECT_EQ(MappedFamily(plat::Utf8ToAnsi("굴림"), HANGUL_CHARSET), "NanumGothic");
  EXPECT_EQ(MappedFamily("Gulim", DEFAULT_CHARSET), "NanumGothic");
  EXPECT_EQ(MappedFamily(plat::Utf8ToAnsi("바탕"), HANGUL_CHARSET), "NanumMyeongjo");
  EXPECT_EQ(MappedFamily("System", HANGUL_CHARSET), "NanumGothic");
  // Tests for a prefix, so any family whose name begins this way will do.
  EXPECT_EQ(MappedFamily("Verdana", ANSI_CHARSET).rfind("DejaVu Sans", 0), 0u);
}

// A dialog's Korean face stands in for the dialog face on every machine: on
// a Korean machine it draws a path's backslash as the won sign, as Korean
// Windows does; on any other machine the path reads with backslashes.
TEST(Text, AKoreanFaceDrawsABackslashAsTheWonSignOnlyOnAKoreanMachine) {
  auto pixels = [](LPCWSTR text) {
    Canvas c(24, 24, kWhite);
    // A negative height asks for a character height of 16 pixels, which leaves room on the 24 by
    // 24 canvas.
    HFONT f = CreateFontA(-16, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, VARIABLE_PITCH, "Gulim");
    HGDIOBJ was = SelectObject(c.dc, f);
    EXPECT_TRUE(TextOutW(c.dc, 2, 2, text, 1));
    std::vector<COLORREF> p;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x) p.push_back(GetPixel(c.dc, x, y));
    SelectObject(c.dc, was);
    DeleteObject(f);
    return p;
  };
  for (DWORD cp : {DWORD(949), DWORD(1252)}) {
    SCOPED_TRACE(cp);
    nimbra::test::ScratchMachine machine;
    machine.config().codepage = cp;
    // The code page is changed in the configuration first and put in force here, before anything
    // is drawn.
    machine.Apply();
    const auto backslash = pixels(u"\\"), won = pixels(u"\u20A9"), blank = std::vector<COLORREF>(24 * 24, kWhite);
    // Rules out that the two pictures match just because nothing was drawn.
    EXPECT_NE(backslash, blank);
    EXPECT_EQ(backslash == won, cp == 949);
  }
}

TEST(Text, DrawingMeasuringAndWrapping) {
  nimbra::test::ScratchMachine machine;
  Canvas c(200, 60, kWhite);
  HFONT f = CreateFontA(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, HANGUL_CHARSET, 0, 0, 0, VARIABLE_PITCH,
                        plat::Utf8ToAnsi("굴림").c_str());
  SelectObject(c.dc, f);
  std::string text = plat::Utf8ToAnsi("IC카드 암호를 입력하십시오.");
  SIZE one;
  ASSERT_TRUE(GetTextExtentPoint32A(c.dc, text.c_str(), (int)text.size(), &one));
  EXPECT_GT(one.cx, 60);
  TEXTMETRICA tm;
  GetTextMetricsA(c.dc, &tm);
  EXPECT_EQ(one.cy, tm.tmHeight);
  EXPECT_GE(tm.tmHeight, 12);
  // A little over half the line's width, so the text cannot fit on one line. The height may be 0
  // because DT_CALCRECT measures and does not draw.
  RECT narrow{0, 0, one.cx / 2 + 5, 0};
  int h = DrawTextA(c.dc, text.c_str(), -1, &narrow, DT_CALCRECT | DT_WORDBREAK);
  EXPECT_GE(h, 2 * tm.tmHeight - 2);  // wrapped onto two lines
  RECT r{0, 0, 200, 30};
  SetBkMode(c.dc, TRANSPARENT);
  DrawTextA(c.dc, text.c_str(), -1, &r, DT_LEFT | DT_SINGLELINE);
  int ink = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 200; ++x) ink += GetPixel(c.dc, x, y) != kWhite;
  EXPECT_GT(ink, 100);  // the Hangul glyphs were drawn, not empty boxes of a missing font
  // A prefix character is hidden.
  SIZE amp, plain;
  // DT_CALCRECT writes the measured width to right. The ampersand marks the next letter for
  // underlining and takes no room, so both texts come out equally wide.
  RECT a{0, 0, 0, 0}, p{0, 0, 0, 0};
  DrawTextA(c.dc, "&OK", -1, &a, DT_CALCRECT | DT_SINGLELINE);
  DrawTextA(c.dc, "OK", -1, &p, DT_CALCRECT | DT_SINGLELINE);
  amp.cx = a.right, plain.cx = p.right;
  EXPECT_EQ(amp.cx, plain.cx);
  // The font has to leave the DC before it is deleted.
  SelectObject(c.dc, GetStockObject(SYSTEM_FONT));
  DeleteObject(f);
}

}  // namespace
