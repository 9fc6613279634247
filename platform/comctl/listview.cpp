// The report list view: columns (a zero width hides a column that keeps its
// data), rows of texts with an image, selection and focus state, header
// clicks, mouse and keys, and scrolling by whole rows.
#include <algorithm>
#include <cstring>

#include <plat/text.h>

#include "comctl_internal.h"

namespace plat::comctl {

namespace {

// Implements the list view and its header, two window classes that work on one ListView record per
// list window. ListViewProc makes the record at WM_NCCREATE, passes later messages to Message and
// drops the record at WM_NCDESTROY; HeaderProc looks up its parent's record and keeps no columns
// of its own. State changes of existing rows run through ChangeState and SetState, which repaint
// and tell the parent. User scrolling is sent as WM_VSCROLL and ends in ScrollTo. Notifications
// are synchronous, so the parent may call back into the list before a handler goes on.
constexpr size_t kMaxText = 64 * 1024;  // a cell keeps at most this many bytes
constexpr int kScrollW = 16;

// A column's position in ListView::cols is its subitem number and the index of its cells in
// Row::texts, so inserting or deleting a column has to shift both.
struct Column {
  std::string text;        // code-page text
  std::u16string written;  // inserted through the W call: drawn as written
  int width = 0;
  int fmt = LVCFMT_LEFT;
};
// A row may have fewer texts than there are columns; readers take a missing cell as empty.
struct Row {
  std::vector<std::string> texts;
  // Index into the small image list, drawn in column 0; a negative value draws no image.
  int image = 0;
  UINT state = 0;
  LPARAM param = 0;
};
struct ListView {
  std::vector<Column> cols;
  std::vector<Row> rows;
  DWORD ex = 0;
  // Row height and drawing use only small; the other two are stored, handed back and destroyed
  // with the list.
  HIMAGELIST small = 0, normal = 0, state_list = 0;
  HWND header = 0;
  HFONT font = 0;
  // Index of the first row shown. ScrollTo keeps it between 0 and the value at which the last page
  // is full.
  int top = 0;
  int mark = -1;
  int pressed = -2;  // row under the last button press (-1: none), -2: no press pending
  bool focused = false;
  COLORREF bk = CLR_DEFAULT, text = CLR_DEFAULT, text_bk = CLR_DEFAULT;
};

// Built on the first call and shared by both window procedures, which is how the header reaches
// its list's columns.
StateTable<ListView>& Lists() {
  static StateTable<ListView> t;
  return t;
}

// Null and the callback marker give an empty text. strnlen reads no further than kMaxText bytes,
// so a longer text is cut there.
std::string Cut(const char* s) {
  if (!s || s == LPSTR_TEXTCALLBACKA) return {};
  size_t n = strnlen(s, kMaxText);
  return std::string(s, n);
}

int TextHeight(HWND h, const ListView& lv) {
  HDC dc = GetDC(h);
  HGDIOBJ old = SelectObject(dc, lv.font ? lv.font : GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRICA tm{};
  GetTextMetricsA(dc, &tm);
  // The old font goes back before the DC is released, so the DC does not keep the list's font
  // selected.
  SelectObject(dc, old);
  ReleaseDC(h, dc);
  // The fallback keeps the height positive, as PerPage and HitRow divide by the row height.
  return tm.tmHeight > 0 ? tm.tmHeight : 13;
}

int RowHeight(HWND h, const ListView& lv) {
  int cy = 0, cx = 0;
  // If the handle no longer names a list, cy stays 0 and the text alone decides the height.
  if (lv.small) ImageList_GetIconSize(lv.small, &cx, &cy);
  // Text of 13 and icons of 16 give max(16, 17) = 17.
  return std::max(TextHeight(h, lv) + 3, cy + 1);
}
int HeaderHeight(HWND h, const ListView& lv) {
  // A header that is absent or created hidden takes no room, so the rows start at the top edge.
  if (!lv.header || !(GetWindowLongA(lv.header, GWL_STYLE) & WS_VISIBLE)) return 0;
  return TextHeight(h, lv) + 7;
}
int PerPage(HWND h, const ListView& lv) {
  RECT rc;
  GetClientRect(h, &rc);
  // Counts whole rows only: a client height of 200 with a header of 20 and rows of 17 gives 180 /
  // 17 = 10. The minimum of 1 keeps paging and scrolling moving in a very low window.
  return std::max(1, (int)(rc.bottom - HeaderHeight(h, lv)) / RowHeight(h, lv));
}
bool NeedsScroll(HWND h, const ListView& lv) { return (int)lv.rows.size() > PerPage(h, lv); }

// Adds the widths of the columns before col; with col equal to the column count it gives the total
// width. Hidden columns add 0.
int ColumnLeft(const ListView& lv, int col) {
  int x = 0;
  for (int i = 0; i < col && i < (int)lv.cols.size(); ++i) x += lv.cols[i].width;
  return x;
}

// With top 5, a header of 20 and rows of 17, row 7 starts at 20 + 2 * 17 = 54. Rows above the
// first visible one get a rectangle that lies higher up, under the header or outside the window.
RECT RowRect(HWND h, const ListView& lv, int row) {
  int rh = RowHeight(h, lv), top = HeaderHeight(h, lv) + (row - lv.top) * rh;
  return RECT{0, top, ColumnLeft(lv, (int)lv.cols.size()), top + rh};
}

void InvalidateRow(HWND h, const ListView& lv, int row) {
  RECT rc = RowRect(h, lv, row);
  RECT client;
  GetClientRect(h, &client);
  rc.right = client.right;
  InvalidateRect(h, &rc, TRUE);
}

// Gives -1 on the header, right of the last column and below the last row, so a hit is a valid row
// index.
int HitRow(HWND h, const ListView& lv, POINT pt) {
  int hh = HeaderHeight(h, lv);
  if (pt.y < hh || pt.x < 0 || pt.x >= ColumnLeft(lv, (int)lv.cols.size())) return -1;
  int row = lv.top + (pt.y - hh) / RowHeight(h, lv);
  return row < (int)lv.rows.size() ? row : -1;
}

// Changes a row's state and tells the parent (old and new state).
void SetState(HWND h, ListView& lv, int row, UINT state, UINT mask) {
  if (row < 0 || row >= (int)lv.rows.size()) return;
  // Bits outside mask survive: old 0x3 with state 0 and mask 0x2 gives 0x1.
  UINT old = lv.rows[row].state, now = (old & ~mask) | (state & mask);
  // Without a change there is no notification, so a parent that sets the same state again from its
  // handler does not start a loop.
  if (old == now) return;
  // Stored before the parent is told, so a parent that asks for the state in its handler reads the
  // new one.
  lv.rows[row].state = now;
  InvalidateRow(h, lv, row);
  NMLISTVIEW nm{};
  nm.iItem = row;
  nm.uNewState = now;
  nm.uOldState = old;
  nm.uChanged = LVIF_STATE;
  nm.lParam = lv.rows[row].param;
  NotifyParent(h, LVN_ITEMCHANGED, &nm.hdr);
}

// Applies a state change as the control does: one selection in a
// single-selection list, one focused row in any list.
void ChangeState(HWND h, ListView& lv, int row, UINT state, UINT mask) {
  bool single = (GetWindowLongA(h, GWL_STYLE) & LVS_SINGLESEL) != 0;
  // The other rows lose the focus first, so the parent hears of the loss before the gain. The loop
  // reads the row count anew each time, since a handler may have changed it.
  if (row >= 0 && (mask & LVIS_FOCUSED) && (state & LVIS_FOCUSED))
    for (int i = 0; i < (int)lv.rows.size(); ++i)
      if (i != row && (lv.rows[i].state & LVIS_FOCUSED)) SetState(h, lv, i, 0, LVIS_FOCUSED);
  if (row >= 0 && single && (mask & LVIS_SELECTED) && (state & LVIS_SELECTED))
    for (int i = 0; i < (int)lv.rows.size(); ++i)
      if (i != row && (lv.rows[i].state & LVIS_SELECTED)) SetState(h, lv, i, 0, LVIS_SELECTED);
  // A negative row means all rows. The focus bit is taken out of the mask because at most one row
  // may have it.
  if (row < 0) {
    for (int i = 0; i < (int)lv.rows.size(); ++i) SetState(h, lv, i, state, mask & ~LVIS_FOCUSED);
    return;
  }
  // The mark follows the selection even if the row was selected already and SetState finds nothing
  // to change.
  if ((mask & LVIS_SELECTED) && (state & LVIS_SELECTED)) lv.mark = row;
  SetState(h, lv, row, state, mask);
}

void ScrollTo(HWND h, ListView& lv, int top) {
  // 30 rows with 10 to a page give 20, so the last page is shown full and no further.
  int maxtop = std::max(0, (int)lv.rows.size() - PerPage(h, lv));
  top = std::clamp(top, 0, maxtop);
  // Returning without a change at the limits is what lets EnsureVisible notice that scrolling has
  // come to an end.
  if (top == lv.top) return;
  lv.top = top;
  InvalidateRect(h, nullptr, TRUE);
}

// Makes a row visible the way a user scrolls: through WM_VSCROLL to the list itself.
void EnsureVisible(HWND h, ListView& lv, int row) {
  int page = PerPage(h, lv);
  for (int guard = 0; guard < 100000 && row < lv.top; ++guard) {
    int before = lv.top;
    SendMessageA(h, WM_VSCROLL, SB_LINEUP, 0);
    // If a step moved nothing, because a limit is reached or the message was handled elsewhere,
    // further steps would not help.
    if (lv.top == before) break;
  }
  for (int guard = 0; guard < 100000 && row >= lv.top + page; ++guard) {
    int before = lv.top;
    SendMessageA(h, WM_VSCROLL, SB_LINEDOWN, 0);
    if (lv.top == before) break;
  }
}

void FocusRow(HWND h, ListView& lv, int row) {
  if (lv.rows.empty()) return;
  // A key that steps past either end stays on the first or last row.
  row = std::clamp(row, 0, (int)lv.rows.size() - 1);
  ChangeState(h, lv, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  EnsureVisible(h, lv, row);
}

int FocusedRow(const ListView& lv) {
  for (int i = 0; i < (int)lv.rows.size(); ++i)
    if (lv.rows[i].state & LVIS_FOCUSED) return i;
  return -1;
}

void Activate(HWND h, ListView& lv, int row, POINT pt) {
  NMITEMACTIVATE nm{};
  nm.iItem = row;
  nm.ptAction = pt;
  // Row -1 is allowed and leaves the state 0; any other row must be a valid index.
  if (row >= 0) nm.uNewState = lv.rows[row].state;
  NotifyParent(h, LVN_ITEMACTIVATE, &nm.hdr);
}

// Returns the parent's answer; the right-button handler uses it to decide whether a context menu
// message follows.
LRESULT Click(HWND h, UINT code, int row, POINT pt) {
  NMITEMACTIVATE nm{};
  nm.iItem = row;
  nm.iSubItem = 0;
  nm.ptAction = pt;
  return NotifyParent(h, code, &nm.hdr);
}

// Both special values mean that no colour was chosen, so the system colour is read at each use and
// follows a change of it.
COLORREF Or(COLORREF c, int sys) { return c == CLR_DEFAULT || c == CLR_NONE ? GetSysColor(sys) : c; }

// A selection the list shows without the focus: Windows draws it in the
// button face, which on this machine's light face is hardly told from a
// white row; it is drawn halfway to the shadow colour, so that the chosen
// row still reads as chosen, its text in the list's own colour.
COLORREF InactiveSelection() {
  const COLORREF face = GetSysColor(COLOR_3DFACE), shadow = GetSysColor(COLOR_3DSHADOW);
  // Averages each channel: a face of 240 and a shadow of 160 give 200.
  return RGB((GetRValue(face) + GetRValue(shadow)) / 2, (GetGValue(face) + GetGValue(shadow)) / 2,
             (GetBValue(face) + GetBValue(shadow)) / 2);
}

void Paint(HWND h, ListView& lv) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  RECT client;
  GetClientRect(h, &client);
  // The whole client area is filled here because WM_ERASEBKGND reports the background as done
  // without drawing.
  HBRUSH bk = CreateSolidBrush(Or(lv.bk, COLOR_WINDOW));
  FillRect(dc, &client, bk);
  DeleteObject(bk);
  HGDIOBJ oldf = SelectObject(dc, lv.font ? lv.font : GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  DWORD style = GetWindowLongA(h, GWL_STYLE);
  bool full = (lv.ex & LVS_EX_FULLROWSELECT) != 0;
  int rh = RowHeight(h, lv), hh = HeaderHeight(h, lv);
  int icx = 0, icy = 0;
  if (lv.small) ImageList_GetIconSize(lv.small, &icx, &icy);
  // Rows, grid and frames end here, which leaves the strip for the scroll bar free when there is
  // one.
  int right = client.right - (NeedsScroll(h, lv) ? kScrollW : 0);
  HPEN grid = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_3DLIGHT));
  // A disabled list draws its rows' text grey, as every disabled control.
  const COLORREF text = IsWindowEnabled(h) ? Or(lv.text, COLOR_WINDOWTEXT) : GetSysColor(COLOR_GRAYTEXT);
  for (int row = lv.top; row < (int)lv.rows.size(); ++row) {
    RECT rr = RowRect(h, lv, row);
    if (rr.top >= client.bottom) break;
    const Row& r = lv.rows[row];
    // Without the focus a selection shows only if the list has LVS_SHOWSELALWAYS; the row's state
    // itself is not touched.
    bool sel = (r.state & LVIS_SELECTED) && (lv.focused || (style & LVS_SHOWSELALWAYS));
    COLORREF sel_bk = lv.focused ? GetSysColor(COLOR_HIGHLIGHT) : InactiveSelection();
    COLORREF sel_fg = lv.focused ? GetSysColor(COLOR_HIGHLIGHTTEXT) : text;
    // The highlight starts beside the icon: 20 for an icon 16 wide, 2 without icons.
    int label_left = icx ? icx + 4 : 2;
    if (sel) {
      RECT hl = full ? RECT{label_left, rr.top, std::min<LONG>(rr.right, right), rr.bottom}
                     : RECT{label_left, rr.top, std::min(lv.cols.empty() ? 0 : lv.cols[0].width, right), rr.bottom};
      HBRUSH b = CreateSolidBrush(sel_bk);
      FillRect(dc, &hl, b);
      DeleteObject(b);
    }
    for (int c = 0; c < (int)lv.cols.size(); ++c) {
      const Column& col = lv.cols[c];
      if (col.width <= 0) continue;
      int x0 = ColumnLeft(lv, c);
      RECT cell{x0, rr.top, std::min(x0 + col.width, right), rr.bottom};
      if (cell.right <= cell.left) continue;
      if (c == 0 && lv.small && r.image >= 0) {
        // Clipping keeps the icon inside a first column that is narrower than the icon.
        HRGN clip = CreateRectRgn(cell.left, cell.top, cell.right, cell.bottom);
        SelectClipRgn(dc, clip);
        ImageList_Draw(lv.small, r.image, dc, cell.left + 1, cell.top + (rh - icy) / 2, ILD_TRANSPARENT);
        // A null region removes the clip; otherwise the texts of the following cells would be cut
        // away.
        SelectClipRgn(dc, 0);
        DeleteObject(clip);
        cell.left += icx + 2;
      }
      RECT tr{cell.left + (c == 0 ? 2 : 4), cell.top, cell.right - 4, cell.bottom};
      if (tr.right <= tr.left) continue;
      const std::string& t = c < (int)r.texts.size() ? r.texts[c] : std::string();
      bool hl = sel && (full || c == 0);
      SetTextColor(dc, hl ? sel_fg : text);
      UINT align = (col.fmt & LVCFMT_JUSTIFYMASK) == LVCFMT_CENTER ? DT_CENTER
                   : (col.fmt & LVCFMT_JUSTIFYMASK) == LVCFMT_RIGHT ? DT_RIGHT
                                                                    : DT_LEFT;
      DrawTextA(dc, t.c_str(), (int)t.size(), &tr, align | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
    if ((r.state & LVIS_FOCUSED) && lv.focused) {
      RECT fr{label_left, rr.top, full ? std::min<LONG>(rr.right, right) : (lv.cols.empty() ? 0 : lv.cols[0].width),
              rr.bottom};
      DrawFocusRect(dc, &fr);
    }
  }
  // A focused list without a focused row (an empty one, or none focused yet)
  // still shows the focus: a frame where its first row lies, so that a tab
  // stop never looks unfocused.
  if (lv.focused && FocusedRow(lv) < 0) {
    RECT fr = RowRect(h, lv, lv.top);
    // Without columns the row has no width, so the frame then takes the full width up to the
    // scroll bar.
    fr.right = fr.right > 0 ? std::min<LONG>(fr.right, right) : right;
    if (fr.right > fr.left && fr.top < client.bottom) DrawFocusRect(dc, &fr);
  }
  if (lv.ex & LVS_EX_GRIDLINES) {
    HGDIOBJ oldp = SelectObject(dc, grid);
    int bottom = client.bottom;
    // The line lies on the last pixel row of each list row: a header of 20 and rows of 17 give 36,
    // 53 and so on. It continues below the last row down to the window's edge.
    for (int y = hh + rh - 1; y < bottom; y += rh) {
      MoveToEx(dc, 0, y, nullptr);
      LineTo(dc, right, y);
    }
    for (int c = 0, x = 0; c < (int)lv.cols.size(); ++c) {
      x += lv.cols[c].width;
      // A hidden column ends where its predecessor ends and needs no line of its own.
      if (lv.cols[c].width <= 0) continue;
      MoveToEx(dc, x - 1, hh, nullptr);
      LineTo(dc, x - 1, bottom);
    }
    SelectObject(dc, oldp);
  }
  // The pen must be out of the DC before it is deleted, which the SelectObject above ensures.
  DeleteObject(grid);
  if (NeedsScroll(h, lv)) {  // a plain vertical bar: arrows at the ends, the thumb between
    RECT bar{right, hh, client.right, client.bottom};
    FillRect(dc, &bar, GetSysColorBrush(COLOR_SCROLLBAR));
    RECT up{right, hh, client.right, hh + kScrollW}, down{right, client.bottom - kScrollW, client.right, client.bottom};
    for (RECT* b : {&up, &down}) {
      FillRect(dc, b, GetSysColorBrush(COLOR_3DFACE));
      DrawEdge(dc, b, EDGE_RAISED, BF_RECT);
    }
    int track = std::max(1, (int)(down.top - up.bottom)), n = (int)lv.rows.size(), page = PerPage(h, lv);
    // The thumb's length is the page's share of the rows: a track of 160, 40 rows and a page of 10
    // give 40. Its place follows top: at row 15 it lies (160 - 40) * 15 / 30 = 60 below the up
    // arrow. The minimum of 8 keeps it visible in long lists.
    int th = std::max(8, track * page / n), ty = up.bottom + (track - th) * lv.top / std::max(1, n - page);
    RECT thumb{right, ty, client.right, ty + th};
    FillRect(dc, &thumb, GetSysColorBrush(COLOR_3DFACE));
    DrawEdge(dc, &thumb, EDGE_RAISED, BF_RECT);
  }
  SelectObject(dc, oldf);
  EndPaint(h, &ps);
}

// A press on the drawn scroll bar: arrows scroll a row, the track a page.
bool ScrollBarPress(HWND h, ListView& lv, POINT pt) {
  RECT client;
  GetClientRect(h, &client);
  // False means that the press is not on the bar and the caller goes on to look for a row.
  if (!NeedsScroll(h, lv) || pt.x < client.right - kScrollW) return false;
  int hh = HeaderHeight(h, lv);
  if (pt.y < hh) return false;
  // The track is divided at the middle of the bar and not at the thumb: a press in the upper half
  // pages up, one in the lower half pages down.
  WPARAM code;
  if (pt.y < hh + kScrollW) code = SB_LINEUP;
  else if (pt.y >= client.bottom - kScrollW) code = SB_LINEDOWN;
  else code = pt.y < (hh + client.bottom) / 2 ? SB_PAGEUP : SB_PAGEDOWN;
  SendMessageA(h, WM_VSCROLL, code, 0);
  return true;
}

void DeleteRow(HWND h, ListView& lv, int row, bool notify) {
  if (notify) {
    NMLISTVIEW nm{};
    nm.iItem = row;
    nm.lParam = lv.rows[row].param;
    // Sent before the row is erased, so the parent can still read its texts and free what its
    // param refers to.
    NotifyParent(h, LVN_DELETEITEM, &nm.hdr);
  }
  lv.rows.erase(lv.rows.begin() + row);
  // A mark past the new end would name no row, so it is cleared.
  if (lv.mark >= (int)lv.rows.size()) lv.mark = -1;
}

void SetCell(ListView& lv, int row, int sub, const char* text) {
  auto& texts = lv.rows[row].texts;
  // Grows the row just far enough; cells between the old end and sub become empty. The callers
  // have checked row and sub.
  if ((int)texts.size() <= sub) texts.resize(sub + 1);
  texts[sub] = Cut(text);
}

LRESULT Message(HWND h, ListView& lv, UINT msg, WPARAM wp, LPARAM lp) {
  int n = (int)lv.rows.size();
  switch (msg) {
    case WM_CREATE: {
      DWORD style = GetWindowLongA(h, GWL_STYLE);
      // Created as a child of the list, because HeaderProc finds the columns through GetParent.
      // Its visible style decides later whether HeaderHeight reserves room.
      lv.header = CreateWindowExA(0, WC_HEADERA, "", WS_CHILD | ((style & LVS_NOCOLUMNHEADER) ? 0 : WS_VISIBLE), 0, 0,
                                  0, 0, h, 0, 0, nullptr);
      SendMessageA(h, WM_SIZE, 0, 0);
      return 0;
    }
    case WM_SIZE: {
      RECT rc;
      GetClientRect(h, &rc);
      if (lv.header) MoveWindow(lv.header, 0, 0, rc.right, HeaderHeight(h, lv), TRUE);
      // A higher window shows more rows, so the old top may now lie past the last full page and
      // has to be limited again.
      ScrollTo(h, lv, lv.top);
      return 0;
    }
    case WM_SETFONT:
      lv.font = (HFONT)wp;
      if (lv.header) SendMessageA(lv.header, WM_SETFONT, wp, lp);
      // A new font changes the heights of header and rows, so the size step places the header and
      // limits top again.
      SendMessageA(h, WM_SIZE, 0, 0);
      if (lp) InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_GETFONT: return (LRESULT)lv.font;
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: Paint(h, lv); return 0;
    case WM_GETDLGCODE: {
      const MSG* m = reinterpret_cast<const MSG*>(lp);
      LRESULT code = DLGC_WANTARROWS | DLGC_WANTCHARS;
      // Claims the Return key, so that a dialog passes it to the list instead of pressing its
      // default button; Tab and Escape stay with the dialog.
      if (m && m->message == WM_KEYDOWN && m->wParam == VK_RETURN) code |= DLGC_WANTALLKEYS;
      return code;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
      lv.focused = msg == WM_SETFOCUS;
      InvalidateRect(h, nullptr, TRUE);
      NMHDR hdr{};
      NotifyParent(h, lv.focused ? NM_SETFOCUS : NM_KILLFOCUS, &hdr);
      return 0;
    }
    case WM_MOUSEACTIVATE: return MA_ACTIVATE;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN: {
      POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      // Taking the focus first lets the parent receive NM_SETFOCUS before any change of selection.
      if (GetFocus() != h) SetFocus(h);
      if (msg == WM_LBUTTONDOWN && ScrollBarPress(h, lv, pt)) return 0;
      int row = HitRow(h, lv, pt);
      // A press on no row clears the selection in a single-selection list and leaves it alone in
      // others.
      if (row >= 0) ChangeState(h, lv, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
      else if (GetWindowLongA(h, GWL_STYLE) & LVS_SINGLESEL) ChangeState(h, lv, -1, 0, LVIS_SELECTED);
      // Kept for the release, which reports the row that was pressed even if the pointer has moved
      // since.
      lv.pressed = row;
      return 0;
    }
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: {
      // A release without a pending press is ignored. After a double click pressed is -2 again, so
      // its second release sends no further NM_CLICK.
      if (lv.pressed == -2) return 0;
      int row = lv.pressed;
      // Cleared before the parent is told, so a handler that runs its own message loop does not
      // find the press still pending.
      lv.pressed = -2;
      POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      if (msg == WM_LBUTTONUP) {
        Click(h, NM_CLICK, row, pt);
      } else if (!Click(h, NM_RCLICK, row, pt)) {  // a parent that took the right click gets no context menu
        POINT sp = pt;
        // WM_CONTEXTMENU carries screen coordinates, while the mouse message gave client ones.
        ClientToScreen(h, &sp);
        SendMessageA(GetParent(h), WM_CONTEXTMENU, (WPARAM)h, MAKELPARAM(sp.x, sp.y));
      }
      return 0;
    }
    case WM_LBUTTONDBLCLK: {
      POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      int row = HitRow(h, lv, pt);
      if (row >= 0) ChangeState(h, lv, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
      lv.pressed = -2;
      Click(h, NM_DBLCLK, row, pt);
      // Activation follows the double-click notice and is sent only for a hit on a row.
      if (row >= 0) Activate(h, lv, row, pt);
      return 0;
    }
    case WM_MOUSEWHEEL: {
      // A delta of 240 is 2 steps and scrolls 6 rows; a delta smaller than WHEEL_DELTA gives 0
      // steps.
      int steps = (short)HIWORD(wp) / WHEEL_DELTA;
      for (int i = 0; i < std::abs(steps) * 3; ++i) SendMessageA(h, WM_VSCROLL, steps > 0 ? SB_LINEUP : SB_LINEDOWN, 0);
      return 0;
    }
    case WM_VSCROLL: {
      int page = PerPage(h, lv);
      switch (LOWORD(wp)) {
        case SB_LINEUP: ScrollTo(h, lv, lv.top - 1); break;
        case SB_LINEDOWN: ScrollTo(h, lv, lv.top + 1); break;
        case SB_PAGEUP: ScrollTo(h, lv, lv.top - page); break;
        case SB_PAGEDOWN: ScrollTo(h, lv, lv.top + page); break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK: ScrollTo(h, lv, (short)HIWORD(wp)); break;
        case SB_TOP: ScrollTo(h, lv, 0); break;
        // The row count lies past the last valid top; ScrollTo brings it back to the last full
        // page.
        case SB_BOTTOM: ScrollTo(h, lv, n); break;
      }
      return 0;
    }
    case WM_KEYDOWN: {
      NMLVKEYDOWN kd{};
      kd.wVKey = (WORD)wp;
      NotifyParent(h, LVN_KEYDOWN, &kd.hdr);
      // Read after LVN_KEYDOWN, so a focus that the parent moved in its handler is the starting
      // point.
      int cur = FocusedRow(lv), page = PerPage(h, lv);
      switch (wp) {
        case VK_UP: FocusRow(h, lv, cur < 0 ? 0 : cur - 1); break;
        case VK_DOWN: FocusRow(h, lv, cur < 0 ? 0 : cur + 1); break;
        case VK_HOME: FocusRow(h, lv, 0); break;
        case VK_END: FocusRow(h, lv, n - 1); break;
        // Paging keeps one row in common: from row 20 with a page of 10 it goes to 11, and VK_NEXT
        // goes to 29. FocusRow limits the result.
        case VK_PRIOR: FocusRow(h, lv, cur - page + 1); break;
        case VK_NEXT: FocusRow(h, lv, cur + page - 1); break;
        case VK_RETURN: {
          NMHDR hdr{};
          NotifyParent(h, NM_RETURN, &hdr);
          // A key press has no position, so the point is 0, 0.
          if (cur >= 0) Activate(h, lv, cur, POINT{0, 0});
          break;
        }
      }
      return 0;
    }
    case LVM_GETITEMCOUNT: return n;
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
      // With wp 0x20 and lp 0 only LVS_EX_FULLROWSELECT is cleared; wp 0 selects all bits and so
      // replaces the whole value.
      DWORD old = lv.ex, mask = wp ? (DWORD)wp : 0xFFFFFFFFu;
      lv.ex = (lv.ex & ~mask) | ((DWORD)lp & mask);
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE: return lv.ex;
    case LVM_SETIMAGELIST: {
      HIMAGELIST* slot = wp == LVSIL_SMALL ? &lv.small : wp == LVSIL_NORMAL ? &lv.normal : &lv.state_list;
      HIMAGELIST old = *slot;
      *slot = (HIMAGELIST)lp;
      // The height of the small icons enters the row height, so the layout is run again.
      SendMessageA(h, WM_SIZE, 0, 0);
      InvalidateRect(h, nullptr, TRUE);
      // The list forgets the old handle and will not destroy it at its end; that is now up to the
      // caller.
      return old;
    }
    case LVM_GETIMAGELIST: return wp == LVSIL_SMALL ? lv.small : wp == LVSIL_NORMAL ? lv.normal : lv.state_list;
    // The colour is only stored here and shows with the next repaint.
    case LVM_SETBKCOLOR: lv.bk = (COLORREF)lp; return TRUE;
    case LVM_GETBKCOLOR: return Or(lv.bk, COLOR_WINDOW);
    case LVM_SETTEXTCOLOR: lv.text = (COLORREF)lp; return TRUE;
    case LVM_SETTEXTBKCOLOR: lv.text_bk = (COLORREF)lp; return TRUE;
    case LVM_GETHEADER: return lv.header;
    case LVM_INSERTCOLUMNA:
    case LVM_INSERTCOLUMNW: {
      // The two structures differ only in the text's type.
      auto* c = reinterpret_cast<const LVCOLUMNA*>(lp);
      if (!c) return -1;
      // A position past the end appends the column, a negative one puts it first.
      int at = std::clamp((int)wp, 0, (int)lv.cols.size());
      Column col;
      if ((c->mask & LVCF_TEXT) && msg == LVM_INSERTCOLUMNW) {
        // A UTF-16 header shows as written whatever the code page; the A
        // calls read it through the code page.
        const auto* w = reinterpret_cast<const LVCOLUMNW*>(lp);
        if (w->pszText) {
          std::u16string_view t(w->pszText);
          // Each UTF-16 unit takes two bytes, so half of kMaxText units keeps the title within the
          // same byte limit.
          col.written = std::u16string(t.substr(0, std::min(t.size(), kMaxText / 2)));
          col.text = Cut(plat::Utf16ToAnsi(col.written).c_str());
        }
      } else if (c->mask & LVCF_TEXT) {
        col.text = Cut(c->pszText);
      }
      if (c->mask & LVCF_WIDTH) col.width = std::max(0, c->cx);
      if (c->mask & LVCF_FMT) col.fmt = c->fmt;
      lv.cols.insert(lv.cols.begin() + at, col);
      // Cells move along with their columns. A row whose texts end before this position needs no
      // change, as its missing cells already read as empty.
      for (auto& r : lv.rows)
        if ((int)r.texts.size() > at) r.texts.insert(r.texts.begin() + at, std::string());
      InvalidateRect(h, nullptr, TRUE);
      if (lv.header) InvalidateRect(lv.header, nullptr, TRUE);
      return at;
    }
    case LVM_SETCOLUMNA:
    case LVM_GETCOLUMNA: {
      auto* c = reinterpret_cast<LVCOLUMNA*>(lp);
      if (!c || (int)wp < 0 || (int)wp >= (int)lv.cols.size()) return FALSE;
      Column& col = lv.cols[wp];
      if (msg == LVM_GETCOLUMNA) {
        if (c->mask & LVCF_TEXT) CopyOut(col.text, c->pszText, c->cchTextMax);
        if (c->mask & LVCF_WIDTH) c->cx = col.width;
        if (c->mask & LVCF_FMT) c->fmt = col.fmt;
        if (c->mask & LVCF_SUBITEM) c->iSubItem = (int)wp;
        return TRUE;
      }
      if (c->mask & LVCF_TEXT) {
        col.text = Cut(c->pszText);
        // The header prefers the UTF-16 title, so without this the old one would still be drawn
        // after the text was set.
        col.written.clear();
      }
      if (c->mask & LVCF_WIDTH) col.width = std::max(0, c->cx);
      if (c->mask & LVCF_FMT) col.fmt = c->fmt;
      InvalidateRect(h, nullptr, TRUE);
      if (lv.header) InvalidateRect(lv.header, nullptr, TRUE);
      return TRUE;
    }
    case LVM_DELETECOLUMN:
      if ((int)wp < 0 || (int)wp >= (int)lv.cols.size()) return FALSE;
      lv.cols.erase(lv.cols.begin() + wp);
      // Removes the cell of the deleted column, so that the texts after it stay under their own
      // columns.
      for (auto& r : lv.rows)
        if ((int)r.texts.size() > (int)wp) r.texts.erase(r.texts.begin() + wp);
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    case LVM_GETCOLUMNWIDTH: return (int)wp >= 0 && (int)wp < (int)lv.cols.size() ? lv.cols[wp].width : 0;
    case LVM_SETCOLUMNWIDTH:
      if ((int)wp < 0 || (int)wp >= (int)lv.cols.size()) return FALSE;
      // The width is the signed low word of lp, and a negative one becomes 0, which hides the
      // column.
      lv.cols[wp].width = std::max(0, (int)(short)LOWORD(lp));
      InvalidateRect(h, nullptr, TRUE);
      if (lv.header) InvalidateRect(lv.header, nullptr, TRUE);
      return TRUE;
    case LVM_INSERTITEMA: {
      auto* it = reinterpret_cast<const LVITEMA*>(lp);
      // This call creates whole rows; a text for a further column is set afterwards.
      if (!it || it->iSubItem != 0) return -1;
      int at = std::clamp(it->iItem, 0, n);
      Row r;
      // At least one cell even without columns, so that texts[0] below exists.
      r.texts.resize(std::max<size_t>(1, lv.cols.size()));
      if (it->mask & LVIF_TEXT) r.texts[0] = Cut(it->pszText);
      if (it->mask & LVIF_IMAGE) r.image = it->iImage;
      if (it->mask & LVIF_PARAM) r.param = it->lParam;
      // Keeps the four LVIS bits that stateMask allows: state 0x3 with mask 0x2 gives 0x2. The
      // state is part of the new row, so no LVN_ITEMCHANGED is sent for it.
      if (it->mask & LVIF_STATE) r.state = it->state & it->stateMask & 0xF;
      lv.rows.insert(lv.rows.begin() + at, std::move(r));
      // The row that carries the mark moved down by one, and the mark goes with it.
      if (lv.mark >= at) ++lv.mark;
      NMLISTVIEW nm{};
      nm.iItem = at;
      NotifyParent(h, LVN_INSERTITEM, &nm.hdr);
      InvalidateRect(h, nullptr, TRUE);
      return at;
    }
    case LVM_SETITEMA: {
      auto* it = reinterpret_cast<const LVITEMA*>(lp);
      if (!it || it->iItem < 0 || it->iItem >= n || it->iSubItem < 0) return FALSE;
      if (it->mask & LVIF_TEXT) SetCell(lv, it->iItem, it->iSubItem, it->pszText);
      // Image, param and state belong to the row as a whole, so they are taken only with subitem
      // 0.
      if (it->iSubItem == 0) {
        if (it->mask & LVIF_IMAGE) lv.rows[it->iItem].image = it->iImage;
        if (it->mask & LVIF_PARAM) lv.rows[it->iItem].param = it->lParam;
        if (it->mask & LVIF_STATE) ChangeState(h, lv, it->iItem, it->state, it->stateMask);
      }
      InvalidateRow(h, lv, it->iItem);
      return TRUE;
    }
    case LVM_SETITEMTEXTA: {
      auto* it = reinterpret_cast<const LVITEMA*>(lp);
      if (!it || (int)wp < 0 || (int)wp >= n || it->iSubItem < 0) return FALSE;
      SetCell(lv, (int)wp, it->iSubItem, it->pszText);
      InvalidateRow(h, lv, (int)wp);
      return TRUE;
    }
    case LVM_GETITEMTEXTA: {
      auto* it = reinterpret_cast<LVITEMA*>(lp);
      if (!it || (int)wp < 0 || (int)wp >= n || it->iSubItem < 0) return 0;
      const auto& texts = lv.rows[wp].texts;
      // Returns the number of bytes copied without the terminator; a cell that was never set gives
      // an empty text.
      return CopyOut(it->iSubItem < (int)texts.size() ? texts[it->iSubItem] : std::string(), it->pszText,
                     it->cchTextMax);
    }
    case LVM_GETITEMA: {
      auto* it = reinterpret_cast<LVITEMA*>(lp);
      if (!it || it->iItem < 0 || it->iItem >= n || it->iSubItem < 0) return FALSE;
      const Row& r = lv.rows[it->iItem];
      if (it->mask & LVIF_TEXT)
        CopyOut(it->iSubItem < (int)r.texts.size() ? r.texts[it->iSubItem] : std::string(), it->pszText,
                it->cchTextMax);
      if (it->mask & LVIF_IMAGE) it->iImage = r.image;
      if (it->mask & LVIF_PARAM) it->lParam = r.param;
      if (it->mask & LVIF_STATE) it->state = r.state & it->stateMask;
      return TRUE;
    }
    case LVM_SETITEMSTATE: {
      auto* it = reinterpret_cast<const LVITEMA*>(lp);
      // Only the upper end is checked, because -1 is a valid request here: ChangeState then
      // applies the state to all rows.
      if (!it || (int)wp >= n) return FALSE;
      ChangeState(h, lv, (int)wp, it->state, it->stateMask);
      return TRUE;
    }
    case LVM_GETITEMSTATE: return (int)wp >= 0 && (int)wp < n ? (lv.rows[wp].state & (UINT)lp) : 0;
    case LVM_GETSELECTEDCOUNT:
      return std::count_if(lv.rows.begin(), lv.rows.end(), [](const Row& r) { return (r.state & LVIS_SELECTED) != 0; });
    case LVM_GETSELECTIONMARK: return lv.mark;
    case LVM_SETSELECTIONMARK: {
      int old = lv.mark;
      lv.mark = (int)lp;
      return old;
    }
    case LVM_GETNEXTITEM: {
      UINT flags = (UINT)LOWORD(lp);
      // If both bits are asked for, a row must have both. With neither, as in LVNI_ALL, each row
      // matches and the search steps to the neighbour.
      UINT want = flags & (LVNI_SELECTED | LVNI_FOCUSED);
      int start = (int)wp;
      if (flags & LVNI_ABOVE) {
        for (int i = start - 1; i >= 0; --i)
          if ((lv.rows[i].state & want) == want) return i;
        return -1;
      }
      // The start row itself is left out, so a start of -1 begins at row 0 and a loop can pass the
      // last result back in.
      for (int i = start + 1; i < n; ++i)
        if (i >= 0 && (lv.rows[i].state & want) == want) return i;
      return -1;
    }
    case LVM_DELETEITEM:
      if ((int)wp < 0 || (int)wp >= n) return FALSE;
      DeleteRow(h, lv, (int)wp, true);
      // With fewer rows the old top may lie past the last full page; passing it through ScrollTo
      // corrects it.
      ScrollTo(h, lv, lv.top);
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    case LVM_DELETEALLITEMS: {
      NMLISTVIEW nm{};
      nm.iItem = -1;
      // A nonzero answer spares the parent one LVN_DELETEITEM per row. Rows go from the end, so
      // the indexes of those still present stay valid in each notice.
      bool quiet = NotifyParent(h, LVN_DELETEALLITEMS, &nm.hdr) != 0;
      while (!lv.rows.empty()) DeleteRow(h, lv, (int)lv.rows.size() - 1, !quiet);
      lv.top = 0;
      lv.mark = -1;
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    }
    case LVM_GETITEMRECT:
    case LVM_GETSUBITEMRECT: {
      auto* rc = reinterpret_cast<RECT*>(lp);
      if (!rc || (int)wp < 0 || (int)wp >= n) return FALSE;
      // The rectangle is both input and output, so the codes in left and top are read before the
      // answer is written.
      int code = rc->left;
      int sub = msg == LVM_GETSUBITEMRECT ? rc->top : 0;
      RECT r = RowRect(h, lv, (int)wp);
      int icx = 0, icy = 0;
      if (lv.small) ImageList_GetIconSize(lv.small, &icx, &icy);
      if (msg == LVM_GETSUBITEMRECT && sub > 0) {
        if (sub >= (int)lv.cols.size()) return FALSE;
        r.left = ColumnLeft(lv, sub);
        r.right = r.left + lv.cols[sub].width;
      } else if (code == LVIR_ICON) {
        // The icon part spans the icon width plus 2, and the label starts at the same place: 18
        // for icons 16 wide.
        r.right = r.left + icx + 2;
      } else if (code == LVIR_LABEL) {
        r.left += icx + 2;
        r.right = lv.cols.empty() ? r.left : lv.cols[0].width;
      } else if (code == LVIR_SELECTBOUNDS && !(lv.ex & LVS_EX_FULLROWSELECT)) {
        r.right = lv.cols.empty() ? r.left : lv.cols[0].width;
      }
      *rc = r;
      return TRUE;
    }
    case LVM_HITTEST: {
      auto* ht = reinterpret_cast<LVHITTESTINFO*>(lp);
      if (!ht) return -1;
      ht->iItem = HitRow(h, lv, ht->pt);
      // The test looks for the row only and does not tell icon, label or column apart.
      ht->flags = ht->iItem >= 0 ? LVHT_ONITEM : LVHT_NOWHERE;
      ht->iSubItem = 0;
      return ht->iItem;
    }
    case LVM_ENSUREVISIBLE:
      if ((int)wp < 0 || (int)wp >= n) return FALSE;
      EnsureVisible(h, lv, (int)wp);
      return TRUE;
    case LVM_SCROLL: {
      // lp is a distance in pixels and is cut to whole rows: 50 with rows of 17 scrolls 2.
      int rows = (int)lp / RowHeight(h, lv);
      for (int i = 0; i < std::abs(rows); ++i) SendMessageA(h, WM_VSCROLL, rows > 0 ? SB_LINEDOWN : SB_LINEUP, 0);
      return TRUE;
    }
    case LVM_GETTOPINDEX: return lv.top;
    case LVM_GETCOUNTPERPAGE: return PerPage(h, lv);
  }
  return DefWindowProcA(h, msg, wp, lp);
}

}  // namespace

// The header of a list: paints the columns of its list and turns a click
// into the list's column-click notification.
LRESULT HeaderProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  HWND list = GetParent(h);
  // The reference keeps the columns alive while this message runs, even if a click handler
  // destroys the list. It is null if the parent has no list record, and then only the bare
  // background is painted.
  auto lv = Lists().Get(list);
  switch (msg) {
    case WM_ERASEBKGND: return 1;
    case WM_SETFONT: InvalidateRect(h, nullptr, TRUE); return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT client;
      GetClientRect(h, &client);
      FillRect(dc, &client, GetSysColorBrush(COLOR_3DFACE));
      if (lv) {
        HGDIOBJ oldf = SelectObject(dc, lv->font ? lv->font : GetStockObject(DEFAULT_GUI_FONT));
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
        int x = 0;
        for (const Column& c : lv->cols) {
          if (c.width > 0) {
            RECT r{x, 0, x + c.width, client.bottom};
            DrawEdge(dc, &r, EDGE_RAISED, BF_RECT);
            RECT tr{r.left + 6, r.top, r.right - 6, r.bottom};
            UINT align = (c.fmt & LVCFMT_JUSTIFYMASK) == LVCFMT_CENTER ? DT_CENTER
                         : (c.fmt & LVCFMT_JUSTIFYMASK) == LVCFMT_RIGHT ? DT_RIGHT
                                                                        : DT_LEFT;
            const UINT format = align | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS;
            // A title inserted as UTF-16 is drawn from its own characters; the code-page text may
            // have lost some of them.
            if (!c.written.empty())
              DrawTextW(dc, reinterpret_cast<LPCWSTR>(c.written.c_str()), (int)c.written.size(), &tr, format);
            else
              DrawTextA(dc, c.text.c_str(), (int)c.text.size(), &tr, format);
          }
          x += c.width;
        }
        // The space after the last column gets an empty raised field, so the header reads as one
        // bar.
        if (x < client.right) {
          RECT rest{x, 0, client.right, client.bottom};
          DrawEdge(dc, &rest, EDGE_RAISED, BF_RECT);
        }
        SelectObject(dc, oldf);
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN: {
      if (!lv || (GetWindowLongA(list, GWL_STYLE) & LVS_NOSORTHEADER)) return 0;
      int x = GET_X_LPARAM(lp), left = 0;
      for (int c = 0; c < (int)lv->cols.size(); ++c) {
        // Columns are walked from the left with their running edge: widths of 50, 0 and 80 make x
        // 60 a hit on column 2, as the hidden column is passed over.
        if (lv->cols[c].width > 0 && x >= left && x < left + lv->cols[c].width) {
          NMLISTVIEW nm{};
          nm.iItem = -1;
          nm.iSubItem = c;
          // Sent in the list's name, so the parent sees the list's id; iSubItem carries the column
          // and iItem is -1.
          NotifyParent(list, LVN_COLUMNCLICK, &nm.hdr);
          // Leaves at once, as the parent may have changed the columns that the loop walks over.
          return 0;
        }
        left += lv->cols[c].width;
      }
      return 0;
    }
  }
  return DefWindowProcA(h, msg, wp, lp);
}

LRESULT ListViewProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    // Made before the default handling, so the messages that follow during creation, WM_CREATE
    // among them, find the record.
    Lists().Make(h);
    return DefWindowProcA(h, msg, wp, lp);
  }
  if (msg == WM_NCDESTROY) {
    // Taking the record out first means that a message arriving from here on gets default
    // handling.
    if (auto lv = Lists().Take(h)) {
      // The list owns its image lists unless it was told to share them.
      if (!(GetWindowLongA(h, GWL_STYLE) & LVS_SHAREIMAGELISTS))
        for (HIMAGELIST il : {lv->small, lv->normal, lv->state_list})
          if (il) ImageList_Destroy(il);
    }
    return DefWindowProcA(h, msg, wp, lp);
  }
  auto lv = Lists().Get(h);
  // Windows may send messages before WM_NCCREATE, such as WM_GETMINMAXINFO; they have no record
  // yet and get default handling.
  if (!lv) return DefWindowProcA(h, msg, wp, lp);
  return Message(h, *lv, msg, wp, lp);
}

}  // namespace plat::comctl
