// Device contexts, stock and created objects, regions, system colours.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <plat/handles.h>

#include "gdi_internal.h"

namespace plat::gdi {

// The function-local static is built on the first call, so the lock works even if another static's
// constructor asks for it. It is recursive, so a thread that already holds it can take it again
// without deadlocking.
std::recursive_mutex& Lock() {
  static std::recursive_mutex m;
  return m;
}

// Creators in this code fill in an object completely, the stock flag included, before passing it
// here, because others can look it up once the handle exists.
HANDLE Publish(std::shared_ptr<GdiObject> obj) { return AllocHandle(std::move(obj)); }

// A zero or unknown handle gives a null pointer, which callers test for. The returned shared
// pointer also keeps the DC alive until the calling function ends, even if its handle is released
// meanwhile.
std::shared_ptr<DC> GetDCObj(HDC hdc) { return hdc ? HandleAs<DC>(hdc) : nullptr; }

// Opens a surface for direct pixel access for as long as this object lives. It takes no reference,
// so the surface must outlive it. Width, height and stride are read once, here.
PixelAccess::PixelAccess(cairo_surface_t* surface) : s(surface) {
  // Cairo may still hold pending drawing, which must reach memory before the pixels are read or
  // written directly.
  cairo_surface_flush(s);
  data = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
  // Cairo gives the stride in bytes, and the division turns it into 32-bit pixels: 40 bytes become
  // 10. Rows must be stepped by stride rather than width, since the two may differ.
  stride = cairo_image_surface_get_stride(s) / 4;
  w = cairo_image_surface_get_width(s);
  h = cairo_image_surface_get_height(s);
}
// Tells Cairo that the pixels may have changed behind its back, so it drops anything cached from
// the old contents. Code that goes on to draw with Cairo should let this object go out of scope
// first.
PixelAccess::~PixelAccess() { cairo_surface_mark_dirty(s); }

cairo_surface_t* NewSurface(int w, int h) {
  // Sizes below 1 are raised to 1, so a request for 0 × 5 gives a 1 × 5 surface.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(w, 1), std::max(h, 1));
  PixelAccess px(s);
  for (int y = 0; y < px.h; ++y) std::fill_n(&px.at(0, y), px.w, 0xFFFFFFu);
  return s;
}

// A monochrome bitmap is stored in the same 32-bit surface as a colour one. Only the mono flag and
// bpp tell them apart, so code that reads its pixels has to check mono to know that they stand for
// two states and not for colours.
std::shared_ptr<Bitmap> NewBitmap(int w, int h, bool mono) {
  auto b = std::make_shared<Bitmap>();
  b->w = std::max(w, 1);
  b->h = std::max(h, 1);
  b->mono = mono;
  b->bpp = mono ? 1 : 32;
  b->surface = NewSurface(b->w, b->h);
  // NewSurface fills with white, but a monochrome bitmap starts with all pixels 0. BrushPixel
  // paints a 0 in a monochrome pattern in the text colour.
  if (mono) {
    PixelAccess px(b->surface);
    for (int y = 0; y < b->h; ++y)
      for (int x = 0; x < b->w; ++x) px.at(x, y) = 0;
  }
  return b;
}

// Rectangles that do not meet give exactly {0,0,0,0} and not an inverted one: {0,0,10,10} with
// {20,0,30,10} would otherwise leave left 20 beyond right 10.
RECT Intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (Empty(r)) r = RECT{0, 0, 0, 0};
  return r;
}


// ---- system colours (the look of Windows 7 classic-free defaults) ----
namespace {
// Indexed by the COLOR_ constants, so the order matters: COLOR_HIGHLIGHT is 13 and finds RGB(51,
// 153, 255). SetSysColors overwrites entries at run time. The length 31 is repeated as a bound in
// SysColor, ResolveBrush, GetSysColorBrush and SetSysColors, and all of them must change together.
COLORREF g_syscolors[31] = {
    RGB(200, 200, 200), RGB(0, 0, 0),       RGB(153, 180, 209), RGB(191, 205, 219), RGB(240, 240, 240),
    RGB(255, 255, 255), RGB(100, 100, 100), RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(0, 0, 0),
    RGB(180, 180, 180), RGB(244, 247, 252), RGB(171, 171, 171), RGB(51, 153, 255),  RGB(255, 255, 255),
    RGB(240, 240, 240), RGB(160, 160, 160), RGB(109, 109, 109), RGB(0, 0, 0),       RGB(67, 78, 84),
    RGB(255, 255, 255), RGB(105, 105, 105), RGB(227, 227, 227), RGB(0, 0, 0),       RGB(255, 255, 225),
    RGB(181, 181, 181), RGB(0, 102, 204),   RGB(185, 209, 234), RGB(215, 228, 242), RGB(51, 153, 255),
    RGB(240, 240, 240)};
}  // namespace

COLORREF SysColor(int index) {
  // An index outside the table gives 0, which is black, and no error.
  if (index < 0 || index >= 31) return 0;
  return g_syscolors[index];
}

// Tries the handle as a real brush first and only then as a small colour number. The value 6, for
// example, is COLOR_WINDOW + 1 and gives a brush for entry 5. Such a brush is never published and
// lives only as long as the returned pointer. Null means that there is nothing to paint with, and
// FillRgn and FrameRgn then fail.
std::shared_ptr<Brush> ResolveBrush(HBRUSH h) {
  if (!h) return nullptr;
  if (auto b = HandleAs<Brush>(h)) return b;
  if (h >= 1 && h <= 31) {  // (COLOR_x + 1) as a brush, as window classes use it
    auto b = std::make_shared<Brush>();
    b->sys_index = int(h) - 1;
    b->color = SysColor(b->sys_index);
    return b;
  }
  return nullptr;
}

// Gives the colour of one pixel, at surface coordinates, or nothing when the pixel must stay as it
// is. The order of the tests matters: a system brush is looked up in the colour table at each
// call, so brushes made before SetSysColors paint in the new colour.
std::optional<uint32_t> BrushPixel(const Brush& b, const DC& dc, int sxv, int syv) {
  if (b.style == BS_NULL) return std::nullopt;
  if (b.sys_index >= 0) return ToPixel(SysColor(b.sys_index));
  if (b.style == BS_PATTERN && b.pattern) {
    // The remainder in C++ keeps the sign of its left side, so a pixel left of or above the brush
    // origin needs the second step. With a pattern 8 wide and an offset of -3, -3 % 8 is -3,
    // adding 8 gives 5, and the last remainder leaves 5.
    int px = ((sxv - dc.st.brush_org.x) % b.pattern->w + b.pattern->w) % b.pattern->w;
    int py = ((syv - dc.st.brush_org.y) % b.pattern->h + b.pattern->h) % b.pattern->h;
    PixelAccess a(b.pattern->surface);
    uint32_t v = a.at(px, py) & 0xFFFFFF;
    // A monochrome pattern has no colours of its own: set pixels take the DC's background colour
    // and clear ones its text colour, both as they are at the time of painting.
    if (b.pattern->mono) return v ? ToPixel(dc.st.bk) : ToPixel(dc.st.text);
    return v;
  }
  return ToPixel(b.color);
}

// ---- stock objects ----
namespace {
// Handles by stock number. Slots 9 and 15 have no object and stay 0, which GetStockObject passes
// on.
struct Stock {
  HGDIOBJ h[20] = {};
};
Stock& Stocks() {
  // Runs once, on first use, so each stock object has one handle shared by all DCs. The stock flag
  // set in the helpers below makes DeleteObject report success without releasing it.
  static Stock s = [] {
    Stock st;
    auto brush = [](COLORREF c, UINT style = BS_SOLID) {
      auto b = std::make_shared<Brush>();
      b->color = c;
      b->style = style;
      b->stock = true;
      return Publish(b);
    };
    auto pen = [](COLORREF c, int style = PS_SOLID) {
      auto p = std::make_shared<Pen>();
      p->color = c;
      p->style = style;
      p->stock = true;
      return Publish(p);
    };
    auto font = [](const char* face, int height, BYTE charset) {
      auto f = std::make_shared<Font>();
      // A negative height in a LOGFONT asks for the size of the characters themselves, a positive
      // one for the height of the whole cell.
      f->lf.lfHeight = height;
      f->lf.lfWeight = FW_NORMAL;
      f->lf.lfCharSet = charset;
      std::strncpy(f->lf.lfFaceName, face, LF_FACESIZE - 1);
      f->stock = true;
      return Publish(f);
    };
    st.h[WHITE_BRUSH] = brush(RGB(255, 255, 255));
    st.h[LTGRAY_BRUSH] = brush(RGB(192, 192, 192));
    st.h[GRAY_BRUSH] = brush(RGB(128, 128, 128));
    st.h[DKGRAY_BRUSH] = brush(RGB(64, 64, 64));
    st.h[BLACK_BRUSH] = brush(RGB(0, 0, 0));
    st.h[NULL_BRUSH] = brush(0, BS_NULL);
    st.h[WHITE_PEN] = pen(RGB(255, 255, 255));
    st.h[BLACK_PEN] = pen(RGB(0, 0, 0));
    st.h[NULL_PEN] = pen(0, PS_NULL);
    // "Gulim" (굴림 in code page 949): the Korean system's dialog face.
    const char gulim[] = "\xB1\xBC\xB8\xB2";
    st.h[OEM_FIXED_FONT] = font("Courier", -13, OEM_CHARSET);
    st.h[ANSI_FIXED_FONT] = font("Courier", -13, ANSI_CHARSET);
    st.h[ANSI_VAR_FONT] = font("MS Sans Serif", -12, ANSI_CHARSET);
    st.h[SYSTEM_FONT] = font("System", -16, DEFAULT_CHARSET);
    st.h[DEVICE_DEFAULT_FONT] = font("System", -16, DEFAULT_CHARSET);
    st.h[SYSTEM_FIXED_FONT] = font("Fixedsys", -15, DEFAULT_CHARSET);
    st.h[DEFAULT_GUI_FONT] = font(gulim, -12, HANGUL_CHARSET);
    // The shared DC brush stays white and the DC pen black. A colour chosen for one DC goes into a
    // private copy, made in SetDCBrushColor or SetDCPenColor.
    st.h[DC_BRUSH] = brush(RGB(255, 255, 255));
    st.h[DC_PEN] = pen(RGB(0, 0, 0));
    return st;
  }();
  return s;
}
}  // namespace

std::shared_ptr<Font> DefaultFont() { return HandleAs<Font>(Stocks().h[SYSTEM_FONT]); }
// A DC without a font falls back to the system font, so text code can count on having one to work
// with.
std::shared_ptr<Font> FontFor(const DC& dc) { return dc.st.font ? dc.st.font : DefaultFont(); }

namespace {
// Each selected object is kept twice: the handle, to be returned by SelectObject and
// GetCurrentObject, and the shared pointer, to draw with. Set both when changing a selection. The
// pointer keeps the object usable after its handle is deleted.
void InitDC(DC& dc) {
  auto& s = Stocks();
  dc.st.hbrush = s.h[WHITE_BRUSH];
  dc.st.brush = HandleAs<Brush>(dc.st.hbrush);
  dc.st.hpen = s.h[BLACK_PEN];
  dc.st.pen = HandleAs<Pen>(dc.st.hpen);
  dc.st.hfont = s.h[SYSTEM_FONT];
  dc.st.font = HandleAs<Font>(dc.st.hfont);
}
}  // namespace

HDC CreateSurfaceDC(cairo_surface_t* surface, POINT origin, RECT clip, HWND hwnd) {
  auto dc = std::make_shared<DC>();
  InitDC(*dc);
  // The DC takes its own reference, so the caller keeps the one it had and still has to release
  // it.
  dc->window_surface = cairo_surface_reference(surface);
  dc->origin = origin;
  RECT whole{0, 0, cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface)};
  // The clip is cut to the surface, so a clip of {-5,0,900,600} on an 800 × 600 surface leaves
  // {0,0,800,600} as bounds.
  dc->bounds = Intersect(clip, whole);
  dc->hwnd = hwnd;
  return Publish(dc);
}

HWND DCWindow(HDC hdc) {
  auto dc = GetDCObj(hdc);
  return dc ? dc->hwnd : 0;
}

cairo_surface_t* BitmapSurface(HBITMAP bmp) {
  auto b = HandleAs<Bitmap>(bmp);
  return b ? b->surface : nullptr;
}

cairo_surface_t* DCSurface(HDC hdc) {
  auto dc = GetDCObj(hdc);
  return dc ? dc->surface() : nullptr;
}

// A null surface and a point outside it both give CLR_INVALID, which no RGB() value can equal.
COLORREF SurfacePixel(cairo_surface_t* s, int x, int y) {
  if (!s) return CLR_INVALID;
  PixelAccess px(s);
  if (x < 0 || y < 0 || x >= px.w || y >= px.h) return CLR_INVALID;
  return ToColor(px.at(x, y));
}

std::optional<RegionData> RegionOf(HRGN rgn) {
  auto r = HandleAs<Region>(rgn);
  if (!r) return std::nullopt;
  // Returns a copy, so later changes to the region behind the handle do not reach the caller.
  return r->d;
}

HRGN RegionFromData(const RegionData& data) {
  auto r = std::make_shared<Region>();
  r->d = data;
  return Publish(r);
}

std::optional<LOGFONTA> FontOf(HFONT font) {
  auto f = HandleAs<Font>(font);
  if (!f) return std::nullopt;
  return f->lf;
}

// ---- regions as pixel masks ----
namespace {

// Edges may come in either order, and right and bottom are exclusive. (10, 0, 4, 3) becomes the
// box {4,0,10,3} with 6 × 3 = 18 mask cells set. A rectangle without width or height gives the
// empty region, with no mask.
RegionData MakeRect(int l, int t, int r, int b) {
  RegionData d;
  if (r < l) std::swap(l, r);
  if (b < t) std::swap(t, b);
  if (r == l || b == t) return d;
  d.box = RECT{l, t, r, b};
  d.mask.assign((size_t)(r - l) * (b - t), 1);
  return d;
}

// Drops empty border rows and columns so that the box is tight.
void Normalize(RegionData& d) {
  if (d.empty()) {
    d = RegionData{};
    return;
  }
  int w = d.box.right - d.box.left, h = d.box.bottom - d.box.top;
  // The limits start inside out, so the first set pixel replaces all four. If maxx is still -1
  // after the scan, no pixel was set and the region is empty.
  int minx = w, miny = h, maxx = -1, maxy = -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (d.mask[(size_t)y * w + x]) {
        minx = std::min(minx, x);
        maxx = std::max(maxx, x);
        miny = std::min(miny, y);
        maxy = std::max(maxy, y);
      }
  if (maxx < 0) {
    d = RegionData{};
    return;
  }
  if (minx == 0 && miny == 0 && maxx == w - 1 && maxy == h - 1) return;
  RegionData n;
  // The found limits are inclusive while the box is exclusive at right and bottom, hence the + 1.
  // In a box {10,10,14,12} with only columns 1 and 2 of row 0 set, the new box is {11,10,13,11}.
  n.box = RECT{d.box.left + minx, d.box.top + miny, d.box.left + maxx + 1, d.box.top + maxy + 1};
  int nw = maxx - minx + 1, nh = maxy - miny + 1;
  n.mask.resize((size_t)nw * nh);
  for (int y = 0; y < nh; ++y)
    for (int x = 0; x < nw; ++x) n.mask[(size_t)y * nw + x] = d.mask[(size_t)(y + miny) * w + (x + minx)];
  d = std::move(n);
}

// Any clear cell makes the region complex. This holds only for a tight box: a plain rectangle with
// an empty border row would be reported as complex, which is why the shape builders run Normalize.
int Complexity(const RegionData& d) {
  if (d.empty()) return NULLREGION;
  for (auto v : d.mask)
    if (!v) return COMPLEXREGION;
  return SIMPLEREGION;
}

// Tests each pixel of the box around both regions; contains() is false outside a region's own box,
// so the boxes need not match. For RGN_AND of columns 0 to 10 and 5 to 15, the work covers 0 to 15
// and Normalize cuts the result to 5 to 10. The result is a new object, so it can be assigned to
// one of the inputs.
RegionData Combine(const RegionData& a, const RegionData& b, int mode) {
  if (mode == RGN_COPY) return a;
  RECT box;
  if (a.empty() && b.empty()) return {};
  if (a.empty())
    box = b.box;
  else if (b.empty())
    box = a.box;
  else
    box = RECT{std::min(a.box.left, b.box.left), std::min(a.box.top, b.box.top), std::max(a.box.right, b.box.right),
               std::max(a.box.bottom, b.box.bottom)};
  RegionData r;
  r.box = box;
  int w = box.right - box.left, h = box.bottom - box.top;
  r.mask.assign((size_t)w * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      bool ia = a.contains(box.left + x, box.top + y), ib = b.contains(box.left + x, box.top + y);
      // Every mode other than AND, OR and XOR ends up as a difference here, so CombineRgn checks
      // the range of the mode beforehand.
      bool v = mode == RGN_AND ? (ia && ib) : mode == RGN_OR ? (ia || ib) : mode == RGN_XOR ? (ia != ib) : (ia && !ib);
      r.mask[(size_t)y * w + x] = v;
    }
  Normalize(r);
  return r;
}

// Pixel (x, y) is inside when its centre lies inside the polygon.
RegionData Rasterize(const std::vector<std::pair<double, double>>& pts, bool winding) {
  // For each pixel centre, looks along the horizontal line to its right and counts the polygon
  // edges that cross it. Fewer than three points enclose no area and give the empty region.
  RegionData d;
  if (pts.size() < 3) return d;
  double minx = pts[0].first, maxx = minx, miny = pts[0].second, maxy = miny;
  for (auto& p : pts) {
    minx = std::min(minx, p.first);
    maxx = std::max(maxx, p.first);
    miny = std::min(miny, p.second);
    maxy = std::max(maxy, p.second);
  }
  int l = (int)std::floor(minx), t = (int)std::floor(miny), r = (int)std::ceil(maxx), b = (int)std::ceil(maxy);
  if (r <= l || b <= t) return d;
  // The mask takes one byte per pixel, so this limits it to 64 MiB; a larger polygon gives the
  // empty region. A box of 8192 × 8192 is exactly at the limit and is accepted. The product is
  // computed in 64 bits so that it cannot wrap before the comparison.
  if ((long long)(r - l) * (b - t) > 64LL * 1024 * 1024) return d;
  d.box = RECT{l, t, r, b};
  int w = r - l;
  d.mask.assign((size_t)w * (b - t), 0);
  size_t n = pts.size();
  for (int y = t; y < b; ++y) {
    double cy = y + 0.5;
    for (int x = l; x < r; ++x) {
      double cx = x + 0.5;
      int wn = 0, crossings = 0;
      for (size_t i = 0; i < n; ++i) {
        auto [x0, y0] = pts[i];
        // The remainder joins the last point back to the first, so callers need not repeat the
        // first point.
        auto [x1, y1] = pts[(i + 1) % n];
        // One end counts when it lies on the line and the other does not, so a corner exactly at
        // this height is not counted twice. Horizontal edges never pass the test, which also keeps
        // y1 - y0 below from being zero.
        if ((y0 <= cy) != (y1 <= cy)) {
          // Where the edge crosses this height: for an edge from (0,0) to (10,10) and cy = 2.5
          // this gives 2.5.
          double xi = x0 + (cy - y0) * (x1 - x0) / (y1 - y0);
          if (xi > cx) {
            ++crossings;
            wn += (y1 > y0) ? 1 : -1;
          }
        }
      }
      // The two rules differ where the outline overlaps itself. In the middle of a five-pointed
      // star drawn in one stroke there are 2 crossings in the same direction: the even count
      // leaves a hole, while the winding number of 2 or -2 fills it.
      bool in = winding ? wn != 0 : (crossings & 1);
      d.mask[(size_t)(y - t) * w + (x - l)] = in;
    }
  }
  Normalize(d);
  return d;
}

RegionData RoundRect(int l, int t, int r, int b, int ew, int eh) {
  if (r < l) std::swap(l, r);
  if (b < t) std::swap(t, b);
  RegionData d = MakeRect(l, t, r, b);
  if (d.empty()) return d;
  int w = r - l, h = b - t;
  // ew and eh are the full width and height of the corner ellipse, so they are halved, after being
  // limited to the rectangle. In a rectangle 100 wide, ew = 20 gives a radius of 10 and ew = 300
  // gives 50.
  double rx = std::min(std::abs(ew), w) / 2.0, ry = std::min(std::abs(eh), h) / 2.0;
  // Corners with a radius below one pixel are not rounded at all, which also keeps the divisions
  // below away from zero.
  if (rx < 1 || ry < 1) return d;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double cx = x + 0.5, cy = y + 0.5;
      // Finds the nearest point of the inner rectangle that the corner centres span. Along the
      // straight sides the distance in one direction is 0, so nothing is cut there. With w and h
      // of 100 and radii of 10, pixel (0,0) has dx = dy = -0.95, whose squares add up to 1.805, so
      // it is cleared.
      double ccx = cx < rx ? rx : (cx > w - rx ? w - rx : cx);
      double ccy = cy < ry ? ry : (cy > h - ry ? h - ry : cy);
      double dx = (cx - ccx) / rx, dy = (cy - ccy) / ry;
      if (dx * dx + dy * dy > 1.0) d.mask[(size_t)y * w + x] = 0;
    }
  // Cutting the corners can clear a whole border row. In an ellipse 2 wide and 100 tall, the top
  // row has dx of ±0.5 and dy of -0.99, together about 1.23, so both its pixels go.
  Normalize(d);
  return d;
}

}  // namespace
}  // namespace plat::gdi

using namespace plat;
using namespace plat::gdi;


// ---- device contexts ----
// As on Windows, a new memory DC holds a 1×1 monochrome bitmap until one is selected.
static HBITMAP StockBitmap() {
  static HBITMAP h = [] {
    auto b = NewBitmap(1, 1, true);
    // All new memory DCs share this one bitmap, and the flag keeps DeleteObject from releasing it.
    b->stock = true;
    return Publish(b);
  }();
  return h;
}

// The argument is ignored, so the new DC inherits nothing from another one. Its drawing size is
// that of the selected bitmap, 1 × 1 until SelectObject puts in another.
PLAT_API HDC CreateCompatibleDC(HDC) {
  auto dc = std::make_shared<DC>();
  dc->memory = true;
  InitDC(*dc);
  dc->hbitmap = StockBitmap();
  dc->bitmap = HandleAs<Bitmap>(dc->hbitmap);
  return Publish(dc);
}

PLAT_API BOOL DeleteDC(HDC hdc) {
  auto dc = GetDCObj(hdc);
  if (!dc) return FALSE;
  return ReleaseHandle(hdc) ? TRUE : FALSE;
}

// Returns the depth of the stack, so the first save gives 1, the number RestoreDC takes to come
// back to it; 0 means failure. Only st is saved: the selected bitmap lies outside it and is not
// changed by a restore.
PLAT_API int SaveDC(HDC hdc) {
  auto dc = GetDCObj(hdc);
  if (!dc) return 0;
  dc->saved.push_back(dc->st);
  return (int)dc->saved.size();
}

PLAT_API BOOL RestoreDC(HDC hdc, int saved) {
  auto dc = GetDCObj(hdc);
  if (!dc || dc->saved.empty()) return FALSE;
  // A negative number counts back from the latest save, a positive one is the value SaveDC
  // returned. With three states saved, -1 gives index 2 and 1 gives index 0. Zero gives -1 and is
  // refused below.
  int idx = saved < 0 ? (int)dc->saved.size() + saved : saved - 1;
  if (idx < 0 || idx >= (int)dc->saved.size()) return FALSE;
  // Copy first, then shrink: the resize drops the restored entry together with all those saved
  // after it.
  dc->st = dc->saved[idx];
  dc->saved.resize(idx);
  return TRUE;
}

// Selects by object type and returns the handle that was selected before, so that the caller can
// put it back. The DC shares ownership of the object, so deleting its handle afterwards does not
// pull it out from under the DC.
PLAT_API HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj) {
  auto dc = GetDCObj(hdc);
  if (!dc) return 0;
  auto o = HandleAs<GdiObject>(obj);
  if (!o) return 0;
  switch (o->type()) {
    case OBJ_BRUSH: {
      HGDIOBJ old = dc->st.hbrush;
      dc->st.brush = std::static_pointer_cast<Brush>(o);
      dc->st.hbrush = obj;
      return old;
    }
    case OBJ_PEN: {
      HGDIOBJ old = dc->st.hpen;
      dc->st.pen = std::static_pointer_cast<Pen>(o);
      dc->st.hpen = obj;
      return old;
    }
    case OBJ_FONT: {
      HGDIOBJ old = dc->st.hfont;
      dc->st.font = std::static_pointer_cast<Font>(o);
      dc->st.hfont = obj;
      return old;
    }
    case OBJ_BITMAP: {
      // Only memory DCs draw into a bitmap; one made by CreateSurfaceDC stays tied to its surface.
      if (!dc->memory) return 0;
      HGDIOBJ old = dc->hbitmap;
      dc->bitmap = std::static_pointer_cast<Bitmap>(o);
      dc->hbitmap = obj;
      return old;
    }
    case OBJ_REGION: {
      // The clip is held as a copied mask, so there is no previous handle to give back.
      SelectClipRgn(hdc, obj);
      return SIMPLEREGION;
    }
  }
  return 0;
}

PLAT_API HGDIOBJ GetCurrentObject(HDC hdc, UINT type) {
  auto dc = GetDCObj(hdc);
  if (!dc) return 0;
  switch (type) {
    case OBJ_BRUSH: return dc->st.hbrush;
    case OBJ_PEN: return dc->st.hpen;
    case OBJ_FONT: return dc->st.hfont;
    case OBJ_BITMAP: return dc->hbitmap;
  }
  return 0;
}

PLAT_API BOOL DeleteObject(HGDIOBJ obj) {
  auto o = HandleAs<GdiObject>(obj);
  if (!o) {
    PLAT_TRACE("gdi", "DeleteObject %#x: not a GDI object", (unsigned)obj);
    return FALSE;
  }
  // Reports success and does nothing, so callers may delete stock objects, system colour brushes
  // and the default bitmap like their own.
  if (o->stock) return TRUE;
  return ReleaseHandle(obj) ? TRUE : FALSE;
}

PLAT_API HGDIOBJ GetStockObject(int id) {
  if (id < 0 || id >= 20) return 0;
  return Stocks().h[id];
}

PLAT_API DWORD GetObjectType(HGDIOBJ obj) {
  auto o = HandleAs<GdiObject>(obj);
  return o ? o->type() : 0;
}

// With a null buffer it returns the size needed. Bitmaps, brushes and pens need room for the whole
// structure and otherwise return 0, while a font copies as many bytes as fit.
PLAT_API int GetObjectA(HGDIOBJ obj, int size, LPVOID out) {
  auto o = HandleAs<GdiObject>(obj);
  if (!o) return 0;
  switch (o->type()) {
    case OBJ_BITMAP: {
      auto b = std::static_pointer_cast<Bitmap>(o);
      if (!out) return sizeof(BITMAP);
      if (size < (int)sizeof(BITMAP)) return 0;
      BITMAP bm{};
      bm.bmWidth = b->w;
      bm.bmHeight = b->h;
      bm.bmPlanes = 1;
      bm.bmBitsPixel = (WORD)b->bpp;
      // Rows are rounded up to 16-bit words: 17 pixels at 1 bit give (17 + 15) / 16 = 2 words, so
      // 4 bytes, and 3 pixels at 32 bits give 12.
      bm.bmWidthBytes = ((b->w * b->bpp + 15) / 16) * 2;
      std::memcpy(out, &bm, sizeof bm);
      return sizeof(BITMAP);
    }
    case OBJ_FONT: {
      auto f = std::static_pointer_cast<Font>(o);
      if (!out) return sizeof(LOGFONTA);
      int n = std::min<int>(size, sizeof(LOGFONTA));
      std::memcpy(out, &f->lf, n);
      return n;
    }
    case OBJ_BRUSH: {
      auto b = std::static_pointer_cast<Brush>(o);
      if (!out) return sizeof(LOGBRUSH);
      if (size < (int)sizeof(LOGBRUSH)) return 0;
      LOGBRUSH lb{b->style, b->color, 0};
      std::memcpy(out, &lb, sizeof lb);
      return sizeof(LOGBRUSH);
    }
    case OBJ_PEN: {
      auto p = std::static_pointer_cast<Pen>(o);
      if (!out) return sizeof(LOGPEN);
      if (size < (int)sizeof(LOGPEN)) return 0;
      LOGPEN lp{(UINT)p->style, POINT{p->width, 0}, p->color};
      std::memcpy(out, &lp, sizeof lp);
      return sizeof(LOGPEN);
    }
  }
  return 0;
}

// Only BITSPIXEL looks at the DC; the other values are fixed and come back even for an unknown
// handle.
PLAT_API int GetDeviceCaps(HDC hdc, int index) {
  auto dc = GetDCObj(hdc);
  switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    case BITSPIXEL: return dc && dc->mono() ? 1 : 32;
    case PLANES: return 1;
    // Windows too reports -1 for devices with more than 8 bits per pixel.
    case NUMCOLORS: return -1;
    case HORZRES: return 1024;
    case VERTRES: return 768;
  }
  return 0;
}

// Generates a setter and getter pair for one field of the DC state. The setter stores the value
// unchecked and returns the old one; both return 0 for an unknown DC. As the fields lie in st,
// SaveDC and RestoreDC cover them.
#define DC_FIELD(getter, setter, type, field)           \
  PLAT_API type setter(HDC hdc, type v) {               \
    auto dc = GetDCObj(hdc);                            \
    if (!dc) return 0;                                  \
    type old = dc->st.field;                            \
    dc->st.field = v;                                   \
    return old;                                         \
  }                                                     \
  PLAT_API type getter(HDC hdc) {                       \
    auto dc = GetDCObj(hdc);                            \
    return dc ? dc->st.field : 0;                       \
  }
DC_FIELD(GetTextColor, SetTextColor, COLORREF, text)
DC_FIELD(GetBkColor, SetBkColor, COLORREF, bk)
DC_FIELD(GetBkMode, SetBkMode, int, bkmode)
DC_FIELD(GetROP2, SetROP2, int, rop2)
DC_FIELD(GetTextAlign, SetTextAlign, UINT, align)

PLAT_API COLORREF SetDCBrushColor(HDC hdc, COLORREF c) {
  auto dc = GetDCObj(hdc);
  if (!dc) return CLR_INVALID;
  COLORREF old = dc->st.dc_brush;
  dc->st.dc_brush = c;
  // If the DC brush is selected now, this DC gets its own recoloured copy, because the stock brush
  // is shared by all DCs. hbrush keeps the stock handle, so GetCurrentObject still reports the DC
  // brush.
  if (dc->st.hbrush == GetStockObject(DC_BRUSH)) {
    auto b = std::make_shared<Brush>(*dc->st.brush);
    b->color = c;
    dc->st.brush = b;
  }
  return old;
}

PLAT_API COLORREF SetDCPenColor(HDC hdc, COLORREF c) {
  auto dc = GetDCObj(hdc);
  if (!dc) return CLR_INVALID;
  COLORREF old = dc->st.dc_pen;
  dc->st.dc_pen = c;
  // As with the brush, the colour goes into a private copy of the pen while the handle stays the
  // same.
  if (dc->st.hpen == GetStockObject(DC_PEN)) {
    auto p = std::make_shared<Pen>(*dc->st.pen);
    p->color = c;
    dc->st.pen = p;
  }
  return old;
}

// The requested mode is ignored. MM_TEXT is not zero, so callers that test the result see success.
PLAT_API int SetMapMode(HDC hdc, int) { return GetDCObj(hdc) ? MM_TEXT : 0; }
PLAT_API int GetMapMode(HDC hdc) { return GetDCObj(hdc) ? MM_TEXT : 0; }
PLAT_API int SetStretchBltMode(HDC hdc, int mode) {
  auto dc = GetDCObj(hdc);
  if (!dc) return 0;
  int old = dc->st.stretch;
  dc->st.stretch = mode;
  return old;
}

PLAT_API BOOL SetViewportOrgEx(HDC hdc, int x, int y, LPPOINT old) {
  auto dc = GetDCObj(hdc);
  if (!dc) return FALSE;
  if (old) *old = dc->st.vorg;
  dc->st.vorg = POINT{x, y};
  return TRUE;
}
PLAT_API BOOL GetViewportOrgEx(HDC hdc, LPPOINT out) {
  auto dc = GetDCObj(hdc);
  if (!dc || !out) return FALSE;
  *out = dc->st.vorg;
  return TRUE;
}
PLAT_API BOOL OffsetViewportOrgEx(HDC hdc, int dx, int dy, LPPOINT old) {
  auto dc = GetDCObj(hdc);
  if (!dc) return FALSE;
  if (old) *old = dc->st.vorg;
  dc->st.vorg.x += dx;
  dc->st.vorg.y += dy;
  return TRUE;
}
PLAT_API BOOL SetWindowOrgEx(HDC hdc, int x, int y, LPPOINT old) {
  // MM_TEXT: the window origin shifts like a negative viewport origin.
  auto dc = GetDCObj(hdc);
  if (!dc) return FALSE;
  // Window and viewport origin share the one field vorg, so whichever is set later replaces the
  // other. A window origin of 10 is stored as -10, which puts logical 10 at device 0, and is
  // reported with the sign turned back.
  if (old) *old = POINT{-dc->st.vorg.x, -dc->st.vorg.y};
  dc->st.vorg = POINT{-x, -y};
  return TRUE;
}
PLAT_API BOOL SetBrushOrgEx(HDC hdc, int x, int y, LPPOINT old) {
  auto dc = GetDCObj(hdc);
  if (!dc) return FALSE;
  if (old) *old = dc->st.brush_org;
  dc->st.brush_org = POINT{x, y};
  return TRUE;
}
// Logical plus vorg is device, so this subtracts: with an origin of {10,0}, device x 15 becomes
// logical 5. LPtoDP is the exact reverse.
PLAT_API BOOL DPtoLP(HDC hdc, LPPOINT pts, int n) {
  auto dc = GetDCObj(hdc);
  if (!dc) return FALSE;
  for (int i = 0; i < n; ++i) {
    pts[i].x -= dc->st.vorg.x;
    pts[i].y -= dc->st.vorg.y;
  }
  return TRUE;
}
PLAT_API BOOL LPtoDP(HDC hdc, LPPOINT pts, int n) {
  auto dc = GetDCObj(hdc);
  if (!dc) return FALSE;
  for (int i = 0; i < n; ++i) {
    pts[i].x += dc->st.vorg.x;
    pts[i].y += dc->st.vorg.y;
  }
  return TRUE;
}

// ---- brushes and pens ----
PLAT_API HBRUSH CreateSolidBrush(COLORREF c) {
  auto b = std::make_shared<Brush>();
  // Drops the top byte, which is not part of the colour.
  b->color = c & 0xFFFFFF;
  return Publish(b);
}
PLAT_API HBRUSH CreatePatternBrush(HBITMAP bmp) {
  auto src = HandleAs<Bitmap>(bmp);
  if (!src) return 0;
  auto b = std::make_shared<Brush>();
  b->style = BS_PATTERN;
  // The brush keeps its own copy: the caller may delete the bitmap.
  b->pattern = NewBitmap(src->w, src->h, src->mono);
  {
    // The inner block ends the pixel access to both surfaces before the brush is published.
    PixelAccess s(src->surface), d(b->pattern->surface);
    for (int y = 0; y < src->h; ++y)
      for (int x = 0; x < src->w; ++x) d.at(x, y) = s.at(x, y);
  }
  return Publish(b);
}
PLAT_API HBRUSH CreateBrushIndirect(const LOGBRUSH* lb) {
  if (!lb) return 0;
  if (lb->lbStyle == BS_NULL) return GetStockObject(NULL_BRUSH);
  // For a pattern brush, lbHatch carries the bitmap handle. Styles not handled here, hatched ones
  // among them, become a solid brush in lbColor.
  if (lb->lbStyle == BS_PATTERN) return CreatePatternBrush((HBITMAP)lb->lbHatch);
  return CreateSolidBrush(lb->lbColor);
}
PLAT_API HPEN CreatePen(int style, int width, COLORREF c) {
  auto p = std::make_shared<Pen>();
  p->style = style;
  // A width of 0 or less becomes one pixel, the thinnest line.
  p->width = std::max(width, 1);
  p->color = c & 0xFFFFFF;
  return Publish(p);
}

PLAT_API DWORD GetSysColor(int index) { return SysColor(index); }

PLAT_API HBRUSH GetSysColorBrush(int index) {
  static HBRUSH brushes[31] = {};
  if (index < 0 || index >= 31) return 0;
  // Checking and filling the slot happen under the lock, so two threads cannot both publish a
  // brush for the same index. Callers share the handle, and the stock flag keeps it from being
  // deleted.
  std::lock_guard<std::recursive_mutex> g(Lock());
  if (!brushes[index]) {
    auto b = std::make_shared<Brush>();
    // BrushPixel paints by this index and not by the stored colour, so the cached brush follows
    // SetSysColors.
    b->sys_index = index;
    b->color = SysColor(index);
    b->stock = true;
    brushes[index] = Publish(b);
  }
  return brushes[index];
}

PLAT_API BOOL SetSysColors(int n, const INT* indices, const COLORREF* values) {
  for (int i = 0; i < n; ++i)
    if (indices[i] >= 0 && indices[i] < 31) g_syscolors[indices[i]] = values[i] & 0xFFFFFF;
  return TRUE;
}

// ---- regions ----
static std::shared_ptr<Region> Rgn(HRGN h) { return HandleAs<Region>(h); }

PLAT_API HRGN CreateRectRgn(int l, int t, int r, int b) { return RegionFromData(MakeRect(l, t, r, b)); }
PLAT_API HRGN CreateRectRgnIndirect(const RECT* rc) { return rc ? CreateRectRgn(rc->left, rc->top, rc->right, rc->bottom) : 0; }
PLAT_API HRGN CreateRoundRectRgn(int l, int t, int r, int b, int w, int h) { return RegionFromData(RoundRect(l, t, r, b, w, h)); }
PLAT_API HRGN CreateEllipticRgn(int l, int t, int r, int b) {
  // The corner ellipse is as large as the whole box, so no straight sides remain: a box of 40 × 20
  // gets radii of 20 and 10.
  return RegionFromData(RoundRect(l, t, r, b, std::abs(r - l), std::abs(b - t)));
}
PLAT_API HRGN CreatePolygonRgn(const POINT* pts, int n, int mode) {
  // Too few points give a valid handle to an empty region, not 0, so the caller still has
  // something to delete.
  if (!pts || n < 3) return RegionFromData({});
  std::vector<std::pair<double, double>> v;
  for (int i = 0; i < n; ++i) v.emplace_back(pts[i].x, pts[i].y);
  return RegionFromData(Rasterize(v, mode == WINDING));
}
PLAT_API int CombineRgn(HRGN dst, HRGN a, HRGN b, int mode) {
  // RGN_COPY uses only a, so b is not even looked up and may be 0. The destination must be an
  // existing region; its old contents are replaced and it may be the same as a or b.
  auto d = Rgn(dst), ra = Rgn(a), rb = mode == RGN_COPY ? nullptr : Rgn(b);
  if (!d || !ra || (mode != RGN_COPY && !rb)) return ERROR;
  if (mode < RGN_AND || mode > RGN_COPY) return ERROR;
  d->d = Combine(ra->d, rb ? rb->d : RegionData{}, mode);
  return Complexity(d->d);
}
PLAT_API int OffsetRgn(HRGN rgn, int dx, int dy) {
  auto r = Rgn(rgn);
  if (!r) return ERROR;
  if (!r->d.empty()) {
    // The mask is relative to the box, so moving the box moves the region and no cell has to
    // change.
    r->d.box.left += dx;
    r->d.box.right += dx;
    r->d.box.top += dy;
    r->d.box.bottom += dy;
  }
  return Complexity(r->d);
}
PLAT_API int GetRgnBox(HRGN rgn, LPRECT out) {
  auto r = Rgn(rgn);
  if (!r || !out) return ERROR;
  *out = r->d.empty() ? RECT{0, 0, 0, 0} : r->d.box;
  return Complexity(r->d);
}
PLAT_API BOOL PtInRegion(HRGN rgn, int x, int y) {
  auto r = Rgn(rgn);
  return r && r->d.contains(x, y);
}
PLAT_API BOOL EqualRgn(HRGN a, HRGN b) {
  auto ra = Rgn(a), rb = Rgn(b);
  if (!ra || !rb) return FALSE;
  // Two regions are equal when no pixel belongs to just one of them, so the way each is stored
  // plays no part.
  return Combine(ra->d, rb->d, RGN_XOR).empty();
}
PLAT_API BOOL SetRectRgn(HRGN rgn, int l, int t, int r, int b) {
  auto rg = Rgn(rgn);
  if (!rg) return FALSE;
  rg->d = MakeRect(l, t, r, b);
  return TRUE;
}

// Regions are painted pixel by pixel: the surface is clipped like any other drawing.
static BOOL PaintRegionPixels(HDC hdc, const RegionData& d, const Brush* br, bool invert) {
  auto dc = GetDCObj(hdc);
  // The brush is used only when not inverting, so InvertRgn can pass null.
  if (!dc || !dc->surface()) return FALSE;
  PixelAccess px(dc->surface());
  for (int y = d.box.top; y < d.box.bottom; ++y)
    for (int x = d.box.left; x < d.box.right; ++x) {
      if (!d.contains(x, y)) continue;
      int sxv = dc->sx(x), syv = dc->sy(y);
      // Has to come before any pixel access, since the region may reach beyond what the DC may
      // paint.
      if (!dc->visible(sxv, syv)) continue;
      if (invert) {
        // The mask keeps the unused top byte at 0: white 0xFFFFFF becomes 0. Inverting twice
        // brings the old colour back.
        px.at(sxv, syv) = ~px.at(sxv, syv) & 0xFFFFFF;
      } else if (auto c = BrushPixel(*br, *dc, sxv, syv)) {
        px.at(sxv, syv) = *c;
      }
    }
  return TRUE;
}

PLAT_API BOOL FillRgn(HDC hdc, HRGN rgn, HBRUSH br) {
  auto r = Rgn(rgn);
  auto b = ResolveBrush(br);
  if (!r || !b) return FALSE;
  return PaintRegionPixels(hdc, r->d, b.get(), false);
}
PLAT_API BOOL PaintRgn(HDC hdc, HRGN rgn) {
  auto dc = GetDCObj(hdc);
  auto r = Rgn(rgn);
  if (!dc || !r) return FALSE;
  return PaintRegionPixels(hdc, r->d, dc->st.brush.get(), false);
}
PLAT_API BOOL InvertRgn(HDC hdc, HRGN rgn) {
  auto r = Rgn(rgn);
  if (!r) return FALSE;
  return PaintRegionPixels(hdc, r->d, nullptr, true);
}
// The frame is every pixel of the region that lies within w columns or h rows
// of a pixel outside it.
PLAT_API BOOL FrameRgn(HDC hdc, HRGN rgn, HBRUSH br, int w, int h) {
  auto r = Rgn(rgn);
  auto b = ResolveBrush(br);
  if (!r || !b || w < 1 || h < 1) return FALSE;
  const RegionData& d = r->d;
  // Holds the pixels to paint as a region of its own, in the same box. It stays empty for an empty
  // region, so nothing is painted.
  RegionData frame;
  if (!d.empty()) {
    frame.box = d.box;
    int bw = d.box.right - d.box.left, bh = d.box.bottom - d.box.top;
    frame.mask.assign((size_t)bw * bh, 0);
    for (int y = d.box.top; y < d.box.bottom; ++y)
      for (int x = d.box.left; x < d.box.right; ++x) {
        if (!d.contains(x, y)) continue;
        bool edge = false;
        // Looks along the row and then the column, stopping at the first pixel outside. Beyond the
        // box everything counts as outside, so the outline is always framed: a 10 × 10 square with
        // w = h = 1 gets 36 frame pixels and keeps 64 inside.
        for (int dx = -w; dx <= w && !edge; ++dx)
          if (!d.contains(x + dx, y)) edge = true;
        for (int dy = -h; dy <= h && !edge; ++dy)
          if (!d.contains(x, y + dy)) edge = true;
        frame.mask[(size_t)(y - d.box.top) * bw + (x - d.box.left)] = edge;
      }
  }
  return PaintRegionPixels(hdc, frame, b.get(), false);
}

PLAT_API int SelectClipRgn(HDC hdc, HRGN rgn) {
  auto dc = GetDCObj(hdc);
  if (!dc) return ERROR;
  if (!rgn) {
    // A null region removes the clip, which is not the same as an empty region, which is stored as
    // a clip.
    dc->st.clip.reset();
    return SIMPLEREGION;
  }
  auto r = Rgn(rgn);
  if (!r) return ERROR;
  dc->st.clip = r->d;  // a copy: the caller keeps its region
  return Complexity(r->d);
}

// The clip in device coordinates. Without one, it is made from the DC's limit, which is in surface
// coordinates, by subtracting the origin: with origin {30,50}, a limit of {30,50,130,90} becomes
// {0,0,100,40}.
static RegionData CurrentClip(const DC& dc) {
  if (dc.st.clip) return *dc.st.clip;
  RECT l = dc.limit();
  return MakeRect(l.left - dc.origin.x, l.top - dc.origin.y, l.right - dc.origin.x, l.bottom - dc.origin.y);
}

PLAT_API int IntersectClipRect(HDC hdc, int l, int t, int r, int b) {
  auto dc = GetDCObj(hdc);
  if (!dc) return ERROR;
  // The arguments are logical but the clip is kept in device coordinates, so the viewport origin
  // is added first. Moving the origin later does not move the clip.
  RegionData rect = MakeRect(l + dc->st.vorg.x, t + dc->st.vorg.y, r + dc->st.vorg.x, b + dc->st.vorg.y);
  dc->st.clip = Combine(CurrentClip(*dc), rect, RGN_AND);
  return Complexity(*dc->st.clip);
}
PLAT_API int ExcludeClipRect(HDC hdc, int l, int t, int r, int b) {
  auto dc = GetDCObj(hdc);
  if (!dc) return ERROR;
  RegionData rect = MakeRect(l + dc->st.vorg.x, t + dc->st.vorg.y, r + dc->st.vorg.x, b + dc->st.vorg.y);
  // Starts from the current clip, or the whole paintable area if there is none, and takes the
  // rectangle out. The result is stored even when it is empty.
  dc->st.clip = Combine(CurrentClip(*dc), rect, RGN_DIFF);
  return Complexity(*dc->st.clip);
}
PLAT_API int GetClipBox(HDC hdc, LPRECT out) {
  auto dc = GetDCObj(hdc);
  if (!dc || !out) return ERROR;
  RECT l = dc->limit();
  RECT dev{l.left - dc->origin.x, l.top - dc->origin.y, l.right - dc->origin.x, l.bottom - dc->origin.y};
  // A selected clip may be larger than the area the DC can paint, so the box is cut to both. Only
  // its bounds count here: the result tells empty from not empty, not how complex the clip is.
  if (dc->st.clip) dev = Intersect(dev, dc->st.clip->box);
  *out = RECT{dev.left - dc->st.vorg.x, dev.top - dc->st.vorg.y, dev.right - dc->st.vorg.x, dev.bottom - dc->st.vorg.y};
  return Empty(dev) ? NULLREGION : SIMPLEREGION;
}

// ---- rectangles ----
PLAT_API BOOL SetRect(LPRECT rc, int l, int t, int r, int b) {
  if (!rc) return FALSE;
  *rc = RECT{l, t, r, b};
  return TRUE;
}
PLAT_API BOOL SetRectEmpty(LPRECT rc) { return SetRect(rc, 0, 0, 0, 0); }
PLAT_API BOOL CopyRect(LPRECT dst, const RECT* src) {
  if (!dst || !src) return FALSE;
  *dst = *src;
  return TRUE;
}
// Moves each edge outwards, so the size grows by twice dx and dy. Negative values shrink:
// {10,10,20,20} with -2 and -2 becomes {12,12,18,18}.
PLAT_API BOOL InflateRect(LPRECT rc, int dx, int dy) {
  if (!rc) return FALSE;
  rc->left -= dx;
  rc->right += dx;
  rc->top -= dy;
  rc->bottom += dy;
  return TRUE;
}
PLAT_API BOOL OffsetRect(LPRECT rc, int dx, int dy) {
  if (!rc) return FALSE;
  rc->left += dx;
  rc->right += dx;
  rc->top += dy;
  rc->bottom += dy;
  return TRUE;
}
PLAT_API BOOL IsRectEmpty(const RECT* rc) { return !rc || Empty(*rc); }
PLAT_API BOOL PtInRect(const RECT* rc, POINT pt) {
  // Right and bottom are exclusive: {0,0,10,10} contains (9,9) but not (10,9), so rectangles side
  // by side share no point.
  return rc && pt.x >= rc->left && pt.x < rc->right && pt.y >= rc->top && pt.y < rc->bottom;
}
// The result is complete before dst is written, so dst may be one of the inputs. Without an
// overlap dst becomes {0,0,0,0} and the result is FALSE.
PLAT_API BOOL IntersectRect(LPRECT dst, const RECT* a, const RECT* b) {
  if (!dst || !a || !b) return FALSE;
  *dst = Intersect(*a, *b);
  return !Empty(*dst);
}
PLAT_API BOOL UnionRect(LPRECT dst, const RECT* a, const RECT* b) {
  if (!dst || !a || !b) return FALSE;
  // An empty rectangle adds nothing, wherever it lies: {0,0,0,0} with {5,5,9,9} gives {5,5,9,9}
  // and not {0,0,9,9}.
  if (Empty(*a))
    *dst = *b;
  else if (Empty(*b))
    *dst = *a;
  else
    *dst = RECT{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                std::max(a->bottom, b->bottom)};
  return !Empty(*dst);
}
PLAT_API BOOL EqualRect(const RECT* a, const RECT* b) {
  // Compares the edges alone, so two empty rectangles at different places are not equal. A null
  // pointer makes the result false, even if both are null.
  return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}
