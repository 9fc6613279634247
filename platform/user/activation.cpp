// Showing, enabling, activation and focus.

#include "core.h"

using namespace plat;
using namespace plat::ui;

// Shows, hides, enables and activates windows and moves the focus, each step changing the recorded
// state and sending the matching messages. The active window and the focus belong to the calling
// thread's ThreadState; the foreground window is shared state guarded by Mu(). Showing a top-level
// window leads into SetActiveWindow, and SetFocus goes there first when the control's root is not
// yet active. A message handler may destroy a window or move the focus, so ShowWindow looks its
// handle up again after WM_SHOWWINDOW, and SetFocus checks again before WM_SETFOCUS.
PLAT_API BOOL ShowWindow(HWND h, int cmd) {
  auto w = W(h);
  if (!w) return FALSE;
  bool was = (w->style & WS_VISIBLE) != 0;
  bool show = cmd != SW_HIDE;
  bool top = !(w->style & WS_CHILD);
  if (show && !was) {
    Send(h, WM_SHOWWINDOW, TRUE, 0);
    if (!W(h)) return FALSE;
    w->style |= WS_VISIBLE;
    w->frame_dirty = true;
    InvalidateRect(h, nullptr, TRUE);
    if (top) {
      bool activate = cmd != SW_SHOWNOACTIVATE && cmd != SW_SHOWNA && cmd != SW_SHOWMINNOACTIVE &&
                      !(w->exstyle & WS_EX_NOACTIVATE);
      if (activate) {
        BringToFront(h);
        SetActiveWindow(h);
      } else {
        BringToFront(h);
      }
    }
  } else if (!show && was) {
    Send(h, WM_SHOWWINDOW, FALSE, 0);
    if (!W(h)) return FALSE;
    w->style &= ~WS_VISIBLE;
    if (!top && w->parent) {
      RECT r = w->rect;
      InvalidateRect(w->parent, &r, TRUE);
    }
    ThreadState& me = Me();
    if (me.focus && (me.focus == h || IsChild(h, me.focus))) {
      if (!top && w->parent) SetFocus(w->parent);
      else me.focus = 0;
    }
    if (top && me.active == h) {
      HWND next = w->owner && IsWindowVisible(w->owner) ? w->owner : 0;
      // Cleared before the messages go out, so that SetActiveWindow(next) finds no old window and
      // h is not deactivated twice.
      me.active = 0;
      Send(h, WM_NCACTIVATE, FALSE, 0);
      Send(h, WM_ACTIVATE, WA_INACTIVE, next);
      if (next) SetActiveWindow(next);
    }
  } else if (show && top && cmd != SW_SHOWNA && cmd != SW_SHOWNOACTIVATE) {
    SetActiveWindow(h);
  }
  if (top && show != was) ScreenChanged(0);
  return was ? TRUE : FALSE;
}

// Nothing is animated and the duration is ignored. AW_HIDE wins over AW_ACTIVATE; with neither,
// the window is shown without being activated.
PLAT_API BOOL AnimateWindow(HWND h, DWORD, DWORD flags) {
  if (!W(h)) return FALSE;
  ShowWindow(h, (flags & AW_HIDE) ? SW_HIDE : (flags & AW_ACTIVATE) ? SW_SHOW : SW_SHOWNA);
  return TRUE;
}

// Returns whether the window was disabled before the call. Asking for the state it already has
// sends no message and repaints nothing.
PLAT_API BOOL EnableWindow(HWND h, BOOL enable) {
  auto w = W(h);
  if (!w) return FALSE;
  bool was_disabled = (w->style & WS_DISABLED) != 0;
  if (enable && was_disabled) {
    w->style &= ~WS_DISABLED;
    Send(h, WM_ENABLE, TRUE, 0);
    InvalidateRect(h, nullptr, TRUE);
  } else if (!enable && !was_disabled) {
    w->style |= WS_DISABLED;
    // A disabled window cannot have the focus; a control of it keeps it, as
    // on Windows, so that a dialog disabled under a modal one remembers that
    // control when it is deactivated and gives the focus back to it.
    ThreadState& me = Me();
    if (me.focus && me.focus == h) SetFocus(0);
    Send(h, WM_ENABLE, FALSE, 0);
    InvalidateRect(h, nullptr, TRUE);
  }
  return was_disabled ? TRUE : FALSE;
}

PLAT_API HWND SetActiveWindow(HWND h) {
  ThreadState& me = Me();
  HWND old = me.active;
  if (h) h = Root(h);
  if (h == old) return old;
  auto w = W(h);
  if (h && !w) return 0;
  if (old && W(old)) {
    Send(old, WM_NCACTIVATE, FALSE, 0);
    Send(old, WM_ACTIVATE, WA_INACTIVE, h);
  }
  // Recorded before WM_ACTIVATE is sent, so that a handler that calls SetFocus on a control of h
  // finds its root active and does not activate it again.
  me.active = h;
  if (h) {
    {
      std::lock_guard<std::recursive_mutex> g(Mu());
      G().foreground = h;
    }
    BringToFront(h);
    Send(h, WM_NCACTIVATE, TRUE, 0);
    Send(h, WM_ACTIVATE, WA_ACTIVE, old);
  }
  return old;
}

PLAT_API HWND GetActiveWindow(void) { return Me().active; }

PLAT_API HWND GetForegroundWindow(void) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  if (G().foreground && !W(G().foreground)) G().foreground = 0;
  return G().foreground;
}

PLAT_API BOOL SetForegroundWindow(HWND h) {
  auto w = W(h);
  if (!w) return FALSE;
  // Only the window's own thread activates it; for another thread's window just the shared
  // foreground record changes.
  if (w->tid == CurrentTid()) SetActiveWindow(h);
  std::lock_guard<std::recursive_mutex> g(Mu());
  G().foreground = Root(h);
  return TRUE;
}

PLAT_API HWND SetFocus(HWND h) {
  ThreadState& me = Me();
  HWND old = me.focus;
  if (h) {
    auto w = W(h);
    if (!w || w->tid != CurrentTid()) return 0;
    HWND root = Root(h);
    auto rw = W(root);
    if (rw && rw->dlg && !(rw->style & WS_VISIBLE) && root != h) {
      // A dialog that is not shown yet keeps the control for its activation.
      rw->dlg->saved_focus = h;
      return old;
    }
    if (me.active != root) SetActiveWindow(root);
    if (me.focus == h) return old;  // activation may have put it there already
    // Read again, since activation may have moved the focus and WM_KILLFOCUS must go to the
    // present holder.
    old = me.focus;
  }
  if (old == h) return old;
  me.focus = h;
  if (old && W(old)) Send(old, WM_KILLFOCUS, h, 0);
  // The WM_KILLFOCUS handler may have moved the focus on or destroyed h; then WM_SETFOCUS is not
  // sent.
  if (h && me.focus == h && W(h)) Send(h, WM_SETFOCUS, old, 0);
  return old;
}

PLAT_API HWND GetFocus(void) {
  ThreadState& me = Me();
  if (me.focus && !W(me.focus)) me.focus = 0;
  return me.focus;
}
