// Key state: updated as key messages are retrieved, read by GetKeyState.
#include <cstring>

#include "core.h"

namespace plat::ui {

BYTE* KeyTable() { return G().keys; }

void UpdateKeyState(UINT msg, WPARAM vk) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  BYTE* k = G().keys;
  vk &= 0xFF;
  auto press = [&](int v, bool down) {
    if (down) {
      if (!(k[v] & 0x80)) k[v] ^= 0x01;  // a new press toggles
      k[v] |= 0x80;
    } else {
      k[v] &= ~0x80;
    }
  };
  bool down = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN;
  press((int)vk, down);
  if (vk == VK_LSHIFT || vk == VK_RSHIFT) press(VK_SHIFT, down);
}

}  // namespace plat::ui

using namespace plat;
using namespace plat::ui;

API SHORT GetKeyState(int vk) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  BYTE k = G().keys[vk & 0xFF];
  return (SHORT)(((k & 0x80) ? 0xFF80 : 0) | (k & 0x01));
}
API SHORT GetAsyncKeyState(int vk) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  return (G().keys[vk & 0xFF] & 0x80) ? (SHORT)0x8000 : 0;
}
API BOOL GetKeyboardState(LPBYTE out) {
  if (!out) return FALSE;
  std::lock_guard<std::recursive_mutex> g(Mu());
  std::memcpy(out, G().keys, 256);
  return TRUE;
}
API BOOL SetKeyboardState(LPBYTE in) {
  if (!in) return FALSE;
  std::lock_guard<std::recursive_mutex> g(Mu());
  std::memcpy(G().keys, in, 256);
  return TRUE;
}
