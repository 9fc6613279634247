// Objects of the raster: every GDI object lives in the shared handle table.
#pragma once
#include <cairo.h>
#include <plat/gdi.h>
#include <plat/trace.h>
#include <plat/handles.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plat::gdi {

struct GdiObject : KernelObject {
  bool stock = false;
  const char* kind() const override { return "gdi"; }
  virtual DWORD type() const = 0;
};

struct Bitmap : GdiObject {
  cairo_surface_t* surface = nullptr;  // RGB24
  int w = 0, h = 0;
  int bpp = 32;
  bool mono = false;  // 1 bit per pixel: only black and white are ever stored
  ~Bitmap() override {
    if (surface) cairo_surface_destroy(surface);
  }
  DWORD type() const override { return OBJ_BITMAP; }
};

struct Brush : GdiObject {
  UINT style = BS_SOLID;
  COLORREF color = 0;
  int sys_index = -1;  // a system colour brush follows the colour
  std::shared_ptr<Bitmap> pattern;
  DWORD type() const override { return OBJ_BRUSH; }
};

struct Pen : GdiObject {
  int style = PS_SOLID;
  int width = 1;
  COLORREF color = 0;
  DWORD type() const override { return OBJ_PEN; }
};

struct Font : GdiObject {
  LOGFONTA lf{};
  DWORD type() const override { return OBJ_FONT; }
};

struct Icon : GdiObject {
  std::shared_ptr<Bitmap> image;
  RegionData shape;
  DWORD type() const override { return 0; }
};

struct Region : GdiObject {
  RegionData d;
  DWORD type() const override { return OBJ_REGION; }
};

struct DCState {
  std::shared_ptr<Brush> brush;
  std::shared_ptr<Pen> pen;
  std::shared_ptr<Font> font;
  HBRUSH hbrush = 0;
  HPEN hpen = 0;
  HFONT hfont = 0;
  COLORREF text = 0;
  COLORREF bk = 0xFFFFFF;
  int bkmode = OPAQUE;
  int rop2 = R2_COPYPEN;
  UINT align = 0;
  int stretch = BLACKONWHITE;
  POINT vorg{0, 0};
  POINT pos{0, 0};
  POINT brush_org{0, 0};
  COLORREF dc_brush = 0xFFFFFF;
  COLORREF dc_pen = 0;
  std::optional<RegionData> clip;  // device coordinates of this DC
};

struct DC : GdiObject {
  bool memory = false;
  HWND hwnd = 0;
  cairo_surface_t* window_surface = nullptr;  // window DCs: a reference to the window's surface
  POINT origin{0, 0};                          // device (0,0) inside the surface
  RECT bounds{0, 0, 0, 0};                     // surface rectangle this DC may paint (window DCs)
  std::shared_ptr<Bitmap> bitmap;              // memory DCs
  HBITMAP hbitmap = 0;
  DCState st;
  std::vector<DCState> saved;
  ~DC() override {
    if (window_surface) cairo_surface_destroy(window_surface);
  }
  DWORD type() const override { return memory ? OBJ_MEMDC : OBJ_DC; }

  cairo_surface_t* surface() const { return memory ? (bitmap ? bitmap->surface : nullptr) : window_surface; }
  bool mono() const { return memory && bitmap && bitmap->mono; }
  // Surface rectangle that may be painted, before the clip region.
  RECT limit() const {
    if (memory) return bitmap ? RECT{0, 0, bitmap->w, bitmap->h} : RECT{0, 0, 0, 0};
    return bounds;
  }
  int sx(int x) const { return x + st.vorg.x + origin.x; }
  int sy(int y) const { return y + st.vorg.y + origin.y; }
  bool visible(int sxv, int syv) const {
    RECT l = limit();
    if (sxv < l.left || syv < l.top || sxv >= l.right || syv >= l.bottom) return false;
    if (st.clip && !st.clip->contains(sxv - origin.x, syv - origin.y)) return false;
    return true;
  }
};

std::shared_ptr<DC> GetDCObj(HDC hdc);
std::shared_ptr<Bitmap> NewBitmap(int w, int h, bool mono);
HANDLE Publish(std::shared_ptr<GdiObject> obj);
std::shared_ptr<Font> DefaultFont();
std::shared_ptr<Font> FontFor(const DC& dc);

// Colours: COLORREF is 0x00BBGGRR, surface pixels 0x00RRGGBB.
inline uint32_t ToPixel(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }
inline COLORREF ToColor(uint32_t p) { return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF); }
COLORREF SysColor(int index);
// Brush colour at a surface pixel (solid, system or pattern brush); nullopt for a null brush.
std::optional<uint32_t> BrushPixel(const Brush& b, const DC& dc, int sxv, int syv);
std::shared_ptr<Brush> ResolveBrush(HBRUSH h);  // also (COLOR_x + 1) values

// Raw surface access.
struct PixelAccess {
  cairo_surface_t* s;
  uint32_t* data;
  int stride;  // in pixels
  int w, h;
  explicit PixelAccess(cairo_surface_t* surface);
  ~PixelAccess();
  uint32_t& at(int x, int y) { return data[(size_t)y * stride + x]; }
};

void PutPixel(DC& dc, PixelAccess& px, int sxv, int syv, uint32_t color);  // honours ROP2 and the clip
void FillSurfaceRect(DC& dc, const RECT& surface_rect, const Brush& br);   // clipped
RECT Intersect(const RECT& a, const RECT& b);
inline bool Empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// Text through Pango (text.cpp).
SIZE MeasureText(const Font& f, std::string_view utf8);
void DrawTextRaw(DC& dc, int x, int y, std::string_view utf8, const Font& f, COLORREF color);

std::recursive_mutex& Lock();

// Icons of a module and icon files (icon.cpp).
HICON LoadIconResource(HINSTANCE inst, LPCSTR name, int cx, int cy);
HANDLE LoadIconImage(HINSTANCE inst, LPCSTR name, int cx, int cy, UINT flags);

}  // namespace plat::gdi
