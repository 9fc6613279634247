// Progress bars.
#include <algorithm>

#include "controls.h"

using namespace plat;
using namespace plat::ui;

namespace {

// Keeps a progress bar's range, position, step and colours in per-window state and turns them into
// a filled strip when painted. The message handler changes that state, and a change to range or
// position marks the window for repainting, so drawing happens in the paint case alone. New
// positions pass through one clamping helper, which keeps them inside the current range.
struct ProgressState : ControlState {
  int lo = 0, hi = 100, pos = 0, step = 10;
  COLORREF bar = CLR_INVALID, bk = CLR_INVALID;
};

}  // namespace

LRESULT plat::ui::ProgressProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto s = State<ProgressState>(h);
  if (!s) return 0;
  // The limits may arrive in reverse order, and std::clamp needs low before high, so they are
  // sorted here first.
  auto clamp = [&](int p) { return std::clamp(p, std::min(s->lo, s->hi), std::max(s->lo, s->hi)); };
  auto set = [&](int p) {
    int old = s->pos;
    s->pos = clamp(p);
    if (old != s->pos) InvalidateRect(h, nullptr, TRUE);
    return old;
  };
  switch (msg) {
    case PBM_SETRANGE: {
      LRESULT old = MAKELRESULT(s->lo, s->hi);
      s->lo = LOWORD(lp);
      s->hi = HIWORD(lp);
      set(s->pos);
      // The same position fills a different share of a new range, so this repaints even when set()
      // found the position unchanged.
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    case PBM_SETRANGE32: {
      LRESULT old = MAKELRESULT(s->lo, s->hi);
      s->lo = (int)wp;
      s->hi = (int)lp;
      set(s->pos);
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    case PBM_GETRANGE: return wp ? s->lo : s->hi;
    case PBM_SETPOS: return set((int)wp);
    case PBM_DELTAPOS: return set(s->pos + (int)wp);
    case PBM_SETSTEP: {
      int old = s->step;
      s->step = (int)wp;
      return old;
    }
    case PBM_STEPIT: {
      int old = s->pos;
      int next = s->pos + s->step;
      // With range 0 to 100, position 95 and step 10, next is 105 and becomes 0 + 5 = 5. The clamp
      // below catches a step longer than the range, and a negative step that would pass the low
      // end.
      if (next > std::max(s->lo, s->hi)) next = std::min(s->lo, s->hi) + (next - std::max(s->lo, s->hi));  // wraps
      s->pos = clamp(next);
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    case PBM_GETPOS: return s->pos;
    case PBM_SETBARCOLOR: {
      COLORREF old = s->bar;
      s->bar = (COLORREF)lp;
      return old;
    }
    case PBM_SETBKCOLOR: {
      COLORREF old = s->bk;
      s->bk = (COLORREF)lp;
      return old;
    }
    // WM_PAINT fills the whole client area itself, so reporting the background as erased avoids
    // drawing it twice.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      RECT r;
      GetClientRect(h, &r);
      HBRUSH bk = CreateSolidBrush(s->bk == CLR_INVALID ? GetSysColor(COLOR_3DFACE) : s->bk);
      FillRect(hdc, &r, bk);
      DeleteObject(bk);
      RECT e = r;
      DrawEdge(hdc, &e, BDR_SUNKENOUTER, BF_RECT | BF_ADJUST);
      int span = s->hi - s->lo;
      // An empty range would divide by zero, so only the background and edge are drawn for it.
      if (span > 0) {
        // The product is taken in 64 bits because a wide range could overflow an int. At 200
        // pixels inside the edge, range 0 to 100 and position 25, the bar is 50 pixels wide.
        int wdt = (int)((long long)(e.right - e.left) * (s->pos - s->lo) / span);
        RECT bar{e.left, e.top, e.left + wdt, e.bottom};
        HBRUSH b = CreateSolidBrush(s->bar == CLR_INVALID ? RGB(6, 176, 37) : s->bar);
        FillRect(hdc, &bar, b);
        DeleteObject(b);
      }
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProcA(h, msg, wp, lp);
}
