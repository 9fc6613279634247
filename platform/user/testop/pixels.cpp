// Pixels and PNG snapshots of the windows' surfaces.
#include <plat/gdi.h>

#include <cairo.h>

#include <optional>

#include "testop_internal.h"

namespace plat::testop {

namespace {

// Where the window lies on its top-level window's surface, and that surface.
struct Placement {
  HWND root = 0;
  cairo_surface_t* surface = nullptr;
  RECT area{};  // the whole window, in surface coordinates
};

// Child windows share their root's surface, so the rectangle is shifted by the root's screen
// origin: with the root at (100,50), a child at (110,80)-(210,100) gets the area (10,30)-(110,50).
// Empty when the window has no root, no rectangle or no surface.
std::optional<Placement> Place(HWND hwnd) {
  Placement p;
  p.root = GetAncestor(hwnd, GA_ROOT);
  RECT wr, rr;
  if (!p.root || !GetWindowRect(hwnd, &wr) || !GetWindowRect(p.root, &rr)) return std::nullopt;
  p.surface = ui::WindowSurface(p.root, nullptr);
  if (!p.surface) return std::nullopt;
  p.area = RECT{wr.left - rr.left, wr.top - rr.top, wr.right - rr.left, wr.bottom - rr.top};
  return p;
}

// GetWindowRgn copies into a region that must already exist, hence the empty one made first and
// deleted after. ERROR means the window has no region, and callers then treat it as a full
// rectangle.
std::optional<gdi::RegionData> WindowRegion(HWND h) {
  HRGN rgn = CreateRectRgn(0, 0, 0, 0);
  std::optional<gdi::RegionData> d;
  if (GetWindowRgn(h, rgn) != ERROR) d = gdi::RegionOf(rgn);
  DeleteObject(rgn);
  return d;
}

}  // namespace

bool SnapshotPng(HWND hwnd, const std::filesystem::path& png) {
  if (!IsWindow(hwnd)) return false;
  ui::PaintNow(hwnd);
  auto p = Place(hwnd);
  if (!p) return false;
  int cw = p->area.right - p->area.left, ch = p->area.bottom - p->area.top;
  if (cw <= 0 || ch <= 0) return false;
  cairo_surface_t* out = gdi::NewSurface(cw, ch);
  cairo_t* cr = cairo_create(out);
  // The negative offset moves the window's own corner to (0,0) of the output; whatever else the
  // root's surface holds falls outside and is cut off.
  cairo_set_source_surface(cr, p->surface, -p->area.left, -p->area.top);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(out);
  // A region is applied only when the window is its own root; a child is written as a plain
  // rectangle.
  auto region = hwnd == p->root ? WindowRegion(hwnd) : std::nullopt;
  bool ok = gdi::WritePng(out, png, region ? &*region : nullptr);
  cairo_surface_destroy(out);
  return ok;
}

bool SnapshotScreenPng(const std::filesystem::path& png) {
  int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  cairo_surface_t* out = gdi::NewSurface(sw, sh);
  {
    cairo_t* cr = cairo_create(out);
    cairo_set_source_rgb(cr, 0.23, 0.43, 0.65);  // the desktop
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  auto z = TopLevelWindows();
  // EnumWindows lists the topmost window first, so walking backwards lets front windows paint over
  // those behind.
  for (auto it = z.rbegin(); it != z.rend(); ++it) {  // back to front
    HWND h = *it;
    if (!IsWindowVisible(h)) continue;
    cairo_surface_t* surface = ui::WindowSurface(h, nullptr);
    RECT wr;
    if (!surface || !GetWindowRect(h, &wr)) continue;
    ui::PaintNow(h);
    cairo_t* cr = cairo_create(out);
    // The mask holds one entry per pixel of the region's box, row by row. Each set entry adds a
    // 1x1 rectangle to the clip path, so an all-clear mask draws nothing of the window.
    if (auto rg = WindowRegion(h)) {
      int bw = rg->box.right - rg->box.left;
      for (int y = rg->box.top; y < rg->box.bottom; ++y)
        for (int x = rg->box.left; x < rg->box.right; ++x)
          if (rg->mask[(size_t)(y - rg->box.top) * bw + (x - rg->box.left)])
            cairo_rectangle(cr, wr.left + x, wr.top + y, 1, 1);
      cairo_clip(cr);
    }
    cairo_set_source_surface(cr, surface, wr.left, wr.top);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  cairo_surface_flush(out);
  bool ok = gdi::WritePng(out, png);
  cairo_surface_destroy(out);
  return ok;
}

long PngDifference(const std::filesystem::path& a, const std::filesystem::path& b) {
  cairo_surface_t* sa = cairo_image_surface_create_from_png(a.c_str());
  cairo_surface_t* sb = cairo_image_surface_create_from_png(b.c_str());
  // Stays -1 unless both files load and their sizes match. Cairo returns an error surface rather
  // than null on failure, so both can be queried and destroyed either way.
  long diff = -1;
  if (cairo_surface_status(sa) == CAIRO_STATUS_SUCCESS && cairo_surface_status(sb) == CAIRO_STATUS_SUCCESS &&
      cairo_image_surface_get_width(sa) == cairo_image_surface_get_width(sb) &&
      cairo_image_surface_get_height(sa) == cairo_image_surface_get_height(sb)) {
    diff = 0;
    int w = cairo_image_surface_get_width(sa), h = cairo_image_surface_get_height(sa);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) diff += gdi::SurfacePixel(sa, x, y) != gdi::SurfacePixel(sb, x, y);
  }
  cairo_surface_destroy(sa);
  cairo_surface_destroy(sb);
  return diff;
}

COLORREF WindowPixel(HWND hwnd, int x, int y) {
  if (!IsWindow(hwnd)) return CLR_INVALID;
  ui::PaintNow(hwnd);
  auto p = Place(hwnd);
  if (!p) return CLR_INVALID;
  // Checked against the window, not the surface: for a child, a point outside would otherwise read
  // pixels of its neighbours.
  if (x < 0 || y < 0 || x >= p->area.right - p->area.left || y >= p->area.bottom - p->area.top) return CLR_INVALID;
  return gdi::SurfacePixel(p->surface, p->area.left + x, p->area.top + y);
}

COLORREF ClientPixel(HWND hwnd, int x, int y) {
  // The client area's offset inside the window's frame.
  RECT wr;
  POINT origin{0, 0};
  if (!GetWindowRect(hwnd, &wr) || !ClientToScreen(hwnd, &origin)) return CLR_INVALID;
  // With the frame at (100,50) and the client origin at (104,74) on screen, client (0,0) becomes
  // window (4,24). Only the window's bounds are checked, so negative client coordinates can reach
  // the frame.
  return WindowPixel(hwnd, x + origin.x - wr.left, y + origin.y - wr.top);
}

}  // namespace plat::testop
