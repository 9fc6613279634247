/*
 * Subclasses list windows with ListProc and keeps the former procedure and the menu of each in one
 * static table. Attaching fills the entry, a right press looks it up and posts the chosen command
 * to the list's parent, and detaching or destroying the list drops it. The table owns an attached
 * menu and destroys it on both of those paths.
 */
#include "list_menu.h"

#include <plat/user.h>

#include <map>
#include <string>

#include "frame.h"

namespace nimui {
namespace {

struct Attached {
  WNDPROC saved = nullptr;
  HMENU menu = 0;
};
// Dialogs run on the caller's thread: one table serves every subclassed list.
std::map<HWND, Attached>& Lists() {
  static std::map<HWND, Attached> lists;
  return lists;
}

LRESULT CALLBACK ListProc(HWND list, UINT msg, WPARAM wp, LPARAM lp) {
  auto it = Lists().find(list);
  if (it == Lists().end()) return DefWindowProcA(list, msg, wp, lp);
  // A copy, because the menu runs its own message loop, in which the list can be detached and its
  // entry erased.
  const Attached a = it->second;
  if (msg == WM_RBUTTONDOWN && a.menu) {
    POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
    ClientToScreen(list, &pt);
    const UINT cmd = UINT(TrackPopupMenu(a.menu, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_LEFTBUTTON | TPM_RETURNCMD, pt.x,
                                         pt.y, 0, list, nullptr));
    if (cmd) PostMessageA(GetParent(list), WM_COMMAND, MAKEWPARAM(cmd, 0), 0);
  }
  if (msg == WM_NCDESTROY) {
    // A list destroyed while still subclassed leaves nothing behind.
    if (a.menu) DestroyMenu(a.menu);
    Lists().erase(list);
  }
  return CallWindowProcA(a.saved, list, msg, wp, lp);
}

}  // namespace

HMENU CreateListMenu(std::initializer_list<std::pair<int, UINT>> items) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return 0;
  for (auto [text, command] : items) AppendMenuA(menu, MF_STRING, command, UiText(text).c_str());
  return menu;
}

void AttachListMenu(HWND list, HMENU menu) {
  if (!list) return;
  Attached a;
  a.menu = menu;
  // Attach once until detached: a second call would save ListProc itself as the procedure to chain
  // to.
  a.saved = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(list, GWLP_WNDPROC, LONG_PTR(&ListProc)));
  Lists()[list] = a;
}

void DetachListMenu(HWND list) {
  auto it = Lists().find(list);
  if (it == Lists().end()) return;
  SetWindowLongPtrA(list, GWLP_WNDPROC, LONG_PTR(it->second.saved));
  if (it->second.menu) DestroyMenu(it->second.menu);
  Lists().erase(it);
}

}  // namespace nimui
