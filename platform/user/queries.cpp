// Questions about windows: state, relatives, finding and enumerating.
#include <algorithm>
#include <cstring>

#include <plat/text.h>

#include "core.h"

using namespace plat;
using namespace plat::ui;

// Looks up window records by handle and answers from their styles, parent and owner links, and
// order on screen. A handle with no record gives zero, FALSE or an empty result instead of an
// error. Child windows are related through their parent and the others through their owner, so
// many answers first test WS_CHILD. Searches and enumerations walk either the top-level order or
// one parent's children, and look each handle up again before using it. Existence checks and
// top-level searches by name also reach windows of other processes.
PLAT_API BOOL IsWindow(HWND h) { return W(h) != nullptr || remote::Alive(h); }
PLAT_API BOOL IsWindowVisible(HWND h) {
  auto w = W(h);
  return w && Visible(*w);
}
PLAT_API BOOL IsWindowEnabled(HWND h) {
  auto w = W(h);
  return w && !(w->style & WS_DISABLED);
}
PLAT_API BOOL IsChild(HWND parent, HWND h) {
  auto w = W(h);
  // Climbs from h towards the top, so grandchildren count too, but a window is not its own child.
  // The climb stops at the first window without WS_CHILD, so an owned popup is not a child of its
  // owner.
  while (w && (w->style & WS_CHILD) && w->parent) {
    if (w->parent == parent) return TRUE;
    w = W(w->parent);
  }
  return FALSE;
}
PLAT_API BOOL IsIconic(HWND) { return FALSE; }
PLAT_API BOOL IsZoomed(HWND) { return FALSE; }

PLAT_API HWND GetDesktopWindow(void) {
  EnsureClasses();
  std::lock_guard<std::recursive_mutex> g(Mu());
  return G().desktop;
}

PLAT_API HWND GetParent(HWND h) {
  auto w = W(h);
  if (!w) return 0;
  return (w->style & WS_CHILD) ? w->parent : w->owner;
}

PLAT_API HWND SetParent(HWND h, HWND parent) {
  auto w = W(h);
  auto p = W(parent);
  if (!w) return 0;
  HWND old = w->parent;
  std::lock_guard<std::recursive_mutex> g(Mu());
  // The old parent's list must lose h before the new one gains it, or h would be listed twice.
  // Under its new parent h goes last, even if that is the same parent as before. An unknown or
  // null parent leaves h with none, and the style bits are not touched.
  if (auto o = W(old)) o->children.erase(std::remove(o->children.begin(), o->children.end(), h), o->children.end());
  if (p) {
    w->parent = parent;
    p->children.push_back(h);
  } else {
    w->parent = 0;
  }
  return old;
}

PLAT_API HWND GetAncestor(HWND h, UINT flags) {
  auto w = W(h);
  if (!w) return 0;
  switch (flags) {
    case GA_PARENT: return (w->style & WS_CHILD) ? w->parent : GetDesktopWindow();
    case GA_ROOT: return Root(h);
    case GA_ROOTOWNER: {
      HWND r = Root(h);
      // Starts at the root and follows owners only. For a button in a dialog owned by a main
      // window, Root gives the dialog and this loop then moves on to the main window.
      for (auto x = W(r); x && x->owner; x = W(x->owner)) r = x->owner;
      return r;
    }
  }
  return 0;
}

PLAT_API HWND GetWindow(HWND h, UINT cmd) {
  auto w = W(h);
  if (!w) return 0;
  if (cmd == GW_OWNER) return w->owner;
  if (cmd == GW_CHILD) {
    auto list = Children(*w);
    return list.empty() ? 0 : list.front();
  }
  if (cmd == GW_ENABLEDPOPUP) {
    for (auto& o : AllWindows())
      if (o->owner == h && Visible(*o) && !(o->style & WS_DISABLED)) return o->h;
    return 0;
  }
  // Siblings are the parent's children for a child window and the top-level windows for the
  // others. If the parent is gone the list stays empty and the answer is 0.
  std::vector<HWND> sib;
  if ((w->style & WS_CHILD) && w->parent) {
    auto p = W(w->parent);
    if (p) sib = Children(*p);
  } else {
    sib = ZOrder();
  }
  auto it = std::find(sib.begin(), sib.end(), h);
  if (it == sib.end()) return 0;
  switch (cmd) {
    case GW_HWNDFIRST: return sib.front();
    case GW_HWNDLAST: return sib.back();
    // In a list A, B, C, the next after B is C and the previous is A. Stepping past either end
    // gives 0 and does not wrap.
    case GW_HWNDNEXT: return it + 1 == sib.end() ? 0 : *(it + 1);
    case GW_HWNDPREV: return it == sib.begin() ? 0 : *(it - 1);
  }
  return 0;
}

PLAT_API HWND GetTopWindow(HWND h) {
  if (!h || h == GetDesktopWindow()) {
    auto z = ZOrder();
    return z.empty() ? 0 : z.front();
  }
  return GetWindow(h, GW_CHILD);
}

static bool TextMatches(const Window& w, LPCSTR title) { return !title || w.text == title; }
static bool ClassMatches(const Window& w, LPCSTR cls) {
  if (!cls) return true;
  // A class may be given as an atom packed into the pointer value, which must be compared as a
  // number and never read as a string. Names ignore case, whereas titles must match exactly.
  if (IS_INTRESOURCE(cls)) return w.cls->atom == (ATOM)(uintptr_t)cls;
  return plat::AsciiLower(w.cls->name) == plat::AsciiLower(cls);
}

PLAT_API HWND FindWindowExA(HWND parent, HWND after, LPCSTR cls, LPCSTR title) {
  std::vector<HWND> list;
  if (!parent || parent == GetDesktopWindow()) list = ZOrder();
  else if (auto p = W(parent)) list = Children(*p);
  // With a window given in after, everything up to and including it is skipped, so passing the
  // last result back finds the next match. If after is not in the list, nothing is found.
  bool started = after == 0;
  for (HWND h : list) {
    if (!started) {
      started = h == after;
      continue;
    }
    auto w = W(h);
    if (w && ClassMatches(*w, cls) && TextMatches(*w, title)) return h;
  }
  return 0;
}

PLAT_API HWND FindWindowA(LPCSTR cls, LPCSTR title) {
  if (HWND h = FindWindowExA(0, 0, cls, title)) return h;
  return remote::Find(cls, title);  // a top-level window of another process
}

PLAT_API BOOL EnumWindows(WNDENUMPROC fn, LPARAM lp) {
  // A callback may destroy windows further down the list, so each handle is checked just before
  // its call.
  for (HWND h : ZOrder())
    if (W(h) && !fn(h, lp)) return FALSE;
  return TRUE;
}

// Goes depth first: a child is reported before its own children. False means a callback asked to
// stop and is passed up through all levels, while a parent that has vanished counts as finished
// and lets the walk go on.
static bool EnumChildren(HWND parent, WNDENUMPROC fn, LPARAM lp) {
  auto p = W(parent);
  if (!p) return true;
  for (HWND c : Children(*p)) {
    if (!W(c)) continue;
    if (!fn(c, lp)) return false;
    if (!EnumChildren(c, fn, lp)) return false;
  }
  return true;
}
PLAT_API BOOL EnumChildWindows(HWND parent, WNDENUMPROC fn, LPARAM lp) { return EnumChildren(parent, fn, lp) ? TRUE : FALSE; }

PLAT_API BOOL EnumThreadWindows(DWORD tid, WNDENUMPROC fn, LPARAM lp) {
  for (HWND h : ZOrder()) {
    auto w = W(h);
    if (w && w->tid == tid && !fn(h, lp)) return FALSE;
  }
  return TRUE;
}

PLAT_API DWORD GetWindowThreadProcessId(HWND h, LPDWORD pid) {
  auto w = W(h);
  if (!w) return 0;
  if (pid) *pid = GetCurrentProcessId();
  return w->tid;
}

PLAT_API int GetClassNameA(HWND h, LPSTR out, int size) {
  auto w = W(h);
  if (!w || !out || size <= 0) return 0;
  // One byte is kept for the terminator. With size 4, "Button" is cut to "But" and 3 is returned.
  int n = std::min<int>((int)w->cls->name.size(), size - 1);
  std::memcpy(out, w->cls->name.data(), n);
  out[n] = 0;
  return n;
}

namespace plat::ui {
std::string ClassName(HWND h) {
  auto w = W(h);
  return w ? w->cls->name : std::string();
}
}  // namespace plat::ui
