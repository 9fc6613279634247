// Menus as the window system keeps them: items with ids, texts, flags and
// popups, shared by the menu calls and the popup menu loop.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <plat/handles.h>

#include "user_internal.h"

namespace plat::ui {

struct MenuItem {
  UINT id = 0;
  UINT flags = 0;  // MF_SEPARATOR, MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_POPUP
  std::string text;  // code-page text
  HMENU sub = 0;
};
struct Menu : KernelObject {
  const char* kind() const override { return "menu"; }
  bool popup = false;
  std::vector<MenuItem> items;
};

std::shared_ptr<Menu> MenuOf(HMENU h);
// The position of an item by command id (searching popups, whose menu is
// returned in owner) or by position; -1 when absent.
int FindItem(HMENU menu, UINT at, UINT flags, HMENU* owner);
LRESULT MenuWindowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
bool MenuLoopCancelRequested(ThreadState& me);

}  // namespace plat::ui
