#include "spare_key.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace nimbra::test {

SpareKey::SpareKey(uint32_t keysym) {
  Display* d = XOpenDisplay(getenv("DISPLAY"));
  if (!d) return;
  display_ = d;
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(d, &lo, &hi);
  KeySym* map = XGetKeyboardMapping(d, (KeyCode)lo, hi - lo + 1, &per);
  if (!map) return;
  // The highest keycode with no symbol at all: far from the keys a test types.
  for (int code = hi; code >= lo && !keycode_; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(size_t)(code - lo) * per + i] == NoSymbol;
    if (empty) keycode_ = code;
  }
  XFree(map);
  if (!keycode_) return;
  KeySym syms[2] = {keysym, keysym};  // shifted or not
  XChangeKeyboardMapping(d, keycode_, 2, syms, 1);
  XSync(d, False);
}

SpareKey::~SpareKey() {
  auto* d = static_cast<Display*>(display_);
  if (!d) return;
  if (keycode_) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(d, keycode_, 2, none, 1);
    XSync(d, False);
  }
  XCloseDisplay(d);
}

}  // namespace nimbra::test
