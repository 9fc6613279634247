// Pixels, lines, shapes, rectangle helpers and blits, all pixel-exact on the
// surface data (Cairo only holds the memory; text goes through Pango).
#include <algorithm>
#include <cmath>
#include <cstring>

#include <plat/handles.h>

#include "gdi_internal.h"

namespace plat::gdi {

namespace {
// Binary raster operation (SetROP2): bit (2·P + D) of (code − 1) gives the result.
uint32_t Rop2(int code, uint32_t p, uint32_t d) {
  // Code 1 to 16 becomes a four-entry truth table. R2_XORPEN is 7, so t = 6 = 0110b: bits 1 (~P &
  // D) and 2 (P & ~D) are set, and together they make P ^ D.
  int t = (code - 1) & 0xF;
  uint32_t r = 0;
  for (int i = 0; i < 4; ++i)
    if (t >> i & 1) r |= ((i & 2) ? p : ~p) & ((i & 1) ? d : ~d);
  // The complemented terms also set bits 24 to 31, which pixels here keep at zero.
  return r & 0xFFFFFF;
}
// Ternary raster operation: bit (4·P + 2·S + D) of the operation index.
uint32_t Rop3(DWORD rop, uint32_t p, uint32_t s, uint32_t d) {
  uint8_t t = (rop >> 16) & 0xFF;
  // Shortcuts for common operations, giving what the loop below would. They return without the
  // final mask, so the operands have to be 24-bit already; that is why Blit masks the destination
  // pixel before passing it in.
  switch (t) {
    case 0xCC: return s;
    case 0x88: return s & d;
    case 0xEE: return s | d;
    case 0x66: return s ^ d;
    case 0xF0: return p;
  }
  uint32_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (t >> i & 1) r |= ((i & 4) ? p : ~p) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
  return r & 0xFFFFFF;
}
// True if the result depends on S. Shifting by 2 lines the table entries with S = 1 up with those
// with S = 0, and mask 0x33 keeps the four pairs. For 0xCC that compares 0x33 with 0x00, so the
// source matters; for 0xF0 it compares 0x30 with 0x30, so it doesn't.
bool UsesSource(DWORD rop) {
  uint8_t t = (rop >> 16) & 0xFF;
  return ((t >> 2) & 0x33) != (t & 0x33);
}
// The same test for P, whose two halves of the table are the high and the low nibble: 0x5A has 5
// against A and needs the brush, 0xCC has C against C and doesn't.
bool UsesPattern(DWORD rop) {
  uint8_t t = (rop >> 16) & 0xFF;
  return ((t >> 4) & 0x0F) != (t & 0x0F);
}
// Reduces to black or white by the plain average of the channels, without luminance weights. Pure
// red averages 255 / 3 = 85 and turns black.
uint32_t ToMono(uint32_t px) {
  int r = (px >> 16) & 0xFF, g = (px >> 8) & 0xFF, b = px & 0xFF;
  return (r + g + b) / 3 >= 128 ? 0xFFFFFF : 0;
}
}  // namespace

// Takes surface coordinates and applies the pen's raster mode, which the brush fills ignore. The
// operation runs on the full colour first and is reduced to black or white afterwards.
void PutPixel(DC& dc, PixelAccess& px, int sxv, int syv, uint32_t color) {
  if (!dc.visible(sxv, syv)) return;
  uint32_t& d = px.at(sxv, syv);
  uint32_t v = dc.st.rop2 == R2_COPYPEN ? color : Rop2(dc.st.rop2, color, d);
  d = dc.mono() ? ToMono(v) : v;
}

void FillSurfaceRect(DC& dc, const RECT& r, const Brush& br) {
  if (!dc.surface() || br.style == BS_NULL) return;
  // The direct writes below don't go through dc.visible, so this intersection is what keeps them
  // inside the drawable limit.
  RECT c = Intersect(r, dc.limit());
  if (Empty(c)) return;
  PixelAccess px(dc.surface());
  // Only a pattern brush's colour depends on the pixel: a solid one is worked
  // out once, and rows no clip region cuts are filled whole (every window's
  // background passes here, pixel by pixel it dominated painting).
  if (br.style != BS_PATTERN || !br.pattern) {
    const auto v = BrushPixel(br, dc, c.left, c.top);
    // A brush that yields no pixel value leaves the destination as it is.
    if (!v) return;
    const uint32_t color = dc.mono() ? ToMono(*v) : *v;
    for (int y = c.top; y < c.bottom; ++y) {
      if (!dc.st.clip) {
        std::fill_n(&px.at(c.left, y), c.right - c.left, color);
        continue;
      }
      // The clip region is held relative to the DC origin, while x and y are surface coordinates,
      // hence the subtraction.
      for (int x = c.left; x < c.right; ++x)
        if (dc.st.clip->contains(x - dc.origin.x, y - dc.origin.y)) px.at(x, y) = color;
    }
    return;
  }
  for (int y = c.top; y < c.bottom; ++y)
    for (int x = c.left; x < c.right; ++x) {
      if (dc.st.clip && !dc.st.clip->contains(x - dc.origin.x, y - dc.origin.y)) continue;
      if (auto v = BrushPixel(br, dc, x, y)) px.at(x, y) = dc.mono() ? ToMono(*v) : *v;
    }
}

namespace {

RECT ToSurface(const DC& dc, const RECT& r) { return RECT{dc.sx(r.left), dc.sy(r.top), dc.sx(r.right), dc.sy(r.bottom)}; }

// A line from (x0, y0) to (x1, y1) in logical units, end point excluded.
void PenLine(DC& dc, int x0, int y0, int x1, int y1) {
  auto& pen = dc.st.pen;
  if (!pen || pen->style == PS_NULL || !dc.surface()) return;
  PixelAccess px(dc.surface());
  uint32_t color = ToPixel(pen->color);
  // Bresenham with dy kept negative, so one error term serves all directions. From (0, 0) to (3,
  // 1): dx = 3, dy = -1, err = 2, and the pixels drawn are (0, 0), (1, 0) and (2, 1).
  int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  int stx = x0 < x1 ? 1 : -1, sty = y0 < y1 ? 1 : -1;
  int err = dx + dy, x = x0, y = y0, n = 0;
  int w = pen->width > 1 ? pen->width : 1;
  // Stopping before the end point lets joined segments share a vertex without drawing it twice,
  // which would cancel out in an XOR mode. A zero-length line draws nothing.
  while (!(x == x1 && y == y1)) {
    bool on = true;
    // The pattern advances with n, one per step along the longer axis, and restarts on each call.
    // A dash is 18 steps on and 6 off; dash-dot is 18 on, 6 off, 3 on, 3 off.
    if (pen->style == PS_DOT) on = (n % 2) == 0;
    if (pen->style == PS_DASH) on = (n % 24) < 18;
    if (pen->style == PS_DASHDOT) on = (n % 30) < 18 || ((n % 30) >= 24 && (n % 30) < 27);
    if (on) {
      // Wide pens stamp a w × w square at each step. Width 3 covers offsets -1 to 1, width 2
      // covers -1 and 0.
      for (int oy = 0; oy < w; ++oy)
        for (int ox = 0; ox < w; ++ox) PutPixel(dc, px, dc.sx(x + ox - w / 2), dc.sy(y + oy - w / 2), color);
    }
    ++n;
    // Both tests use the error from before this step, so x and y may advance together and give a
    // diagonal move.
    int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += stx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sty;
    }
  }
}

void FillLogicalRegion(DC& dc, const RegionData& d, const Brush& br) {
  if (!dc.surface() || br.style == BS_NULL) return;
  PixelAccess px(dc.surface());
  // Walks the region's bounding box in logical units and converts each point on its own, because
  // the region is logical while visibility and brush lookups need surface coordinates.
  for (int y = d.box.top; y < d.box.bottom; ++y)
    for (int x = d.box.left; x < d.box.right; ++x) {
      if (!d.contains(x, y)) continue;
      int sxv = dc.sx(x), syv = dc.sy(y);
      if (!dc.visible(sxv, syv)) continue;
      if (auto v = BrushPixel(br, dc, sxv, syv)) px.at(sxv, syv) = dc.mono() ? ToMono(*v) : *v;
    }
}

void OutlineLogicalRegion(DC& dc, const RegionData& d) {
  auto& pen = dc.st.pen;
  if (!pen || pen->style == PS_NULL || !dc.surface()) return;
  PixelAccess px(dc.surface());
  uint32_t color = ToPixel(pen->color);
  for (int y = d.box.top; y < d.box.bottom; ++y)
    for (int x = d.box.left; x < d.box.right; ++x) {
      if (!d.contains(x, y)) continue;
      // A region pixel is on the outline if at least one of its four direct neighbours is outside;
      // diagonal neighbours don't count. The outline is one pixel thick and solid, since neither
      // pen width nor dash style is read here.
      if (d.contains(x - 1, y) && d.contains(x + 1, y) && d.contains(x, y - 1) && d.contains(x, y + 1)) continue;
      PutPixel(dc, px, dc.sx(x), dc.sy(y), color);
    }
}

// Source pixel as the destination sees it (monochrome conversions of BitBlt).
struct SourceReader {
  DC* src;
  DC* dst;
  std::vector<uint32_t> copy;  // the source area, taken before painting (source and destination may overlap)
  // Origin of the area in the source DC's logical units, and its size. Lookups in raw and get are
  // relative to this origin.
  int ox, oy, w, h;
  // One flag per copied pixel, 0 where the source had nothing to read. It tells a missing pixel
  // from a black one, as both are 0 in copy.
  std::vector<uint8_t> valid;
  SourceReader(DC* s, DC* d, int sx, int sy, int sw, int sh) : src(s), dst(d), ox(sx), oy(sy), w(sw), h(sh) {
    copy.assign((size_t)std::max(w, 0) * std::max(h, 0), 0);
    valid.assign(copy.size(), 0);
    if (!src || !src->surface()) return;
    PixelAccess px(src->surface());
    RECT l = src->limit();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int X = src->sx(ox + x), Y = src->sy(oy + y);
        // Pixels beyond the source's limit stay invalid, and Blit then leaves the matching
        // destination pixels untouched.
        if (X < l.left || Y < l.top || X >= l.right || Y >= l.bottom) continue;
        copy[(size_t)y * w + x] = px.at(X, Y) & 0xFFFFFF;
        valid[(size_t)y * w + x] = 1;
      }
  }
  // The pixel before any monochrome conversion. False means there is none at this position, and v
  // is then not written.
  bool raw(int x, int y, uint32_t& v) const {
    if (x < 0 || y < 0 || x >= w || y >= h || !valid[(size_t)y * w + x]) return false;
    v = copy[(size_t)y * w + x];
    return true;
  }
  bool get(int x, int y, uint32_t& v) const {
    if (!raw(x, y, v)) return false;
    // From monochrome to colour, set pixels take the destination's background colour and clear
    // ones its text colour. From colour to monochrome, pixels equal to the source's background
    // colour become white and the others black. Equal kinds pass through unchanged.
    bool smono = src->mono(), dmono = dst->mono();
    if (smono && !dmono) v = v ? ToPixel(dst->st.bk) : ToPixel(dst->st.text);
    else if (!smono && dmono) v = (v == ToPixel(src->st.bk)) ? 0xFFFFFF : 0;
    return true;
  }
};

BOOL Blit(HDC hdst, int x, int y, int w, int h, HDC hsrc, int sx, int sy, int sw, int sh, DWORD rop,
          std::optional<uint32_t> transparent) {
  auto dst = GetDCObj(hdst);
  if (!dst || !dst->surface()) return FALSE;
  // Operations such as PATCOPY never look at a source, so hsrc may then be 0, as PatBlt passes it.
  // A transparent colour needs one whatever the operation.
  bool need_src = UsesSource(rop) || transparent;
  auto src = need_src ? GetDCObj(hsrc) : nullptr;
  if (need_src && (!src || !src->surface())) return FALSE;
  // Nothing to paint counts as success, and the scaling below divides by w and h.
  if (w == 0 || h == 0) return TRUE;
  // Mirroring by negative extents.
  bool flipx = (w < 0) != (sw < 0), flipy = (h < 0) != (sh < 0);
  // The flips are worked out first because these steps discard the signs. x = 10 with w = -4
  // becomes x = 6 with w = 4, covering 6 to 9.
  if (w < 0) {
    x += w;
    w = -w;
  }
  if (h < 0) {
    y += h;
    h = -h;
  }
  if (sw < 0) {
    sx += sw;
    sw = -sw;
  }
  if (sh < 0) {
    sy += sh;
    sh = -sh;
  }
  std::optional<SourceReader> rd;
  if (need_src) rd.emplace(src.get(), dst.get(), sx, sy, sw, sh);
  PixelAccess px(dst->surface());
  auto& br = dst->st.brush;
  bool pat = UsesPattern(rop);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      int X = dst->sx(x + i), Y = dst->sy(y + j);
      if (!dst->visible(X, Y)) continue;
      uint32_t s = 0;
      if (need_src) {
        // Nearest-pixel scaling without filtering. Two source columns over four give 0, 0, 1, 1;
        // four over two give 0 and 2. With i < w the index stays below sw, and the 64-bit product
        // can't overflow.
        int si = (int)(((long long)i * sw) / w), sj = (int)(((long long)j * sh) / h);
        if (flipx) si = sw - 1 - si;
        if (flipy) sj = sh - 1 - sj;
        // The key is compared with the unconverted source pixel, before monochrome conversion
        // could change its colour.
        if (transparent) {
          uint32_t raw;
          if (!rd->raw(si, sj, raw) || raw == *transparent) continue;
        }
        if (!rd->get(si, sj, s)) continue;
      }
      uint32_t p = 0;
      // With no brush, or no brush value at this pixel, the pattern counts as 0 and the operation
      // still runs, whereas the brush fills skip such pixels.
      if (pat && br) {
        auto v = BrushPixel(*br, *dst, X, Y);
        p = v ? *v : 0;
      }
      uint32_t& d = px.at(X, Y);
      uint32_t v = Rop3(rop, p, s, d & 0xFFFFFF);
      d = dst->mono() ? ToMono(v) : v;
    }
  return TRUE;
}

}  // namespace
}  // namespace plat::gdi

using namespace plat;
using namespace plat::gdi;


PLAT_API COLORREF GetPixel(HDC hdc, int x, int y) {
  auto dc = GetDCObj(hdc);
  if (!dc || !dc->surface()) return CLR_INVALID;
  int X = dc->sx(x), Y = dc->sy(y);
  if (!dc->visible(X, Y)) return CLR_INVALID;
  PixelAccess px(dc->surface());
  return ToColor(px.at(X, Y));
}

// Writes the colour directly, ignoring the pen's raster mode. The return value is read back from
// the surface, so on a monochrome one it is black or white and may differ from c.
PLAT_API COLORREF SetPixel(HDC hdc, int x, int y, COLORREF c) {
  auto dc = GetDCObj(hdc);
  if (!dc || !dc->surface()) return CLR_INVALID;
  int X = dc->sx(x), Y = dc->sy(y);
  if (!dc->visible(X, Y)) return CLR_INVALID;
  PixelAccess px(dc->surface());
  uint32_t v = ToPixel(c);
  px.at(X, Y) = dc->mono() ? ToMono(v) : v;
  return ToColor(px.at(X, Y));
}

PLAT_API BOOL SetPixelV(HDC hdc, int x, int y, COLORREF c) { return SetPixel(hdc, x, y, c) != CLR_INVALID; }

PLAT_API BOOL MoveToEx(HDC hdc, int x, int y, LPPOINT old) {
  auto dc = GetDCObj(hdc);
  if (!dc) return FALSE;
  // The old position has to be handed out before it is overwritten; callers that don't want it
  // pass null.
  if (old) *old = dc->st.pos;
  dc->st.pos = POINT{x, y};
  return TRUE;
}

PLAT_API BOOL LineTo(HDC hdc, int x, int y) {
  auto dc = GetDCObj(hdc);
  if (!dc) return FALSE;
  PenLine(*dc, dc->st.pos.x, dc->st.pos.y, x, y);
  // The position moves even if the pen drew nothing. The end pixel is left undrawn, and a
  // following LineTo starts on it.
  dc->st.pos = POINT{x, y};
  return TRUE;
}

PLAT_API BOOL Polyline(HDC hdc, const POINT* pts, int n) {
  auto dc = GetDCObj(hdc);
  if (!dc || !pts || n < 2) return FALSE;
  // Goes from point to point without using or moving the DC's current position.
  for (int i = 0; i + 1 < n; ++i) PenLine(*dc, pts[i].x, pts[i].y, pts[i + 1].x, pts[i + 1].y);
  return TRUE;
}

PLAT_API BOOL Polygon(HDC hdc, const POINT* pts, int n) {
  auto dc = GetDCObj(hdc);
  if (!dc || !pts || n < 2) return FALSE;
  // The fill rule is fixed to ALTERNATE, so areas enclosed an even number of times stay unfilled.
  HRGN r = CreatePolygonRgn(pts, n, ALTERNATE);
  if (auto d = RegionOf(r); d && dc->st.brush) FillLogicalRegion(*dc, *d, *dc->st.brush);
  DeleteObject(r);
  // Drawn after the fill so the outline stays on top. The modulo closes the shape: three points
  // give edges 0-1, 1-2 and 2-0.
  for (int i = 0; i < n; ++i) PenLine(*dc, pts[i].x, pts[i].y, pts[(i + 1) % n].x, pts[(i + 1) % n].y);
  return TRUE;
}

PLAT_API BOOL Rectangle(HDC hdc, int l, int t, int r, int b) {
  auto dc = GetDCObj(hdc);
  if (!dc || !dc->surface()) return FALSE;
  // The insets and edges below rely on l <= r and t <= b.
  if (r < l) std::swap(l, r);
  if (b < t) std::swap(t, b);
  bool pen = dc->st.pen && dc->st.pen->style != PS_NULL;
  // With a pen, the outline covers [l, r) × [t, b); without one the fill stops one pixel short.
  RECT fill = pen ? RECT{l + 1, t + 1, r - 1, b - 1} : RECT{l, t, r - 1, b - 1};
  // For (0, 0, 10, 10) with a pen, the fill covers 1 to 8 and the outline lies on 0 and 9 each
  // way.
  if (dc->st.brush && !Empty(fill)) FillSurfaceRect(*dc, ToSurface(*dc, fill), *dc->st.brush);
  if (pen && r - l > 0 && b - t > 0) {
    // The edges run round in one direction, each leaving its end pixel to the next, so with a
    // one-pixel pen and sides of two or more no corner is drawn twice.
    PenLine(*dc, l, t, r - 1, t);
    PenLine(*dc, r - 1, t, r - 1, b - 1);
    PenLine(*dc, r - 1, b - 1, l, b - 1);
    PenLine(*dc, l, b - 1, l, t);
  }
  return TRUE;
}

static BOOL RoundShape(HDC hdc, int l, int t, int r, int b, int w, int h) {
  auto dc = GetDCObj(hdc);
  if (!dc) return FALSE;
  HRGN rg = CreateRoundRectRgn(l, t, r, b, w, h);
  // The region data is fetched before the handle is deleted, and from there on only d is used.
  auto d = RegionOf(rg);
  DeleteObject(rg);
  if (!d) return FALSE;
  // Fill first, since the outline pixels belong to the region and would otherwise be painted over.
  if (dc->st.brush) FillLogicalRegion(*dc, *d, *dc->st.brush);
  OutlineLogicalRegion(*dc, *d);
  return TRUE;
}
PLAT_API BOOL RoundRect(HDC hdc, int l, int t, int r, int b, int w, int h) { return RoundShape(hdc, l, t, r, b, w, h); }
// An ellipse is a rounded rectangle whose corner ellipse spans the full width and height; abs
// allows for swapped corners.
PLAT_API BOOL Ellipse(HDC hdc, int l, int t, int r, int b) { return RoundShape(hdc, l, t, r, b, std::abs(r - l), std::abs(b - t)); }

PLAT_API int FillRect(HDC hdc, const RECT* rc, HBRUSH br) {
  auto dc = GetDCObj(hdc);
  auto b = ResolveBrush(br);
  if (!dc || !rc || !b) return 0;
  FillSurfaceRect(*dc, ToSurface(*dc, *rc), *b);
  return 1;
}

PLAT_API int FrameRect(HDC hdc, const RECT* rc, HBRUSH br) {
  auto dc = GetDCObj(hdc);
  auto b = ResolveBrush(br);
  if (!dc || !rc || !b) return 0;
  // Without this exit an empty rectangle would still get its one-pixel bands.
  if (Empty(*rc)) return 1;
  RECT s = ToSurface(*dc, *rc);
  // Four bands one pixel thick, inside the rectangle. They overlap at the corners, which does no
  // harm because the fill overwrites rather than combines.
  FillSurfaceRect(*dc, RECT{s.left, s.top, s.right, s.top + 1}, *b);
  FillSurfaceRect(*dc, RECT{s.left, s.bottom - 1, s.right, s.bottom}, *b);
  FillSurfaceRect(*dc, RECT{s.left, s.top, s.left + 1, s.bottom}, *b);
  FillSurfaceRect(*dc, RECT{s.right - 1, s.top, s.right, s.bottom}, *b);
  return 1;
}

PLAT_API BOOL InvertRect(HDC hdc, const RECT* rc) {
  auto dc = GetDCObj(hdc);
  if (!dc || !rc || !dc->surface()) return FALSE;
  RECT s = Intersect(ToSurface(*dc, *rc), dc->limit());
  PixelAccess px(dc->surface());
  for (int y = s.top; y < s.bottom; ++y)
    for (int x = s.left; x < s.right; ++x)
      if (dc->visible(x, y)) px.at(x, y) = ~px.at(x, y) & 0xFFFFFF;
  return TRUE;
}

// The focus rectangle: the rectangle's one-pixel border XORed with a
// checkerboard aligned to the device origin, so drawing it twice removes it.
PLAT_API BOOL DrawFocusRect(HDC hdc, const RECT* rc) {
  auto dc = GetDCObj(hdc);
  if (!dc || !rc || !dc->surface()) return FALSE;
  if (Empty(*rc)) return TRUE;
  PixelAccess px(dc->surface());
  auto dot = [&](int x, int y) {
    int devx = x + dc->st.vorg.x, devy = y + dc->st.vorg.y;
    // Parity of the device coordinates picks every other pixel, so the dots depend on where the
    // border lies on the device and not on the rectangle's corner.
    if (((devx + devy) & 1) != 0) return;
    int X = dc->sx(x), Y = dc->sy(y);
    if (dc->visible(X, Y)) px.at(X, Y) ^= 0xFFFFFF;
  };
  for (int x = rc->left; x < rc->right; ++x) {
    dot(x, rc->top);
    // For a rectangle one pixel high, top and bottom are the same row, and a second XOR would
    // erase the first.
    if (rc->bottom - 1 > rc->top) dot(x, rc->bottom - 1);
  }
  // Starts and ends one row in, because the corners were already toggled by the horizontal pass.
  for (int y = rc->top + 1; y < rc->bottom - 1; ++y) {
    dot(rc->left, y);
    if (rc->right - 1 > rc->left) dot(rc->right - 1, y);
  }
  return TRUE;
}

PLAT_API BOOL DrawEdge(HDC hdc, LPRECT rc, UINT edge, UINT flags) {
  auto dc = GetDCObj(hdc);
  if (!dc || !rc) return FALSE;
  RECT r = *rc;
  // Draws one ring, with tl on the top and left and br on the bottom and right, then shrinks r on
  // the sides drawn so the next ring or the middle fits inside. Bottom and right come last and so
  // own the shared corner pixels.
  auto line = [&](COLORREF tl, COLORREF br) {
    auto a = std::make_shared<Brush>();
    a->color = tl;
    auto b = std::make_shared<Brush>();
    b->color = br;
    RECT s = ToSurface(*dc, r);
    if (flags & BF_TOP) FillSurfaceRect(*dc, RECT{s.left, s.top, s.right, s.top + 1}, *a);
    if (flags & BF_LEFT) FillSurfaceRect(*dc, RECT{s.left, s.top, s.left + 1, s.bottom}, *a);
    if (flags & BF_BOTTOM) FillSurfaceRect(*dc, RECT{s.left, s.bottom - 1, s.right, s.bottom}, *b);
    if (flags & BF_RIGHT) FillSurfaceRect(*dc, RECT{s.right - 1, s.top, s.right, s.bottom}, *b);
    if (flags & BF_LEFT) r.left++;
    if (flags & BF_TOP) r.top++;
    if (flags & BF_RIGHT) r.right--;
    if (flags & BF_BOTTOM) r.bottom--;
  };
  COLORREF light = SysColor(COLOR_3DLIGHT), hi = SysColor(COLOR_3DHIGHLIGHT), sh = SysColor(COLOR_3DSHADOW),
           dk = SysColor(COLOR_3DDKSHADOW);
  // The outer ring must precede the inner one, as each call moves r inwards. If both raised and
  // sunken bits are set, raised wins.
  if (edge & BDR_RAISEDOUTER) line(light, dk);
  else if (edge & BDR_SUNKENOUTER) line(sh, hi);
  if (edge & BDR_RAISEDINNER) line(hi, sh);
  else if (edge & BDR_SUNKENINNER) line(dk, light);
  if (flags & BF_MIDDLE) {
    auto f = std::make_shared<Brush>();
    f->color = SysColor(COLOR_3DFACE);
    FillSurfaceRect(*dc, ToSurface(*dc, r), *f);
  }
  // Hands back what is left inside the edges: (0, 0, 20, 20) with two rings on all four sides
  // becomes (2, 2, 18, 18).
  if (flags & BF_ADJUST) *rc = r;
  return TRUE;
}

// ---- bitmaps and blits ----
PLAT_API HBITMAP CreateBitmap(int w, int h, UINT planes, UINT bpp, const void* bits) {
  // Caps the bitmap at 64 Mi pixels; the 64-bit product keeps large sizes from wrapping past the
  // check.
  if (w <= 0 || h <= 0 || (long long)w * h > 64LL * 1024 * 1024) return 0;
  bool mono = planes * bpp == 1;
  auto b = NewBitmap(w, h, mono);
  if (bits) {
    PixelAccess px(b->surface);
    const uint8_t* p = static_cast<const uint8_t*>(bits);
    int bitsper = planes * bpp;
    // Ten monochrome pixels take (10 + 15) / 16 = 1 word, 2 bytes; three 24-bit pixels take 87 /
    // 16 = 5 words, 10 bytes.
    int stride = ((w * bitsper + 15) / 16) * 2;  // rows are word aligned
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t* row = p + (size_t)y * stride;
        uint32_t v = 0;
        // In monochrome rows the leftmost pixel is the top bit of its byte. The 24- and 32-bit
        // input is stored blue, green, red; at other depths the pixel stays 0.
        if (bitsper == 1) v = (row[x / 8] >> (7 - x % 8) & 1) ? 0xFFFFFF : 0;
        else if (bitsper == 32) v = (row[x * 4 + 2] << 16) | (row[x * 4 + 1] << 8) | row[x * 4];
        else if (bitsper == 24) v = (row[x * 3 + 2] << 16) | (row[x * 3 + 1] << 8) | row[x * 3];
        px.at(x, y) = v;
      }
  }
  b->bpp = mono ? 1 : 32;
  return Publish(b);
}

PLAT_API HBITMAP CreateCompatibleBitmap(HDC hdc, int w, int h) {
  auto dc = GetDCObj(hdc);
  if (!dc || w <= 0 || h <= 0 || (long long)w * h > 64LL * 1024 * 1024) return 0;
  return Publish(NewBitmap(w, h, dc->mono()));
}

// Only 32-bit top-down sections map onto the surface memory directly.
PLAT_API HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT, void** bits, HANDLE, DWORD) {
  if (!info) return 0;
  const auto& h = info->bmiHeader;
  // A negative height marks a top-down bitmap, so -20 means 20 rows with the first one on top.
  if (h.biBitCount != 32 || h.biHeight >= 0 || h.biWidth <= 0 || (long long)h.biWidth * -h.biHeight > 64LL * 1024 * 1024) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  auto b = NewBitmap(h.biWidth, -h.biHeight, false);
  // The caller gets the surface's own memory, not a copy, so the pointer lasts only as long as
  // that surface.
  if (bits) *bits = cairo_image_surface_get_data(b->surface);
  return Publish(b);
}

PLAT_API int GetDIBits(HDC, HBITMAP bmp, UINT start, UINT lines, LPVOID bits, LPBITMAPINFO info, UINT) {
  auto b = HandleAs<Bitmap>(bmp);
  if (!b || !info) return 0;
  auto& h = info->bmiHeader;
  // Without a buffer this is a size query: it fills in the header for a 32-bit copy and returns
  // the height.
  if (!bits) {
    h.biWidth = b->w;
    h.biHeight = b->h;
    h.biPlanes = 1;
    h.biBitCount = 32;
    h.biCompression = BI_RGB;
    h.biSizeImage = b->w * b->h * 4;
    return b->h;
  }
  if (h.biBitCount != 32) return 0;
  bool topdown = h.biHeight < 0;
  PixelAccess px(b->surface);
  uint32_t* out = static_cast<uint32_t*>(bits);
  int n = 0;
  for (UINT l = start; l < start + lines && (int)l < b->h; ++l, ++n) {
    int y = topdown ? (int)l : b->h - 1 - (int)l;
    for (int x = 0; x < b->w; ++x) out[(size_t)n * b->w + x] = px.at(x, y) & 0xFFFFFF;
  }
  return n;
}

PLAT_API BOOL BitBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, DWORD rop) {
  return Blit(dst, x, y, w, h, src, sx, sy, w, h, rop, std::nullopt);
}

PLAT_API BOOL StretchBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh, DWORD rop) {
  return Blit(dst, x, y, w, h, src, sx, sy, sw, sh, rop, std::nullopt);
}

PLAT_API BOOL PatBlt(HDC hdc, int x, int y, int w, int h, DWORD rop) {
  // Passing w and h as source extents too keeps their signs equal, so a negative size never counts
  // as mirroring.
  return Blit(hdc, x, y, w, h, 0, 0, 0, w, h, rop, std::nullopt);
}

PLAT_API BOOL TransparentBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh, UINT transparent) {
  return Blit(dst, x, y, w, h, src, sx, sy, sw, sh, SRCCOPY, ToPixel(transparent));
}

// Where the mask bit is 1 the foreground operation (low byte pair of rop) applies, else the background one.
PLAT_API BOOL MaskBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, HBITMAP mask, int mx, int my, DWORD rop) {
  if (!mask) return BitBlt(dst, x, y, w, h, src, sx, sy, rop & 0x00FFFFFF);
  auto m = HandleAs<Bitmap>(mask);
  auto d = GetDCObj(dst);
  if (!m || !m->mono || !d || !d->surface()) return FALSE;
  // The background operation's index sits in the top byte and is moved to where Rop3 looks for it.
  // 0xAACC0020 splits into 0xCC0020 (copy source) and 0xAA0020 (keep destination).
  DWORD fore = (rop & 0x00FFFFFF), back = ((rop >> 8) & 0x00FF0000) | (rop & 0xFFFF);
  // Paint both results into a copy and choose per pixel.
  HDC tmp = CreateCompatibleDC(0);
  HBITMAP tb = Publish(NewBitmap(w, h, false));
  HGDIOBJ old = SelectObject(tmp, tb);
  // Both scratch bitmaps start as copies of the destination, so operations that read D see its
  // real pixels.
  BitBlt(tmp, 0, 0, w, h, dst, x, y, SRCCOPY);
  HBITMAP tb2 = Publish(NewBitmap(w, h, false));
  HDC tmp2 = CreateCompatibleDC(0);
  HGDIOBJ old2 = SelectObject(tmp2, tb2);
  BitBlt(tmp2, 0, 0, w, h, dst, x, y, SRCCOPY);
  // Pattern operations take their brush from the DC painted on, so the scratch DCs need the
  // destination's.
  SelectObject(tmp, d->st.hbrush);
  SelectObject(tmp2, d->st.hbrush);
  BitBlt(tmp, 0, 0, w, h, src, sx, sy, fore);
  BitBlt(tmp2, 0, 0, w, h, src, sx, sy, back);
  {
    // The destination is written only here, after both results are complete, so src may be the
    // same DC. The enclosing block ends the pixel access before the bitmaps are released.
    PixelAccess pm(m->surface), p1(BitmapSurface(tb)), p2(BitmapSurface(tb2)), pd(d->surface());
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        int X = d->sx(x + i), Y = d->sy(y + j);
        if (!d->visible(X, Y)) continue;
        // Positions past the mask's right or bottom edge count as 0 and take the background
        // result.
        bool bit = (mx + i < m->w && my + j < m->h) ? (pm.at(mx + i, my + j) & 0xFFFFFF) != 0 : false;
        pd.at(X, Y) = bit ? p1.at(i, j) : p2.at(i, j);
      }
  }
  // The scratch bitmaps are selected out first, because GDI doesn't allow deleting a bitmap still
  // selected into a DC.
  SelectObject(tmp, old);
  SelectObject(tmp2, old2);
  DeleteDC(tmp);
  DeleteDC(tmp2);
  DeleteObject(tb);
  DeleteObject(tb2);
  return TRUE;
}
