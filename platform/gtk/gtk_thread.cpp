// The process's one GTK thread: started on first use, it opens the display and
// runs the GTK main loop for the rest of the process. Other threads queue work
// on its main context; a thread that waits for its work keeps serving calls
// sent to it, so a window thread never deadlocks against one that sends to it.
#include <plat/gtk_thread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>

#include <plat/guard.h>
#include <plat/sync.h>
#include <plat/user.h>

namespace {

std::atomic<bool> g_running{false};
thread_local bool t_is_gtk = false;

struct Posted {
  void (*fn)(void*);
  void* arg;
};

gboolean RunPosted(gpointer p) {
  auto* job = static_cast<Posted*>(p);
  job->fn(job->arg);
  return G_SOURCE_REMOVE;
}

void FreePosted(gpointer p) { delete static_cast<Posted*>(p); }

// Idle sources of one priority run in the order they were attached, so posted
// work keeps its order.
void Queue(void (*fn)(void*), void* arg) {
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, RunPosted, new Posted{fn, arg}, FreePosted);
  g_source_attach(src, g_main_context_default());
  g_source_unref(src);
}

bool StartOnce() {
  std::promise<bool> opened;
  std::future<bool> result = opened.get_future();
  std::thread gtk([opened = std::move(opened)]() mutable {
    t_is_gtk = true;
    // Nothing here draws with the toolkit's GL: windows are painted by our own
    // raster and page views are offscreen snapshots. Left on, GDK probes GLX
    // when it opens the display, which loads a DRI driver (and whatever it
    // pulls in on that machine) into every GUI process and unloads it again.
    // Someone who wants the probe can still ask for it through GDK_GL.
    g_setenv("GDK_GL", "disable", FALSE);
    // The display belongs to this thread: GTK is initialised here, not on the
    // thread that asked for it.
    const bool ok = gtk_init_check(nullptr, nullptr) != FALSE;
    g_running.store(ok);
    opened.set_value(ok);
    if (ok) gtk_main();
  });
  const bool ok = result.get();
  // Without a display the thread ends at once: wait for it, so that it is not
  // still tearing down while the process exits (a leak checker stopping every
  // thread at exit crashes on one that is half gone).
  if (ok)
    gtk.detach();
  else
    gtk.join();
  return ok;
}

struct Waited {
  void (*fn)(void*);
  void* arg;
  HANDLE done;
};

}  // namespace

PLAT_API BOOL PlatGtkStart(void) {
  return plat::Guarded(FALSE, []() -> BOOL {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = StartOnce(); });
    return ok ? TRUE : FALSE;
  });
}

PLAT_API void PlatGtkPost(void (*fn)(void*), void* arg) {
  plat::GuardedVoid([&] {
    if (fn && g_running.load()) Queue(fn, arg);
  });
}

PLAT_API BOOL PlatGtkCall(void (*fn)(void*), void* arg) {
  return plat::Guarded(FALSE, [&]() -> BOOL {
    if (!fn) return FALSE;
    if (t_is_gtk) {
      fn(arg);
      return TRUE;
    }
    if (!g_running.load()) return FALSE;
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!done) return FALSE;
    Waited job{fn, arg, done};
    Queue(
        [](void* p) {
          auto* j = static_cast<Waited*>(p);
          j->fn(j->arg);
          SetEvent(j->done);  // the last touch of j: the caller may return now
        },
        &job);
    // job lives on this stack: leave only once the GTK thread has signalled.
    while (MsgWaitForMultipleObjects(1, &done, FALSE, INFINITE, QS_SENDMESSAGE) != WAIT_OBJECT_0) {
    }
    CloseHandle(done);
    return TRUE;
  });
}

PLAT_API BOOL PlatGtkIsThread(void) { return t_is_gtk ? TRUE : FALSE; }
