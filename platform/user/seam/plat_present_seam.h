// What the presenter (libplat_present, loaded at run time) sees of the window
// system: the top-level windows as they should appear, copies of their
// surfaces, the carets, and a way to hand it mouse and keys. Not a public
// header: only plat_user, which fills the table, and plat_present see it.
//
// The presenter runs on the GTK thread, which must never wait on a window
// thread: every call here only tries the window system's lock and answers
// "busy" (nullopt or false) instead of blocking, and input is queued for the
// window's thread, which turns it into messages when it next looks for one.
#pragma once
#include <cairo.h>
#include <plat/gdi.h>
#include <plat/user.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat::ui::seam {

struct ShownWindow {
  HWND h = 0;
  DWORD tid = 0;            // the thread that owns it
  RECT rect{};              // screen coordinates
  std::string title_utf8;   // the window text
  uint64_t painted = 0;     // changes whenever its surface may have changed
  bool topmost = false;
  bool activates = true;    // false for menus, tooltips and other never-activated windows
  bool foreground = false;
  bool has_region = false;
  gdi::RegionData region;   // window coordinates, when has_region
};

struct ShownCaret {
  HWND top = 0;  // the top-level window whose surface shows it
  RECT rect{};   // in that surface
};

// Raw input as the presenter saw it, in screen coordinates.
enum class Mouse { Move, LeftDown, LeftUp, RightDown, RightUp, MiddleDown, MiddleUp };

struct PresentSeam {
  // Called (on any thread, maybe with the window system's lock held) whenever
  // what is on screen may have changed; it must return at once.
  void (*set_listener)(void (*changed)());
  // Visible top-level windows, front first.
  std::optional<std::vector<ShownWindow>> (*windows)();
  // A copy of a top-level window's surface (the caller destroys it).
  std::optional<cairo_surface_t*> (*copy_surface)(HWND top);
  std::optional<std::vector<ShownCaret>> (*carets)();
  // Whether the thread's focus is a password edit (no input method there).
  std::optional<bool> (*focus_is_password)(DWORD tid);
  // Queue input for the thread that owns top. False: busy or gone, try again.
  bool (*mouse)(HWND top, Mouse what, POINT screen);
  bool (*key)(HWND top, UINT vk, bool down, bool alt);
  bool (*chars)(HWND top, const std::string& code_page_text);
};

PLAT_CXX const PresentSeam& PresenterSeam();

}  // namespace plat::ui::seam
