// Combo boxes: a list kept through the list box messages, shown as a
// drop-down list or with an edit field.
#include <algorithm>

#include "controls.h"

using namespace plat;
using namespace plat::ui;

namespace {

// Runs a combo box as one window procedure over a ListState. Messages with a list box twin are
// translated and handed to ListMessage; the others are handled in ComboProc. The window's text is
// what the field shows: it is copied from the selected row after messages that can change the
// selection, and typing edits it directly unless the box is a plain drop-down list. Keys select a
// row by sending CB_SETCURSEL to the box itself, so text and repaint follow that same path, and
// the parent is told through Notify.
UINT ComboToList(UINT msg) {
  switch (msg) {
    case CB_ADDSTRING: return LB_ADDSTRING;
    case CB_INSERTSTRING: return LB_INSERTSTRING;
    case CB_DELETESTRING: return LB_DELETESTRING;
    case CB_RESETCONTENT: return LB_RESETCONTENT;
    case CB_GETCOUNT: return LB_GETCOUNT;
    case CB_GETCURSEL: return LB_GETCURSEL;
    case CB_SETCURSEL: return LB_SETCURSEL;
    case CB_GETLBTEXT: return LB_GETTEXT;
    case CB_GETLBTEXTLEN: return LB_GETTEXTLEN;
    case CB_GETITEMDATA: return LB_GETITEMDATA;
    case CB_SETITEMDATA: return LB_SETITEMDATA;
    case CB_FINDSTRING: return LB_FINDSTRING;
    case CB_FINDSTRINGEXACT: return LB_FINDSTRINGEXACT;
    case CB_SELECTSTRING: return LB_SELECTSTRING;
  }
  // Zero means the message has no list box twin, and ComboProc then goes on to its own switch.
  return 0;
}

}  // namespace

LRESULT plat::ui::ComboProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // The state is made on the first message. It is null when the window is gone or holds another
  // kind of control state.
  auto s = State<ListState>(h);
  auto w = W(h);
  if (!s || !w) return 0;
  // The low two bits hold the box's type as a number, so they are compared as a whole:
  // CBS_DROPDOWNLIST is 3 and shares its bits with the other two types.
  bool list_only = (w->style & 0x3) == CBS_DROPDOWNLIST;
  if (UINT lm = ComboToList(msg)) {
    auto r = ListMessage(h, *s, lm, wp, lp, (w->style & CBS_SORT) != 0);
    // These can move or remove the selected row, so the text is rebuilt from it. With no selection
    // the field ends up empty, and text typed into an edit field is replaced too.
    if ((lm == LB_SETCURSEL || lm == LB_SELECTSTRING || lm == LB_RESETCONTENT || lm == LB_DELETESTRING)) {
      Wipe(w->text);
      if (s->sel >= 0) w->text = s->items[s->sel].text;
      InvalidateRect(h, nullptr, TRUE);
    }
    return r.value_or(CB_ERR);
  }
  switch (msg) {
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFONT:
      s->font = (HFONT)wp;
      return 0;
    case WM_GETFONT: return s->font;
    // Only the notification is sent; no open state is kept, which is why CB_GETDROPPEDSTATE
    // answers FALSE.
    case CB_SHOWDROPDOWN:
      if (wp) Notify(h, CBN_DROPDOWN);
      else Notify(h, CBN_CLOSEUP);
      return TRUE;
    case CB_GETDROPPEDSTATE: return FALSE;
    case CB_LIMITTEXT: return TRUE;
    case WM_SETFOCUS:
      InvalidateRect(h, nullptr, TRUE);
      Notify(h, CBN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      InvalidateRect(h, nullptr, TRUE);
      Notify(h, CBN_KILLFOCUS);
      return 0;
    case WM_LBUTTONDOWN:
      if (GetFocus() != h) SetFocus(h);
      Notify(h, CBN_DROPDOWN);
      return 0;
    case WM_KEYDOWN: {
      int n = (int)s->items.size();
      if (!n || (wp != VK_DOWN && wp != VK_UP)) return 0;
      // Clamped to the list: with 3 rows and row 2 selected, Down gives min(2, 3) = 2, so nothing
      // changes and no notification goes out. With no selection (-1), both keys give row 0.
      int i = wp == VK_DOWN ? std::min(n - 1, s->sel + 1) : std::max(0, s->sel - 1);
      if (i != s->sel) {
        // Selecting comes before notifying, so a parent that reads the text in its handler gets
        // the new row.
        SendMessageA(h, CB_SETCURSEL, i, 0);
        Notify(h, CBN_SELCHANGE);
      }
      return 0;
    }
    case WM_CHAR:
      if (list_only) {
        char t[2] = {(char)wp, 0};
        // The search begins after the current row, so pressing the same key again moves on to a
        // later match.
        int i = Find(*s, s->sel, t, false);
        if (i >= 0 && i != s->sel) {
          SendMessageA(h, CB_SETCURSEL, i, 0);
          Notify(h, CBN_SELCHANGE);
        }
      } else if (wp == 8) {
        // PrevChar steps back over a whole character, so a double-byte one loses both its bytes.
        if (!w->text.empty()) w->text.resize(PrevChar(w->text, w->text.size()));
        Notify(h, CBN_EDITCHANGE);
        InvalidateRect(h, nullptr, TRUE);
      } else if (wp >= 0x20) {
        // Text is kept as code-page bytes and each message adds one; control characters below 0x20
        // are dropped.
        w->text += (char)wp;
        Notify(h, CBN_EDITCHANGE);
        InvalidateRect(h, nullptr, TRUE);
      }
      return 0;
    // Reports the background as erased, since WM_PAINT fills the field itself.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      RECT r;
      GetClientRect(h, &r);
      int ih = ItemHeight(h) + 4;
      // The field takes just the top strip of a taller window: with an item height of 16 and a
      // client height of 100, the box is 20 high.
      RECT box{r.left, r.top, r.right, std::min<LONG>(r.bottom, r.top + ih)};
      FillRect(hdc, &box, GetSysColorBrush(IsWindowEnabled(h) ? COLOR_WINDOW : COLOR_3DFACE));
      RECT e = box;
      // BF_ADJUST shrinks e to the inside of the edge, and the arrow and text are placed within
      // it.
      DrawEdge(hdc, &e, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
      RECT arrow{e.right - 16, e.top, e.right, e.bottom};
      FillRect(hdc, &arrow, GetSysColorBrush(COLOR_3DFACE));
      RECT ae = arrow;
      DrawEdge(hdc, &ae, EDGE_RAISED, BF_RECT);
      // In the 16-wide arrow box the base runs from 4 to 12 and the tip is at 8, the middle.
      POINT tri[3] = {{arrow.left + 4, arrow.top + (arrow.bottom - arrow.top) / 2 - 2},
                      {arrow.right - 4, arrow.top + (arrow.bottom - arrow.top) / 2 - 2},
                      {arrow.left + 8, arrow.top + (arrow.bottom - arrow.top) / 2 + 2}};
      // The arrow of a disabled box is grey, as its text is.
      HGDIOBJ ob = SelectObject(hdc, IsWindowEnabled(h) ? GetStockObject(BLACK_BRUSH) : GetSysColorBrush(COLOR_GRAYTEXT));
      HGDIOBJ op = SelectObject(hdc, GetStockObject(NULL_PEN));
      Polygon(hdc, tri, 3);
      SelectObject(hdc, ob);
      SelectObject(hdc, op);
      HGDIOBJ oldf = SelectObject(hdc, FontOf(h));
      RECT tr{e.left + 2, e.top, arrow.left - 1, e.bottom};
      SetBkMode(hdc, TRANSPARENT);
      if (Focused(h) && list_only) {
        FillRect(hdc, &tr, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetTextColor(hdc, GetSysColor(COLOR_HIGHLIGHTTEXT));
      } else {
        SetTextColor(hdc, GetSysColor(IsWindowEnabled(h) ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
      }
      DrawTextA(hdc, w->text.c_str(), -1, &tr, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
      // The font, like the brush and pen above, is put back before EndPaint gives up the device
      // context.
      SelectObject(hdc, oldf);
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProcA(h, msg, wp, lp);
}
