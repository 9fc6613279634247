// Window and class longs, extra bytes and properties.
#include <cstring>

#include <plat/text.h>

#include "core.h"

using namespace plat;
using namespace plat::ui;

// Reads and writes the values attached to a window or its class, and keeps named properties in a
// map per window. An index is resolved in a fixed order: the predefined values, then the dialog
// slots if the window is a dialog, then the window's extra bytes. The setters call the matching
// getter first to obtain the old value they return. The 32-bit and W forms are thin layers over
// the pointer-sized A functions, which set the last error for a bad window or index.
PLAT_API LONG_PTR GetWindowLongPtrA(HWND h, int index) {
  auto w = W(h);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GWLP_WNDPROC: return (LONG_PTR)w->proc;
    case GWLP_HINSTANCE: return (LONG_PTR)w->inst;
    // A child reports its parent, any other window its owner.
    case GWLP_HWNDPARENT: return (LONG_PTR)((w->style & WS_CHILD) ? w->parent : w->owner);
    case GWLP_ID: return w->id;
    // Going through LONG sign-extends the value, so a style with the top bit set, such as
    // WS_POPUP, comes back negative as on 64-bit Windows.
    case GWL_STYLE: return (LONG_PTR)(LONG)w->style;
    case GWL_EXSTYLE: return (LONG_PTR)(LONG)w->exstyle;
    case GWLP_USERDATA: return w->userdata;
  }
  if (w->dlg && index >= 0 && index < DLGWINDOWEXTRA) {
    if (index == DWLP_MSGRESULT) return w->dlg->msgresult;
    if (index == DWLP_DLGPROC) return (LONG_PTR)w->dlg->proc;
    if (index == DWLP_USER) return w->dlg->user;
  }
  if (index >= 0 && (size_t)index + sizeof(LONG_PTR) <= w->extra.size()) {
    LONG_PTR v;
    // memcpy is used because `index` may be any byte offset and need not be aligned.
    std::memcpy(&v, w->extra.data() + index, sizeof v);
    return v;
  }
  // Near the end, where a pointer-sized value no longer fits, four bytes are read: with 12 extra
  // bytes and 8-byte pointers, index 8 takes this path.
  if (index >= 0 && (size_t)index + sizeof(LONG) <= w->extra.size()) {
    LONG v;
    std::memcpy(&v, w->extra.data() + index, sizeof v);
    return v;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

PLAT_API LONG_PTR SetWindowLongPtrA(HWND h, int index, LONG_PTR value) {
  auto w = W(h);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Read before anything is stored, since the cases below overwrite it.
  LONG_PTR old = GetWindowLongPtrA(h, index);
  switch (index) {
    case GWLP_WNDPROC:
      w->proc = (WNDPROC)value;
      // Setting through this call makes the window non-Unicode; SetWindowLongPtrW turns the flag
      // on again afterwards.
      w->unicode = false;
      return old;
    case GWLP_HINSTANCE: w->inst = (HINSTANCE)value; return old;
    case GWLP_HWNDPARENT:
      // For a child nothing is stored; the call just returns its parent.
      if (!(w->style & WS_CHILD)) w->owner = (HWND)value;
      return old;
    case GWLP_ID: w->id = value; return old;
    case GWL_STYLE: {
      DWORD vis = w->style & WS_VISIBLE;
      w->style = ((DWORD)value & ~WS_VISIBLE) | vis;  // visibility changes only through ShowWindow
      return old;
    }
    case GWL_EXSTYLE: w->exstyle = (DWORD)value; return old;
    case GWLP_USERDATA: w->userdata = value; return old;
  }
  if (w->dlg && index >= 0 && index < DLGWINDOWEXTRA) {
    if (index == DWLP_MSGRESULT) w->dlg->msgresult = value;
    else if (index == DWLP_DLGPROC) w->dlg->proc = (DLGPROC)value;
    else if (index == DWLP_USER) w->dlg->user = value;
    return old;
  }
  if (index >= 0 && (size_t)index + sizeof(LONG_PTR) <= w->extra.size()) {
    std::memcpy(w->extra.data() + index, &value, sizeof value);
    return old;
  }
  if (index >= 0 && (size_t)index + sizeof(LONG) <= w->extra.size()) {
    LONG v = (LONG)value;
    std::memcpy(w->extra.data() + index, &v, sizeof v);
    return old;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

// Messages come in one form; a procedure set through the W call marks the
// window Unicode, as IsWindowUnicode tells on Windows.
PLAT_API LONG_PTR SetWindowLongPtrW(HWND h, int index, LONG_PTR value) {
  LONG_PTR old = SetWindowLongPtrA(h, index, value);
  // Must follow the A call, which clears the flag. Other indexes leave the flag alone.
  if (index == GWLP_WNDPROC)
    if (auto w = W(h)) w->unicode = true;
  return old;
}
PLAT_API BOOL IsWindowUnicode(HWND h) {
  auto w = W(h);
  return w && w->unicode ? TRUE : FALSE;
}

// Cuts the value to 32 bits, so pointers and handles wider than that need the Ptr form.
PLAT_API LONG GetWindowLongA(HWND h, int index) { return (LONG)GetWindowLongPtrA(h, index); }
PLAT_API LONG SetWindowLongA(HWND h, int index, LONG value) {
  if (index == GWLP_WNDPROC) {  // a procedure does not fit in 32 bits here
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return (LONG)SetWindowLongPtrA(h, index, value);
}

// An unknown index and an invalid window both give 0, without setting the last error.
PLAT_API ULONG_PTR GetClassLongPtrA(HWND h, int index) {
  auto w = W(h);
  if (!w) return 0;
  switch (index) {
    case GCLP_HBRBACKGROUND: return w->cls->background;
    case GCLP_HICON: return w->cls->icon;
    case GCLP_WNDPROC: return (ULONG_PTR)w->cls->proc;
    case GCL_STYLE: return w->cls->style;
  }
  return 0;
}

// The class record is changed, not the window: a new GCLP_WNDPROC leaves this window's own
// procedure in place. An unknown index changes nothing and returns 0.
PLAT_API ULONG_PTR SetClassLongPtrA(HWND h, int index, LONG_PTR value) {
  auto w = W(h);
  if (!w) return 0;
  ULONG_PTR old = GetClassLongPtrA(h, index);
  switch (index) {
    case GCLP_HBRBACKGROUND: w->cls->background = (HBRUSH)value; break;
    case GCLP_HICON: w->cls->icon = (HICON)value; break;
    case GCLP_WNDPROC: w->cls->proc = (WNDPROC)value; break;
    case GCL_STYLE: w->cls->style = (UINT)value; break;
  }
  return old;
}

// Text names are lowercased so that they match regardless of case. Integer atoms become "#" plus
// the number, so atom 5 and the string "#5" share one key.
static std::string PropKey(LPCSTR name) {
  return IS_INTRESOURCE(name) ? "#" + std::to_string((uintptr_t)name) : plat::AsciiLower(name);
}
PLAT_API BOOL SetPropA(HWND h, LPCSTR name, HANDLE value) {
  auto w = W(h);
  // A null name would otherwise count as an integer atom and be stored under "#0".
  if (!w || !name) return FALSE;
  w->props[PropKey(name)] = value;
  return TRUE;
}
PLAT_API HANDLE GetPropA(HWND h, LPCSTR name) {
  auto w = W(h);
  if (!w || !name) return 0;
  auto it = w->props.find(PropKey(name));
  // 0 stands for a missing property, so a stored 0 looks the same to the caller.
  return it == w->props.end() ? 0 : it->second;
}
PLAT_API HANDLE RemovePropA(HWND h, LPCSTR name) {
  auto w = W(h);
  if (!w || !name) return 0;
  auto it = w->props.find(PropKey(name));
  if (it == w->props.end()) return 0;
  // Copied out before the erase invalidates the iterator. The value goes back to the caller;
  // nothing is freed here.
  HANDLE v = it->second;
  w->props.erase(it);
  return v;
}
