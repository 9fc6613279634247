// Threads, mutexes, events and waits. One kernel lock and condition variable
// serve every waitable object, so a wait on several kinds at once is simple.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include <plat/sync.h>
#include <plat/trace.h>
#include <plat/handles.h>

using namespace plat;

namespace plat {
// Provides Win32-style threads, mutexes, events and critical sections on top of pthreads and the
// C++ library. Handles lead to Waitable objects whose signaled state changes under KernelLock;
// KernelNotify then wakes all waiters, and each checks its own objects again in
// WaitForMultipleObjects. A started thread runs through ThreadMain, which publishes its id first
// and its exit code last. Critical sections and the interlocked calls use neither the lock nor
// handles.
std::mutex& KernelLock() {
  static std::mutex mu;
  return mu;
}
static std::condition_variable& KernelCv() {
  static std::condition_variable cv;
  return cv;
}
// Waiters for different objects sleep on the same condition variable, so notify_one could wake one
// that has no use for the change and leave the right one asleep.
void KernelNotify() { KernelCv().notify_all(); }
}  // namespace plat

namespace {

DWORD Tid() { return DWORD(gettid()); }

// A wait looks at done, not at the pthread itself: TerminateThread sets done while the function
// may still be running.
struct ThreadObject : Waitable {
  pthread_t thread{};
  bool started = false, done = false, suspended = false;
  DWORD exit_code = STILL_ACTIVE;
  DWORD tid = 0;
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID param = nullptr;
  const char* kind() const override { return "thread"; }
  bool Signaled(DWORD) const override { return done; }
  ~ThreadObject() override {
    // The last handle gone: nobody joins; let the thread clean up after itself.
    if (started) pthread_detach(thread);
  }
};

// The owner may take the mutex again, and each wait adds one to count. After two waits and one
// release count is 1 and the mutex is still held; at 0 it is free.
struct MutexObject : Waitable {
  DWORD owner = 0;
  int count = 0;
  bool abandoned = false;
  const char* kind() const override { return "mutex"; }
  bool Signaled(DWORD tid) const override { return count == 0 || owner == tid; }
  void Consume(DWORD tid) override {
    owner = tid;
    ++count;
  }
  bool Abandoned() const override { return abandoned; }
};

struct EventObject : Waitable {
  bool manual = false, set = false;
  const char* kind() const override { return "event"; }
  bool Signaled(DWORD) const override { return set; }
  // Runs under the same lock as the Signaled check, so one SetEvent on an auto-reset event lets a
  // single wait through. A manual event stays set until ResetEvent.
  void Consume(DWORD) override {
    if (!manual) set = false;
  }
};

// Weak references, so a name does not keep its object alive; an entry whose object is gone is
// replaced at the next create. Used with KernelLock held.
std::map<std::string, std::weak_ptr<Waitable>>& Named() {
  static std::map<std::string, std::weak_ptr<Waitable>> m;
  return m;
}

// Lets ExitThread find the calling thread's object; empty on threads that ThreadMain did not
// start.
thread_local std::shared_ptr<ThreadObject> t_self;

void* ThreadMain(void* arg) {
  auto* holder = static_cast<std::shared_ptr<ThreadObject>*>(arg);
  // The heap copy kept the object alive between pthread_create and this line, even if the
  // creator's handle was closed meanwhile.
  std::shared_ptr<ThreadObject> self = *holder;
  delete holder;
  {
    std::unique_lock<std::mutex> lock(KernelLock());
    self->tid = Tid();
    KernelNotify();
  }
  t_self = self;
  DWORD code = self->start(self->param);
  {
    std::lock_guard<std::mutex> lock(KernelLock());
    // TerminateThread may have marked the thread ended already; its code then stands, so a code
    // that a waiter has read does not change.
    if (!self->done) {
      self->exit_code = code;
      self->done = true;
    }
  }
  KernelNotify();
  t_self.reset();
  return nullptr;
}

bool StartThread(const std::shared_ptr<ThreadObject>& t, SIZE_T stack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Windows stacks grow on demand; a tiny requested size would overflow here.
  // Keep the request as a floor of a size the host libraries can live with.
  size_t size = std::max<size_t>(stack, size_t(512) * 1024);
#if defined(__SANITIZE_ADDRESS__)
  size = std::max<size_t>(size, size_t(4) * 1024 * 1024);
#endif
  // A request of 64 KB becomes 512 KB, while one of 1 MB is kept.
  pthread_attr_setstacksize(&attr, size);
  auto* holder = new std::shared_ptr<ThreadObject>(t);
  int r = pthread_create(&t->thread, &attr, ThreadMain, holder);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    // ThreadMain never ran, so the holder it would have deleted is freed here.
    delete holder;
    return false;
  }
  t->started = true;
  return true;
}

}  // namespace

PLAT_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags, LPDWORD tid) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  PLAT_TRACE("sync", "CreateThread stack %zu flags %#x", (size_t)stack, flags);
  auto t = std::make_shared<ThreadObject>();
  t->start = start;
  t->param = param;
  // A suspended thread has no pthread yet; ResumeThread creates it.
  t->suspended = flags & CREATE_SUSPENDED;
  HANDLE h = AllocHandle(t);
  if (!t->suspended) {
    if (!StartThread(t, stack)) {
      // The handle was allocated before the start, so a failed start has to give it back.
      ReleaseHandle(h);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::unique_lock<std::mutex> lock(KernelLock());
    // Waits until ThreadMain has published the id that is handed back through tid. If it did so
    // before the lock was taken, the condition already holds and there is no sleep.
    KernelCv().wait(lock, [&] { return t->tid != 0; });
  }
  if (tid) *tid = t->tid;
  return h;
}

// Returns the earlier suspend count as Windows does: 1 when this call starts the thread, 0 when it
// was not suspended.
PLAT_API DWORD ResumeThread(HANDLE h) {
  auto t = HandleAs<ThreadObject>(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return DWORD(-1);
  }
  if (!t->suspended) return 0;
  t->suspended = false;
  if (!StartThread(t, 0)) return DWORD(-1);
  return 1;
}

PLAT_API BOOL GetExitCodeThread(HANDLE h, LPDWORD code) {
  auto t = HandleAs<ThreadObject>(h);
  if (!t || !code) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The lock makes done and exit_code a matching pair.
  std::lock_guard<std::mutex> lock(KernelLock());
  *code = t->done ? t->exit_code : STILL_ACTIVE;
  return TRUE;
}

PLAT_API BOOL TerminateThread(HANDLE h, DWORD code) {
  // A thread cannot be torn down safely here: it is marked ended for its
  // waiters and left to finish on its own.
  auto t = HandleAs<ThreadObject>(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(KernelLock());
    if (!t->done) {
      t->done = true;
      t->exit_code = code;
    }
  }
  KernelNotify();
  return TRUE;
}

PLAT_API void ExitThread(DWORD code) {
  // pthread_exit means ThreadMain never gets past the start call, so the end of the thread is
  // recorded here instead.
  if (t_self) {
    {
      std::lock_guard<std::mutex> lock(KernelLock());
      t_self->exit_code = code;
      t_self->done = true;
    }
    KernelNotify();
    t_self.reset();
  }
  pthread_exit(nullptr);
}

namespace {
// Lookup and creation happen under one hold of the lock, so two threads that create the same name
// share one object. A null or empty name always makes a new, unnamed object.
template <class T>
HANDLE CreateNamed(LPCSTR name, std::function<std::shared_ptr<T>()> make) {
  std::lock_guard<std::mutex> lock(KernelLock());
  if (name && *name) {
    auto& m = Named();
    auto it = m.find(name);
    if (it != m.end()) {
      if (auto existing = std::dynamic_pointer_cast<T>(it->second.lock())) {
        // make is not called for an existing object, so the caller's initial state or ownership
        // has no effect on it.
        SetLastError(ERROR_ALREADY_EXISTS);
        return AllocHandle(existing);
      }
    }
  }
  auto obj = make();
  if (name && *name) Named()[name] = obj;
  // Clears any older error, so ERROR_ALREADY_EXISTS after the call reliably means the object was
  // there before.
  SetLastError(0);
  return AllocHandle(obj);
}
}  // namespace

PLAT_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL owned, LPCSTR name) {
  return CreateNamed<MutexObject>(name, [&] {
    auto m = std::make_shared<MutexObject>();
    if (owned) {
      m->owner = Tid();
      m->count = 1;
    }
    return m;
  });
}

PLAT_API BOOL ReleaseMutex(HANDLE h) {
  auto m = HandleAs<MutexObject>(h);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(KernelLock());
    if (m->count == 0 || m->owner != Tid()) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (--m->count == 0) m->owner = 0;
  }
  KernelNotify();
  return TRUE;
}

PLAT_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCSTR name) {
  return CreateNamed<EventObject>(name, [&] {
    auto e = std::make_shared<EventObject>();
    e->manual = manual;
    e->set = initial;
    return e;
  });
}

namespace {
BOOL SetEv(HANDLE h, bool v) {
  auto e = HandleAs<EventObject>(h);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(KernelLock());
    e->set = v;
  }
  KernelNotify();
  return TRUE;
}
}  // namespace

PLAT_API BOOL SetEvent(HANDLE h) { return SetEv(h, true); }
PLAT_API BOOL ResetEvent(HANDLE h) { return SetEv(h, false); }

PLAT_API DWORD WaitForMultipleObjects(DWORD n, const HANDLE* hs, BOOL all, DWORD ms) {
  if (n == 0 || n > MAXIMUM_WAIT_OBJECTS || !hs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Waitable>> objs;
  for (DWORD i = 0; i < n; ++i) {
    // Holding shared pointers keeps the objects alive for the whole wait, even if another thread
    // closes a handle.
    auto w = std::dynamic_pointer_cast<Waitable>(LookupHandle(hs[i]));
    if (!w) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objs.push_back(std::move(w));
  }
  DWORD tid = Tid();
  // A fixed point in time, so wakes caused by other objects do not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms);
  std::unique_lock<std::mutex> lock(KernelLock());
  for (;;) {
    if (all) {
      bool ok = true;
      for (auto& o : objs) ok = ok && o->Signaled(tid);
      if (ok) {
        // Nothing is taken until all objects are signaled at once, so a waiting thread never holds
        // just some of them.
        for (auto& o : objs) o->Consume(tid);
        return WAIT_OBJECT_0;
      }
    } else {
      for (DWORD i = 0; i < n; ++i)
        if (objs[i]->Signaled(tid)) {
          // Read before Consume changes the object. The lowest signaled index wins: objects 1 and
          // 2 ready gives WAIT_OBJECT_0 + 1.
          bool ab = objs[i]->Abandoned();
          objs[i]->Consume(tid);
          return (ab ? WAIT_ABANDONED : WAIT_OBJECT_0) + i;
        }
    }
    // A zero timeout is a single check without sleeping.
    if (ms == 0) return WAIT_TIMEOUT;
    if (ms == INFINITE) {
      KernelCv().wait(lock);
    } else if (KernelCv().wait_until(lock, deadline) == std::cv_status::timeout) {
      // one last look before giving up
      bool any = false;
      for (auto& o : objs) any = any || o->Signaled(tid);
      // For a wait on any one object, the lock is still held, so the next pass finds the signaled
      // object and consumes it.
      if (!any || all) return WAIT_TIMEOUT;
    }
  }
}

PLAT_API DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

// Recursive, because the owning thread may enter again. Enter and Leave use impl unchecked, so
// they are valid only between Initialize and Delete.
PLAT_API void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  if (cs) cs->impl = new std::recursive_mutex();
}
PLAT_API void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  if (cs && cs->impl) {
    delete static_cast<std::recursive_mutex*>(cs->impl);
    cs->impl = nullptr;
  }
}
PLAT_API void EnterCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->impl)->lock(); }
PLAT_API void LeaveCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->impl)->unlock(); }
// Returns the value after the addition, as Windows does.
PLAT_API LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
PLAT_API LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
