// Popup menus: the menu window painted by the raster and the modal loop of
// TrackPopupMenu (keys go to the menu, a press outside dismisses it).
#include <algorithm>
#include <map>

#include "controls.h"
#include "core.h"
#include "menu.h"

namespace plat::ui {

namespace {

// Shows a popup menu in its own window and runs a nested message loop until something is chosen or
// the menu is dismissed. TrackPopupMenu measures the items with Layout, registers a Popup under
// the window handle and pumps messages; MenuWindowProc finds that entry again and updates it.
// Finish is the common way to answer: it records the id and wakes the loop, which sees `done` and
// cleans up. The Popup map is guarded by Mu(), while the wake and cancel flags are guarded by the
// thread's own mutex.
constexpr int kPad = 3, kCheckW = 22, kArrowW = 18, kSepH = 9;

// State of one open menu, kept from just after its window is created until the loop ends. `hot` is
// the highlighted row, -1 for none. `chosen` stays 0 when the menu is dismissed, so a command with
// id 0 cannot be told from a dismissal.
struct Popup {
  HMENU menu = 0;
  HWND owner = 0;
  UINT flags = 0;
  int hot = -1;
  std::vector<RECT> rects;  // client coordinates, one per item
  bool done = false;
  UINT chosen = 0;
};

std::map<HWND, Popup>& Popups() {
  static std::map<HWND, Popup> p;
  return p;
}
// The pointer outlives the lock: a std::map entry keeps its address while others are added or
// removed, until TrackPopupMenu erases it. Callers must handle null.
Popup* PopupOf(HWND h) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  auto it = Popups().find(h);
  return it == Popups().end() ? nullptr : &it->second;
}

// Created once and shared by measuring and painting, so callers select it but must not delete it.
HFONT MenuFont() {
  static HFONT f = CreateFontA(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, HANGUL_CHARSET, 0, 0, 0, 0, "\xB1\xBC\xB8\xB2");  // 굴림
  return f;
}

// Separators, greyed items and items with a popup cannot be chosen; Choose ignores them and the
// menu stays open.
bool Selectable(const MenuItem& it) { return !(it.flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED | MF_POPUP)); }

// Item rectangles and the window size the menu needs.
SIZE Layout(Popup& p) {
  auto m = MenuOf(p.menu);
  p.rects.clear();
  HDC dc = CreateCompatibleDC(0);
  HGDIOBJ old = SelectObject(dc, MenuFont());
  TEXTMETRICA tm{};
  GetTextMetricsA(dc, &tm);
  int ih = tm.tmHeight + 8, w = 60, y = kPad;
  if (m)
    for (auto& it : m->items) {
      // Rows stack from the top padding. With a text height of 12 a row is 20, so item, separator,
      // item span 3-23, 23-32 and 32-52, and the window is 55 high.
      int h = (it.flags & MF_SEPARATOR) ? kSepH : ih;
      if (!(it.flags & MF_SEPARATOR)) {
        SIZE sz{};
        GetTextExtentPoint32A(dc, it.text.c_str(), (int)it.text.size(), &sz);
        // The text shares its row with the check and arrow columns: 100 pixels of text need 148.
        w = std::max<int>(w, sz.cx + kCheckW + kArrowW + 8);
      }
      p.rects.push_back(RECT{kPad, y, 0, y + h});
      y += h;
    }
  // The right edge waits until the widest item is known, so that every row gets the same width.
  for (auto& r : p.rects) r.right = kPad + w;
  SelectObject(dc, old);
  DeleteDC(dc);
  return SIZE{w + 2 * kPad, y + kPad};
}

void Paint(HWND h, Popup& p) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  RECT client;
  GetClientRect(h, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_MENU));
  DrawEdge(dc, &client, EDGE_RAISED, BF_RECT);
  HGDIOBJ oldf = SelectObject(dc, MenuFont());
  SetBkMode(dc, TRANSPARENT);
  auto m = MenuOf(p.menu);
  // Both bounds are needed because the menu may gain or lose items after Layout measured it.
  for (size_t i = 0; m && i < m->items.size() && i < p.rects.size(); ++i) {
    const auto& it = m->items[i];
    RECT r = p.rects[i];
    if (it.flags & MF_SEPARATOR) {
      RECT line{r.left + 1, (r.top + r.bottom) / 2 - 1, r.right - 1, (r.top + r.bottom) / 2 + 1};
      DrawEdge(dc, &line, EDGE_ETCHED, BF_TOP);
      continue;
    }
    bool hot = (int)i == p.hot, grayed = (it.flags & (MF_GRAYED | MF_DISABLED)) != 0;
    if (hot) FillRect(dc, &r, GetSysColorBrush(COLOR_HIGHLIGHT));
    // Grey wins over the highlight colour, so a disabled row stays recognisable while it is hot.
    COLORREF fg = grayed ? GetSysColor(COLOR_GRAYTEXT) : hot ? GetSysColor(COLOR_HIGHLIGHTTEXT) : GetSysColor(COLOR_MENUTEXT);
    SetTextColor(dc, fg);
    if (it.flags & MF_CHECKED) {  // a tick in the check column
      HPEN pen = CreatePen(PS_SOLID, 2, fg);
      HGDIOBJ op = SelectObject(dc, pen);
      int cy = (r.top + r.bottom) / 2;
      MoveToEx(dc, r.left + 6, cy, nullptr);
      LineTo(dc, r.left + 9, cy + 3);
      LineTo(dc, r.left + 15, cy - 4);
      // The pen has to leave the DC before it is deleted; the arrow's brush below follows the same
      // rule.
      SelectObject(dc, op);
      DeleteObject(pen);
    }
    RECT tr{r.left + kCheckW, r.top, r.right - kArrowW, r.bottom};
    DrawTextA(dc, it.text.c_str(), (int)it.text.size(), &tr, DT_LEFT | DT_SINGLELINE | DT_VCENTER);
    if (it.flags & MF_POPUP) {
      int cy = (r.top + r.bottom) / 2, x = r.right - 10;
      POINT tri[3] = {{x, cy - 4}, {x + 4, cy}, {x, cy + 4}};
      HBRUSH b = CreateSolidBrush(fg);
      HGDIOBJ ob = SelectObject(dc, b);
      HGDIOBJ op = SelectObject(dc, GetStockObject(NULL_PEN));
      Polygon(dc, tri, 3);
      SelectObject(dc, ob);
      SelectObject(dc, op);
      DeleteObject(b);
    }
  }
  SelectObject(dc, oldf);
  EndPaint(h, &ps);
}

// PtInRect leaves out the right and bottom edges, so touching rows never both match. The padding
// around the rows gives -1.
int ItemAt(const Popup& p, POINT pt) {
  for (size_t i = 0; i < p.rects.size(); ++i)
    if (PtInRect(&p.rects[i], pt)) return (int)i;
  return -1;
}

void Finish(HWND h, Popup& p, UINT chosen) {
  p.done = true;
  p.chosen = chosen;
  // Hidden at once, and the loop looks again even when the answer came from a pump of its own.
  ShowWindow(h, SW_HIDE);
  ThreadState& me = Me();
  std::lock_guard<std::mutex> g(me.m);
  // Set under the mutex before notifying, so that a waiting loop cannot miss the wake-up.
  me.wake = true;
  me.cv.notify_all();
}

void Choose(HWND h, Popup& p, int i) {
  auto m = MenuOf(p.menu);
  if (!m || i < 0 || i >= (int)m->items.size() || !Selectable(m->items[i])) return;
  Finish(h, p, m->items[i].id);
}

// Moves the highlight by one and wraps round: with 4 items, Up from row 0 gives (0 - 1 + 4) % 4 =
// 3. With no hot row, Down starts at the first and Up at the last. Separators are skipped but
// greyed rows are not, and the count of `n` steps ends the search in a menu of nothing but
// separators.
void MoveHot(HWND h, Popup& p, int dir) {
  auto m = MenuOf(p.menu);
  if (!m || m->items.empty()) return;
  int n = (int)m->items.size(), i = p.hot;
  for (int k = 0; k < n; ++k) {
    i = i < 0 ? (dir > 0 ? 0 : n - 1) : (i + dir + n) % n;
    if (!(m->items[i].flags & MF_SEPARATOR)) break;
  }
  p.hot = i;
  InvalidateRect(h, nullptr, TRUE);
}

}  // namespace

// Reads and clears the flag in one locked step, so one request ends just one loop.
bool MenuLoopCancelRequested(ThreadState& me) {
  std::lock_guard<std::mutex> g(me.m);
  bool c = me.menu_cancel;
  me.menu_cancel = false;
  return c;
}

LRESULT MenuWindowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Popup* p = PopupOf(h);
  // Messages sent while the window is being created or destroyed arrive when no entry exists, and
  // take the default path.
  if (!p) return DefWindowProcA(h, msg, wp, lp);
  switch (msg) {
    case MN_GETHMENU: return p->menu;
    // A click on the menu must not take activation away from the window that opened it.
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: Paint(h, *p); return 0;
    case WM_MOUSEMOVE: {
      int i = ItemAt(*p, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
      // Repaints only when the pointer reaches another row, not at every mouse move.
      if (i != p->hot) {
        p->hot = i;
        InvalidateRect(h, nullptr, TRUE);
      }
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: {
      // The menu holds the mouse: a press outside its window dismisses it.
      POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      RECT client;
      GetClientRect(h, &client);
      if (!PtInRect(&client, pt)) {
        // A release outside is ignored, so letting go of the button that opened the menu does not
        // close it.
        if (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN) Finish(h, *p, 0);
        return 0;
      }
      // Items are chosen on release. The right button counts only when the caller passed
      // TPM_RIGHTBUTTON.
      bool up = msg == WM_LBUTTONUP || (msg == WM_RBUTTONUP && (p->flags & TPM_RIGHTBUTTON));
      if (up) Choose(h, *p, ItemAt(*p, pt));
      return 0;
    }
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      switch (wp) {
        case VK_UP: MoveHot(h, *p, -1); break;
        case VK_DOWN: MoveHot(h, *p, 1); break;
        case VK_RETURN:
        case VK_SPACE: Choose(h, *p, p->hot); break;
        case VK_ESCAPE:
        case VK_MENU:
        case VK_LEFT: Finish(h, *p, 0); break;
      }
      return 0;
    case WM_CHAR:
    case WM_KEYUP:
    case WM_SYSKEYUP:
    case WM_SYSCHAR: return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

}  // namespace plat::ui

using namespace plat;
using namespace plat::ui;

namespace {

bool IsMouseDown(UINT m) {
  return m == WM_LBUTTONDOWN || m == WM_RBUTTONDOWN || m == WM_LBUTTONDBLCLK || m == WM_NCLBUTTONDOWN;
}
bool IsKeyMsg(UINT m) {
  return m == WM_KEYDOWN || m == WM_KEYUP || m == WM_CHAR || m == WM_SYSKEYDOWN || m == WM_SYSKEYUP || m == WM_SYSCHAR;
}

// A modal dialog of this thread that has been ended (the operator's abort, a stall).
bool ModalEnded(ThreadState& me) {
  for (HWND d : me.modal)
    if (auto w = W(d); !w || (w->dlg && w->dlg->ended)) return true;
  return false;
}

}  // namespace

PLAT_API BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
  auto m = MenuOf(menu);
  if (!m || !IsWindow(owner)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  EnsureClasses();
  ThreadState& me = Me();
  if (!(flags & TPM_NONOTIFY)) {
    SendMessageA(owner, WM_ENTERMENULOOP, TRUE, 0);
    // Sent before Layout, so that items the owner adds or changes in its handler are measured.
    SendMessageA(owner, WM_INITMENUPOPUP, (WPARAM)menu, MAKELPARAM(0, FALSE));
  }
  Popup init;
  init.menu = menu;
  init.owner = owner;
  init.flags = flags;
  SIZE sz = Layout(init);
  if (flags & TPM_RIGHTALIGN) x -= sz.cx;
  else if (flags & TPM_CENTERALIGN) x -= sz.cx / 2;
  if (flags & TPM_BOTTOMALIGN) y -= sz.cy;
  else if (flags & TPM_VCENTERALIGN) y -= sz.cy / 2;
  // Kept on the screen: flipped to the other side of the point when it would run off.
  if (x + sz.cx > kScreenW) x = std::max<int>(0, x - sz.cx);
  if (y + sz.cy > kScreenH) y = std::max<int>(0, y - sz.cy);
  x = std::max(0, x);
  y = std::max(0, y);
  HWND h = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, MENU_CLASS, "", WS_POPUP, x, y, sz.cx, sz.cy, owner, 0, 0,
                           nullptr);
  if (!h) return FALSE;
  {
    std::lock_guard<std::recursive_mutex> g(Mu());
    Popups()[h] = init;
  }
  PLAT_TRACE("user", "popup menu %#x of %zu items at %d,%d", (unsigned)menu, m->items.size(), x, y);
  // Shown without activation, so the focus stays where it was; the loop below brings the keys
  // here.
  ShowWindow(h, SW_SHOWNA);
  BringToFront(h);
  PaintNow(h);
  // Raised for as long as the loop runs. The loop is left only by `break`, so the decrement after
  // it is always reached.
  ++me.menu_loops;
  for (;;) {
    // Looked up afresh on each pass, because handling the last message may have finished the menu
    // or destroyed the owner.
    Popup* p = PopupOf(h);
    if (!p || p->done || !IsWindow(owner) || ModalEnded(me)) break;
    if (MenuLoopCancelRequested(me)) break;
    MSG msg;
    if (!GetMessageA(&msg, 0, 0, 0)) {
      // WM_QUIT was meant for the outer loop, so it is posted again with its exit code before this
      // one ends.
      PostQuitMessage((int)msg.wParam);
      break;
    }
    // A null thread message carries nothing to dispatch; going round again rechecks the end
    // conditions.
    if (msg.message == WM_NULL && !msg.hwnd) continue;
    if (msg.hwnd != h && IsKeyMsg(msg.message)) {  // keys go to the menu, wherever the focus is
      // The characters this produces come back through the loop and are dropped here, as are key
      // releases, so no other window sees typing while the menu is open.
      TranslateMessage(&msg);
      if (msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN) SendMessageA(h, msg.message, msg.wParam, msg.lParam);
      continue;
    }
    if (msg.hwnd != h && IsMouseDown(msg.message)) {  // a press anywhere else dismisses the menu and is spent
      if (Popup* q = PopupOf(h)) Finish(h, *q, 0);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  --me.menu_loops;
  UINT chosen = 0;
  {
    std::lock_guard<std::recursive_mutex> g(Mu());
    auto it = Popups().find(h);
    if (it != Popups().end()) {
      // Read before the erase, and the entry goes before DestroyWindow, so the dying window's
      // messages find no Popup.
      chosen = it->second.chosen;
      Popups().erase(it);
    }
  }
  DestroyWindow(h);
  if (IsWindow(owner) && !(flags & TPM_NONOTIFY)) {
    SendMessageA(owner, WM_UNINITMENUPOPUP, (WPARAM)menu, 0);
    SendMessageA(owner, WM_EXITMENULOOP, TRUE, 0);
  }
  PLAT_TRACE("user", "popup menu %#x ends with %u", (unsigned)menu, chosen);
  // With TPM_RETURNCMD the id itself is the result and no WM_COMMAND is posted.
  if (flags & TPM_RETURNCMD) return (BOOL)chosen;
  // Posted rather than sent, so the owner handles the command after this call has returned and
  // after WM_EXITMENULOOP.
  if (chosen && IsWindow(owner)) PostMessageA(owner, WM_COMMAND, MAKEWPARAM(chosen, 0), 0);
  return chosen ? TRUE : FALSE;
}

PLAT_API BOOL EndMenu(void) {
  std::vector<HWND> open;
  {
    std::lock_guard<std::recursive_mutex> g(Mu());
    // Handles are collected first so that Finish, which hides windows, runs without Mu() held and
    // outside the map iteration. Each one is looked up again in case its entry has gone meanwhile.
    for (auto& [h, p] : Popups()) open.push_back(h);
  }
  for (HWND h : open)
    if (Popup* p = PopupOf(h)) Finish(h, *p, 0);
  return TRUE;
}

PLAT_API BOOL GetMenuItemRect(HWND hwnd, HMENU menu, UINT pos, LPRECT out) {
  if (!out) return FALSE;
  std::lock_guard<std::recursive_mutex> g(Mu());
  for (auto& [h, p] : Popups()) {
    // `hwnd` may be the menu's own window, its owner, or 0 for either. Only menus open at the
    // moment have rectangles; for others the result is FALSE.
    if (p.menu != menu || (hwnd && hwnd != h && hwnd != p.owner)) continue;
    if (pos >= p.rects.size()) return FALSE;
    RECT r = p.rects[pos];
    // The rectangles are kept in client coordinates, so both corners are converted to screen
    // coordinates.
    POINT a{r.left, r.top}, b{r.right, r.bottom};
    ClientToScreen(h, &a);
    ClientToScreen(h, &b);
    *out = RECT{a.x, a.y, b.x, b.y};
    return TRUE;
  }
  return FALSE;
}
