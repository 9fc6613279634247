// The operator's view on a popup menu: its items, and picking or dismissing
// as a user does (the menu holds the mouse, so every press goes to it).
#include <string>

#include "testop_internal.h"

namespace plat::testop {

// The menu handle is asked of the popup window once, here; Items and Pick both work on this stored
// handle.
MenuView::MenuView(HWND h) : hwnd(h), menu((HMENU)SendMessageA(h, MN_GETHMENU, 0, 0)) {}

std::vector<MenuView::Item> MenuView::Items() const {
  std::vector<Item> v;
  int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    UINT st = GetMenuState(menu, i, MF_BYPOSITION);
    Item it;
    it.separator = (st & MF_SEPARATOR) != 0;
    it.checked = (st & MF_CHECKED) != 0;
    it.grayed = (st & (MF_GRAYED | MF_DISABLED)) != 0;
    it.popup = (st & MF_POPUP) != 0;
    // A submenu entry gets id 0, since GetMenuItemID has no command id for one. Ids() leaves out
    // only separators, so submenus appear there as 0.
    it.id = it.popup ? 0 : GetMenuItemID(menu, i);
    char buf[512] = {};
    GetMenuStringA(menu, i, buf, sizeof buf, MF_BYPOSITION);
    it.text = buf;
    v.push_back(it);
  }
  return v;
}

std::vector<UINT> MenuView::Ids() const {
  std::vector<UINT> ids;
  for (auto& it : Items())
    if (!it.separator) ids.push_back(it.id);
  return ids;
}

// Pumps after each message, so the menu has handled one mouse step before the next is posted.
static void Post(HWND h, UINT msg, WPARAM wp, POINT pt) {
  PostMessageA(h, msg, wp, MAKELPARAM(pt.x, pt.y));
  PumpThread();
}

bool MenuView::Pick(UINT id) {
  auto items = Items();
  for (size_t i = 0; i < items.size(); ++i) {
    // Submenus are passed over before the ids are compared, so their 0 never matches.
    if (items[i].separator || items[i].popup || items[i].id != id) continue;
    if (items[i].grayed) return false;
    RECT r;
    if (!GetMenuItemRect(hwnd, menu, (UINT)i, &r)) return false;
    POINT pt{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    // GetMenuItemRect gives screen coordinates, but mouse messages carry client ones.
    ScreenToClient(hwnd, &pt);
    Post(hwnd, WM_MOUSEMOVE, 0, pt);
    Post(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, pt);
    Post(hwnd, WM_LBUTTONUP, 0, pt);
    return true;
  }
  return false;
}

void MenuView::Key(int vk) {
  PostMessageA(hwnd, WM_KEYDOWN, vk, 1);
  PumpThread();
  // Bits 30 and 31 mark a key that was down and is now released; the low 1 is the repeat count.
  PostMessageA(hwnd, WM_KEYUP, vk, (LPARAM)0xC0000001);
  PumpThread();
}

void MenuView::Dismiss() { Key(VK_ESCAPE); }

void MenuView::ClickOutside() {
  RECT rc;
  GetClientRect(hwnd, &rc);
  Post(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, POINT{rc.right + 20, rc.bottom + 20});
}

bool MenuView::Snapshot(const std::filesystem::path& png) const { return SnapshotPng(hwnd, png); }

}  // namespace plat::testop
