// The library's start: its window classes are registered when it loads, as
// comctl32 and riched32 do; InitCommonControls only makes sure of it.
#include <plat/guard.h>

#include <cstring>

#include "comctl_internal.h"

namespace plat::comctl {

// Registers the window classes and holds helpers that the controls share. A static object calls
// RegisterAll at load, and the public init calls run it again without effect. NotifyParent fills
// the header and sends it synchronously, so the parent's code has run before the control goes on.
LRESULT NotifyParent(HWND from, UINT code, NMHDR* hdr) {
  hdr->hwndFrom = from;
  hdr->idFrom = (UINT_PTR)GetDlgCtrlID(from);
  hdr->code = code;
  HWND parent = GetParent(from);
  // A popup has no parent, so its owner gets the message.
  if (!parent) parent = GetWindow(from, GW_OWNER);
  return parent ? SendMessageA(parent, WM_NOTIFY, hdr->idFrom, (LPARAM)hdr) : 0;
}

HFONT WindowFont(HWND h) {
  HFONT f = (HFONT)SendMessageA(h, WM_GETFONT, 0, 0);
  return f ? f : (HFONT)GetStockObject(DEFAULT_GUI_FONT);
}

int CopyOut(const std::string& s, char* out, int n) {
  if (!out || n <= 0) return 0;
  // With n 5, "report" gives "repo" and a zero byte.
  size_t len = std::min(s.size(), (size_t)n - 1);
  std::memcpy(out, s.data(), len);
  out[len] = 0;
  return (int)len;
}

namespace {

void Register(const char* name, WNDPROC proc, UINT style, int bg) {
  WNDCLASSA wc{};
  wc.style = style | CS_GLOBALCLASS;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  // A class brush may be a system colour plus one, which keeps colour 0 apart from no brush.
  wc.hbrBackground = bg >= 0 ? (HBRUSH)(intptr_t)(bg + 1) : 0;
  RegisterClassA(&wc);
}

bool RegisterAll() {
  // A local static is initialised once, even with several threads.
  static const bool done = [] {
    Register(WC_LISTVIEWA, ListViewProc, CS_DBLCLKS, COLOR_WINDOW);
    Register(WC_HEADERA, HeaderProc, CS_DBLCLKS, COLOR_3DFACE);
    Register(WC_TABCONTROLA, TabProc, CS_DBLCLKS, COLOR_3DFACE);
    Register(TOOLTIPS_CLASSA, TooltipProc, CS_SAVEBITS, COLOR_INFOBK);
    Register(RICHEDIT_CLASSA, RichEditProc, CS_DBLCLKS, COLOR_WINDOW);
    return true;
  }();
  return done;
}

const bool kRegisteredAtLoad = RegisterAll();

}  // namespace
}  // namespace plat::comctl

using namespace plat;
using namespace plat::comctl;

PLAT_API void InitCommonControls(void) { GuardedVoid([] { RegisterAll(); }); }

PLAT_API BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc) {
  return Guarded<BOOL>(FALSE, [&] {
    if (!icc || icc->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
    RegisterAll();
    return TRUE;
  });
}
