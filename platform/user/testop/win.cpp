// The operator's view on a window: reading control state and acting as a user.
#include <string>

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

bool Win::Click(int id) {
  HWND c = Item(id);
  if (!c || !IsWindowVisible(c) || !IsWindowEnabled(c) || !IsWindowEnabled(hwnd)) return false;
  HWND top = GetAncestor(c, GA_ROOT);
  LRESULT r = SendMessageA(c, WM_MOUSEACTIVATE, (WPARAM)top, MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN));
  if ((r == MA_ACTIVATE || r == MA_ACTIVATEANDEAT) && GetActiveWindow() != top) SetActiveWindow(top);
  if (r == MA_ACTIVATEANDEAT || r == MA_NOACTIVATEANDEAT) return true;
  RECT rc;
  GetClientRect(c, &rc);
  LPARAM at = MAKELPARAM(rc.right / 2, rc.bottom / 2);
  POINT sp{rc.right / 2, rc.bottom / 2};
  ClientToScreen(c, &sp);
  SetCursorPos(sp.x, sp.y);
  PostMessageA(c, WM_LBUTTONDOWN, MK_LBUTTON, at);
  PumpThread();
  if (IsWindow(c)) {
    PostMessageA(c, WM_LBUTTONUP, 0, at);
    PumpThread();
  }
  return true;
}

bool Win::RightClick(int id) {
  HWND c = Item(id);
  if (!c || !IsWindowVisible(c) || !IsWindowEnabled(c) || !IsWindowEnabled(hwnd)) return false;
  HWND top = GetAncestor(c, GA_ROOT);
  LRESULT r = SendMessageA(c, WM_MOUSEACTIVATE, (WPARAM)top, MAKELPARAM(HTCLIENT, WM_RBUTTONDOWN));
  if ((r == MA_ACTIVATE || r == MA_ACTIVATEANDEAT) && GetActiveWindow() != top) SetActiveWindow(top);
  if (r == MA_ACTIVATEANDEAT || r == MA_NOACTIVATEANDEAT) return true;
  RECT rc;
  GetClientRect(c, &rc);
  LPARAM at = MAKELPARAM(rc.right / 2, rc.bottom / 2);
  PostMessageA(c, WM_RBUTTONDOWN, MK_RBUTTON, at);
  PumpThread();
  if (IsWindow(c)) {
    PostMessageA(c, WM_RBUTTONUP, 0, at);
    PumpThread();
  }
  return true;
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
