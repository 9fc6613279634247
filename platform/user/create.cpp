// Creating and destroying windows.
#include <cairo.h>

#include <algorithm>

#include <plat/text.h>
#include <plat/handles.h>

#include "core.h"

using namespace plat;
using namespace plat::ui;

// Creates windows, gives them their client rectangle and drawing surface, and takes them down.
// CreateWindowExA enters the window in the shared tables, then sends WM_NCCREATE, WM_NCCALCSIZE
// (from ComputeClient), WM_CREATE, WM_SIZE and WM_MOVE in that order before showing it.
// DestroyWindow deals with owned windows, focus and activation, and leaves the messages and
// unlinking to DestroyTree. A window's procedure may destroy it during any of these messages, so
// the code holds a shared pointer and looks the handle up again before relying on it.
void plat::ui::ComputeClient(Window& w) {
  RECT r{0, 0, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top};
  RECT c = r;
  // The rectangle starts as the whole window with its corner at 0,0, and the procedure shrinks it.
  // A 200 by 100 window with a 1-pixel border becomes 1, 1, 199, 99.
  Send(w.h, WM_NCCALCSIZE, FALSE, (LPARAM)&c);
  // A window smaller than its frame gets an empty client area, not a negative one: width 6 with
  // insets of 4 gives left 4 and right 2, so right becomes 4.
  if (c.right < c.left) c.right = c.left;
  if (c.bottom < c.top) c.bottom = c.top;
  w.client = c;
}

void plat::ui::ResizeSurface(Window& w) {
  // A child has no surface of its own; it lies on its top-level window's.
  if ((w.style & WS_CHILD) && w.parent) return;
  // An empty window still gets a surface of one pixel.
  int cw = std::max<int>(1, w.rect.right - w.rect.left), ch = std::max<int>(1, w.rect.bottom - w.rect.top);
  if (w.surface && cairo_image_surface_get_width(w.surface) == cw && cairo_image_surface_get_height(w.surface) == ch) return;
  cairo_surface_t* s = gdi::NewSurface(cw, ch);
  // The presenter takes its copies under the lock.
  std::lock_guard<std::recursive_mutex> g(Mu());
  ++w.painted;
  if (w.surface) {
    // The old picture is kept at the top left; what no longer fits is cut off.
    cairo_t* cr = cairo_create(s);
    cairo_set_source_surface(cr, w.surface, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(w.surface);
  }
  w.surface = s;
}

PLAT_API HWND CreateWindowExA(DWORD exstyle, LPCSTR clsname, LPCSTR name, DWORD style, int x, int y, int cx, int cy,
                         HWND parent, HMENU menu, HINSTANCE inst, LPVOID param) {
  // Must come before FindClass, or the first window of a process could not find the system
  // classes.
  EnsureClasses();
  EnsurePresenter();
  auto cls = clsname ? FindClass(clsname, inst) : nullptr;
  if (!cls) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return 0;
  }
  if ((style & WS_CHILD) && !W(parent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (parent == GetDesktopWindow()) parent = 0;
  auto w = std::make_shared<Window>();
  w->cls = cls;
  w->proc = cls->proc;
  w->inst = inst;
  w->style = style;
  w->exstyle = exstyle;
  if (style & WS_CHILD) {
    w->parent = parent;
    // For a child window the menu argument carries the control's id.
    w->id = (LONG_PTR)menu;
  } else if (parent) {
    // A child given as parent stands for its top-level window, which becomes the owner.
    w->owner = Root(parent);
  }
  if (exstyle & WS_EX_DLGMODALFRAME) w->exstyle |= WS_EX_WINDOWEDGE;
  bool popup = (style & WS_POPUP) != 0;
  // A default x decides y as well, so the caller's y is dropped; cx and cy work the same way.
  if (x == CW_USEDEFAULT) {
    if (popup || (style & WS_CHILD)) x = y = 0;
    else x = y = 100;
  }
  if (cx == CW_USEDEFAULT) {
    if (popup || (style & WS_CHILD)) cx = cy = 0;
    else {
      cx = 640;
      cy = 480;
    }
  }
  w->rect = RECT{x, y, x + std::max(cx, 0), y + std::max(cy, 0)};
  w->extra.assign(cls->wnd_extra, 0);
  w->tid = CurrentTid();
  w->h = AllocHandle(w);
  {
    std::lock_guard<std::recursive_mutex> g(Mu());
    // Entered before the first message, because procedures look the window up by its handle.
    G().windows[w->h] = w;
    G().order.push_back(w->h);
    if (auto p = W(w->parent)) p->children.push_back(w->h);
    if (!(style & WS_CHILD)) G().z.insert(G().z.begin(), w->h);
  }
  Me();
  HWND h = w->h;
  CREATESTRUCTA cs{param, inst, menu, parent, cy, cx, y, x, (LONG)style, name, clsname, exstyle};
  // The window is already in the tables, so a refusal here, or -1 from WM_CREATE, has to go
  // through DestroyWindow.
  if (!Send(h, WM_NCCREATE, 0, (LPARAM)&cs)) {
    DestroyWindow(h);
    return 0;
  }
  ComputeClient(*w);
  ResizeSurface(*w);
  if (Send(h, WM_CREATE, 0, (LPARAM)&cs) == -1) {
    DestroyWindow(h);
    return 0;
  }
  if (!W(h)) return 0;
  PLAT_TRACE("user", "create %#x \"%s\" id %ld style %#x text \"%s\"", (unsigned)h, cls->name.c_str(), (long)w->id,
             (unsigned)style, AnsiToUtf8(ShownText(*w)).c_str());
  Send(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(w->client.right - w->client.left, w->client.bottom - w->client.top));
  Send(h, WM_MOVE, 0, MAKELPARAM(w->rect.left + w->client.left, w->rect.top + w->client.top));
  if (style & WS_VISIBLE) {
    // Taken off so that ShowWindow starts from a hidden window.
    w->style &= ~WS_VISIBLE;
    ShowWindow(h, SW_SHOW);
  }
  return W(h) ? h : 0;
}

PLAT_API HWND CreateWindowA(LPCSTR cls, LPCSTR name, DWORD style, int x, int y, int w, int h, HWND parent, HMENU menu,
                       HINSTANCE inst, LPVOID param) {
  return CreateWindowExA(0, cls, name, style, x, y, w, h, parent, menu, inst, param);
}

static void DestroyTree(HWND h) {
  auto w = W(h);
  if (!w || w->destroying) return;
  // Set before WM_DESTROY goes out, so a handler that calls DestroyWindow on the same window does
  // not start over.
  w->destroying = true;
  Send(h, WM_DESTROY, 0, 0);
  for (HWND c : Children(*w)) DestroyTree(c);
  // Sent after the children are gone. A parent P with child C gets: P WM_DESTROY, C WM_DESTROY, C
  // WM_NCDESTROY, P WM_NCDESTROY.
  Send(h, WM_NCDESTROY, 0, 0);
  {
    std::lock_guard<std::recursive_mutex> g(Mu());
    auto& tm = G().timers;
    tm.erase(std::remove_if(tm.begin(), tm.end(), [&](auto& t) { return t.h == h; }), tm.end());
    w->destroyed = true;
    if (auto p = W(w->parent)) p->children.erase(std::remove(p->children.begin(), p->children.end(), h), p->children.end());
    G().z.erase(std::remove(G().z.begin(), G().z.end(), h), G().z.end());
    G().order.erase(std::remove(G().order.begin(), G().order.end(), h), G().order.end());
    // The local pointer keeps the Window alive for the steps below.
    G().windows.erase(h);
    if (G().foreground == h) G().foreground = 0;
  }
  if (!(w->style & WS_CHILD)) ScreenChanged(0);
  if (auto t = Thread(w->tid, false)) {
    if (t->focus == h) t->focus = 0;
    if (t->active == h) t->active = 0;
    if (t->capture == h) t->capture = 0;
  }
  // Last, once the tables and the thread's focus, active and capture no longer name the handle.
  ReleaseHandle(h);
}

PLAT_API BOOL DestroyWindow(HWND h) {
  auto w = W(h);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (w->destroying) return TRUE;
  PLAT_TRACE("user", "destroy %#x", (unsigned)h);
  // Owned windows go first, as on Windows.
  if (!(w->style & WS_CHILD))
    for (auto& o : AllWindows())
      if (o->owner == h) DestroyWindow(o->h);
  ThreadState& me = Me();
  // Noted before the state is changed below; it decides whether another window must be activated.
  bool was_active = me.active == h;
  HWND focus = me.focus;
  if (w->style & WS_VISIBLE) {
    w->style &= ~WS_VISIBLE;
    // The parent has to repaint the area the child covered.
    if ((w->style & WS_CHILD) && w->parent) {
      RECT r = w->rect;
      InvalidateRect(w->parent, &r, TRUE);
    }
  }
  if (focus && (focus == h || IsChild(h, focus))) {
    me.focus = 0;
  }
  if (was_active) {
    me.active = 0;
    Send(h, WM_NCACTIVATE, FALSE, 0);
    Send(h, WM_ACTIVATE, WA_INACTIVE, 0);
    // The owner takes over if it is visible and enabled; otherwise the frontmost such window of
    // the same thread does.
    HWND next = w->owner && IsWindowEnabled(w->owner) && IsWindowVisible(w->owner) ? w->owner : 0;
    if (!next)
      for (HWND z : ZOrder())
        if (z != h && IsWindowVisible(z) && IsWindowEnabled(z) && W(z) && W(z)->tid == w->tid) {
          next = z;
          break;
        }
    DestroyTree(h);
    // Done after the tree is gone, so the activation does not deal with the dying window.
    if (next) SetActiveWindow(next);
    return TRUE;
  }
  DestroyTree(h);
  return TRUE;
}
