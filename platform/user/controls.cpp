// The basic controls: button (push, default, check, radio, group, owner
// draw), static (text, bitmap, icon, frames), edit, list box, combo box and
// progress bar; this file holds what they share and registers their classes.

#include "controls.h"
#include "menu.h"

namespace plat::ui {

void Notify(HWND h, WORD code) {
  auto w = W(h);
  if (!w || !w->parent) return;
  SendMessageA(w->parent, WM_COMMAND, MAKEWPARAM((WORD)w->id, code), (LPARAM)h);
}

HBRUSH CtlColor(HWND h, HDC hdc, UINT msg) {
  auto w = W(h);
  HWND parent = w ? w->parent : 0;
  HBRUSH br = parent ? (HBRUSH)SendMessageA(parent, msg, (WPARAM)hdc, (LPARAM)h) : 0;
  if (!br) br = (HBRUSH)DefWindowProcA(parent ? parent : h, msg, (WPARAM)hdc, (LPARAM)h);
  return br;
}

HFONT FontOf(HWND h) {
  auto w = W(h);
  if (w && w->ctl && w->ctl->font) return w->ctl->font;
  return (HFONT)GetStockObject(SYSTEM_FONT);
}

bool Focused(HWND h) { return GetFocus() == h; }

void RegisterControlClasses() {
  RegisterSystemClass("Button", ButtonProc, 0, 0, CS_DBLCLKS | CS_PARENTDC);
  RegisterSystemClass("Static", StaticProc, 0, 0, CS_DBLCLKS | CS_PARENTDC);
  RegisterSystemClass("Edit", EditProc, 0, 0, CS_DBLCLKS | CS_PARENTDC);
  RegisterSystemClass("ListBox", ListProc, 0, 0, CS_DBLCLKS);
  RegisterSystemClass("ComboBox", ComboProc, 0, 0, CS_DBLCLKS);
  RegisterSystemClass("msctls_progress32", ProgressProc, 0, 0, 0);
  RegisterSystemClass("#32770", DialogWindowProc, DLGWINDOWEXTRA, 0, CS_SAVEBITS | CS_DBLCLKS);
  RegisterSystemClass(MENU_CLASS, MenuWindowProc, 0, 0, CS_SAVEBITS | CS_DBLCLKS);
}

}  // namespace plat::ui
