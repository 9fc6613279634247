// Menus: templates registered per library, and the calls that build, change
// and read menus. The popup loop is in menuloop.cpp.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include <plat/handles.h>

#include "core.h"
#include "menu.h"

namespace plat::ui {

namespace {

// Holds menu templates by module and id, and turns them into live menus made of handles, items and
// nested popups. RegisterMenuTemplates must run before LoadMenuA can find a template; Build then
// creates one menu object per level. The calls that change or query an item locate it through
// FindItem, which also reports the menu that directly holds it, since a command id may sit in a
// nested popup. The registry has its own mutex.
struct Templates {
  std::mutex m;
  std::map<std::string, std::map<int, const MenuTemplate*>> menus;
};
// Built on first use, so a library may register its templates during static initialisation,
// whatever the order.
Templates& Reg() {
  static Templates t;
  return t;
}

// Checked by InsertMenuA, and so for AppendMenuA too; menus built from templates do not pass this
// check.
constexpr size_t kMaxItems = 4096;

HMENU NewMenu(bool popup) {
  auto m = std::make_shared<Menu>();
  m->popup = popup;
  return AllocHandle(m);
}

// Makes one menu and, through recursion, its popups. An item without text becomes a separator.
HMENU Build(std::span<const MenuItemTemplate> items, int depth) {
  HMENU h = NewMenu(true);
  auto m = MenuOf(h);
  for (const auto& t : items) {
    MenuItem it;
    it.id = t.id;
    it.flags = t.flags;
    if (!t.text || (t.flags & MF_SEPARATOR)) it.flags |= MF_SEPARATOR;
    else it.text = FromUtf8(t.text);
    // Bounds the recursion: starting at depth 0, popups are attached down to depth 8, and an item
    // there that has a further popup in its template gets none.
    if (!t.popup.empty() && depth < 8) {
      it.sub = Build(t.popup, depth + 1);
      it.flags |= MF_POPUP;
    }
    m->items.push_back(std::move(it));
  }
  return h;
}

// The mask drops flags that only describe the call, such as MF_BYPOSITION. With MF_POPUP the `id`
// argument carries the submenu handle, so the item's own id stays 0.
MenuItem Make(UINT flags, UINT_PTR id, LPCSTR text) {
  MenuItem it;
  it.flags = flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_POPUP | MF_DEFAULT);
  if (flags & MF_POPUP) it.sub = (HMENU)id;
  else it.id = (UINT)id;
  // For bitmap and owner-drawn items `text` is not a string and must not be read as one.
  if (!(flags & MF_SEPARATOR) && text && !(flags & (MF_BITMAP | MF_OWNERDRAW))) it.text = text;
  return it;
}

}  // namespace

std::shared_ptr<Menu> MenuOf(HMENU h) { return HandleAs<Menu>(h); }

// A position refers to `menu` itself only. A command id is looked for among the direct items
// first, then in each popup in turn, so an item here wins over one with the same id deeper down.
// Popups and separators never match by id. `owner` is written only on success.
int FindItem(HMENU menu, UINT at, UINT flags, HMENU* owner) {
  auto m = MenuOf(menu);
  if (!m) return -1;
  if (flags & MF_BYPOSITION) {
    if (at >= m->items.size()) return -1;
    *owner = menu;
    return (int)at;
  }
  for (size_t i = 0; i < m->items.size(); ++i)
    if (!(m->items[i].flags & MF_POPUP) && !(m->items[i].flags & MF_SEPARATOR) && m->items[i].id == at) {
      *owner = menu;
      return (int)i;
    }
  for (auto& it : m->items)
    if (it.sub)
      if (int i = FindItem(it.sub, at, flags, owner); i >= 0) return i;
  return -1;
}

void RegisterMenuTemplates(const void* module_address, std::span<const MenuTemplate> menus) {
  std::string key = gdi::ModuleKeyOfAddress(module_address);
  std::lock_guard<std::mutex> g(Reg().m);
  // Only the address of each template is kept, so the array must outlive the registry's use of it.
  // A repeated id in the same module replaces the earlier entry.
  for (auto& t : menus) Reg().menus[key][t.id] = &t;
}

}  // namespace plat::ui

using namespace plat;
using namespace plat::ui;

PLAT_API HMENU CreateMenu(void) { return NewMenu(false); }
PLAT_API HMENU CreatePopupMenu(void) { return NewMenu(true); }

// Takes the attached popups down too, before the menu's own handle; a popup that must survive has
// to be detached with RemoveMenu first.
PLAT_API BOOL DestroyMenu(HMENU menu) {
  auto m = MenuOf(menu);
  if (!m) return FALSE;
  for (auto& it : m->items)
    if (it.sub) DestroyMenu(it.sub);
  return ReleaseHandle(menu) ? TRUE : FALSE;
}

PLAT_API BOOL IsMenu(HMENU menu) { return MenuOf(menu) ? TRUE : FALSE; }

PLAT_API HMENU LoadMenuA(HINSTANCE inst, LPCSTR name) {
  int id;
  // An id may come as an integer or as text like "#12", which gives 12. Other names become -1.
  if (IS_INTRESOURCE(name)) id = (int)(uintptr_t)name;
  else if (name && name[0] == '#') id = std::atoi(name + 1);
  else id = -1;
  const MenuTemplate* t = nullptr;
  {
    // The lock covers the lookup alone; Build works from the template pointer afterwards.
    std::lock_guard<std::mutex> g(Reg().m);
    auto it = Reg().menus.find(gdi::ModuleKeyOfHandle(inst));
    if (it != Reg().menus.end())
      if (auto j = it->second.find(id); j != it->second.end()) t = j->second;
  }
  if (!t) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // A menu resource is a bar whose items are the popups.
  HMENU bar = Build(t->items, 0);
  // Build marks every menu as a popup, so the outermost one is corrected here.
  MenuOf(bar)->popup = false;
  PLAT_TRACE("user", "menu %d loaded as %#x", id, (unsigned)bar);
  return bar;
}

PLAT_API HMENU GetSubMenu(HMENU menu, int pos) {
  auto m = MenuOf(menu);
  if (!m || pos < 0 || pos >= (int)m->items.size()) return 0;
  return m->items[pos].sub;
}

PLAT_API BOOL InsertMenuA(HMENU menu, UINT at, UINT flags, UINT_PTR id, LPCSTR text) {
  auto m = MenuOf(menu);
  if (!m || m->items.size() >= kMaxItems) return FALSE;
  // The end is the default place. It changes only when `at` names an item directly in this menu,
  // and the new item then goes before that one.
  size_t pos = m->items.size();
  if (at != (UINT)-1) {
    HMENU owner = 0;
    int i = FindItem(menu, at, flags, &owner);
    if (i >= 0 && owner == menu) pos = (size_t)i;
  }
  m->items.insert(m->items.begin() + pos, Make(flags, id, text));
  return TRUE;
}

PLAT_API BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text) {
  return InsertMenuA(menu, (UINT)-1, flags | MF_BYPOSITION, id, text);
}

PLAT_API BOOL ModifyMenuA(HMENU menu, UINT at, UINT flags, UINT_PTR id, LPCSTR text) {
  HMENU owner = 0;
  int i = FindItem(menu, at, flags, &owner);
  if (i < 0) return FALSE;
  // The item is built anew from the arguments, so a check mark or greyed state not repeated in
  // `flags` is gone.
  MenuOf(owner)->items[i] = Make(flags, id, text);
  return TRUE;
}

static BOOL Remove(HMENU menu, UINT at, UINT flags, bool destroy) {
  HMENU owner = 0;
  int i = FindItem(menu, at, flags, &owner);
  if (i < 0) return FALSE;
  auto m = MenuOf(owner);
  // Fetched before the erase destroys the item. DeleteMenu destroys the popup with it, while
  // RemoveMenu leaves its handle alive for the caller.
  HMENU sub = m->items[i].sub;
  m->items.erase(m->items.begin() + i);
  if (destroy && sub) DestroyMenu(sub);
  return TRUE;
}
PLAT_API BOOL DeleteMenu(HMENU menu, UINT at, UINT flags) { return Remove(menu, at, flags, true); }
PLAT_API BOOL RemoveMenu(HMENU menu, UINT at, UINT flags) { return Remove(menu, at, flags, false); }

PLAT_API DWORD CheckMenuItem(HMENU menu, UINT at, UINT flags) {
  HMENU owner = 0;
  int i = FindItem(menu, at, flags, &owner);
  if (i < 0) return (DWORD)-1;
  auto& it = MenuOf(owner)->items[i];
  // The previous state is returned as MF_CHECKED or 0; -1 means that no item was found.
  DWORD old = it.flags & MF_CHECKED;
  it.flags = (it.flags & ~MF_CHECKED) | (flags & MF_CHECKED);
  return old;
}

PLAT_API BOOL EnableMenuItem(HMENU menu, UINT at, UINT flags) {
  HMENU owner = 0;
  int i = FindItem(menu, at, flags, &owner);
  if (i < 0) return -1;
  auto& it = MenuOf(owner)->items[i];
  BOOL old = it.flags & (MF_GRAYED | MF_DISABLED);
  // Both bits are replaced together, so MF_ENABLED, which is 0, clears greyed and disabled alike.
  it.flags = (it.flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
  return old;
}

PLAT_API int GetMenuItemCount(HMENU menu) {
  auto m = MenuOf(menu);
  return m ? (int)m->items.size() : -1;
}

PLAT_API UINT GetMenuItemID(HMENU menu, int pos) {
  auto m = MenuOf(menu);
  // An item that opens a popup has no command id and gives -1, like a bad position.
  if (!m || pos < 0 || pos >= (int)m->items.size() || m->items[pos].sub) return (UINT)-1;
  return m->items[pos].id;
}

PLAT_API UINT GetMenuState(HMENU menu, UINT at, UINT flags) {
  HMENU owner = 0;
  int i = FindItem(menu, at, flags, &owner);
  if (i < 0) return (UINT)-1;
  const auto& it = MenuOf(owner)->items[i];
  UINT st = it.flags & ~MF_POPUP;
  // For a popup the item count goes above the low byte: 5 items add 0x500, and MF_POPUP makes it
  // 0x510 before other flags.
  if (it.sub) st |= MF_POPUP | ((UINT)GetMenuItemCount(it.sub) << 8);
  return st;
}

PLAT_API int GetMenuStringA(HMENU menu, UINT at, LPSTR out, int size, UINT flags) {
  HMENU owner = 0;
  int i = FindItem(menu, at, flags, &owner);
  if (i < 0) return 0;
  const std::string& t = MenuOf(owner)->items[i].text;
  // Without a usable buffer the full length is returned, so callers can ask for the size first.
  // Otherwise the text is cut to leave room for the zero: "Open" into 3 bytes gives "Op" and
  // returns 2.
  if (!out || size <= 0) return (int)t.size();
  size_t n = std::min(t.size(), (size_t)size - 1);
  std::memcpy(out, t.data(), n);
  out[n] = 0;
  return (int)n;
}
