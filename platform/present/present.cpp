// The presenter: every visible top-level window of the window system as an
// undecorated GTK window at its place and in its order, showing a copy of its
// surface, shaped by its region, with its caret blinking. Runs on the one GTK
// thread of the process; it never waits on a window thread (the seam only
// tries the window system's lock, and what found it busy is tried again).
#include <plat/guard.h>
#include <plat/gtk_thread.h>
#include <plat/present.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "present_internal.h"

#include <gdk/gdkx.h>

namespace plat::present {

namespace {

constexpr guint kRetryMs = 5;
constexpr guint kBlinkMs = 530;  // Windows' default caret blink time

struct State {
  std::map<HWND, std::unique_ptr<Shown>> shown;
  std::vector<HWND> order;  // front first, as last stacked
  HWND foreground = 0;
  std::vector<ui::seam::ShownCaret> carets;
  bool caret_off = false;
  bool refresh_retry = false;
  std::deque<std::function<bool()>> input;
  bool input_retry = false;
};
State& S() {
  static State* s = new State;  // GTK thread only; lives as long as that thread
  return *s;
}

std::atomic<bool> g_refresh_posted{false};

void Refresh(void*);

gboolean RetryRefresh(gpointer) {
  S().refresh_retry = false;
  Refresh(nullptr);
  return G_SOURCE_REMOVE;
}

void LaterRefresh() {
  if (S().refresh_retry) return;
  S().refresh_retry = true;
  g_timeout_add(kRetryMs, RetryRefresh, nullptr);
}

// The window system says the screen may have changed: any thread, maybe
// under its lock, so only a note to the GTK thread, once until handled.
void Changed() {
  if (!g_refresh_posted.exchange(true)) PlatGtkPost(Refresh, nullptr);
}

gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto& s = *static_cast<Shown*>(data);
  if (s.pixels) {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, s.pixels, 0, 0);
    cairo_paint(cr);
  }
  // The surface holds the caret drawn; the off phase inverts it back.
  if (S().caret_off)
    for (const auto& c : S().carets)
      if (c.top == s.h) {
        cairo_set_operator(cr, CAIRO_OPERATOR_DIFFERENCE);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_rectangle(cr, c.rect.left, c.rect.top, c.rect.right - c.rect.left, c.rect.bottom - c.rect.top);
        cairo_fill(cr);
      }
  return TRUE;
}

cairo_region_t* RegionOf(const gdi::RegionData& r) {
  cairo_region_t* out = cairo_region_create();
  int w = r.box.right - r.box.left;
  for (int y = r.box.top; y < r.box.bottom; ++y)
    for (int x = r.box.left; x < r.box.right;) {
      if (!r.mask[(size_t)(y - r.box.top) * w + (x - r.box.left)]) {
        ++x;
        continue;
      }
      int start = x;
      while (x < r.box.right && r.mask[(size_t)(y - r.box.top) * w + (x - r.box.left)]) ++x;
      cairo_rectangle_int_t run{start, y, x - start, 1};
      cairo_region_union_rectangle(out, &run);
    }
  return out;
}

bool SameRegion(const Shown& s, const ui::seam::ShownWindow& w) {
  if (s.has_region != w.has_region) return false;
  if (!s.has_region) return true;
  return std::memcmp(&s.region.box, &w.region.box, sizeof(RECT)) == 0 && s.region.mask == w.region.mask;
}

gboolean OnMapped(GtkWidget* window, GdkEvent*, gpointer data);

std::unique_ptr<Shown> Create(const ui::seam::ShownWindow& w) {
  auto s = std::make_unique<Shown>();
  s->h = w.h;
  s->tid = w.tid;
  // Menus, tooltips and balloons never take the focus: popups, as the
  // window system never activates them either.
  s->window = gtk_window_new(w.activates ? GTK_WINDOW_TOPLEVEL : GTK_WINDOW_POPUP);
  gtk_window_set_decorated(GTK_WINDOW(s->window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(s->window), FALSE);
  gtk_window_set_accept_focus(GTK_WINDOW(s->window), w.activates);
  if (!w.activates) gtk_window_set_skip_taskbar_hint(GTK_WINDOW(s->window), TRUE);
  s->area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(s->window), s->area);
  g_signal_connect(s->area, "draw", G_CALLBACK(OnDraw), s.get());
  g_signal_connect(s->window, "map-event", G_CALLBACK(OnMapped), s.get());
  ConnectInput(*s);
  return s;
}

void Place(Shown& s, const ui::seam::ShownWindow& w, bool fresh) {
  int cw = std::max<int>(1, w.rect.right - w.rect.left), ch = std::max<int>(1, w.rect.bottom - w.rect.top);
  bool sized = fresh || cw != s.rect.right - s.rect.left || ch != s.rect.bottom - s.rect.top;
  bool moved = fresh || w.rect.left != s.rect.left || w.rect.top != s.rect.top;
  s.rect = w.rect;
  if (sized) {
    gtk_widget_set_size_request(s.area, cw, ch);
    gtk_window_resize(GTK_WINDOW(s.window), cw, ch);
  }
  if (moved) gtk_window_move(GTK_WINDOW(s.window), w.rect.left, w.rect.top);
  if (fresh || s.title != w.title_utf8) {
    s.title = w.title_utf8;
    gtk_window_set_title(GTK_WINDOW(s.window), s.title.c_str());
  }
  if (fresh || !SameRegion(s, w)) {
    s.has_region = w.has_region;
    s.region = w.region;
    cairo_region_t* shape = s.has_region ? RegionOf(s.region) : nullptr;
    gtk_widget_shape_combine_region(s.window, shape);
    gtk_widget_input_shape_combine_region(s.window, shape);
    if (shape) cairo_region_destroy(shape);
  }
}

// Copies a surface that changed; false when the window system was busy.
bool Repaint(Shown& s, uint64_t painted) {
  if (s.copied && s.painted == painted) return true;
  auto copy = Seam().copy_surface(s.h);
  if (!copy) return false;
  if (s.pixels) cairo_surface_destroy(s.pixels);
  s.pixels = *copy;
  s.painted = painted;
  s.copied = true;
  gtk_widget_queue_draw(s.area);
  return true;
}

void Restack(const std::vector<HWND>& order) {
  State& st = S();
  if (order == st.order) return;
  st.order = order;
  for (auto it = order.rbegin(); it != order.rend(); ++it)  // back to front: each raise lands on top
    if (auto f = st.shown.find(*it); f != st.shown.end())
      if (GdkWindow* gw = gtk_widget_get_window(f->second->window)) gdk_window_raise(gw);
}

void Present(GtkWidget* window) {
  GdkDisplay* d = gtk_widget_get_display(window);
  // Without a window manager the focus request fails for a window not yet
  // viewable; that is no fault of ours, so the X error is dropped.
  if (GDK_IS_X11_DISPLAY(d)) gdk_x11_display_error_trap_push(d);
  gtk_window_present(GTK_WINDOW(window));
  if (GDK_IS_X11_DISPLAY(d)) gdk_x11_display_error_trap_pop_ignored(d);
  // Presenting raised it, maybe over a menu or a topmost window: restore the order.
  std::vector<HWND> order = std::move(S().order);
  S().order.clear();
  Restack(order);
}

// Keyboard focus follows the window system's foreground window, so keys
// reach the window a person is looking at; a window not on screen yet takes
// it when it appears.
void FollowForeground(HWND fg) {
  State& st = S();
  if (fg == st.foreground) return;
  st.foreground = fg;
  auto it = st.shown.find(fg);
  if (it != st.shown.end() && gtk_widget_get_mapped(it->second->window)) Present(it->second->window);
}

gboolean OnMapped(GtkWidget* window, GdkEvent*, gpointer data) {
  if (static_cast<Shown*>(data)->h == S().foreground) Present(window);
  return FALSE;
}

void Refresh(void*) {
  g_refresh_posted.store(false);
  State& st = S();
  auto windows = Seam().windows();
  if (!windows) return LaterRefresh();
  bool busy = false;
  std::vector<HWND> order;
  HWND fg = 0;
  for (const auto& w : *windows) {
    order.push_back(w.h);
    if (w.foreground) fg = w.h;
    auto it = st.shown.find(w.h);
    bool fresh = it == st.shown.end();
    if (fresh) it = st.shown.emplace(w.h, Create(w)).first;
    Shown& s = *it->second;
    Place(s, w, fresh);
    busy |= !Repaint(s, w.painted);
    if (fresh) gtk_widget_show_all(s.window);
  }
  for (auto it = st.shown.begin(); it != st.shown.end();) {
    if (std::find(order.begin(), order.end(), it->first) != order.end()) {
      ++it;
      continue;
    }
    gtk_widget_destroy(it->second->window);
    if (it->second->pixels) cairo_surface_destroy(it->second->pixels);
    it = st.shown.erase(it);
  }
  FollowForeground(fg);
  Restack(order);
  if (busy) LaterRefresh();
}

// One blink; the next is due a blink time later, or at once when the window
// system was busy, so the rhythm holds however often its lock is taken.
gboolean Blink(gpointer) {
  State& st = S();
  auto carets = Seam().carets();
  if (!carets) {
    g_timeout_add(kRetryMs, Blink, nullptr);
    return G_SOURCE_REMOVE;
  }
  std::vector<HWND> touched;
  for (const auto& c : st.carets) touched.push_back(c.top);
  for (const auto& c : *carets) touched.push_back(c.top);
  st.carets = std::move(*carets);
  st.caret_off = !st.caret_off && !st.carets.empty();
  for (HWND h : touched)
    if (auto it = st.shown.find(h); it != st.shown.end()) gtk_widget_queue_draw(it->second->area);
  g_timeout_add(kBlinkMs, Blink, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean RetryInput(gpointer);

void FlushInput() {
  State& st = S();
  while (!st.input.empty()) {
    if (!st.input.front()()) {
      if (!st.input_retry) {
        st.input_retry = true;
        g_timeout_add(kRetryMs, RetryInput, nullptr);
      }
      return;
    }
    st.input.pop_front();
  }
}

gboolean RetryInput(gpointer) {
  S().input_retry = false;
  FlushInput();
  return G_SOURCE_REMOVE;
}

void Begin(void*) {
  g_timeout_add(kBlinkMs, Blink, nullptr);
  Refresh(nullptr);
}

}  // namespace

const ui::seam::PresentSeam& Seam() { return ui::seam::PresenterSeam(); }

void Deliver(std::function<bool()> item) {
  S().input.push_back(std::move(item));
  FlushInput();
}

}  // namespace plat::present

PLAT_API BOOL PlatPresentStart(void) {
  return plat::Guarded<BOOL>(FALSE, [] {
    static const BOOL started = [] {
      if (!PlatGtkStart()) return FALSE;
      plat::present::Seam().set_listener(plat::present::Changed);
      PlatGtkPost(plat::present::Begin, nullptr);
      return TRUE;
    }();
    return started;
  });
}
