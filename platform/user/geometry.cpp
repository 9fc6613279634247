// Geometry: window and client rectangles, positions, hit testing, regions,
// screen metrics, the monitor, the cursor and mouse capture.
#include <algorithm>

#include "core.h"

using namespace plat;
using namespace plat::ui;

// Climbs the parent chain: a child's rect is relative to its parent's client area, and client is
// relative to the window's own corner. With a parent at (100,100) whose client starts at (3,20), a
// child at (10,5) gets (113,125).
static POINT ScreenOrigin(const Window& w) {  // screen position of the window's top-left corner
  if (!(w.style & WS_CHILD) || !w.parent) return POINT{w.rect.left, w.rect.top};
  auto p = W(w.parent);
  // A child whose parent handle no longer resolves is treated as a top-level window, which also
  // ends the recursion.
  if (!p) return POINT{w.rect.left, w.rect.top};
  POINT pp = ScreenOrigin(*p);
  return POINT{pp.x + p->client.left + w.rect.left, pp.y + p->client.top + w.rect.top};
}

PLAT_API BOOL GetWindowRect(HWND h, LPRECT out) {
  auto w = W(h);
  if (!w || !out) return FALSE;
  POINT o = ScreenOrigin(*w);
  *out = RECT{o.x, o.y, o.x + (w->rect.right - w->rect.left), o.y + (w->rect.bottom - w->rect.top)};
  return TRUE;
}

PLAT_API BOOL GetClientRect(HWND h, LPRECT out) {
  auto w = W(h);
  if (!w || !out) return FALSE;
  *out = RECT{0, 0, w->client.right - w->client.left, w->client.bottom - w->client.top};
  return TRUE;
}

PLAT_API BOOL ClientToScreen(HWND h, LPPOINT pt) {
  auto w = W(h);
  if (!w || !pt) return FALSE;
  POINT o = ScreenOrigin(*w);
  // The client offset must be added to the window origin, since ScreenOrigin gives the corner of
  // the frame. ScreenToClient subtracts the same sum, so the two undo each other.
  pt->x += o.x + w->client.left;
  pt->y += o.y + w->client.top;
  return TRUE;
}

PLAT_API BOOL ScreenToClient(HWND h, LPPOINT pt) {
  auto w = W(h);
  if (!w || !pt) return FALSE;
  POINT o = ScreenOrigin(*w);
  pt->x -= o.x + w->client.left;
  pt->y -= o.y + w->client.top;
  return TRUE;
}

PLAT_API int MapWindowPoints(HWND from, HWND to, LPPOINT pts, UINT n) {
  POINT d{0, 0};
  // A null or desktop handle leaves the offset at (0,0), meaning screen coordinates. A handle that
  // does not resolve gives the same result, because ClientToScreen then leaves the point alone.
  if (from && from != GetDesktopWindow()) ClientToScreen(from, &d);
  POINT e{0, 0};
  if (to && to != GetDesktopWindow()) ClientToScreen(to, &e);
  // Client origins at (103,120) and (50,20) give a shift of (53,100), applied alike to each point.
  int dx = d.x - e.x, dy = d.y - e.y;
  for (UINT i = 0; i < n; ++i) {
    pts[i].x += dx;
    pts[i].y += dy;
  }
  return MAKELONG(dx, dy);
}

PLAT_API BOOL AdjustWindowRectEx(LPRECT rc, DWORD style, BOOL, DWORD ex) {
  if (!rc) return FALSE;
  RECT i = Insets(style, ex);
  rc->left -= i.left;
  rc->top -= i.top;
  rc->right += i.right;
  rc->bottom += i.bottom;
  return TRUE;
}

PLAT_API BOOL SetWindowPos(HWND h, HWND after, int x, int y, int cx, int cy, UINT flags) {
  auto w = W(h);
  if (!w) return FALSE;
  // Kept to work out moved and sized later, and to repaint the area of the parent that the child
  // leaves.
  RECT old = w->rect;
  RECT nr = old;
  if (!(flags & SWP_NOMOVE)) {
    // The far edges are computed first because they need the old left and top. Moving 10..110 to
    // x=50 gives right = 150, and only then is left overwritten.
    nr.right = x + (nr.right - nr.left);
    nr.bottom = y + (nr.bottom - nr.top);
    nr.left = x;
    nr.top = y;
  }
  if (!(flags & SWP_NOSIZE)) {
    // Measured from nr.left, which already holds the new position when the call also moves the
    // window. Negative sizes become 0.
    nr.right = nr.left + std::max(cx, 0);
    nr.bottom = nr.top + std::max(cy, 0);
  }
  WINDOWPOS wp{h, after, nr.left, nr.top, nr.right - nr.left, nr.bottom - nr.top, flags};
  // The window procedure may change wp, so position and size are read back from it below. Its
  // flags are not read back; the steps that follow use the caller's flags.
  Send(h, WM_WINDOWPOSCHANGING, 0, (LPARAM)&wp);
  nr = RECT{wp.x, wp.y, wp.x + wp.cx, wp.y + wp.cy};
  bool moved = nr.left != old.left || nr.top != old.top;
  bool sized = (nr.right - nr.left) != (old.right - old.left) || (nr.bottom - nr.top) != (old.bottom - old.top);
  // old is already in the parent's client coordinates, as a child's rect is, so it can be passed
  // on unconverted.
  if ((w->style & WS_CHILD) && w->parent && (moved || sized) && Visible(*w) && !(flags & SWP_NOREDRAW))
    InvalidateRect(w->parent, &old, TRUE);
  // Stored before ComputeClient and ResizeSurface, which receive only the window and so have no
  // other source for the new size.
  w->rect = nr;
  if (sized || (flags & SWP_FRAMECHANGED)) {
    ComputeClient(*w);
    ResizeSurface(*w);
  }
  if (!(flags & SWP_NOZORDER) && !(w->style & WS_CHILD)) {
    if (after == HWND_TOPMOST) w->exstyle |= WS_EX_TOPMOST;
    else if (after == HWND_NOTOPMOST) w->exstyle &= ~WS_EX_TOPMOST;
    // HWND_NOTOPMOST also brings the window to the front, after its topmost bit is cleared.
    if (after != HWND_BOTTOM) BringToFront(h);
  }
  if ((moved || sized || (flags & SWP_FRAMECHANGED)) && !(flags & SWP_NOREDRAW)) {
    w->frame_dirty = true;
    InvalidateRect(h, nullptr, TRUE);
  }
  if (flags & SWP_SHOWWINDOW) ShowWindow(h, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(h, SW_HIDE);
  // The flags now report what happened rather than what was asked: a move to the same position
  // reaches WM_WINDOWPOSCHANGED with SWP_NOMOVE set.
  if (!moved) wp.flags |= SWP_NOMOVE;
  if (!sized) wp.flags |= SWP_NOSIZE;
  if (moved || sized) ScreenChanged(0);
  wp.x = nr.left;
  wp.y = nr.top;
  wp.cx = nr.right - nr.left;
  wp.cy = nr.bottom - nr.top;
  Send(h, WM_WINDOWPOSCHANGED, 0, (LPARAM)&wp);
  return TRUE;
}

PLAT_API BOOL MoveWindow(HWND h, int x, int y, int cx, int cy, BOOL repaint) {
  return SetWindowPos(h, 0, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

// The zeros are ignored because SWP_NOMOVE and SWP_NOSIZE are set; only the order changes.
PLAT_API BOOL BringWindowToTop(HWND h) { return SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE); }

// Returns the deepest visible descendant under the point. The first matching child in list order
// wins, and its later siblings are not tried.
static HWND ChildAt(HWND parent, POINT client_pt) {
  auto p = W(parent);
  if (!p) return 0;
  auto list = Children(*p);
  for (auto it = list.begin(); it != list.end(); ++it) {
    auto c = W(*it);
    if (!c || !(c->style & WS_VISIBLE)) continue;
    // The right and bottom edges are exclusive: a child spanning 10..20 takes x from 10 to 19, so
    // adjoining children never both match.
    if (client_pt.x >= c->rect.left && client_pt.x < c->rect.right && client_pt.y >= c->rect.top &&
        client_pt.y < c->rect.bottom) {
      POINT inner{client_pt.x - c->rect.left - c->client.left, client_pt.y - c->rect.top - c->client.top};
      HWND deeper = ChildAt(c->h, inner);
      return deeper ? deeper : c->h;
    }
  }
  return 0;
}

// The visible children under a point of parent's client, as Windows walks
// them for a hit test: siblings front first (creation order), each one's own
// children before it; a disabled window hides its children.
static void ChildrenUnder(HWND parent, POINT client_pt, std::vector<HWND>& out) {
  auto p = W(parent);
  if (!p) return;
  for (HWND h : Children(*p)) {
    auto c = W(h);
    if (!c || !(c->style & WS_VISIBLE)) continue;
    if (client_pt.x < c->rect.left || client_pt.x >= c->rect.right || client_pt.y < c->rect.top ||
        client_pt.y >= c->rect.bottom)
      continue;
    if (!(c->style & WS_DISABLED))
      ChildrenUnder(h, POINT{client_pt.x - c->rect.left - c->client.left, client_pt.y - c->rect.top - c->client.top},
                    out);
    // Added after the recursion, so HitWindow asks the innermost window first.
    out.push_back(h);
  }
}

// A window of another thread is not asked (Windows does not send it the hit
// test either): it counts as client area.
static LRESULT AskHit(HWND h, POINT pt) {
  auto w = W(h);
  if (!w) return HTNOWHERE;
  if (w->tid != CurrentTid()) return HTCLIENT;
  // The point travels in screen coordinates, 16 bits per axis.
  return Send(h, WM_NCHITTEST, 0, MAKELPARAM(pt.x, pt.y));
}

// Which window of top a press at pt lands on. A window answering
// HTTRANSPARENT (a group box, a static without SS_NOTIFY, a tooltip) lets the
// press through to the next window under it, so the radios and pictures a
// group box frames take their clicks; a disabled control hands the press to
// its parent, as Windows does.
HWND plat::ui::HitWindow(HWND top, POINT pt, LRESULT* hit) {
  *hit = HTNOWHERE;
  // Only the copy is converted to client coordinates; pt stays in screen coordinates for AskHit.
  POINT c = pt;
  ScreenToClient(top, &c);
  std::vector<HWND> under;
  ChildrenUnder(top, c, under);
  for (HWND h : under) {
    auto w = W(h);
    if (!w) continue;
    if (w->style & WS_DISABLED) {
      // The disabled control itself is not asked; the answer stored in hit is its parent's.
      h = w->parent;
      *hit = AskHit(h, pt);
      return h;
    }
    *hit = AskHit(h, pt);
    if (*hit != HTTRANSPARENT) return h;
  }
  *hit = AskHit(top, pt);
  return top;
}

PLAT_API HWND ChildWindowFromPoint(HWND parent, POINT pt) {
  HWND c = ChildAt(parent, pt);
  auto p = W(parent);
  if (!p) return 0;
  if (c) {
    // Only direct children are answered.
    while (W(c) && W(c)->parent != parent) c = W(c)->parent;
    return c;
  }
  RECT r;
  GetClientRect(parent, &r);
  // The client rectangle starts at (0,0), as pt does, so a point on the parent but over no child
  // yields the parent, and one outside yields 0.
  return PtInRect(&r, pt) ? parent : 0;
}

PLAT_API HWND WindowFromPoint(POINT pt) {
  for (HWND h : ZOrder()) {
    auto w = W(h);
    if (!w || !Visible(*w)) continue;
    if (pt.x < w->rect.left || pt.x >= w->rect.right || pt.y < w->rect.top || pt.y >= w->rect.bottom) continue;
    // The region is relative to the window's corner. A point inside the rectangle but outside the
    // region falls through to the next window in the order.
    if (w->region && !w->region->contains(pt.x - w->rect.left, pt.y - w->rect.top)) continue;
    LRESULT hit;
    return HitWindow(h, pt, &hit);
  }
  return 0;
}

PLAT_API int SetWindowRgn(HWND h, HRGN rgn, BOOL redraw) {
  auto w = W(h);
  if (!w) return 0;
  if (rgn) {
    auto d = gdi::RegionOf(rgn);
    if (!d) return 0;
    // Taken before the handle is deleted below. If the region cannot be found, the call has
    // already returned and the caller's handle is left alone.
    w->region = *d;
    DeleteObject(rgn);  // the window owns the region from now on
  } else {
    // A null region gives the window its plain rectangle back.
    w->region.reset();
  }
  if (redraw) {
    w->frame_dirty = true;
    InvalidateRect(h, nullptr, TRUE);
  }
  ScreenChanged(0);  // the shape on screen
  return 1;
}

PLAT_API int GetWindowRgn(HWND h, HRGN out) {
  auto w = W(h);
  if (!w || !w->region || !out) return ERROR;
  HRGN tmp = gdi::RegionFromData(*w->region);
  // The caller's region is filled through a temporary one, and the result is saved before that
  // temporary is deleted.
  int r = CombineRgn(out, tmp, 0, RGN_COPY);
  DeleteObject(tmp);
  return r;
}

PLAT_API int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN:
    case SM_CXFULLSCREEN: return kScreenW;
    case SM_CYSCREEN: return kScreenH;
    // The height left for a client area once the task bar and a caption are taken off.
    case SM_CYFULLSCREEN: return kScreenH - kTaskbar - kCaption;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return 17;
    case SM_CYCAPTION: return kCaption;
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return 3;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CYMENU: return 20;
    case SM_CXEDGE:
    case SM_CYEDGE: return 2;
    case SM_CMONITORS: return 1;
  }
  // An index not listed above yields 0.
  return 0;
}

PLAT_API BOOL SystemParametersInfoA(UINT action, UINT, LPVOID out, UINT) {
  if (action == SPI_GETWORKAREA && out) {
    *static_cast<RECT*>(out) = RECT{0, 0, kScreenW, kScreenH - kTaskbar};
    return TRUE;
  }
  return FALSE;
}

// The MonitorFrom functions return this handle whatever point, window or rectangle they get, and
// GetMonitorInfoA accepts no other.
static constexpr HMONITOR kMonitor = 0x4D4F4E31;  // the one monitor
PLAT_API HMONITOR MonitorFromPoint(POINT, DWORD) { return kMonitor; }
PLAT_API HMONITOR MonitorFromWindow(HWND, DWORD) { return kMonitor; }
PLAT_API HMONITOR MonitorFromRect(LPCRECT, DWORD) { return kMonitor; }
PLAT_API BOOL GetMonitorInfoA(HMONITOR mon, LPMONITORINFO out) {
  if (mon != kMonitor || !out) return FALSE;
  out->rcMonitor = RECT{0, 0, kScreenW, kScreenH};
  out->rcWork = RECT{0, 0, kScreenW, kScreenH - kTaskbar};
  out->dwFlags = MONITORINFOF_PRIMARY;
  return TRUE;
}

PLAT_API BOOL GetCursorPos(LPPOINT out) {
  if (!out) return FALSE;
  std::lock_guard<std::recursive_mutex> g(Mu());
  *out = G().cursor;
  return TRUE;
}
PLAT_API BOOL SetCursorPos(int x, int y) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  G().cursor = POINT{x, y};
  return TRUE;
}
// A numeric resource id becomes the handle itself, while a cursor given by string name gets 32512,
// the id of IDC_ARROW.
PLAT_API HCURSOR LoadCursorA(HINSTANCE, LPCSTR name) { return (HCURSOR)(uintptr_t)(IS_INTRESOURCE(name) ? (uintptr_t)name : 32512); }
PLAT_API HCURSOR SetCursor(HCURSOR c) { return c; }
// Capture is kept per thread, so this neither sees nor replaces the capture of another thread.
PLAT_API HWND SetCapture(HWND h) {
  ThreadState& me = Me();
  HWND old = me.capture;
  me.capture = h;
  return old;
}
PLAT_API BOOL ReleaseCapture(void) {
  ThreadState& me = Me();
  HWND old = me.capture;
  // Cleared before the message is sent, so a handler that calls GetCapture sees 0 and a nested
  // ReleaseCapture sends nothing.
  me.capture = 0;
  if (old) Send(old, WM_CAPTURECHANGED, 0, 0);
  return TRUE;
}
PLAT_API HWND GetCapture(void) { return Me().capture; }
