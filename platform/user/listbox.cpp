// List boxes, and the list messages the combo box shares.
#include <algorithm>
#include <cstring>

#include <plat/text.h>

#include "controls.h"

using namespace plat;
using namespace plat::ui;

namespace {

// Keeps a list's rows, selection and scroll position in one ListState and answers window messages
// by changing it and invalidating the window, so that the drawing itself waits for WM_PAINT.
// ListProc offers a message to MultiMessage first when the style allows several selections, then
// to ListMessage, and handles the rest itself; an empty optional means the message was not taken.
// Arrow keys and the wheel scroll by sending WM_VSCROLL, whose handler clamps and stores the top
// row. `sel` is -1 when no row is current, and inserting or deleting rows shifts it so that it
// stays on the same row.
int Insert(ListState& s, int at, const char* text, bool sorted) {
  std::string t = text ? text : "";
  if (sorted) {
    // A sorted list ignores the position asked for. The `<=` steps past equal texts, so a
    // duplicate lands behind those already there: adding "b" to a, b, c gives position 2.
    at = 0;
    while (at < (int)s.items.size() && CompareNoCase(s.items[at].text, t) <= 0) ++at;
  } else if (at < 0 || at > (int)s.items.size()) {
    // A position outside the list, such as the -1 that LB_ADDSTRING passes, means the end.
    at = (int)s.items.size();
  }
  s.items.insert(s.items.begin() + at, Item{t, 0});
  // A row put in at or above the selection pushes it down: with `sel` 2 and `at` 1 it becomes 3.
  // The -1 of no selection is below every possible `at` and stays as it is.
  if (s.sel >= at) ++s.sel;
  return at;
}

}  // namespace

// The search starts after `start`, wraps round and looks at `start` itself last, so repeated calls
// step through the matches. With 4 rows and `start` 2 the order is 3, 0, 1, 2; a negative `start`
// gives 0 to 3. Case is ignored, and -1 means null text or no match. An empty list never enters
// the loop, which also keeps `% n` from dividing by zero.
int plat::ui::Find(const ListState& s, int start, const char* text, bool exact) {
  if (!text) return -1;
  int n = (int)s.items.size();
  std::string t = text;
  for (int k = 1; k <= n; ++k) {
    int i = ((start < 0 ? -1 : start) + k) % n;
    const std::string& v = s.items[i].text;
    // The inexact form compares only the beginning of the row; the size test first rules out rows
    // shorter than the wanted text.
    if (exact ? CompareNoCase(v, t) == 0 : (v.size() >= t.size() && CompareNoCase(v.substr(0, t.size()), t) == 0))
      return i;
  }
  return -1;
}

// Shared list messages; the combo box maps its own onto these.
std::optional<LRESULT> plat::ui::ListMessage(HWND h, ListState& s, UINT msg, WPARAM wp, LPARAM lp, bool sorted) {
  // Taken before the message changes anything, so after a deletion the new count is `n - 1`.
  int n = (int)s.items.size();
  switch (msg) {
    case LB_ADDSTRING: {
      int r = Insert(s, -1, reinterpret_cast<const char*>(lp), sorted);
      InvalidateRect(h, nullptr, TRUE);
      return r;
    }
    case LB_INSERTSTRING: {
      int r = Insert(s, (int)wp, reinterpret_cast<const char*>(lp), false);
      InvalidateRect(h, nullptr, TRUE);
      return r;
    }
    case LB_DELETESTRING:
      // wParam is unsigned; narrowing it to int lets a caller's -1 show as negative and be refused
      // before it can index the vector.
      if ((int)wp < 0 || (int)wp >= n) return LB_ERR;
      s.items.erase(s.items.begin() + wp);
      // Deleting the selected row leaves none selected. Deleting one above it moves the index up:
      // `sel` 4 becomes 3 when row 1 goes.
      if (s.sel == (int)wp) s.sel = -1;
      else if (s.sel > (int)wp) --s.sel;
      InvalidateRect(h, nullptr, TRUE);
      return n - 1;
    case LB_RESETCONTENT:
      s.items.clear();
      s.sel = -1;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case LB_GETCOUNT: return n;
    case LB_GETCURSEL: return s.sel;
    case LB_SETCURSEL:
      // An index past the end clears the selection and reports LB_ERR. A wParam of -1 passes this
      // test, clears the selection below, and also returns LB_ERR.
      if ((int)wp >= n) {
        s.sel = -1;
        InvalidateRect(h, nullptr, TRUE);
        return LB_ERR;
      }
      s.sel = (int)wp;
      InvalidateRect(h, nullptr, TRUE);
      return s.sel < 0 ? LB_ERR : s.sel;
    case LB_GETTEXT:
      if ((int)wp < 0 || (int)wp >= n || !lp) return LB_ERR;
      // The copy includes the terminating zero, so the caller's buffer needs one byte more than
      // LB_GETTEXTLEN reports.
      std::memcpy(reinterpret_cast<char*>(lp), s.items[wp].text.c_str(), s.items[wp].text.size() + 1);
      return (LRESULT)s.items[wp].text.size();
    case LB_GETTEXTLEN: return ((int)wp < 0 || (int)wp >= n) ? LB_ERR : (LRESULT)s.items[wp].text.size();
    case LB_GETITEMDATA: return ((int)wp < 0 || (int)wp >= n) ? LB_ERR : s.items[wp].data;
    case LB_SETITEMDATA:
      if ((int)wp < 0 || (int)wp >= n) return LB_ERR;
      s.items[wp].data = lp;
      return 0;
    case LB_FINDSTRING: return Find(s, (int)wp, reinterpret_cast<const char*>(lp), false);
    case LB_FINDSTRINGEXACT: return Find(s, (int)wp, reinterpret_cast<const char*>(lp), true);
    case LB_SELECTSTRING: {
      // Selects by prefix, starting after row wParam; without a match the old selection stays and
      // -1 is returned.
      int i = Find(s, (int)wp, reinterpret_cast<const char*>(lp), false);
      if (i >= 0) {
        s.sel = i;
        InvalidateRect(h, nullptr, TRUE);
      }
      return i;
    }
    case LB_GETSEL: return (int)wp == s.sel;
    case LB_GETITEMHEIGHT: return ItemHeight(h);
    case LB_GETITEMRECT: {
      auto* rc = reinterpret_cast<RECT*>(lp);
      if (!rc || (int)wp < 0 || (int)wp >= n) return LB_ERR;
      RECT client;
      GetClientRect(h, &client);
      // Rows are placed relative to the top row, so those scrolled off above get negative
      // coordinates: with `top` 5 and height 16, row 3 spans -32 to -16.
      int ih = ItemHeight(h);
      *rc = RECT{0, ((int)wp - s.top) * ih, client.right, ((int)wp - s.top + 1) * ih};
      return 0;
    }
    case LB_GETTOPINDEX: return s.top;
    // Only the lower bound is applied here; for a list with WS_VSCROLL, SyncScroll applies the
    // upper one.
    case LB_SETTOPINDEX: s.top = std::max(0, (int)wp); return 0;
  }
  return std::nullopt;
}

// Measures the control's own font and adds two pixels. Hit testing, paging and painting all call
// this, so they agree on where rows lie. The old font goes back into the DC before it is released.
int plat::ui::ItemHeight(HWND h) {
  HDC hdc = GetDC(h);
  HGDIOBJ o = SelectObject(hdc, FontOf(h));
  TEXTMETRICA tm;
  GetTextMetricsA(hdc, &tm);
  SelectObject(hdc, o);
  ReleaseDC(h, hdc);
  return tm.tmHeight + 2;
}

namespace {

// Counts whole rows only: a client height of 100 with rows of 18 gives 5. The minimum of 1 keeps
// page arithmetic working in a window lower than one row.
int VisibleRows(HWND h) {
  RECT r;
  GetClientRect(h, &r);
  return std::max(1, (int)r.bottom / ItemHeight(h));
}

// The scroll bar follows the rows: range of rows, a page of visible rows, the top row.
void SyncScroll(HWND h, ListState& s) {
  if (!(GetWindowLongA(h, GWL_STYLE) & WS_VSCROLL)) return;
  int n = (int)s.items.size(), page = VisibleRows(h);
  // The last page stays full: 20 rows with 5 visible allow `top` up to 15. When all rows fit, the
  // bound is 0.
  s.top = std::clamp(s.top, 0, std::max(0, n - page));
  SCROLLINFO now{sizeof now, SIF_ALL, 0, 0, 0, 0, 0};
  GetScrollInfo(h, SB_VERT, &now);
  // Nothing is set when the bar already shows these values, which spares a redraw at every paint.
  if (now.nMin == 0 && now.nMax == std::max(0, n - 1) && (int)now.nPage == std::min(page, n) && now.nPos == s.top) return;
  SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, std::max(0, n - 1), (UINT)std::min(page, n), s.top, 0};
  SetScrollInfo(h, SB_VERT, &si, TRUE);
}

// Keeps a row in view the way a user scrolls: through WM_VSCROLL to the list.
void ShowRow(HWND h, ListState& s, int row) {
  int page = VisibleRows(h);
  // A row above the view becomes the top row; one below becomes the last visible row. With 5
  // visible rows, showing row 9 asks for top 5. A row already in view sends nothing.
  if (row < s.top) SendMessageA(h, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, row), 0);
  else if (row >= s.top + page) SendMessageA(h, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, row - page + 1), 0);
}

// The messages of a list box with several selections: each row keeps its
// own selected flag, `sel` is the focused row.
std::optional<LRESULT> MultiMessage(HWND h, ListState& s, UINT msg, WPARAM wp, LPARAM lp, bool notify) {
  int n = (int)s.items.size();
  // The state must be updated before this is called, since the notified parent may query the list
  // at once.
  auto changed = [&] {
    InvalidateRect(h, nullptr, TRUE);
    if (notify) Notify(h, LBN_SELCHANGE);
  };
  switch (msg) {
    case LB_SETSEL:  // lParam -1: every row
      if ((int)lp == -1) {
        for (auto& it : s.items) it.selected = wp != 0;
      } else {
        if ((int)lp < 0 || (int)lp >= n) return LB_ERR;
        s.items[lp].selected = wp != 0;
        // Setting a single row also moves the focus to it; setting every row leaves the focus
        // alone. Neither sends LBN_SELCHANGE, which is kept for user input.
        s.sel = (int)lp;
      }
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case LB_GETSEL: return (int)wp < 0 || (int)wp >= n ? LB_ERR : (s.items[wp].selected ? 1 : 0);
    case LB_GETSELCOUNT:
      return (LRESULT)std::count_if(s.items.begin(), s.items.end(), [](const Item& it) { return it.selected; });
    case LB_GETSELITEMS: {  // at most wParam indices into the caller's array
      int* out = reinterpret_cast<int*>(lp);
      if (!out) return LB_ERR;
      int k = 0;
      // Stops at the caller's capacity, so with rows 1, 4 and 6 selected and room for 2, the array
      // receives 1 and 4 and the result is 2.
      for (int i = 0; i < n && k < (int)wp; ++i)
        if (s.items[i].selected) out[k++] = i;
      return k;
    }
    // Answering here keeps the message from reaching ListMessage, which would treat `sel` as the
    // one selection.
    case LB_SETCURSEL: return LB_ERR;
    case LB_GETCURSEL:
    case LB_GETCARETINDEX: return s.sel;
    case LB_SETCARETINDEX:
      if ((int)wp < 0 || (int)wp >= n) return LB_ERR;
      s.sel = (int)wp;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_LBUTTONDOWN: {
      if (GetFocus() != h) SetFocus(h);
      int i = s.top + GET_Y_LPARAM(lp) / ItemHeight(h);
      if (i < 0 || i >= n) return 0;
      bool extended = (GetWindowLongA(h, GWL_STYLE) & LBS_EXTENDEDSEL) != 0;
      // In an extended list a plain click leaves just the clicked row selected. With Ctrl, or in a
      // list without LBS_EXTENDEDSEL, the other rows keep their flags.
      if (extended && !(wp & MK_CONTROL)) {
        for (auto& it : s.items) it.selected = false;
        s.items[i].selected = true;
      } else {
        s.items[i].selected = !s.items[i].selected;  // a click toggles the row
      }
      s.sel = i;
      changed();
      return 0;
    }
    case WM_KEYDOWN: {
      if (!n) return 0;
      // With no focused row yet, keys count from row 0, so the first Down goes to row 1.
      int i = s.sel < 0 ? 0 : s.sel;
      if (wp == VK_DOWN) i = std::min(n - 1, i + 1);
      else if (wp == VK_UP) i = std::max(0, i - 1);
      else if (wp == VK_HOME) i = 0;
      else if (wp == VK_END) i = n - 1;
      else if (wp == VK_SPACE) {
        s.items[i].selected = !s.items[i].selected;
        s.sel = i;
        changed();
        return 0;
      } else {
        return 0;
      }
      s.sel = i;
      // Arrow keys, Home and End move the focus without touching the selected flags, hence no
      // LBN_SELCHANGE; Space does the selecting.
      ShowRow(h, s, i);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace

LRESULT plat::ui::ListProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto s = State<ListState>(h);
  auto w = W(h);
  if (!s || !w) return 0;
  bool multi = (w->style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0;
  // This must come before ListMessage, because both answer LB_GETSEL, LB_SETCURSEL and
  // LB_GETCURSEL, with different meanings.
  if (multi)
    if (auto r = MultiMessage(h, *s, msg, wp, lp, (w->style & LBS_NOTIFY) != 0)) return *r;
  if (auto r = ListMessage(h, *s, msg, wp, lp, (w->style & LBS_SORT) != 0)) return *r;
  bool notify = (w->style & LBS_NOTIFY) != 0;
  switch (msg) {
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFONT:
      s->font = (HFONT)wp;
      return 0;
    case WM_GETFONT: return s->font;
    case WM_SETFOCUS:
    case WM_KILLFOCUS: InvalidateRect(h, nullptr, TRUE); return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      if (GetFocus() != h) SetFocus(h);
      int i = s->top + GET_Y_LPARAM(lp) / ItemHeight(h);
      if (i >= 0 && i < (int)s->items.size()) {
        // Compared before `sel` is overwritten, so clicking the selected row again sends no
        // LBN_SELCHANGE. A double click can send both notifications, the change first.
        bool changed = s->sel != i;
        s->sel = i;
        InvalidateRect(h, nullptr, TRUE);
        if (notify && changed) Notify(h, LBN_SELCHANGE);
        if (notify && msg == WM_LBUTTONDBLCLK) Notify(h, LBN_DBLCLK);
      }
      return 0;
    }
    case WM_KEYDOWN: {
      int n = (int)s->items.size();
      if (!n) return 0;
      // `sel` may be -1 here; Down then gives 0, and Up gives max(0, -2), also 0.
      int i = s->sel;
      if (wp == VK_DOWN) i = std::min(n - 1, i + 1);
      else if (wp == VK_UP) i = std::max(0, i - 1);
      else if (wp == VK_HOME) i = 0;
      else if (wp == VK_END) i = n - 1;
      else return 0;
      if (i != s->sel) {
        s->sel = i;
        ShowRow(h, *s, i);
        InvalidateRect(h, nullptr, TRUE);
        if (notify) Notify(h, LBN_SELCHANGE);
      }
      return 0;
    }
    case WM_VSCROLL: {
      int n = (int)s->items.size(), page = VisibleRows(h), top = s->top;
      switch (LOWORD(wp)) {
        case SB_LINEUP: --top; break;
        case SB_LINEDOWN: ++top; break;
        case SB_PAGEUP: top -= page; break;
        case SB_PAGEDOWN: top += page; break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK: top = (short)HIWORD(wp); break;
        case SB_TOP: top = 0; break;
        case SB_BOTTOM: top = n; break;
      }
      // Every scroll code ends at this clamp, so the cases above may overshoot; SB_BOTTOM simply
      // asks for row `n`.
      top = std::clamp(top, 0, std::max(0, n - page));
      if (top != s->top) {
        s->top = top;
        InvalidateRect(h, nullptr, TRUE);
      }
      SyncScroll(h, *s);
      return 0;
    }
    case WM_MOUSEWHEEL: {
      // Three lines per full notch: a delta of 240 is 2 steps and sends SB_LINEUP six times. The
      // division drops a movement smaller than one notch.
      int steps = (short)HIWORD(wp) / WHEEL_DELTA;
      for (int k = 0; k < std::abs(steps) * 3; ++k) SendMessageA(h, WM_VSCROLL, steps > 0 ? SB_LINEUP : SB_LINEDOWN, 0);
      return 0;
    }
    // WM_PAINT fills the whole client area, so erasing first would only cause flicker.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      // Done before drawing because it may clamp `top`, for example after rows were deleted, and
      // the loop below starts from `top`.
      SyncScroll(h, *s);
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      RECT r;
      GetClientRect(h, &r);
      HBRUSH br = CtlColor(h, hdc, WM_CTLCOLORLISTBOX);
      // The brush from CtlColor comes first; the system window colour is used when there is none.
      FillRect(hdc, &r, br ? br : GetSysColorBrush(COLOR_WINDOW));
      HGDIOBJ oldf = SelectObject(hdc, FontOf(h));
      int ih = ItemHeight(h);
      SetBkMode(hdc, TRANSPARENT);
      const bool enabled = IsWindowEnabled(h);
      for (int i = s->top; i < (int)s->items.size(); ++i) {
        RECT ir{r.left, r.top + (i - s->top) * ih, r.right, r.top + (i - s->top + 1) * ih};
        if (ir.top >= r.bottom) break;
        // With several selections the highlight follows each row's own flag, and `sel` only places
        // the focus frame.
        if (multi ? s->items[i].selected : i == s->sel) {
          FillRect(hdc, &ir, GetSysColorBrush(COLOR_HIGHLIGHT));
          SetTextColor(hdc, GetSysColor(COLOR_HIGHLIGHTTEXT));
        } else {
          SetTextColor(hdc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
        }
        RECT tr = ir;
        tr.left += 2;
        DrawTextA(hdc, s->items[i].text.c_str(), -1, &tr, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        if (i == s->sel && Focused(h)) DrawFocusRect(hdc, &ir);
      }
      // A focused box without a focused row (an empty one, or none chosen
      // yet) frames its first row's place, as Windows does, so that the
      // focus shows.
      if (Focused(h) && (s->sel < 0 || s->sel >= (int)s->items.size())) {
        RECT ir{r.left, r.top, r.right, std::min<LONG>(r.bottom, r.top + ih)};
        DrawFocusRect(hdc, &ir);
      }
      SelectObject(hdc, oldf);
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProcA(h, msg, wp, lp);
}
