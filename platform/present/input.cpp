// Mouse and keys of the shown windows, handed to the window system as raw
// input; it makes the messages on the window's own thread. Keys are never
// logged or kept: each event is passed on and forgotten.
#include <plat/secure.h>
#include <plat/text.h>

#include "present_internal.h"

namespace plat::present {

namespace {

using ui::seam::Mouse;

struct ImState {
  GtkIMContext* im = nullptr;
  bool filtering = false;  // inside filter_keypress: commits belong to this key
  std::string committed;   // UTF-8, wiped after use
  HWND target = 0;         // where a later commit goes (input methods may commit late)
};
ImState& Im() {
  static ImState* s = new ImState;  // lives as long as the GTK thread
  return *s;
}

void Forget(std::string& s) {
  plat::Wipe(s.data(), s.size());
  s.clear();
}

// Typed text may be a password: every copy is wiped once handed over.
void SendText(HWND h, const std::string& utf8) {
  std::string cp = Utf8ToAnsi(utf8);
  if (!cp.empty())
    Deliver([h, text = cp]() mutable {
      bool ok = Seam().chars(h, text);
      if (ok) Forget(text);
      return ok;
    });
  Forget(cp);
}

void OnCommit(GtkIMContext*, const gchar* text, gpointer) {
  ImState& im = Im();
  if (im.filtering) im.committed += text;
  else if (im.target) SendText(im.target, text);
}

// The display going away takes the input method's windows with it.
void OnDisplayClosed(GdkDisplay*, gboolean, gpointer) {
  ImState& im = Im();
  if (!im.im) return;
  gtk_im_context_set_client_window(im.im, nullptr);
  im.target = 0;
}

GtkIMContext* Context() {
  ImState& im = Im();
  if (!im.im) {
    im.im = gtk_im_multicontext_new();
    gtk_im_context_set_use_preedit(im.im, FALSE);  // the input method shows its own composition
    g_signal_connect(im.im, "commit", G_CALLBACK(OnCommit), nullptr);
    if (GdkDisplay* d = gdk_display_get_default()) g_signal_connect(d, "closed", G_CALLBACK(OnDisplayClosed), nullptr);
  }
  return im.im;
}

void SendMouse(HWND h, Mouse what, POINT at) {
  Deliver([h, what, at] { return Seam().mouse(h, what, at); });
}

void SendKey(HWND h, UINT vk, bool down, bool alt) {
  Deliver([h, vk, down, alt] { return Seam().key(h, vk, down, alt); });
}

POINT ScreenPoint(const Shown& s, double x, double y) { return POINT{s.rect.left + (LONG)x, s.rect.top + (LONG)y}; }

gboolean OnButton(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto& s = *static_cast<Shown*>(data);
  if (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE) return TRUE;  // doubles: the window system counts
  bool down = e->type == GDK_BUTTON_PRESS;
  Mouse what;
  switch (e->button) {
    case 1: what = down ? Mouse::LeftDown : Mouse::LeftUp; break;
    case 2: what = down ? Mouse::MiddleDown : Mouse::MiddleUp; break;
    case 3: what = down ? Mouse::RightDown : Mouse::RightUp; break;
    default: return TRUE;
  }
  SendMouse(s.h, what, ScreenPoint(s, e->x, e->y));
  return TRUE;
}

gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer data) {
  auto& s = *static_cast<Shown*>(data);
  SendMouse(s.h, Mouse::Move, ScreenPoint(s, e->x, e->y));
  return TRUE;
}

gboolean OnKey(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto& s = *static_cast<Shown*>(data);
  bool down = e->type == GDK_KEY_PRESS;
  bool alt = (e->state & GDK_MOD1_MASK) != 0;
  UINT vk = VirtualKey(e);
  // No input method for a password: composition windows and their helpers
  // would see it. A busy window system counts as a password edit.
  bool password = Seam().focus_is_password(s.tid).value_or(true);
  ImState& im = Im();
  GtkIMContext* ctx = Context();
  if (password) {
    gtk_im_context_reset(ctx);
  } else if (down) {  // releases stay keys: a release the method kept would leave the key held
    gtk_im_context_set_client_window(ctx, gtk_widget_get_window(s.window));
    im.target = s.h;
    im.filtering = true;
    gboolean used = gtk_im_context_filter_keypress(ctx, e);
    im.filtering = false;
    if (used) {
      gunichar plain = gdk_keyval_to_unicode(e->keyval);
      // A character the key gives on its own goes as the key, so the window
      // sees key messages and the layout makes the character; anything else
      // the input method made arrives as characters.
      bool as_key = vk && plain >= 0x20 && plain < 0x7F && im.committed.size() == 1 && (gunichar)im.committed[0] == plain;
      if (!as_key) {
        if (!im.committed.empty()) SendText(s.h, im.committed);
        Forget(im.committed);
        return TRUE;
      }
      Forget(im.committed);
    }
  }
  if (vk) {
    SendKey(s.h, vk, down, alt);
  } else if (down) {
    // A key with no Windows key (a Hangul syllable from the keymap): its character.
    gunichar ch = gdk_keyval_to_unicode(e->keyval);
    if (ch >= 0x20) {
      char buf[8] = {};
      std::string utf8(buf, (size_t)g_unichar_to_utf8(ch, buf));
      SendText(s.h, utf8);
      Forget(utf8);
      plat::Wipe(buf, sizeof buf);
    }
  }
  return TRUE;
}

gboolean OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto& s = *static_cast<Shown*>(data);
  ImState& im = Im();
  if (im.im && im.target == s.h) {
    gtk_im_context_focus_out(im.im);
    im.target = 0;
  }
  return FALSE;
}

gboolean OnFocusIn(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto& s = *static_cast<Shown*>(data);
  ImState& im = Im();
  if (!Seam().focus_is_password(s.tid).value_or(true)) {
    gtk_im_context_set_client_window(Context(), gtk_widget_get_window(s.window));
    gtk_im_context_focus_in(Context());
    im.target = s.h;
  }
  return FALSE;
}

}  // namespace

void ConnectInput(Shown& s) {
  gtk_widget_add_events(s.area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  gtk_widget_add_events(s.window, GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(s.area, "button-press-event", G_CALLBACK(OnButton), &s);
  g_signal_connect(s.area, "button-release-event", G_CALLBACK(OnButton), &s);
  g_signal_connect(s.area, "motion-notify-event", G_CALLBACK(OnMotion), &s);
  g_signal_connect(s.window, "key-press-event", G_CALLBACK(OnKey), &s);
  g_signal_connect(s.window, "key-release-event", G_CALLBACK(OnKey), &s);
  g_signal_connect(s.window, "focus-in-event", G_CALLBACK(OnFocusIn), &s);
  g_signal_connect(s.window, "focus-out-event", G_CALLBACK(OnFocusOut), &s);
}

}  // namespace plat::present
