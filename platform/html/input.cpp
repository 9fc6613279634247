// The view live: mouse, key and character messages of the view's window go to
// WebKit as synthesized GDK events, and WebKit's rendering changes come back
// as coalesced repaint requests. The window side only posts to the GTK thread;
// the GTK side only posts messages back, so neither waits on the other.
#include <plat/gtk_thread.h>
#include <plat/secure.h>
#include <plat/text.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "html_internal.h"

namespace plat::html {

namespace {

// About one frame: a busy page repaints at most this often.
constexpr guint kRepaintMs = 33;

unsigned MouseState(WPARAM wp) {
  unsigned s = 0;
  if (wp & MK_SHIFT) s |= GDK_SHIFT_MASK;
  if (wp & MK_CONTROL) s |= GDK_CONTROL_MASK;
  if (wp & MK_LBUTTON) s |= GDK_BUTTON1_MASK;
  if (wp & MK_RBUTTON) s |= GDK_BUTTON3_MASK;
  return s;
}

unsigned KeyState() {
  unsigned s = 0;
  if (GetKeyState(VK_SHIFT) < 0) s |= GDK_SHIFT_MASK;
  if (GetKeyState(VK_CONTROL) < 0) s |= GDK_CONTROL_MASK;
  if (GetKeyState(VK_MENU) < 0) s |= GDK_MOD1_MASK;
  return s;
}

// Keys that make no character: editing and moving keys go as themselves;
// letters and digits only with Ctrl (select all, copy), since their
// characters arrive as WM_CHAR.
unsigned KeyvalOf(WPARAM vk, unsigned state) {
  switch (vk) {
    case VK_BACK: return GDK_KEY_BackSpace;
    case VK_TAB: return GDK_KEY_Tab;
    case VK_RETURN: return GDK_KEY_Return;
    case VK_ESCAPE: return GDK_KEY_Escape;
    case VK_PRIOR: return GDK_KEY_Page_Up;
    case VK_NEXT: return GDK_KEY_Page_Down;
    case VK_END: return GDK_KEY_End;
    case VK_HOME: return GDK_KEY_Home;
    case VK_LEFT: return GDK_KEY_Left;
    case VK_UP: return GDK_KEY_Up;
    case VK_RIGHT: return GDK_KEY_Right;
    case VK_DOWN: return GDK_KEY_Down;
    case VK_INSERT: return GDK_KEY_Insert;
    case VK_DELETE: return GDK_KEY_Delete;
    default: break;
  }
  if (state & GDK_CONTROL_MASK) {
    if (vk >= 'A' && vk <= 'Z') return GDK_KEY_a + (unsigned)(vk - 'A');
    if (vk >= '0' && vk <= '9') return GDK_KEY_0 + (unsigned)(vk - '0');
  }
  return 0;
}

void Send(const std::shared_ptr<View>& v, engine::Input in) {
  gtk::Post([v, in = std::move(in)]() mutable {
    engine::Deliver(*v, in);
    plat::Wipe(in.text.data(), in.text.size());  // typed text may be a password
  });
}

}  // namespace

UINT RepaintMsg() {
  static const UINT m = RegisterWindowMessageA("PlatHtmlRepaint");
  return m;
}

bool ForwardInput(HWND h, const std::shared_ptr<View>& v, UINT msg, WPARAM wp, LPARAM lp) {
  using engine::Input;
  Input in{};
  switch (msg) {
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
      in.x = GET_X_LPARAM(lp);
      in.y = GET_Y_LPARAM(lp);
      in.state = MouseState(wp);
      if (msg == WM_MOUSEMOVE) {
        in.kind = Input::kMove;
      } else {
        const bool down = msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN;
        in.kind = down ? Input::kPress : Input::kRelease;
        in.button = msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP ? 1 : 3;
        // As a control does: a press takes the focus, and the release
        // reaches the view even outside it.
        if (down) {
          if (GetFocus() != h) SetFocus(h);
          SetCapture(h);
        } else if (!(wp & (MK_LBUTTON | MK_RBUTTON)) && GetCapture() == h) {
          ReleaseCapture();
        }
      }
      break;
    case WM_KEYDOWN:
    case WM_KEYUP:
      in.state = KeyState();
      in.keyval = KeyvalOf(wp, in.state);
      if (!in.keyval) return true;  // its character comes as WM_CHAR
      in.kind = msg == WM_KEYDOWN ? Input::kKeyDown : Input::kKeyUp;
      break;
    case WM_CHAR: {
      const auto b = (unsigned char)wp;
      if (v->lead) {
        const char two[3] = {(char)v->lead, (char)b, 0};
        v->lead = 0;
        in.text = AnsiToUtf8(two);
      } else if (IsDBCSLeadByte(b)) {
        v->lead = b;
        return true;
      } else if (b < 0x20 || b == 0x7f) {
        return true;  // control characters: their keys went as WM_KEYDOWN
      } else {
        const char one[2] = {(char)b, 0};
        in.text = AnsiToUtf8(one);
      }
      if (in.text.empty()) return true;
      in.kind = Input::kText;
      break;
    }
    case WM_SETFOCUS:
      in.kind = Input::kFocus;
      break;
    case WM_KILLFOCUS:
      in.kind = Input::kBlur;
      v->lead = 0;
      break;
    default:
      return false;
  }
  Send(v, std::move(in));
  return true;
}

namespace engine {

namespace {

guint32 Now() { return (guint32)(g_get_monotonic_time() / 1000); }

GdkDevice* Pointer() { return gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())); }
GdkDevice* Keyboard() { return gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())); }

void Focus(View& v, bool in) {
  GtkWidget* web = GTK_WIDGET(v.web);
  GdkWindow* win = gtk_widget_get_window(web);
  if (!win) return;
  // Straight to the web view: the offscreen toplevel's own focus handling
  // asks the X server about a window it does not have.
  GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
  e->focus_change.window = GDK_WINDOW(g_object_ref(win));
  e->focus_change.send_event = TRUE;
  e->focus_change.in = in ? TRUE : FALSE;
  gdk_event_set_device(e, Keyboard());
  gtk_widget_send_focus_change(web, e);
  gdk_event_free(e);
}

void Key(View& v, GdkEventType type, unsigned keyval, unsigned state, const std::string& text) {
  GdkWindow* win = gtk_widget_get_window(v.window);
  if (!win) return;
  GdkEvent* e = gdk_event_new(type);
  e->key.window = GDK_WINDOW(g_object_ref(win));
  e->key.send_event = TRUE;
  e->key.time = Now();
  e->key.state = state;
  e->key.keyval = keyval;
  e->key.string = g_strdup(text.c_str());
  e->key.length = (gint)text.size();
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &n) &&
      n > 0)
    e->key.hardware_keycode = (guint16)keys[0].keycode;
  g_free(keys);
  gdk_event_set_device(e, Keyboard());
  gtk_widget_event(GTK_WIDGET(v.web), e);
  if (e->key.string) plat::Wipe(e->key.string, (size_t)e->key.length);
  gdk_event_free(e);
}

gboolean RepaintDue(gpointer p) {
  auto* v = static_cast<View*>(p);
  v->repaint_timer = 0;
  if (!v->repaint_queued.exchange(true)) PostMessageA(v->hwnd, RepaintMsg(), 0, 0);
  return G_SOURCE_REMOVE;
}

}  // namespace

void ScheduleRepaint(View& v) {
  if (!v.web || v.repaint_timer) return;
  v.repaint_timer = g_timeout_add(kRepaintMs, RepaintDue, &v);
}

void CancelRepaint(View& v) {
  if (v.repaint_timer) g_source_remove(v.repaint_timer);
  v.repaint_timer = 0;
}

void Deliver(View& v, const Input& in) {
  if (!v.web) return;
  GtkWidget* web = GTK_WIDGET(v.web);
  GdkWindow* win = gtk_widget_get_window(web);
  if (!win) return;
  switch (in.kind) {
    case Input::kFocus:
    case Input::kBlur:
      return Focus(v, in.kind == Input::kFocus);
    case Input::kKeyDown:
    case Input::kKeyUp:
      return Key(v, in.kind == Input::kKeyDown ? GDK_KEY_PRESS : GDK_KEY_RELEASE, in.keyval, in.state, "");
    case Input::kText: {
      const gunichar c = g_utf8_get_char_validated(in.text.c_str(), (gssize)in.text.size());
      if (c == (gunichar)-1 || c == (gunichar)-2) return;
      const unsigned keyval = gdk_unicode_to_keyval(c);
      Key(v, GDK_KEY_PRESS, keyval, 0, in.text);
      Key(v, GDK_KEY_RELEASE, keyval, 0, in.text);
      return;
    }
    case Input::kMove: {
      GdkEvent* e = gdk_event_new(GDK_MOTION_NOTIFY);
      e->motion.window = GDK_WINDOW(g_object_ref(win));
      e->motion.send_event = TRUE;
      e->motion.time = Now();
      e->motion.x = e->motion.x_root = in.x;
      e->motion.y = e->motion.y_root = in.y;
      e->motion.state = in.state;
      gdk_event_set_device(e, Pointer());
      gtk_widget_event(web, e);
      gdk_event_free(e);
      return;
    }
    case Input::kPress:
    case Input::kRelease: {
      if (in.kind == Input::kPress && !gtk_widget_has_focus(web)) Focus(v, true);
      GdkEvent* e = gdk_event_new(in.kind == Input::kPress ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE);
      e->button.window = GDK_WINDOW(g_object_ref(win));
      e->button.send_event = TRUE;
      e->button.time = Now();
      e->button.x = e->button.x_root = in.x;
      e->button.y = e->button.y_root = in.y;
      e->button.state = in.state;
      e->button.button = in.button;
      gdk_event_set_device(e, Pointer());
      gtk_widget_event(web, e);
      gdk_event_free(e);
      return;
    }
  }
}

}  // namespace engine

}  // namespace plat::html
