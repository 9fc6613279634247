// The tab control: a row of tabs over a framed body; a click or an arrow key
// changes the tab with the changing and change notifications.
#include <algorithm>

#include "comctl_internal.h"

namespace plat::comctl {

namespace {

struct TabItem {
  std::string text;
  int image = -1;
  LPARAM param = 0;
};
struct Tabs {
  std::vector<TabItem> items;
  int cur = -1;
  HFONT font = 0;
  bool focused = false;
};

// A function-local static, so the table is built on first use, whichever window asks first.
// TabProc adds an entry when a window is created and takes it out when the window goes.
StateTable<Tabs>& Table() {
  static StateTable<Tabs> t;
  return t;
}

// Derives the strip's height from the font and not from a stored size, so a WM_SETFONT takes
// effect at the next call. A font 13 pixels high gives 21, which is both the bottom of the tabs
// and the top of the body. With no font set it measures the stock GUI font. Painting, hit testing
// and TCM_ADJUSTRECT share this number, so they agree on where the body begins.
int StripHeight(HWND h, const Tabs& t) {
  HDC dc = GetDC(h);
  HGDIOBJ old = SelectObject(dc, t.font ? t.font : GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRICA tm{};
  GetTextMetricsA(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(h, dc);
  return tm.tmHeight + 8;
}

// Lays the tabs out afresh from the current texts and font; nothing is cached, so there is nothing
// to invalidate when an item changes. The rectangles are in client coordinates and in item order,
// so an index here is an index into t.items.
std::vector<RECT> TabRects(HWND h, const Tabs& t) {
  std::vector<RECT> v;
  HDC dc = GetDC(h);
  HGDIOBJ old = SelectObject(dc, t.font ? t.font : GetStockObject(DEFAULT_GUI_FONT));
  int x = 2, sh = StripHeight(h, t);
  for (const auto& it : t.items) {
    SIZE sz{};
    GetTextExtentPoint32A(dc, it.text.c_str(), (int)it.text.size(), &sz);
    // Six pixels of margin on either side, and never narrower than 40. Texts 50 and 20 pixels wide
    // give widths 62 and 40, so the tabs span x 2 to 64 and 64 to 104. PtInRect leaves out the
    // right edge, so x 64 belongs to the second tab alone.
    int w = std::max<int>(sz.cx + 12, 40);
    v.push_back(RECT{x, 2, x + w, sh});
    x += w;
  }
  SelectObject(dc, old);
  ReleaseDC(h, dc);
  return v;
}

// Moves to tab i as a user does: the parent may refuse the change.
void Change(HWND h, Tabs& t, int i) {
  // The arrow keys rely on this range test: left from tab 0 asks for -1 and right from the last
  // tab asks for the count, and both end here without a notification.
  if (i < 0 || i >= (int)t.items.size() || i == t.cur) return;
  NMHDR hdr{};
  // A nonzero answer is a refusal, and it must be asked for before cur moves. The parent can then
  // still read the old tab with TCM_GETCURSEL here, and the new one during TCN_SELCHANGE.
  if (NotifyParent(h, TCN_SELCHANGING, &hdr)) return;
  t.cur = i;
  InvalidateRect(h, nullptr, TRUE);
  NotifyParent(h, TCN_SELCHANGE, &hdr);
}

void Paint(HWND h, Tabs& t) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  RECT client;
  GetClientRect(h, &client);
  // The whole client area is filled here, which is why WM_ERASEBKGND can answer 1 and erase
  // nothing.
  FillRect(dc, &client, GetSysColorBrush(COLOR_3DFACE));
  int sh = StripHeight(h, t);
  RECT body{0, sh, client.right, client.bottom};
  DrawEdge(dc, &body, EDGE_RAISED, BF_RECT);
  HGDIOBJ oldf = SelectObject(dc, t.font ? t.font : GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  auto rects = TabRects(h, t);
  // The selected tab last: it stands out over its neighbours and opens into the body.
  std::vector<size_t> order;
  for (size_t i = 0; i < rects.size(); ++i)
    if ((int)i != t.cur) order.push_back(i);
  if (t.cur >= 0 && t.cur < (int)rects.size()) order.push_back((size_t)t.cur);
  for (size_t i : order) {
    RECT r = rects[i];
    bool sel = (int)i == t.cur;
    // Grows the selected tab by two pixels on every side: {2, 2, 64, 21} becomes {0, 0, 66, 23}.
    // Its fill then covers the part of the body's top edge beneath it, and as no bottom edge is
    // drawn, tab and body look like one surface.
    if (sel) InflateRect(&r, 2, 0), r.top -= 2, r.bottom += 2;
    FillRect(dc, &r, GetSysColorBrush(COLOR_3DFACE));
    DrawEdge(dc, &r, EDGE_RAISED, BF_LEFT | BF_TOP | BF_RIGHT);
    RECT tr = r;
    DrawTextA(dc, t.items[i].text.c_str(), (int)t.items[i].text.size(), &tr, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    if (sel && t.focused) {
      InflateRect(&tr, -3, -3);
      DrawFocusRect(dc, &tr);
    }
  }
  SelectObject(dc, oldf);
  EndPaint(h, &ps);
}

LRESULT Message(HWND h, Tabs& t, UINT msg, WPARAM wp, LPARAM lp) {
  int n = (int)t.items.size();
  switch (msg) {
    case WM_SETFONT:
      t.font = (HFONT)wp;
      if (lp) InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_GETFONT: return t.font;
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: Paint(h, t); return 0;
    case WM_GETDLGCODE: return DLGC_WANTARROWS;
    case WM_NCHITTEST: {
      // Only the tabs take presses: the body lets them through to the page
      // that lies under it (a property sheet's pages are created after it).
      POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      // Hit-test coordinates arrive relative to the screen, while TabRects works in client
      // coordinates. The button messages below already carry client coordinates and need no
      // conversion.
      ScreenToClient(h, &pt);
      for (const RECT& r : TabRects(h, t))
        if (PtInRect(&r, pt)) return HTCLIENT;
      return HTTRANSPARENT;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      t.focused = msg == WM_SETFOCUS;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_LBUTTONDOWN: {
      POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      auto rects = TabRects(h, t);
      for (int i = 0; i < (int)rects.size(); ++i)
        if (PtInRect(&rects[i], pt)) {
          // Clicking takes the focus only when the control is a tab stop, so a strip outside the
          // keyboard order leaves the focus where it was.
          if (GetWindowLongA(h, GWL_STYLE) & WS_TABSTOP) SetFocus(h);
          Change(h, t, i);
          // Sent for a press on any tab, even when Change did nothing because the tab was current
          // already or the parent refused.
          NMHDR hdr{};
          NotifyParent(h, NM_CLICK, &hdr);
          break;
        }
      return 0;
    }
    case WM_KEYDOWN:
      if (wp == VK_LEFT) Change(h, t, t.cur - 1);
      if (wp == VK_RIGHT) Change(h, t, t.cur + 1);
      return 0;
    case TCM_GETITEMCOUNT: return n;
    case TCM_GETCURSEL: return t.cur;
    // Selection by program: unlike Change it sends no notification, so a parent may call it from
    // its own handlers without being asked again. The result is the previous index; -1 means a bad
    // index or that no tab was selected before.
    case TCM_SETCURSEL: {
      int old = t.cur;
      if ((int)wp < 0 || (int)wp >= n) return -1;
      t.cur = (int)wp;
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    case TCM_INSERTITEMA: {
      auto* it = reinterpret_cast<const TCITEMA*>(lp);
      if (!it) return -1;
      // An index past the end appends and a negative one inserts at the front, so an insertion is
      // not refused for its position.
      int at = std::clamp((int)wp, 0, n);
      TabItem item;
      if ((it->mask & TCIF_TEXT) && it->pszText) item.text = it->pszText;
      if (it->mask & TCIF_IMAGE) item.image = it->iImage;
      if (it->mask & TCIF_PARAM) item.param = it->lParam;
      t.items.insert(t.items.begin() + at, item);
      // The first tab inserted becomes the current one. Later, inserting at or before the current
      // tab moves cur along with it: with cur 1, an insertion at 0 makes it 2, and the same tab
      // stays selected.
      if (t.cur < 0) t.cur = 0;
      else if (t.cur >= at && n > 0) ++t.cur;
      InvalidateRect(h, nullptr, TRUE);
      return at;
    }
    case TCM_SETITEMA:
    case TCM_GETITEMA: {
      auto* it = reinterpret_cast<TCITEMA*>(lp);
      if (!it || (int)wp < 0 || (int)wp >= n) return FALSE;
      TabItem& item = t.items[wp];
      if (msg == TCM_GETITEMA) {
        if (it->mask & TCIF_TEXT) CopyOut(item.text, it->pszText, it->cchTextMax);
        if (it->mask & TCIF_IMAGE) it->iImage = item.image;
        if (it->mask & TCIF_PARAM) it->lParam = item.param;
        return TRUE;
      }
      if ((it->mask & TCIF_TEXT) && it->pszText) item.text = it->pszText;
      if (it->mask & TCIF_IMAGE) item.image = it->iImage;
      if (it->mask & TCIF_PARAM) item.param = it->lParam;
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    }
    case TCM_DELETEITEM:
      if ((int)wp < 0 || (int)wp >= n) return FALSE;
      t.items.erase(t.items.begin() + wp);
      // Pulls cur back when it would point past the end: with three tabs and cur 2, deleting tab 2
      // leaves cur 1. Deleting the only tab gives -1, the value for no selection.
      if (t.cur >= (int)t.items.size()) t.cur = (int)t.items.size() - 1;
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    case TCM_DELETEALLITEMS:
      t.items.clear();
      t.cur = -1;
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    case TCM_GETITEMRECT: {
      auto rects = TabRects(h, t);
      auto* rc = reinterpret_cast<RECT*>(lp);
      if (!rc || (int)wp < 0 || (int)wp >= (int)rects.size()) return FALSE;
      *rc = rects[wp];
      return TRUE;
    }
    // The two directions are exact inverses. With a strip of 21, the window rectangle {0, 0, 300,
    // 200} gives the display rectangle {4, 25, 296, 196}, and a nonzero wParam turns that back
    // into the first.
    case TCM_ADJUSTRECT: {
      auto* rc = reinterpret_cast<RECT*>(lp);
      if (!rc) return 0;
      int sh = StripHeight(h, t);
      if (wp) {  // display rectangle -> window rectangle
        rc->left -= 4, rc->right += 4, rc->top -= sh + 4, rc->bottom += 4;
      } else {
        rc->left += 4, rc->right -= 4, rc->top += sh + 4, rc->bottom -= 4;
      }
      return 0;
    }
  }
  return DefWindowProcA(h, msg, wp, lp);
}

}  // namespace

// State exists from WM_NCCREATE to WM_NCDESTROY. Messages that arrive outside that span find no
// entry and get the default handling, so Message can count on a valid Tabs.
LRESULT TabProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    Table().Make(h);
    return DefWindowProcA(h, msg, wp, lp);
  }
  if (msg == WM_NCDESTROY) {
    Table().Take(h);
    return DefWindowProcA(h, msg, wp, lp);
  }
  auto t = Table().Get(h);
  return t ? Message(h, *t, msg, wp, lp) : DefWindowProcA(h, msg, wp, lp);
}

}  // namespace plat::comctl
