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

int CharOfKey(UINT vk) {
  bool shift = GetKeyState(VK_SHIFT) < 0, caps = (GetKeyState(VK_CAPITAL) & 1) != 0;
  bool numlock = (GetKeyState(VK_NUMLOCK) & 1) != 0;
  // Control with a key gives the control characters of a US layout (Ctrl+A is
  // 0x01, which an edit ignores), never the key's own letter; with Alt as well
  // (AltGr) the layout has nothing there.
  if (GetKeyState(VK_CONTROL) < 0) {
    if (GetKeyState(VK_MENU) < 0) return 0;
    if (vk >= 'A' && vk <= 'Z') return (int)(vk - 'A' + 1);
    switch (vk) {
      case VK_OEM_4: return 0x1B;
      case VK_OEM_5: return 0x1C;
      case VK_OEM_6: return 0x1D;
      case VK_RETURN: return '\n';
      case VK_BACK: return 0x7F;
      case VK_SPACE: return ' ';
      default: return 0;
    }
  }
  if (vk == VK_BACK || vk == VK_TAB || vk == VK_RETURN || vk == VK_ESCAPE || vk == VK_SPACE) return (int)vk;
  // Caps Lock turns letters only; Shift with it gives them small again.
  if (vk >= 'A' && vk <= 'Z') return (shift != caps) ? (int)vk : (int)vk + 32;
  if (vk >= '0' && vk <= '9') return shift ? ")!@#$%^&*("[vk - '0'] : (int)vk;
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) return numlock ? (int)('0' + (vk - VK_NUMPAD0)) : 0;
  struct Punct {
    UINT vk;
    char plain, shifted;
  };
  static const Punct kPunct[] = {
      {VK_OEM_1, ';', ':'},      {VK_OEM_PLUS, '=', '+'}, {VK_OEM_COMMA, ',', '<'}, {VK_OEM_MINUS, '-', '_'},
      {VK_OEM_PERIOD, '.', '>'}, {VK_OEM_2, '/', '?'},    {VK_OEM_3, '`', '~'},     {VK_OEM_4, '[', '{'},
      {VK_OEM_5, '\\', '|'},     {VK_OEM_6, ']', '}'},    {VK_OEM_7, '\'', '"'},
  };
  for (const auto& p : kPunct)
    if (p.vk == vk) return shift ? p.shifted : p.plain;
  switch (vk) {  // the keypad's operators do not shift
    case VK_MULTIPLY: return '*';
    case VK_ADD: return '+';
    case VK_SUBTRACT: return '-';
    case VK_DIVIDE: return '/';
    case VK_DECIMAL: return numlock ? '.' : 0;
  }
  return 0;
}

}  // namespace plat::ui

using namespace plat;
using namespace plat::ui;

PLAT_API SHORT GetKeyState(int vk) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  BYTE k = G().keys[vk & 0xFF];
  return (SHORT)(((k & 0x80) ? 0xFF80 : 0) | (k & 0x01));
}
PLAT_API SHORT GetAsyncKeyState(int vk) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  return (G().keys[vk & 0xFF] & 0x80) ? (SHORT)0x8000 : 0;
}
PLAT_API BOOL GetKeyboardState(LPBYTE out) {
  if (!out) return FALSE;
  std::lock_guard<std::recursive_mutex> g(Mu());
  std::memcpy(out, G().keys, 256);
  return TRUE;
}
PLAT_API BOOL SetKeyboardState(LPBYTE in) {
  if (!in) return FALSE;
  std::lock_guard<std::recursive_mutex> g(Mu());
  std::memcpy(G().keys, in, 256);
  return TRUE;
}
