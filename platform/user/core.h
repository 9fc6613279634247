// State shared by the window core's files: the window table, classes,
// thread queues, timers, hooks and key state, and the helpers they share.
#pragma once
#include <cairo.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "user_internal.h"

namespace plat::ui {

constexpr int kScreenW = 1024, kScreenH = 768, kTaskbar = 40;
constexpr int kCaption = 20, kToolCaption = 16;

struct Globals {
  std::recursive_mutex mu;
  std::map<HWND, std::shared_ptr<Window>> windows;
  std::vector<HWND> order;  // creation order
  std::vector<HWND> z;      // top-level windows, front first
  std::map<std::string, std::shared_ptr<WindowClass>> classes;  // key: lower name + '\0' + module
  ATOM next_atom = 0xC000;
  std::map<DWORD, std::shared_ptr<ThreadState>> threads;
  std::vector<Hook> hooks;
  struct Timer {
    HWND h;
    UINT_PTR id;
    UINT elapse;
    TIMERPROC fn;
    uint64_t due;
    DWORD tid;
  };
  std::vector<Timer> timers;
  UINT_PTR next_timer = 0x7FF0;
  bool virtual_clock = false;
  uint64_t virtual_now = 0;
  HWND foreground = 0;
  HWND desktop = 0;
  POINT cursor{512, 384};
  std::map<std::string, UINT> registered_messages;
  IdleHook* idle = nullptr;
  BYTE keys[256] = {};
};
Globals& G();

RECT Insets(DWORD style, DWORD ex);  // frame, caption and edge of a window style

// Where a window lies on its top-level window's surface.
POINT PosInSurface(const Window& w);
RECT AncestorClip(const Window& w);  // the ancestors' client areas, intersected
cairo_surface_t* SurfaceOf(const Window& w);

// Hooks of a type for this thread, newest first (hooks.cpp).
std::vector<Hook> Chain(int type);
bool HasHooks(int type);
LRESULT CallHooks(int type, int code, WPARAM wp, LPARAM lp);

std::shared_ptr<WindowClass> FindClass(LPCSTR name, HINSTANCE inst);  // classes.cpp
void ComputeClient(Window& w);                                        // create.cpp
void ResizeSurface(Window& w);                                        // create.cpp
void PaintTree(HWND h);                                               // painting.cpp
void DrawCaret(HWND h, HDC hdc);                                      // caret.cpp
int CharOfKey(UINT vk);  // the character a key gives on a US layout with the current Shift and locks (keyboard.cpp)

}  // namespace plat::ui

