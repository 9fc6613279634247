// A keysym the X keyboard map lacks (a Hangul syllable), bound to a spare
// keycode for as long as the object lives. xdotool binds such keys itself and
// unbinds them right after the press, which races the client: a client that
// reads the map after the unbind sees no symbol and drops the key. Held here,
// the binding outlives the press until the test has seen its effect.
// Xlib stays in its own file: its macros collide with GoogleTest's names.
#pragma once
#include <cstdint>

namespace nimbra::test {

class SpareKey {
 public:
  explicit SpareKey(uint32_t keysym);
  ~SpareKey();
  SpareKey(const SpareKey&) = delete;
  SpareKey& operator=(const SpareKey&) = delete;

  // The bound keycode; 0 when no display or no spare keycode.
  int keycode() const { return keycode_; }

 private:
  void* display_ = nullptr;  // Display*
  int keycode_ = 0;
};

}  // namespace nimbra::test
