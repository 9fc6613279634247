// The window table, z-order, thread states and where windows lie on their
// surfaces.
#include <cairo.h>

#include <algorithm>

#include <plat/secure.h>
#include <plat/text.h>

#include "core.h"

namespace plat::ui {

Globals& G() {
  static Globals* g = new Globals;  // never destroyed: windows may outlive static destruction order
  return *g;
}

// Returns frame widths per side, not a rectangle. A thick frame with caption and client edge gives
// 4 + 2 = 6 on each side, plus kCaption at the top.
RECT Insets(DWORD style, DWORD ex) {
  int f = 0;
  if (style & WS_THICKFRAME) f = 4;
  else if ((style & WS_DLGFRAME) || (ex & WS_EX_DLGMODALFRAME)) f = 3;
  else if (style & WS_BORDER) f = 1;
  RECT r{f, f, f, f};
  // WS_CAPTION is made of two bits, WS_BORDER and WS_DLGFRAME, so the whole mask is compared; a
  // plain border must not gain a caption.
  if ((style & WS_CAPTION) == WS_CAPTION) r.top += (ex & WS_EX_TOOLWINDOW) ? kToolCaption : kCaption;
  int e = (ex & WS_EX_CLIENTEDGE) ? 2 : (ex & WS_EX_STATICEDGE) ? 1 : 0;
  r.left += e;
  r.top += e;
  r.right += e;
  r.bottom += e;
  return r;
}

// The lock is recursive because functions here call W, which takes it again, while already holding
// it.
std::recursive_mutex& Mu() { return G().mu; }

Window::~Window() {
  if (surface) cairo_surface_destroy(surface);
  Wipe(text);
}

// Gives null for 0, for unknown handles and for windows marked destroyed but still in the table.
// The shared pointer keeps the object alive after the lock is released, but the window may be
// destroyed meanwhile.
std::shared_ptr<Window> W(HWND h) {
  if (!h) return nullptr;
  std::lock_guard<std::recursive_mutex> g(Mu());
  auto it = G().windows.find(h);
  if (it == G().windows.end() || it->second->destroyed) return nullptr;
  return it->second;
}

// Children are added and removed under the window lock by the thread that
// owns the window, while other threads (a test's operator, a presenter) read
// the list: readers take a copy under the same lock.
std::vector<HWND> Children(const Window& w) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  return w.children;
}

std::vector<std::shared_ptr<Window>> AllWindows() {
  std::lock_guard<std::recursive_mutex> g(Mu());
  std::vector<std::shared_ptr<Window>> v;
  for (HWND h : G().order)
    if (auto w = W(h)) v.push_back(w);
  return v;
}

std::vector<HWND> ZOrder() {
  std::lock_guard<std::recursive_mutex> g(Mu());
  return G().z;
}

// Takes h out of the list, puts it back at the front of its group, then raises the windows it
// owns. With T topmost, raising B in T, A, B gives T, B, A. A handle not in the list is ignored.
void BringToFront(HWND h) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  static thread_local int depth = 0;  // owner chains set by hand may loop
  if (depth > 16) return;
  struct Depth {
    Depth() { ++depth; }
    ~Depth() { --depth; }
  } guard;
  auto& z = G().z;
  auto it = std::find(z.begin(), z.end(), h);
  if (it == z.end()) return;
  z.erase(it);
  // Topmost windows stay above the others.
  auto w = W(h);
  bool top = false;  // windows owned by a topmost window are topmost too
  for (auto o = w; o && !top; o = W(o->owner)) top = (o->exstyle & WS_EX_TOPMOST) != 0;
  auto pos = z.begin();
  if (!top)
    while (pos != z.end()) {
      bool otop = false;
      for (auto o = W(*pos); o && !otop; o = W(o->owner)) otop = (o->exstyle & WS_EX_TOPMOST) != 0;
      if (!otop) break;
      ++pos;
    }
  z.insert(pos, h);
  ScreenChanged(0);
  // Owned windows stay above their owner.
  std::vector<HWND> owned;
  // Collected first, since the recursive calls below rearrange z and would upset a loop over it.
  for (HWND o : z)
    if (auto ow = W(o); ow && ow->owner == h && o != h) owned.push_back(o);
  // Going from back to front keeps the owned windows' order among themselves, as the one raised
  // last ends up foremost.
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) BringToFront(*it);
}

DWORD CurrentTid() { return GetCurrentThreadId(); }

// With create false, null means that no state is registered for the thread; Send takes this as a
// thread that has ended.
std::shared_ptr<ThreadState> Thread(DWORD tid, bool create) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  auto it = G().threads.find(tid);
  if (it != G().threads.end()) return it->second;
  if (!create) return nullptr;
  auto t = std::make_shared<ThreadState>();
  t->tid = tid;
  G().threads[tid] = t;
  return t;
}

// The first call on a thread registers its state, and the holder's destructor removes it when the
// thread exits. A leftover entry would let Send queue messages that nobody answers.
ThreadState& Me() {
  thread_local struct Holder {
    std::shared_ptr<ThreadState> ts;
    ~Holder() {
      if (!ts) return;
      std::lock_guard<std::recursive_mutex> g(Mu());
      G().threads.erase(ts->tid);
    }
  } holder;
  if (!holder.ts) holder.ts = Thread(CurrentTid(), true);
  return *holder.ts;
}

void Wake(DWORD tid) {
  if (auto t = Thread(tid, false)) {
    // Notifying under the thread's mutex means the wakeup cannot slip in between a waiter's check
    // of its condition and its sleep.
    std::lock_guard<std::mutex> g(t->m);
    t->cv.notify_all();
  }
}

// Climbs while the window is a child with a living parent. If the parent is gone, the last window
// reached counts as the root; an unknown handle gives 0.
HWND Root(HWND h) {
  auto w = W(h);
  while (w && (w->style & WS_CHILD) && w->parent) {
    auto p = W(w->parent);
    if (!p) break;
    w = p;
  }
  return w ? w->h : 0;
}

// A child shows only if its whole parent chain does, and one whose parent is gone counts as
// hidden.
bool Visible(const Window& w) {
  if (!(w.style & WS_VISIBLE)) return false;
  if ((w.style & WS_CHILD) && w.parent) {
    auto p = W(w.parent);
    return p && Visible(*p);
  }
  return true;
}

// A child's rect is relative to its parent's client area. If the top-level client starts at (4,
// 27), a child at (10, 10) lies at (14, 37). A top-level window is at (0, 0), wherever it is on
// the screen.
POINT PosInSurface(const Window& w) {
  if (!(w.style & WS_CHILD) || !w.parent) return POINT{0, 0};
  auto p = W(w.parent);
  if (!p) return POINT{0, 0};
  POINT pp = PosInSurface(*p);
  return POINT{pp.x + p->client.left + w.rect.left, pp.y + p->client.top + w.rect.top};
}
// Intersects the client areas of the ancestors, not the window's own. The huge start value means
// no limit; if the areas do not overlap, the result has left beyond right or top beyond bottom.
RECT AncestorClip(const Window& w) {
  RECT r{-100000, -100000, 100000, 100000};
  auto cur = (w.style & WS_CHILD) ? W(w.parent) : nullptr;
  while (cur) {
    POINT p = PosInSurface(*cur);
    RECT c{p.x + cur->client.left, p.y + cur->client.top, p.x + cur->client.right, p.y + cur->client.bottom};
    r = RECT{std::max(r.left, c.left), std::max(r.top, c.top), std::min(r.right, c.right), std::min(r.bottom, c.bottom)};
    cur = (cur->style & WS_CHILD) ? W(cur->parent) : nullptr;
  }
  return r;
}
// Children draw on their root's surface. The pointer is borrowed: no reference is added for the
// caller.
cairo_surface_t* SurfaceOf(const Window& w) {
  auto r = W(Root(w.h));
  return r ? r->surface : nullptr;
}

RECT ClientInSurface(const Window& w, cairo_surface_t** surface) {
  if (surface) *surface = SurfaceOf(w);
  POINT p = PosInSurface(w);
  return RECT{p.x + w.client.left, p.y + w.client.top, p.x + w.client.right, p.y + w.client.bottom};
}

RECT WindowInSurface(const Window& w) {
  POINT p = PosInSurface(w);
  return RECT{p.x, p.y, p.x + (w.rect.right - w.rect.left), p.y + (w.rect.bottom - w.rect.top)};
}

std::string FromUtf8(const char* s) { return s ? Utf8ToAnsi(s) : std::string(); }

// The two strings differ in encoding: as_written is UTF-8 and preferred when present, text is in
// the code page.
std::u16string DrawnText(const Window& w) {
  return w.as_written.empty() ? AnsiToUtf16(w.text) : Utf8ToUtf16(w.as_written);
}

int DrawWindowText(HDC hdc, const Window& w, RECT* rc, UINT format) {
  const std::u16string text = DrawnText(w);
  return DrawTextW(hdc, reinterpret_cast<LPCWSTR>(text.c_str()), (int)text.size(), rc, format);
}

void Wipe(std::string& s) {
  // Must come before clear, after which the size would be 0 and nothing would be overwritten.
  plat::Wipe(s.data(), s.size());
  s.clear();
}

}  // namespace plat::ui
