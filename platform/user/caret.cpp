// The caret: one per thread, owned by a window of it. It is drawn (inverted)
// when its window finishes painting, so it stands still in snapshots;
// blinking is the presenter's business, never a timer on the virtual clock.
#include <map>

#include "core.h"

namespace plat::ui {

namespace {

struct Caret {
  HWND owner = 0;
  int w = 1, h = 1;
  POINT pos{0, 0};
  int hidden = 1;  // ShowCaret and HideCaret count; visible at 0
};

// Never destroyed: the presenter's blink timer reads it on the GTK thread,
// which runs on while the process's statics are torn down at exit.
std::map<DWORD, Caret>& Carets() {
  static auto* c = new std::map<DWORD, Caret>;
  return *c;
}

Caret* Mine() {
  auto it = Carets().find(CurrentTid());
  return it == Carets().end() ? nullptr : &it->second;
}

void InvalidateCaret(const Caret& c) {
  if (!IsWindow(c.owner)) return;
  RECT r{c.pos.x, c.pos.y, c.pos.x + c.w, c.pos.y + c.h};
  InvalidateRect(c.owner, &r, FALSE);
}

}  // namespace

// Called by EndPaint: a visible caret is drawn over what its window painted.
void DrawCaret(HWND h, HDC hdc) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  Caret* c = Mine();
  if (!c || c->owner != h || c->hidden > 0) return;
  RECT r{c->pos.x, c->pos.y, c->pos.x + c->w, c->pos.y + c->h};
  InvertRect(hdc, &r);
}

// The carets the presenter blinks: visible ones of visible windows, in their
// top-level window's surface, cut to the owner's client area.
std::vector<seam::ShownCaret> VisibleCarets() {
  std::lock_guard<std::recursive_mutex> g(Mu());
  std::vector<seam::ShownCaret> v;
  for (auto& [tid, c] : Carets()) {
    auto w = W(c.owner);
    if (c.hidden > 0 || !w || !Visible(*w)) continue;
    RECT client = ClientInSurface(*w, nullptr);
    RECT r{client.left + c.pos.x, client.top + c.pos.y, client.left + c.pos.x + c.w, client.top + c.pos.y + c.h};
    RECT cut;
    if (!IntersectRect(&cut, &r, &client)) continue;
    v.push_back(seam::ShownCaret{Root(c.owner), cut});
  }
  return v;
}

}  // namespace plat::ui

using namespace plat;
using namespace plat::ui;

PLAT_API BOOL CreateCaret(HWND hwnd, HBITMAP, int w, int h) {
  auto win = W(hwnd);
  if (!win || win->tid != CurrentTid()) return FALSE;
  std::lock_guard<std::recursive_mutex> g(Mu());
  if (Caret* old = Mine()) InvalidateCaret(*old);
  Caret c;
  c.owner = hwnd;
  c.w = w > 0 ? w : GetSystemMetrics(SM_CXBORDER);
  c.h = h > 0 ? h : GetSystemMetrics(SM_CYBORDER);
  Carets()[CurrentTid()] = c;
  return TRUE;
}

PLAT_API BOOL DestroyCaret(void) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  Caret* c = Mine();
  if (!c) return FALSE;
  if (c->hidden <= 0) InvalidateCaret(*c);
  Carets().erase(CurrentTid());
  return TRUE;
}

PLAT_API BOOL ShowCaret(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  Caret* c = Mine();
  if (!c || (hwnd && hwnd != c->owner) || c->hidden <= 0) return FALSE;
  if (--c->hidden == 0) InvalidateCaret(*c);
  return TRUE;
}

PLAT_API BOOL HideCaret(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  Caret* c = Mine();
  if (!c || (hwnd && hwnd != c->owner)) return FALSE;
  if (c->hidden++ == 0) InvalidateCaret(*c);
  return TRUE;
}

PLAT_API BOOL SetCaretPos(int x, int y) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  Caret* c = Mine();
  if (!c) return FALSE;
  if (c->pos.x == x && c->pos.y == y) return TRUE;
  if (c->hidden <= 0) InvalidateCaret(*c);
  c->pos = POINT{x, y};
  if (c->hidden <= 0) InvalidateCaret(*c);
  return TRUE;
}

PLAT_API BOOL GetCaretPos(LPPOINT out) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  Caret* c = Mine();
  if (!c || !out) return FALSE;
  *out = c->pos;
  return TRUE;
}
