// Invalidation, device contexts of windows, and painting.
#include <cairo.h>

#include <algorithm>

#include "core.h"

using namespace plat;
using namespace plat::ui;

static void InvalidateTree(Window& w, const RECT& client_rect, bool erase) {
  RECT whole{0, 0, w.client.right - w.client.left, w.client.bottom - w.client.top};
  RECT r{std::max(client_rect.left, whole.left), std::max(client_rect.top, whole.top),
         std::min(client_rect.right, whole.right), std::min(client_rect.bottom, whole.bottom)};
  if (r.right <= r.left || r.bottom <= r.top) return;
  if (w.has_invalid) {
    w.invalid = RECT{std::min(w.invalid.left, r.left), std::min(w.invalid.top, r.top), std::max(w.invalid.right, r.right),
                     std::max(w.invalid.bottom, r.bottom)};
  } else {
    w.invalid = r;
    w.has_invalid = true;
  }
  w.erase = w.erase || erase;
  // Windows spares a WS_CLIPCHILDREN window's children because its DC leaves
  // them out; ours paint over the whole client area, so the children under
  // the change repaint after their parent in any case.
  for (HWND c : Children(w)) {
    auto cw = W(c);
    if (!cw) continue;
    RECT cr{r.left - cw->rect.left - cw->client.left, r.top - cw->rect.top - cw->client.top,
            r.right - cw->rect.left - cw->client.left, r.bottom - cw->rect.top - cw->client.top};
    // The child's frame lies outside its client area: repaint it when touched.
    if (r.left < cw->rect.right && r.right > cw->rect.left && r.top < cw->rect.bottom && r.bottom > cw->rect.top)
      cw->frame_dirty = true;
    InvalidateTree(*cw, cr, erase);
  }
}

// On Windows a WS_CLIPSIBLINGS window's DC leaves out the siblings above it
// (earlier in the parent's list); ours paint over them, so those under the
// painted part repaint after it.
static void RepaintSiblingsAbove(const Window& w, const RECT& client_rect) {
  auto parent = W(w.parent);
  if (!parent || client_rect.right <= client_rect.left || client_rect.bottom <= client_rect.top) return;
  const LONG dx = w.rect.left + w.client.left, dy = w.rect.top + w.client.top;
  const RECT r{client_rect.left + dx, client_rect.top + dy, client_rect.right + dx, client_rect.bottom + dy};
  for (HWND h : Children(*parent)) {
    if (h == w.h) break;
    auto s = W(h);
    if (!s || !Visible(*s) || r.left >= s->rect.right || r.right <= s->rect.left || r.top >= s->rect.bottom ||
        r.bottom <= s->rect.top)
      continue;
    const LONG sx = s->rect.left + s->client.left, sy = s->rect.top + s->client.top;
    s->frame_dirty = true;
    InvalidateTree(*s, RECT{r.left - sx, r.top - sy, r.right - sx, r.bottom - sy}, false);
    Wake(s->tid);
  }
}

PLAT_API BOOL InvalidateRect(HWND h, const RECT* rc, BOOL erase) {
  auto w = W(h);
  if (!w) return FALSE;
  RECT r = rc ? *rc : RECT{0, 0, w->client.right - w->client.left, w->client.bottom - w->client.top};
  InvalidateTree(*w, r, erase);
  Wake(w->tid);
  return TRUE;
}

PLAT_API BOOL InvalidateRgn(HWND h, HRGN rgn, BOOL erase) {
  RECT r;
  if (rgn && GetRgnBox(rgn, &r) != ERROR) return InvalidateRect(h, &r, erase);
  return InvalidateRect(h, nullptr, erase);
}

PLAT_API BOOL ValidateRect(HWND h, const RECT*) {
  auto w = W(h);
  if (!w) return FALSE;
  w->has_invalid = false;
  w->erase = false;
  return TRUE;
}

PLAT_API BOOL GetUpdateRect(HWND h, LPRECT out, BOOL) {
  auto w = W(h);
  if (!w) return FALSE;
  if (out) *out = w->has_invalid ? w->invalid : RECT{0, 0, 0, 0};
  return w->has_invalid;
}

static HDC MakeDC(Window& w, bool whole_window, const RECT* clip_client) {
  cairo_surface_t* s = SurfaceOf(w);
  if (!s) return 0;
  RECT area = whole_window ? WindowInSurface(w) : ClientInSurface(w, nullptr);
  RECT anc = AncestorClip(w);
  RECT clip{std::max(area.left, anc.left), std::max(area.top, anc.top), std::min(area.right, anc.right),
            std::min(area.bottom, anc.bottom)};
  POINT origin{area.left, area.top};
  if (clip_client) {
    RECT c{origin.x + clip_client->left, origin.y + clip_client->top, origin.x + clip_client->right,
           origin.y + clip_client->bottom};
    clip = RECT{std::max(clip.left, c.left), std::max(clip.top, c.top), std::min(clip.right, c.right),
                std::min(clip.bottom, c.bottom)};
  }
  if (clip.right < clip.left) clip.right = clip.left;
  if (clip.bottom < clip.top) clip.bottom = clip.top;
  return gdi::CreateSurfaceDC(s, origin, clip, w.h);
}

static cairo_surface_t* ScreenSurface() {
  static cairo_surface_t* s = gdi::NewSurface(kScreenW, kScreenH);
  return s;
}

PLAT_API HDC GetDC(HWND h) {
  if (!h) return gdi::CreateSurfaceDC(ScreenSurface(), POINT{0, 0}, RECT{0, 0, kScreenW, kScreenH}, 0);
  auto w = W(h);
  return w ? MakeDC(*w, false, nullptr) : 0;
}

PLAT_API HDC GetWindowDC(HWND h) {
  if (!h) return GetDC(0);
  auto w = W(h);
  return w ? MakeDC(*w, true, nullptr) : 0;
}

PLAT_API int ReleaseDC(HWND h, HDC hdc) {
  HWND drawn = gdi::DCWindow(hdc);
  int r = DeleteDC(hdc) ? 1 : 0;
  if (r && (drawn || h)) ScreenChanged(drawn ? drawn : h);
  return r;
}

PLAT_API HWND WindowFromDC(HDC hdc) { return gdi::DCWindow(hdc); }

PLAT_API HDC BeginPaint(HWND h, LPPAINTSTRUCT ps) {
  auto w = W(h);
  if (!w || !ps) return 0;
  if (w->frame_dirty) {
    w->frame_dirty = false;
    Send(h, WM_NCPAINT, 1, 0);
  }
  RECT inv = w->has_invalid ? w->invalid : RECT{0, 0, 0, 0};
  bool erase = w->erase;
  w->has_invalid = false;
  w->erase = false;
  if (w->style & WS_CLIPSIBLINGS) RepaintSiblingsAbove(*w, inv);
  HDC hdc = MakeDC(*w, false, &inv);
  *ps = PAINTSTRUCT{};
  ps->hdc = hdc;
  ps->rcPaint = inv;
  if (erase) ps->fErase = Send(h, WM_ERASEBKGND, (WPARAM)hdc, 0) ? FALSE : TRUE;
  return hdc;
}

PLAT_API BOOL EndPaint(HWND h, const PAINTSTRUCT* ps) {
  if (ps && ps->hdc) {
    DrawCaret(h, ps->hdc);
    DeleteDC(ps->hdc);
    ScreenChanged(h);
  }
  return TRUE;
}

namespace plat::ui {
// Paints the window and its children now (parents first, then the children
// from the bottom of their order up, so the upper ones end on top).
void PaintTree(HWND h) {
  auto w = W(h);
  if (!w || !Visible(*w)) return;
  if (w->frame_dirty) {
    w->frame_dirty = false;
    Send(h, WM_NCPAINT, 1, 0);
  }
  if (w->has_invalid) {
    Send(h, WM_PAINT, 0, 0);
    if (auto again = W(h)) again->has_invalid = false;  // a procedure that never validates must not loop here
  }
  if (auto again = W(h)) {
    auto list = Children(*again);
    for (auto c = list.rbegin(); c != list.rend(); ++c) PaintTree(*c);
  }
}

void PaintNow(HWND h) {
  HWND root = Root(h);
  PaintTree(root);
}

cairo_surface_t* WindowSurface(HWND h, POINT* origin) {
  auto w = W(h);
  if (!w) return nullptr;
  cairo_surface_t* s = nullptr;
  RECT r = ClientInSurface(*w, &s);
  if (origin) *origin = POINT{r.left, r.top};
  return s;
}

}  // namespace plat::ui

PLAT_API BOOL UpdateWindow(HWND h) {
  auto w = W(h);
  if (!w) return FALSE;
  if (w->frame_dirty && Visible(*w)) {
    w->frame_dirty = false;
    Send(h, WM_NCPAINT, 1, 0);
  }
  if (w->has_invalid && Visible(*w)) Send(h, WM_PAINT, 0, 0);
  return TRUE;
}

PLAT_API BOOL RedrawWindow(HWND h, const RECT* rc, HRGN rgn, UINT flags) {
  auto w = W(h);
  if (!w) return FALSE;
  if (flags & RDW_FRAME) w->frame_dirty = true;
  if (flags & RDW_INVALIDATE) {
    if (rgn) InvalidateRgn(h, rgn, (flags & RDW_ERASE) != 0);
    else InvalidateRect(h, rc, (flags & RDW_ERASE) != 0);
  }
  if (flags & RDW_VALIDATE) ValidateRect(h, rc);
  if (flags & (RDW_UPDATENOW | RDW_ERASENOW)) {
    if (flags & RDW_ALLCHILDREN) PaintTree(h);
    else UpdateWindow(h);
  }
  return TRUE;
}
