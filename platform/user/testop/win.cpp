// The operator's view on a window: reading control state and acting as a user.
#include <plat/comctl.h>
#include <plat/system.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testop_internal.h"

namespace plat::testop {

int Win::TemplateId() const { return ui::DialogTemplateId(hwnd); }
bool Win::IsMessageBox() const { return ui::IsMessageBox(hwnd); }
std::string Win::Caption() const { return ui::WindowText(hwnd); }
std::string Win::MessageText() const { return Seam().dialog_facts(hwnd).message_text; }
// A control anywhere below the window (pages of a sheet are child dialogs).
static HWND FindItem(HWND parent, int id) {
  if (HWND c = GetDlgItem(parent, id)) return c;
  for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    if (HWND d = FindItem(c, id)) return d;
  return 0;
}

HWND Win::Item(int id) const {
  HWND c = FindItem(hwnd, id);
  if (!c) FailCurrent("no control " + std::to_string(id) + " in window " + Hex(hwnd));
  return c;
}
std::string Win::Text(int id) const {
  HWND c = Item(id);
  return c ? ui::WindowText(c) : std::string();
}
bool Win::Checked(int id) const {
  HWND c = Item(id);
  return c && SendMessageA(c, BM_GETCHECK, 0, 0) == BST_CHECKED;
}
bool Win::Enabled(int id) const {
  HWND c = Item(id);
  return c && IsWindowEnabled(c);
}
bool Win::Visible(int id) const {
  HWND c = Item(id);
  return c && IsWindowVisible(c);
}
int Win::FocusId() const {
  HWND f = GetFocus();
  return f && IsChild(hwnd, f) ? GetDlgCtrlID(f) : 0;
}
static bool IsCombo(HWND h) { return ui::ClassName(h) == "ComboBox"; }
int Win::ListCount(int id) const {
  HWND c = Item(id);
  return c ? (int)SendMessageA(c, IsCombo(c) ? CB_GETCOUNT : LB_GETCOUNT, 0, 0) : 0;
}
int Win::ListSel(int id) const {
  HWND c = Item(id);
  return c ? (int)SendMessageA(c, IsCombo(c) ? CB_GETCURSEL : LB_GETCURSEL, 0, 0) : -1;
}
std::string Win::ListText(int id, int index) const {
  HWND c = Item(id);
  if (!c) return {};
  bool combo = IsCombo(c);
  LRESULT n = SendMessageA(c, combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN, index, 0);
  if (n < 0) return {};
  std::string s(n + 1, '\0');
  SendMessageA(c, combo ? CB_GETLBTEXT : LB_GETTEXT, index, (LPARAM)s.data());
  s.resize(n);
  return s;
}
int Win::Progress(int id) const {
  HWND c = Item(id);
  return c ? (int)SendMessageA(c, PBM_GETPOS, 0, 0) : 0;
}

std::vector<int> Win::ListSelected(int id) const {
  HWND c = Item(id);
  std::vector<int> v;
  if (!c) return v;
  if (GetWindowLongA(c, GWL_STYLE) & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) {
    int n = (int)SendMessageA(c, LB_GETSELCOUNT, 0, 0);
    if (n <= 0) return v;
    v.resize(n);
    v.resize((size_t)std::max<LRESULT>(0, SendMessageA(c, LB_GETSELITEMS, n, (LPARAM)v.data())));
  } else if (int s = (int)SendMessageA(c, LB_GETCURSEL, 0, 0); s >= 0) {
    v.push_back(s);
  }
  return v;
}

bool Win::Type(int id, std::string_view text) {
  HWND c = Item(id);
  if (!c || !IsWindowEnabled(c) || !IsWindowVisible(c)) return false;
  if (GetFocus() != c) SetFocus(c);
  for (char ch : text) {
    if (!IsWindow(c)) return false;
    PostMessageA(c, WM_CHAR, (BYTE)ch, 1);
    PumpThread();
  }
  return true;
}

void Win::Clear(int id) {
  HWND c = Item(id);
  if (!c) return;
  if (GetFocus() != c) SetFocus(c);
  SendMessageA(c, EM_SETSEL, 0, -1);
  PostMessageA(c, WM_KEYDOWN, VK_DELETE, 1);
  PumpThread();
  PostMessageA(c, WM_KEYUP, VK_DELETE, (LPARAM)0xC0000001);
  PumpThread();
}

namespace {

// What a user's press does: mouse activation first, then the button
// messages at pt (client coordinates of c); a double click adds the
// double-click message and a second release.
bool Press(HWND hwnd, HWND c, POINT pt, bool right, bool twice) {
  if (!c || !IsWindowVisible(c) || !IsWindowEnabled(c) || !IsWindowEnabled(hwnd)) return false;
  HWND top = GetAncestor(c, GA_ROOT);
  UINT down = right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN, up = right ? WM_RBUTTONUP : WM_LBUTTONUP;
  LRESULT r = SendMessageA(c, WM_MOUSEACTIVATE, (WPARAM)top, MAKELPARAM(HTCLIENT, down));
  if ((r == MA_ACTIVATE || r == MA_ACTIVATEANDEAT) && GetActiveWindow() != top) SetActiveWindow(top);
  if (r == MA_ACTIVATEANDEAT || r == MA_NOACTIVATEANDEAT) return true;
  LPARAM at = MAKELPARAM(pt.x, pt.y);
  POINT sp = pt;
  ClientToScreen(c, &sp);
  SetCursorPos(sp.x, sp.y);
  WPARAM keys = right ? MK_RBUTTON : MK_LBUTTON;
  PostMessageA(c, down, keys, at);
  PumpThread();
  if (IsWindow(c)) {
    PostMessageA(c, up, 0, at);
    PumpThread();
  }
  if (twice && IsWindow(c)) {
    PostMessageA(c, right ? WM_RBUTTONDOWN + 2 : WM_LBUTTONDBLCLK, keys, at);
    PumpThread();
    if (IsWindow(c)) {
      PostMessageA(c, up, 0, at);
      PumpThread();
    }
  }
  return true;
}

POINT Centre(HWND c) {
  RECT rc{};
  GetClientRect(c, &rc);
  return POINT{rc.right / 2, rc.bottom / 2};
}

// The middle of a list row's visible part, or false when it is out of view.
bool RowPoint(HWND list, int row, POINT& pt) {
  RECT rc{};
  rc.left = LVIR_BOUNDS;
  if (!SendMessageA(list, LVM_GETITEMRECT, row, (LPARAM)&rc)) return false;
  RECT client{};
  GetClientRect(list, &client);
  HWND header = (HWND)SendMessageA(list, LVM_GETHEADER, 0, 0);
  RECT hr{};
  if (header && IsWindowVisible(header)) GetClientRect(header, &hr);
  int y = (rc.top + rc.bottom) / 2;
  if (y < hr.bottom || y >= client.bottom) return false;
  pt = POINT{(rc.left + std::min(rc.right, client.right)) / 2, y};
  return true;
}

}  // namespace

bool Win::Click(int id) {
  HWND c = Item(id);
  return Press(hwnd, c, Centre(c), false, false);
}

bool Win::RightClick(int id) {
  HWND c = Item(id);
  return Press(hwnd, c, Centre(c), true, false);
}

bool Win::ClickAt(int id, POINT pt, bool right) { return Press(hwnd, Item(id), pt, right, false); }

bool Win::ClickRow(int id, int row) {
  HWND c = Item(id);
  POINT pt;
  return c && RowPoint(c, row, pt) && Press(hwnd, c, pt, false, false);
}
bool Win::DoubleClickRow(int id, int row) {
  HWND c = Item(id);
  POINT pt;
  return c && RowPoint(c, row, pt) && Press(hwnd, c, pt, false, true);
}
bool Win::RightClickRow(int id, int row) {
  HWND c = Item(id);
  POINT pt;
  return c && RowPoint(c, row, pt) && Press(hwnd, c, pt, true, false);
}

bool Win::ClickHeader(int id, int column) {
  HWND c = Item(id);
  HWND header = c ? (HWND)SendMessageA(c, LVM_GETHEADER, 0, 0) : 0;
  if (!header || !IsWindowVisible(header)) return false;
  int x = 0;
  for (int i = 0; i < column; ++i) x += (int)SendMessageA(c, LVM_GETCOLUMNWIDTH, i, 0);
  int w = (int)SendMessageA(c, LVM_GETCOLUMNWIDTH, column, 0);
  if (w <= 0) return false;  // a hidden column cannot be clicked
  RECT hr{};
  GetClientRect(header, &hr);
  return Press(hwnd, header, POINT{x + w / 2, hr.bottom / 2}, false, false);
}

// A sheet answers PSM_GETCURRENTPAGEHWND through DWLP_MSGRESULT; only sheets have a tab or wizard page.
int Win::SheetPage() const {
  if (ui::ClassName(hwnd) != "#32770") return 0;
  HWND tab = GetDlgItem(hwnd, IDC_PS_TAB), next = GetDlgItem(hwnd, IDC_PS_NEXT);
  if (!tab && !next) return 0;
  HWND page = (HWND)SendMessageA(hwnd, PSM_GETCURRENTPAGEHWND, 0, 0);
  return page ? ui::DialogTemplateId(page) : 0;
}

std::vector<std::string> Win::SheetTabs() const {
  std::vector<std::string> v;
  HWND tab = GetDlgItem(hwnd, IDC_PS_TAB);
  int n = tab ? (int)SendMessageA(tab, TCM_GETITEMCOUNT, 0, 0) : 0;
  for (int i = 0; i < n; ++i) {
    char buf[256] = {};
    TCITEMA it{};
    it.mask = TCIF_TEXT;
    it.pszText = buf;
    it.cchTextMax = sizeof buf;
    SendMessageA(tab, TCM_GETITEMA, i, (LPARAM)&it);
    v.emplace_back(buf);
  }
  return v;
}

bool Win::ClickListRow(int id, int index) {
  HWND c = Item(id);
  RECT r{};
  if (!c || SendMessageA(c, LB_GETITEMRECT, index, (LPARAM)&r) == LB_ERR) return false;
  RECT client{};
  GetClientRect(c, &client);
  POINT pt{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  if (pt.y < 0 || pt.y >= client.bottom) return false;
  return Press(hwnd, c, pt, false, false);
}

bool Win::ClickScrollArrow(int id, bool down) {
  HWND c = Item(id);
  if (!c || !IsWindowVisible(c) || !(GetWindowLongA(c, GWL_STYLE) & WS_VSCROLL)) return false;
  RECT cr{};
  GetClientRect(c, &cr);
  POINT pt{cr.right + 8, down ? cr.bottom - 8 : 8};  // the bar lies right of the client area
  ClientToScreen(c, &pt);
  if (SendMessageA(c, WM_NCHITTEST, 0, MAKELPARAM(pt.x, pt.y)) != HTVSCROLL) return false;
  PostMessageA(c, WM_NCLBUTTONDOWN, HTVSCROLL, MAKELPARAM(pt.x, pt.y));
  PumpThread();
  return true;
}

void Win::Hover(int id) {
  HWND c = Item(id);
  if (!c) return;
  POINT pt = Centre(c), sp = pt;
  ClientToScreen(c, &sp);
  SetCursorPos(sp.x, sp.y);
  PostMessageA(c, WM_MOUSEMOVE, 0, MAKELPARAM(pt.x, pt.y));
  PumpThread();
}

std::string ShownTooltip() {
  DWORD tid = GetCurrentThreadId();
  for (HWND h : TopLevelWindows())
    if (GetWindowThreadProcessId(h, nullptr) == tid && IsWindowVisible(h) && ui::ClassName(h) == TOOLTIPS_CLASSA)
      return ui::WindowText(h);
  return {};
}

bool Win::ClickTab(int index) {
  HWND tab = GetDlgItem(hwnd, IDC_PS_TAB);
  RECT r{};
  if (!tab || !SendMessageA(tab, TCM_GETITEMRECT, index, (LPARAM)&r)) return false;
  return Press(hwnd, tab, POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}, false, false);
}

Win::ListData Win::ReadList(int id) const {
  ListData d;
  HWND c = Item(id);
  if (!c) return d;
  std::vector<char> buf(1 << 17);
  for (int col = 0;; ++col) {
    LVCOLUMNA lc{};
    lc.mask = LVCF_TEXT | LVCF_WIDTH;
    lc.pszText = buf.data();
    lc.cchTextMax = (int)buf.size();
    buf[0] = 0;
    if (!SendMessageA(c, LVM_GETCOLUMNA, col, (LPARAM)&lc)) break;
    d.headers.emplace_back(buf.data());
    d.widths.push_back(lc.cx);
  }
  int n = (int)SendMessageA(c, LVM_GETITEMCOUNT, 0, 0);
  for (int row = 0; row < n; ++row) {
    ListRow r;
    LVITEMA it{};
    it.mask = LVIF_IMAGE | LVIF_STATE;
    it.iItem = row;
    it.stateMask = 0xF;
    SendMessageA(c, LVM_GETITEMA, 0, (LPARAM)&it);
    r.image = it.iImage;
    r.state = it.state;
    for (size_t col = 0; col < std::max<size_t>(1, d.headers.size()); ++col) {
      LVITEMA t{};
      t.iSubItem = (int)col;
      t.pszText = buf.data();
      t.cchTextMax = (int)buf.size();
      buf[0] = 0;
      SendMessageA(c, LVM_GETITEMTEXTA, row, (LPARAM)&t);
      r.cells.emplace_back(buf.data());
    }
    d.rows.push_back(std::move(r));
  }
  d.selected = (int)SendMessageA(c, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_SELECTED);
  return d;
}

void Win::Key(int vk) {
  HWND target = GetFocus();
  if (!target || (target != hwnd && !IsChild(hwnd, target))) target = hwnd;
  PostMessageA(target, WM_KEYDOWN, vk, 1);
  PumpThread();
  if (IsWindow(target)) {
    PostMessageA(target, WM_KEYUP, vk, (LPARAM)0xC0000001);
    PumpThread();
  }
}

void Win::Select(int id, int index) {
  HWND c = Item(id);
  if (!c) return;
  if (IsCombo(c)) {
    SendMessageA(c, CB_SETCURSEL, index, 0);
    SendMessageA(GetParent(c), WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), (LPARAM)c);
  } else {
    SendMessageA(c, LB_SETCURSEL, index, 0);
    if (GetWindowLongA(c, GWL_STYLE) & LBS_NOTIFY) SendMessageA(GetParent(c), WM_COMMAND, MAKEWPARAM(id, LBN_SELCHANGE), (LPARAM)c);
  }
  PumpThread();
}

void Win::Close() {
  SendMessageA(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
  PumpThread();
}

bool Win::Snapshot(const std::filesystem::path& png) const { return SnapshotPng(hwnd, png); }

}  // namespace plat::testop
