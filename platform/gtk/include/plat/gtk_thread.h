/* The one GTK thread of a process. GTK and WebKit are driven from a single
 * dedicated thread (never the process's first thread); window threads hand it
 * work and, when they wait for it, keep serving calls sent to them. The GTK
 * thread never waits on a window thread. */
#pragma once
#include <plat/base.h>

/* Opens the display on the GTK thread, once per process; later calls return
 * the first call's result. FALSE when no display can be opened. */
PLAT_API BOOL PlatGtkStart(void);
/* Queues fn(arg) on the GTK thread and returns at once. Work posted while the
 * GTK thread is not running (never started, or no display) is not run. */
PLAT_API void PlatGtkPost(void (*fn)(void*), void* arg);
/* Runs fn(arg) on the GTK thread and returns when it has run, serving the
 * messages sent to the calling thread meanwhile. On the GTK thread itself fn
 * runs directly. FALSE (fn not run) when the GTK thread is not running. */
PLAT_API BOOL PlatGtkCall(void (*fn)(void*), void* arg);
/* TRUE on the GTK thread. */
PLAT_API BOOL PlatGtkIsThread(void);

#ifdef __cplusplus
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace plat::gtk {

/* Runs f() on the GTK thread and waits; false when GTK is not running. What
 * f throws is thrown again here, never into GTK's C frames. */
template <class F>
bool Call(F&& f) {
  struct Ctx {
    std::remove_reference_t<F>* f;
    std::exception_ptr error;
  } ctx{std::addressof(f), nullptr};
  const BOOL ran = PlatGtkCall(
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        try {
          (*c->f)();
        } catch (...) {
          c->error = std::current_exception();
        }
      },
      &ctx);
  if (ctx.error) std::rethrow_exception(ctx.error);
  return ran != FALSE;
}

/* Queues a copy of f on the GTK thread, starting GTK when needed; false
 * (nothing queued) when no display can be opened. f must not throw. */
template <class F>
bool Post(F&& f) {
  using Fn = std::decay_t<F>;
  if (!PlatGtkStart()) return false;
  auto owned = std::make_unique<Fn>(std::forward<F>(f));
  PlatGtkPost([](void* p) { std::unique_ptr<Fn>(static_cast<Fn*>(p))->operator()(); }, owned.release());
  return true;
}

}  // namespace plat::gtk
#endif
