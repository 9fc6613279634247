// The link to the presenter (libplat_present, loaded at run time only when
// NIMBRA_PRESENT=1 and a display exist, so the window system itself links no
// toolkit): loading it, telling it when the screen may have changed, what it
// shows, and turning its raw input into messages on the windows' threads.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <plat/answerable.h>
#include <plat/text.h>

#include "core.h"
#include "seam/plat_present_seam.h"

namespace plat::ui {

namespace {

std::atomic<void (*)()> g_listener{nullptr};

using seam::Mouse;

// Non-client mouse messages keep the client ones' order, 0xA0 apart from 0x200.
constexpr UINT kNcOffset = WM_MOUSEMOVE - 0x00A0;  // WM_NCMOUSEMOVE
constexpr UINT kMButtonDown = 0x0207, kMButtonUp = 0x0208;
constexpr int kDoubleClickMs = 500;  // Windows' default

UINT ClientMessage(Mouse m) {
  switch (m) {
    case Mouse::Move: return WM_MOUSEMOVE;
    case Mouse::LeftDown: return WM_LBUTTONDOWN;
    case Mouse::LeftUp: return WM_LBUTTONUP;
    case Mouse::RightDown: return WM_RBUTTONDOWN;
    case Mouse::RightUp: return WM_RBUTTONUP;
    case Mouse::MiddleDown: return kMButtonDown;
    case Mouse::MiddleUp: return kMButtonUp;
  }
  return WM_MOUSEMOVE;
}

bool IsDown(Mouse m) { return m == Mouse::LeftDown || m == Mouse::RightDown || m == Mouse::MiddleDown; }

// Per window thread: what its earlier input left behind.
struct InputState {
  HWND moving = 0;  // a window being dragged by its caption
  POINT grip{};     // where the pointer holds it, window coordinates
  WPARAM buttons = 0;
  HWND last_target = 0;
  UINT last_down = 0;
  POINT last_pt{};
  std::chrono::steady_clock::time_point last_time{};
};
InputState& Input() {
  thread_local InputState s;
  return s;
}

WPARAM ButtonBit(Mouse m) {
  switch (m) {
    case Mouse::LeftDown:
    case Mouse::LeftUp: return MK_LBUTTON;
    case Mouse::RightDown:
    case Mouse::RightUp: return MK_RBUTTON;
    case Mouse::MiddleDown:
    case Mouse::MiddleUp: return 0x0010;  // MK_MBUTTON
    case Mouse::Move: return 0;
  }
  return 0;
}

WPARAM KeyBits() {
  WPARAM k = 0;
  if (GetKeyState(VK_SHIFT) < 0) k |= MK_SHIFT;
  if (GetKeyState(VK_CONTROL) < 0) k |= MK_CONTROL;
  return k;
}

// A second press soon after the first, at nearly the same place, on a window
// whose class asks for them, is a double click.
bool IsDoubleClick(InputState& in, HWND target, UINT down, POINT pt) {
  auto now = std::chrono::steady_clock::now();
  bool twice = in.last_target == target && in.last_down == down && std::abs(pt.x - in.last_pt.x) <= 2 &&
               std::abs(pt.y - in.last_pt.y) <= 2 &&
               now - in.last_time <= std::chrono::milliseconds(kDoubleClickMs);
  auto w = W(target);
  twice = twice && w && w->cls && (w->cls->style & CS_DBLCLKS);
  in.last_target = twice ? 0 : target;  // a third press starts over
  in.last_down = down;
  in.last_pt = pt;
  in.last_time = now;
  return twice;
}

void ConvertMouse(ThreadState& me, const MSG& raw, std::vector<MSG>& out) {
  HWND top = raw.hwnd;
  auto what = (Mouse)raw.wParam;
  POINT pt = raw.pt;
  InputState& in = Input();
  auto post = [&](HWND h, UINT m, WPARAM wp, LPARAM lp) { out.push_back(MSG{h, m, wp, lp, raw.time, pt}); };
  SetCursorPos(pt.x, pt.y);
  if (IsDown(what)) in.buttons |= ButtonBit(what);
  else in.buttons &= ~ButtonBit(what);
  if (in.moving) {
    if (!IsWindow(in.moving) || what == Mouse::LeftUp) {
      in.moving = 0;
    } else if (what == Mouse::Move) {
      SetWindowPos(in.moving, 0, pt.x - in.grip.x, pt.y - in.grip.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return;
  }
  UINT msg = ClientMessage(what);
  HWND target = 0;
  LRESULT hit = HTCLIENT;
  if (me.capture && IsWindow(me.capture)) {
    target = me.capture;
  } else {
    if (!IsWindow(top)) return;
    target = HitWindow(top, pt, &hit);
  }
  if (IsDown(what)) {
    // A window disabled under a modal dialog takes no clicks.
    if (!IsWindowEnabled(top)) {
      MessageBeep(0);
      return;
    }
    LRESULT r = Send(target, WM_MOUSEACTIVATE, (WPARAM)top, MAKELPARAM(hit, msg));
    if ((r == MA_ACTIVATE || r == MA_ACTIVATEANDEAT) && GetActiveWindow() != top) SetActiveWindow(top);
    if (r == MA_ACTIVATEANDEAT || r == MA_NOACTIVATEANDEAT) return;
  }
  if (hit == HTCLIENT) {
    POINT c = pt;
    ScreenToClient(target, &c);
    if (IsDown(what) && IsDoubleClick(in, target, msg, pt)) msg += 2;  // the button's DBLCLK
    post(target, msg, in.buttons | KeyBits(), MAKELPARAM(c.x, c.y));
  } else if (hit != HTNOWHERE && hit != HTERROR) {
    post(target, msg - kNcOffset, (WPARAM)hit, MAKELPARAM(pt.x, pt.y));
  }
}

bool Extended(UINT vk) {
  return (vk >= VK_PRIOR && vk <= VK_DOWN) || vk == VK_INSERT || vk == VK_DELETE || vk == VK_DIVIDE ||
         vk == VK_NUMLOCK;
}

HWND KeyTarget(ThreadState& me, HWND top) {
  if (me.focus && IsWindow(me.focus)) return me.focus;
  if (me.active && IsWindow(me.active)) return me.active;
  return IsWindow(top) ? top : 0;
}

void ConvertKey(ThreadState& me, const MSG& raw, std::vector<MSG>& out) {
  HWND target = KeyTarget(me, raw.hwnd);
  if (!target) return;
  UINT vk = (UINT)raw.wParam & 0xFF;
  bool down = (raw.lParam & 1) != 0, alt = (raw.lParam & 2) != 0;
  bool sys = alt || vk == VK_MENU || vk == VK_F1 + 9;  // F10
  UINT msg = sys ? (down ? WM_SYSKEYDOWN : WM_SYSKEYUP) : (down ? WM_KEYDOWN : WM_KEYUP);
  uint32_t lp = 1;
  if (Extended(vk)) lp |= 1u << 24;
  if (alt) lp |= 1u << 29;
  if (!down) lp |= 3u << 30;
  else if (GetKeyState((int)vk) < 0) lp |= 1u << 30;  // held: a repeat
  out.push_back(MSG{target, msg, vk, (LPARAM)lp, raw.time, raw.pt});
}

void ConvertChar(ThreadState& me, const MSG& raw, std::vector<MSG>& out) {
  if (HWND target = KeyTarget(me, raw.hwnd)) out.push_back(MSG{target, WM_CHAR, raw.wParam & 0xFF, 1, raw.time, raw.pt});
}

// Queues a raw input item on the thread that owns top (keys: the foreground
// window's thread). Only tries the lock: the presenter's thread never waits.
bool QueueRaw(HWND top, UINT kind, WPARAM wp, LPARAM lp, POINT pt, bool keyboard) {
  std::unique_lock<std::recursive_mutex> lk(Mu(), std::try_to_lock);
  if (!lk.owns_lock()) return false;
  auto w = W(top);
  if (keyboard)
    if (auto f = W(G().foreground)) w = f;
  if (!w) return true;  // gone: nothing to deliver
  auto t = Thread(w->tid, true);
  std::lock_guard<std::mutex> g(t->m);
  t->posted.push_back(MSG{w->h, kind, wp, lp, (DWORD)NowMs(), pt});
  t->cv.notify_all();
  return true;
}

std::optional<std::vector<seam::ShownWindow>> Windows() {
  std::unique_lock<std::recursive_mutex> lk(Mu(), std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  std::vector<seam::ShownWindow> v;
  for (HWND h : G().z) {
    auto w = W(h);
    if (!w || !Visible(*w) || !w->surface) continue;
    seam::ShownWindow s;
    s.h = h;
    s.tid = w->tid;
    s.rect = w->rect;
    s.title_utf8 = w->as_written.empty() ? AnsiToUtf8(w->text) : w->as_written;
    s.painted = w->painted;
    s.topmost = (w->exstyle & WS_EX_TOPMOST) != 0;
    bool menu = w->cls && w->cls->name == "#32768";
    bool tool = (w->exstyle & WS_EX_TOOLWINDOW) && (w->style & WS_CAPTION) != WS_CAPTION;
    s.activates = !(w->exstyle & WS_EX_NOACTIVATE) && !menu && !tool;
    s.foreground = G().foreground == h;
    if (w->region) {
      s.has_region = true;
      s.region = *w->region;
    }
    v.push_back(std::move(s));
  }
  return v;
}

std::optional<cairo_surface_t*> CopySurface(HWND top) {
  cairo_surface_t* src = nullptr;
  {
    std::unique_lock<std::recursive_mutex> lk(Mu(), std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    auto w = W(top);
    if (!w || !w->surface) return nullptr;
    src = cairo_surface_reference(w->surface);  // kept alive should the window resize meanwhile
  }
  int wd = cairo_image_surface_get_width(src), ht = cairo_image_surface_get_height(src);
  cairo_surface_t* copy = cairo_image_surface_create(cairo_image_surface_get_format(src), wd, ht);
  int from = cairo_image_surface_get_stride(src), to = cairo_image_surface_get_stride(copy);
  const unsigned char* s = cairo_image_surface_get_data(src);
  unsigned char* d = cairo_image_surface_get_data(copy);
  if (s && d)
    for (int y = 0; y < ht; ++y) std::memcpy(d + (size_t)y * to, s + (size_t)y * from, (size_t)std::min(from, to));
  cairo_surface_mark_dirty(copy);
  cairo_surface_destroy(src);
  return copy;
}

std::optional<bool> FocusIsPassword(DWORD tid) {
  std::unique_lock<std::recursive_mutex> lk(Mu(), std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  auto t = Thread(tid, false);
  auto w = t ? W(t->focus) : nullptr;
  return w && (w->style & ES_PASSWORD) && w->cls && AsciiLower(w->cls->name) == "edit";
}

std::optional<std::vector<seam::ShownCaret>> Carets() {
  std::unique_lock<std::recursive_mutex> lk(Mu(), std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return VisibleCarets();
}

void StartPresenter() {
  const char* want = getenv("NIMBRA_PRESENT");
  const char* display = getenv("DISPLAY");
  if (!want || std::strcmp(want, "1") != 0 || !display || !*display) return;
  Dl_info info{};
  if (!dladdr(reinterpret_cast<const void*>(&StartPresenter), &info) || !info.dli_fname) return;
  std::string dir = info.dli_fname;
  dir = dir.substr(0, dir.find_last_of('/') + 1);
  // Stays loaded for the life of the process: its thread runs until the end.
  void* lib = dlopen((dir + "libplat_present.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "[user] NIMBRA_PRESENT=1 but the presenter did not load: %s\n", dlerror());
    return;
  }
  auto start = reinterpret_cast<BOOL (*)()>(dlsym(lib, "PlatPresentStart"));
  if (!start || !start()) std::fprintf(stderr, "[user] the presenter could not start on display %s\n", display);
}

}  // namespace

void EnsurePresenter() {
  static std::once_flag once;
  std::call_once(once, StartPresenter);
}

bool Presenting() { return g_listener.load() != nullptr; }

void ScreenChanged(HWND h) {
  if (h) {
    std::lock_guard<std::recursive_mutex> g(Mu());
    if (auto w = W(Root(h))) ++w->painted;
  }
  if (auto fn = g_listener.load()) fn();
}

bool IsRawInput(UINT msg) { return msg == kRawMouse || msg == kRawKey || msg == kRawChar; }

std::vector<MSG> ConvertRawInput(ThreadState& me, const MSG& raw) {
  std::vector<MSG> out;
  if (raw.message == kRawMouse) ConvertMouse(me, raw, out);
  else if (raw.message == kRawKey) ConvertKey(me, raw, out);
  else if (raw.message == kRawChar) ConvertChar(me, raw, out);
  return out;
}

// DefWindowProc's answer to a press on a caption: the window follows the
// pointer until the button is released.
void StartCaptionDrag(HWND h, POINT screen) {
  HWND top = Root(h);
  RECT r;
  if (!GetWindowRect(top, &r)) return;
  InputState& in = Input();
  in.moving = top;
  in.grip = POINT{screen.x - r.left, screen.y - r.top};
}

}  // namespace plat::ui

namespace plat::ui::seam {

const PresentSeam& PresenterSeam() {
  static const PresentSeam seam{
      .set_listener = [](void (*fn)()) { g_listener.store(fn); },
      .windows = [] { return Windows(); },
      .copy_surface = [](HWND top) { return CopySurface(top); },
      .carets = [] { return Carets(); },
      .focus_is_password = [](DWORD tid) { return FocusIsPassword(tid); },
      .mouse = [](HWND top, Mouse what, POINT pt) { return QueueRaw(top, kRawMouse, (WPARAM)what, 0, pt, false); },
      .key = [](HWND top, UINT vk, bool down, bool alt) {
        return QueueRaw(top, kRawKey, vk, (down ? 1 : 0) | (alt ? 2 : 0), POINT{}, true);
      },
      .chars = [](HWND top, const std::string& text) {
        // All or nothing, so a double-byte character never arrives halved.
        std::unique_lock<std::recursive_mutex> lk(Mu(), std::try_to_lock);
        if (!lk.owns_lock()) return false;
        for (unsigned char c : text) QueueRaw(top, kRawChar, c, 0, POINT{}, true);
        return true;
      },
  };
  return seam;
}

}  // namespace plat::ui::seam

PLAT_API BOOL PlatDialogsAnswerable(void) {
  plat::ui::EnsurePresenter();
  return plat::ui::Presenting() || plat::ui::busdlg::Offered() || plat::ui::GetIdleHook() != nullptr;
}
