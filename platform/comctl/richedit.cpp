// The rich edit of riched32 as the dialogs use it: read-only multi-line
// text. It is the window system's edit underneath; the rich-edit messages
// the dialogs send for colours, limits and events are accepted and change
// nothing they rely on.
#include "comctl_internal.h"

namespace plat::comctl {

namespace {

constexpr UINT EM_EXLIMITTEXT = WM_USER + 53;
constexpr UINT EM_SETBKGNDCOLOR = WM_USER + 67;
constexpr UINT EM_SETCHARFORMAT = WM_USER + 68;
constexpr UINT EM_SETEVENTMASK = WM_USER + 69;
constexpr UINT EM_AUTOURLDETECT = WM_USER + 91;

WNDPROC EditClassProc() {
  static WNDPROC proc = [] {
    WNDCLASSA wc{};
    return GetClassInfoA(0, "EDIT", &wc) ? wc.lpfnWndProc : nullptr;
  }();
  return proc;
}

}  // namespace

LRESULT RichEditProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case EM_EXLIMITTEXT: return CallWindowProcA(EditClassProc(), h, EM_LIMITTEXT, (WPARAM)lp, 0);
    case EM_SETBKGNDCOLOR:
    case EM_SETCHARFORMAT:
    case EM_SETEVENTMASK:
    case EM_AUTOURLDETECT: return 0;
  }
  WNDPROC edit = EditClassProc();
  return edit ? CallWindowProcA(edit, h, msg, wp, lp) : DefWindowProcA(h, msg, wp, lp);
}

}  // namespace plat::comctl
