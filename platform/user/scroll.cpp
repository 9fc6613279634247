// Scroll bars of windows with WS_VSCROLL: their range, page and position,
// drawn in the window's frame; a press on one becomes WM_VSCROLL to the
// window itself.
#include <algorithm>

#include "core.h"

namespace plat::ui {

namespace {

// Both the drawing and the width reported by ScrollBarWidth use this, so the space kept for the
// bar and the bar itself stay the same size.
constexpr int kBar = 17;

// The last position that still fills a page: range 0 to 99 with page 10 gives 99 - 9 = 90. Page 0
// counts like page 1, and a page larger than the range gives min, so the result is not below min.
int MaxPos(const Window::Scroll& s) { return std::max(s.min, s.max - std::max(s.page - 1, 0)); }

void Redraw(HWND h) {
  if (auto w = W(h)) w->frame_dirty = true;
  RedrawWindow(h, nullptr, 0, RDW_FRAME | RDW_INVALIDATE);
}

// The parts of a vertical bar in window coordinates: arrows, thumb.
struct Parts {
  RECT bar, up, down, thumb;
  bool has_thumb;
};
// The bar lies just right of the client area, so client must already leave kBar pixels for it.
// Drawing and hit testing both take their rectangles from here and so agree.
Parts PartsOf(const Window& w) {
  Parts p{};
  p.bar = RECT{w.client.right, w.client.top, w.client.right + kBar, w.client.bottom};
  // In a short bar the arrows share the height: 20 pixels give two arrows of 10 and no track,
  // hence no thumb.
  int h = p.bar.bottom - p.bar.top, arrow = std::min(kBar, h / 2);
  p.up = RECT{p.bar.left, p.bar.top, p.bar.right, p.bar.top + arrow};
  p.down = RECT{p.bar.left, p.bar.bottom - arrow, p.bar.right, p.bar.bottom};
  const auto& s = w.scroll[SB_VERT];
  int range = s.max - s.min + 1, track = p.down.top - p.up.bottom;
  p.has_thumb = s.page > 0 && range > s.page && track > 8;
  if (p.has_thumb) {
    // With track 200, range 0 to 99 and page 10 the thumb is 20 high. Position 90, the last one,
    // puts it 180 * 90 / 90 = 180 below the up arrow, so it ends exactly at the down arrow.
    int th = std::max(8, track * s.page / range);
    int span = std::max(1, MaxPos(s) - s.min);
    int ty = p.up.bottom + (track - th) * (s.pos - s.min) / span;
    p.thumb = RECT{p.bar.left, ty, p.bar.right, ty + th};
  }
  return p;
}

void Arrow(HDC hdc, const RECT& r, bool up, bool enabled) {
  FillRect(hdc, &r, GetSysColorBrush(COLOR_3DFACE));
  RECT e = r;
  DrawEdge(hdc, &e, EDGE_RAISED, BF_RECT);
  int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  POINT tri[3] = {{cx - 4, up ? cy + 2 : cy - 2}, {cx + 4, up ? cy + 2 : cy - 2}, {cx, up ? cy - 2 : cy + 2}};
  HBRUSH b = CreateSolidBrush(GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
  HGDIOBJ ob = SelectObject(hdc, b), op = SelectObject(hdc, GetStockObject(NULL_PEN));
  Polygon(hdc, tri, 3);
  // The brush has to leave the device context before it is deleted.
  SelectObject(hdc, ob);
  SelectObject(hdc, op);
  DeleteObject(b);
}

}  // namespace

int ScrollBarWidth(const Window& w) { return (w.style & WS_VSCROLL) ? kBar : 0; }

void DrawScrollBars(Window& w, HDC hdc) {
  if (!(w.style & WS_VSCROLL)) return;
  Parts p = PartsOf(w);
  FillRect(hdc, &p.bar, GetSysColorBrush(COLOR_SCROLLBAR));
  Arrow(hdc, p.up, true, p.has_thumb);
  Arrow(hdc, p.down, false, p.has_thumb);
  if (p.has_thumb) {
    FillRect(hdc, &p.thumb, GetSysColorBrush(COLOR_3DFACE));
    DrawEdge(hdc, &p.thumb, EDGE_RAISED, BF_RECT);
  }
}

bool InScrollBar(const Window& w, POINT window_pt) {
  if (!(w.style & WS_VSCROLL)) return false;
  RECT bar = PartsOf(w).bar;
  return PtInRect(&bar, window_pt) != 0;
}

void ScrollBarPress(HWND h, POINT window_pt) {
  auto w = W(h);
  if (!w || !InScrollBar(*w, window_pt)) return;
  Parts p = PartsOf(*w);
  // Without a thumb there is nothing to scroll, and the arrows, drawn grey then, ignore the press.
  if (!p.has_thumb) return;
  WPARAM code;
  // The arrows are tested first, because they also lie above or below the thumb and would
  // otherwise count as page steps. A press on the thumb sends nothing.
  if (PtInRect(&p.up, window_pt)) code = SB_LINEUP;
  else if (PtInRect(&p.down, window_pt)) code = SB_LINEDOWN;
  else if (window_pt.y < p.thumb.top) code = SB_PAGEUP;
  else if (window_pt.y >= p.thumb.bottom) code = SB_PAGEDOWN;
  else return;
  SendMessageA(h, WM_VSCROLL, code, 0);
}

}  // namespace plat::ui

using namespace plat;
using namespace plat::ui;

// Applies range, then page, then position, as each is limited by the one before. The clamp runs
// even if no position was given: shrinking the range can pull the old one in. Returns the position
// actually stored, so asking for 95 with range 0 to 99 and page 10 yields 90.
PLAT_API int SetScrollInfo(HWND h, int bar, LPCSCROLLINFO si, BOOL redraw) {
  auto w = W(h);
  if (!w || !si || (bar != SB_VERT && bar != SB_HORZ)) return 0;
  auto& s = w->scroll[bar];
  if (si->fMask & SIF_RANGE) {
    s.min = si->nMin;
    s.max = std::max(si->nMin, si->nMax);
  }
  if (si->fMask & SIF_PAGE) s.page = (int)std::min<UINT>(si->nPage, (UINT)(s.max - s.min + 1));
  if (si->fMask & SIF_POS) s.pos = si->nPos;
  s.pos = std::clamp(s.pos, s.min, MaxPos(s));
  if (redraw) Redraw(h);
  return s.pos;
}

PLAT_API BOOL GetScrollInfo(HWND h, int bar, LPSCROLLINFO si) {
  auto w = W(h);
  if (!w || !si || (bar != SB_VERT && bar != SB_HORZ)) return FALSE;
  const auto& s = w->scroll[bar];
  if (si->fMask & SIF_RANGE) {
    si->nMin = s.min;
    si->nMax = s.max;
  }
  if (si->fMask & SIF_PAGE) si->nPage = (UINT)s.page;
  if (si->fMask & SIF_POS) si->nPos = s.pos;
  // No separate drag position is kept, so the track position is the current one.
  if (si->fMask & SIF_TRACKPOS) si->nTrackPos = s.pos;
  return TRUE;
}

PLAT_API int SetScrollPos(HWND h, int bar, int pos, BOOL redraw) {
  auto w = W(h);
  if (!w || (bar != SB_VERT && bar != SB_HORZ)) return 0;
  // Read before the update, because SetScrollInfo returns the new position and this call owes the
  // old one.
  int old = w->scroll[bar].pos;
  SCROLLINFO si{sizeof si, SIF_POS, 0, 0, 0, pos, 0};
  SetScrollInfo(h, bar, &si, redraw);
  return old;
}

PLAT_API int GetScrollPos(HWND h, int bar) {
  auto w = W(h);
  return w && (bar == SB_VERT || bar == SB_HORZ) ? w->scroll[bar].pos : 0;
}

PLAT_API BOOL SetScrollRange(HWND h, int bar, int min, int max, BOOL redraw) {
  SCROLLINFO si{sizeof si, SIF_RANGE, min, max, 0, 0, 0};
  return W(h) && SetScrollInfo(h, bar, &si, redraw) >= min ? TRUE : FALSE;
}

PLAT_API BOOL GetScrollRange(HWND h, int bar, int* min, int* max) {
  auto w = W(h);
  if (!w || !min || !max || (bar != SB_VERT && bar != SB_HORZ)) return FALSE;
  *min = w->scroll[bar].min;
  *max = w->scroll[bar].max;
  return TRUE;
}
