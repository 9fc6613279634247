// GDK key events to Windows virtual keys, by the key's unshifted symbol, so
// Shift and the window system's own US layout make the character.
#include "present_internal.h"

#include <gdk/gdkkeysyms.h>

namespace plat::present {

namespace {

// The symbol the physical key gives with no modifier held. OnKey gets Shift as a key event of its
// own, so the symbol must not carry it too.
guint BaseKeyval(const GdkEventKey* e) {
  guint base = 0;
  GdkKeymap* map = gdk_keymap_get_for_display(gdk_window_get_display(e->window));
  // State 0 and group 0 ask for the plain level of the first layout: Shift with the semicolon key
  // gives semicolon, not colon, which kKeys does not hold.
  if (map && gdk_keymap_translate_keyboard_state(map, e->hardware_keycode, (GdkModifierType)0, 0, &base, nullptr,
                                                 nullptr, nullptr))
    return base;
  // With no translation the event's own symbol serves, and that one may be shifted.
  return e->keyval;
}

}  // namespace

// Tries the contiguous ranges first, then the table. OnKey sends a nonzero result as a key, for
// press and release alike.
UINT VirtualKey(const GdkEventKey* e) {
  guint k = BaseKeyval(e);
  // Letter keys have the codes of the capitals, whatever the Shift state: GDK_KEY_c is 2 past
  // GDK_KEY_a, so it gives 'A' + 2, 'C'.
  if (k >= GDK_KEY_a && k <= GDK_KEY_z) return (UINT)('A' + (k - GDK_KEY_a));
  // Capitals can still come from BaseKeyval's fallback. Their keyvals, like those of the digits
  // below, are ASCII and already equal the virtual key.
  if (k >= GDK_KEY_A && k <= GDK_KEY_Z) return (UINT)k;
  if (k >= GDK_KEY_0 && k <= GDK_KEY_9) return (UINT)k;
  // Both sets of function keys are consecutive, so the offset carries over: F5 is VK_F1 + 4.
  if (k >= GDK_KEY_F1 && k <= GDK_KEY_F12) return VK_F1 + (k - GDK_KEY_F1);
  if (k >= GDK_KEY_KP_0 && k <= GDK_KEY_KP_9) return VK_NUMPAD0 + (k - GDK_KEY_KP_0);
  struct Pair {
    guint keyval;
    UINT vk;
  };
  // Keys outside the ranges. Left and right modifiers share one general code, as do the two Enter
  // keys, so the side is lost here. Each keyval stands once, so the order of rows does not matter;
  // the OEM codes follow the US positions of the punctuation.
  static const Pair kKeys[] = {
      {GDK_KEY_space, VK_SPACE},         {GDK_KEY_Return, VK_RETURN},       {GDK_KEY_KP_Enter, VK_RETURN},
      {GDK_KEY_Tab, VK_TAB},             {GDK_KEY_ISO_Left_Tab, VK_TAB},    {GDK_KEY_Escape, VK_ESCAPE},
      {GDK_KEY_BackSpace, VK_BACK},      {GDK_KEY_Delete, VK_DELETE},       {GDK_KEY_Insert, VK_INSERT},
      {GDK_KEY_Home, VK_HOME},           {GDK_KEY_End, VK_END},             {GDK_KEY_Page_Up, VK_PRIOR},
      {GDK_KEY_Page_Down, VK_NEXT},      {GDK_KEY_Left, VK_LEFT},           {GDK_KEY_Right, VK_RIGHT},
      {GDK_KEY_Up, VK_UP},               {GDK_KEY_Down, VK_DOWN},           {GDK_KEY_Shift_L, VK_SHIFT},
      {GDK_KEY_Shift_R, VK_SHIFT},       {GDK_KEY_Control_L, VK_CONTROL},   {GDK_KEY_Control_R, VK_CONTROL},
      {GDK_KEY_Alt_L, VK_MENU},          {GDK_KEY_Alt_R, VK_MENU},          {GDK_KEY_Caps_Lock, VK_CAPITAL},
      {GDK_KEY_Num_Lock, VK_NUMLOCK},    {GDK_KEY_Hangul, VK_HANGUL},       {GDK_KEY_Hangul_Hanja, 0x19},  // VK_HANJA
      {GDK_KEY_semicolon, VK_OEM_1},     {GDK_KEY_equal, VK_OEM_PLUS},      {GDK_KEY_comma, VK_OEM_COMMA},
      {GDK_KEY_minus, VK_OEM_MINUS},     {GDK_KEY_period, VK_OEM_PERIOD},   {GDK_KEY_slash, VK_OEM_2},
      {GDK_KEY_grave, VK_OEM_3},         {GDK_KEY_bracketleft, VK_OEM_4},   {GDK_KEY_backslash, VK_OEM_5},
      {GDK_KEY_bracketright, VK_OEM_6},  {GDK_KEY_apostrophe, VK_OEM_7},   {GDK_KEY_KP_Multiply, VK_MULTIPLY},
      {GDK_KEY_KP_Add, VK_ADD},          {GDK_KEY_KP_Subtract, VK_SUBTRACT}, {GDK_KEY_KP_Divide, VK_DIVIDE},
      {GDK_KEY_KP_Decimal, VK_DECIMAL},
  };
  for (const auto& p : kKeys)
    if (p.keyval == k) return p.vk;
  // 0 means no virtual key: OnKey then sends the key's character, if it has a printable one, on
  // the press and nothing on the release.
  return 0;
}

}  // namespace plat::present
