// The window tree as text, for stalled dialogs and the test operator.
#include <cstdio>
#include <sstream>

#include <plat/text.h>

#include "user_internal.h"

namespace plat::ui {

namespace {

std::string Hex(DWORD v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

void DumpTree(std::ostringstream& o, HWND h, int depth, HWND focus) {
  auto w = W(h);
  if (!w) return;
  o << std::string(depth * 2, ' ') << Hex(h) << " \"" << w->cls->name << "\"";
  if (w->style & WS_CHILD) o << " id=" << w->id;
  o << " text=\"" << AnsiToUtf8(ShownText(*w)) << "\"";
  RECT r;
  GetWindowRect(h, &r);
  o << " rect=(" << r.left << "," << r.top << ")-(" << r.right << "," << r.bottom << ")";
  o << " style=" << Hex(w->style);
  if (!(w->style & WS_VISIBLE)) o << " hidden";
  if (w->style & WS_DISABLED) o << " disabled";
  if (h == focus) o << " focus";
  if (w->dlg) {
    o << " dialog";
    if (w->dlg->template_id) o << " template=" << w->dlg->template_id;
    if (w->dlg->is_msgbox) o << " messagebox=\"" << AnsiToUtf8(w->dlg->msgbox_text) << "\"";
    if (w->dlg->modal) o << " modal";
    if (w->dlg->ended) o << " ended=" << w->dlg->result;
  }
  o << " thread=" << w->tid << "\n";
  for (HWND c : Children(*w)) DumpTree(o, c, depth + 1, focus);
}

}  // namespace

// Any window with the password style may hold a secret, whatever its class:
// a library's own password field is as secret as an edit.
std::string ShownText(const Window& w) {
  return (w.style & ES_PASSWORD) ? std::string(w.text.size(), '*') : w.text;
}

std::string DumpWindowTree() {
  std::ostringstream o;
  HWND focus = GetFocus();
  for (HWND h : ZOrder()) DumpTree(o, h, 0, focus);
  return o.str();
}

}  // namespace plat::ui
