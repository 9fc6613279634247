// The context menu of a dialog's list view: the list is subclassed so that a
// right-button press opens the menu at the pointer and the chosen command
// reaches the dialog as WM_COMMAND.
#pragma once
#include <plat/base.h>

#include <initializer_list>
#include <utility>

namespace nimui {

// A popup menu of (text id, command) items in the current language.
HMENU CreateListMenu(std::initializer_list<std::pair<int, UINT>> items);
// Subclasses list for menu; the list's own procedure sees every message after.
void AttachListMenu(HWND list, HMENU menu);
// Restores the list's procedure and destroys its menu.
void DetachListMenu(HWND list);

}  // namespace nimui
