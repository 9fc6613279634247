// Window classes: registration, look-up, and the system classes with the
// desktop window.
#include <algorithm>
#include <atomic>

#include <plat/text.h>
#include <plat/handles.h>

#include "core.h"

namespace plat::ui {

namespace {
// Keeps the window class table in the shared globals. An entry goes in under a string key made of
// the lower-cased name, a zero byte and the module number, and is found by that key, by atom or by
// name alone. The public calls run EnsureClasses first, which registers the control classes and
// makes the desktop window once per process. Lookups hand out shared pointers, so a class taken
// out of the table lives on for windows that hold it. The table is read and changed under the
// recursive Mu() lock, so these functions can call one another while holding it.
std::atomic<bool> g_classes_ready{false};
}  // namespace

void EnsureClasses() {
  if (g_classes_ready.load()) return;
  std::lock_guard<std::recursive_mutex> g(Mu());
  // Tested again because another thread may have done the work while this one waited for the lock.
  if (g_classes_ready.load()) return;
  // Set before the work starts, so a nested call on this thread, which the recursive lock lets
  // through, returns at once instead of registering everything again.
  g_classes_ready = true;
  RegisterControlClasses();
  auto d = std::make_shared<Window>();
  d->cls = std::make_shared<WindowClass>();
  d->cls->name = "#32769";
  d->rect = RECT{0, 0, kScreenW, kScreenH};
  d->client = d->rect;
  d->style = WS_VISIBLE;
  d->proc = DefWindowProcA;
  d->h = AllocHandle(d);
  G().desktop = d->h;
}

}  // namespace plat::ui

using namespace plat;
using namespace plat::ui;

// ---- classes ----
static ATOM Register(const WNDCLASSEXA& wc) {
  EnsureClasses();
  if (!wc.lpszClassName || !wc.lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::recursive_mutex> g(Mu());
  // A name may be a small integer in place of a pointer: 5 is stored as "#5".
  std::string name = IS_INTRESOURCE(wc.lpszClassName) ? "#" + std::to_string((uintptr_t)wc.lpszClassName) : wc.lpszClassName;
  bool global = (wc.style & CS_GLOBALCLASS) != 0;
  // "MyWnd" of module 7 gets "mywnd", a zero byte and "7"; a global class gets "0" as its last
  // part, which FindClass tries second. A C string holds no zero byte, so name and module cannot
  // run together.
  std::string key = plat::AsciiLower(name) + '\0' + std::to_string(global ? 0 : wc.hInstance);
  if (G().classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<WindowClass>();
  c->name = name;
  c->inst = global ? 0 : wc.hInstance;
  c->style = wc.style;
  c->proc = wc.lpfnWndProc;
  // A negative count would turn into a huge size when the extra bytes are allocated, so it is
  // taken as zero.
  c->wnd_extra = std::max(0, wc.cbWndExtra);
  c->extra.assign(std::max(0, wc.cbClsExtra), 0);
  c->icon = wc.hIcon;
  c->cursor = wc.hCursor;
  c->background = wc.hbrBackground;
  c->system = global && wc.hInstance == 0;
  c->atom = G().next_atom++;
  G().classes[key] = c;
  return c->atom;
}

namespace plat::ui {
// Registers one of the window system's own classes.
void RegisterSystemClass(const char* name, WNDPROC proc, int extra, HBRUSH bg, UINT style) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.style = style | CS_GLOBALCLASS;
  wc.lpfnWndProc = proc;
  wc.cbWndExtra = extra;
  wc.hbrBackground = bg;
  wc.lpszClassName = name;
  std::lock_guard<std::recursive_mutex> g(Mu());
  // Called from inside EnsureClasses, so it does not call that itself. There is no duplicate test:
  // a second registration under the same name replaces the first.
  std::string key = plat::AsciiLower(name) + '\0' + "0";
  auto c = std::make_shared<WindowClass>();
  c->name = name;
  c->style = wc.style;
  c->proc = proc;
  c->wnd_extra = extra;
  c->background = bg;
  c->system = true;
  c->atom = G().next_atom++;
  G().classes[key] = c;
}
}  // namespace plat::ui

std::shared_ptr<WindowClass> plat::ui::FindClass(LPCSTR name, HINSTANCE inst) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  if (IS_INTRESOURCE(name)) {
    for (auto& [k, c] : G().classes)
      if (c->atom == (ATOM)(uintptr_t)name) return c;
    return nullptr;
  }
  std::string n = plat::AsciiLower(name);
  // The module's own class comes first and so hides a global one of the same name.
  auto it = G().classes.find(n + '\0' + std::to_string(inst));
  if (it != G().classes.end()) return it->second;
  it = G().classes.find(n + '\0' + "0");
  if (it != G().classes.end()) return it->second;
  // Last resort: a class of that name from another module, the first in key order.
  for (auto& [k, c] : G().classes)
    if (plat::AsciiLower(c->name) == n) return c;
  return nullptr;
}

PLAT_API ATOM RegisterClassExA(const WNDCLASSEXA* wc) {
  if (!wc) return 0;
  return Register(*wc);
}

PLAT_API ATOM RegisterClassA(const WNDCLASSA* wc) {
  if (!wc) return 0;
  WNDCLASSEXA x{sizeof(WNDCLASSEXA), wc->style, wc->lpfnWndProc, wc->cbClsExtra, wc->cbWndExtra, wc->hInstance,
                wc->hIcon, wc->hCursor, wc->hbrBackground, wc->lpszMenuName, wc->lpszClassName, 0};
  return Register(x);
}

PLAT_API BOOL UnregisterClassA(LPCSTR name, HINSTANCE inst) {
  EnsureClasses();
  std::lock_guard<std::recursive_mutex> g(Mu());
  auto c = FindClass(name, inst);
  if (!c || c->system) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // Searched by pointer, because FindClass may have matched by atom or under a key other than the
  // one name and inst would give.
  for (auto it = G().classes.begin(); it != G().classes.end(); ++it)
    if (it->second == c) {
      G().classes.erase(it);
      return TRUE;
    }
  return FALSE;
}

PLAT_API BOOL GetClassInfoA(HINSTANCE inst, LPCSTR name, LPWNDCLASSA out) {
  EnsureClasses();
  auto c = FindClass(name, inst);
  if (!c || !out) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  *out = WNDCLASSA{c->style, c->proc, (int)c->extra.size(), c->wnd_extra, c->inst, c->icon, c->cursor, c->background,
                   nullptr, name};
  return TRUE;
}
