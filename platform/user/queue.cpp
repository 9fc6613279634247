// Thread queues: posting, retrieval in the order Windows keeps, blocking
// waits (with the operator seam and the headless modal limit) and dispatch.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <plat/sync.h>
#include <plat/text.h>

#include "core.h"

namespace plat::ui {

namespace {
// True when it served at least one call.
bool ServeSent(ThreadState& me) {
  // The flag turns true only after a full pass, so an empty queue on the first look returns false.
  for (bool served = false;; served = true) {
    std::shared_ptr<SentItem> it;
    {
      // The lock covers only taking the item off the queue. The procedure called by Send may post
      // to this same thread, which would deadlock if this non-recursive mutex were still held.
      std::lock_guard<std::mutex> g(me.m);
      if (me.sent.empty()) return served;
      it = me.sent.front();
      me.sent.pop_front();
    }
    it->result = Send(it->h, it->msg, it->wp, it->lp);
    // The result is stored before done is set, so a sender that sees done finds its answer ready.
    it->done = true;
    Wake(it->sender);
  }
}

bool InFilter(const MSG& m, HWND filter, UINT lo, UINT hi) {
  // A window filter also lets through messages for that window's descendants.
  if (filter && m.hwnd != filter && !IsChild(filter, m.hwnd)) return false;
  // Both bounds zero means no limit on the message number, a convention the quit, paint and timer
  // checks repeat.
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// A window of this thread that needs painting, parents first.
HWND FindPaint(DWORD tid, HWND filter) {
  for (auto& w : AllWindows()) {
    // A frame that needs redrawing counts as well as an invalid client area. Hidden windows are
    // passed over but keep their flags, so they are painted once shown.
    if (w->tid != tid || !(w->has_invalid || w->frame_dirty) || !Visible(*w)) continue;
    if (filter && w->h != filter && !IsChild(filter, w->h)) continue;
    return w->h;
  }
  return 0;
}

bool DueTimer(DWORD tid, HWND filter, bool remove, MSG* out) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  uint64_t now = NowMs();
  for (auto& t : G().timers) {
    if (t.tid != tid || t.due > now) continue;
    if (filter && t.h != filter && !IsChild(filter, t.h)) continue;
    *out = MSG{t.h, WM_TIMER, t.id, (LPARAM)t.fn, (DWORD)now, G().cursor};
    // The next tick counts from now, so missed ticks merge into one. A 50 ms timer due at 1000 but
    // fetched at 1170 is next due at 1220. A zero period becomes 1, so the timer cannot stay due
    // within the same millisecond. A plain peek leaves the timer due.
    if (remove) t.due = now + std::max<UINT>(t.elapse, 1);
    return true;
  }
  return false;
}

bool IsKey(UINT m) { return m == WM_KEYDOWN || m == WM_KEYUP || m == WM_SYSKEYDOWN || m == WM_SYSKEYUP; }

// One attempt at a message, in Windows' order: sent, posted (input among
// them), quit, paint, timers.
bool TryRetrieve(ThreadState& me, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  // Calls from other threads are served whatever the filter says and even on a peek. They run here
  // and are never handed out as messages.
  ServeSent(me);
  for (;;) {
    MSG m{};
    bool found = false, raw = false;
    // Remembers the position in the queue, so that messages made from a raw item can take its
    // place.
    size_t at = 0;
    {
      std::lock_guard<std::mutex> g(me.m);
      for (auto it = me.posted.begin(); it != me.posted.end(); ++it, ++at)
        if (IsRawInput(it->message) || InFilter(*it, filter, lo, hi)) {
          m = *it;
          raw = IsRawInput(m.message);
          // A raw item leaves the queue even on a peek, because its converted messages replace it.
          // An ordinary message stays unless removal was asked for.
          if (remove || raw) me.posted.erase(it);
          found = true;
          break;
        }
    }
    if (!found) break;
    if (raw) {
      // Presenter input becomes messages only when it is next in line, so hit
      // tests and activation see what the messages before it left behind.
      auto msgs = ConvertRawInput(me, m);
      // Conversion ran without the lock, since it can call window procedures, and those may have
      // shortened the queue; hence the min on the position. The loop then scans again, so the
      // filter applies to the converted messages. A raw item that gives none simply disappears.
      std::lock_guard<std::mutex> g(me.m);
      me.posted.insert(me.posted.begin() + (ptrdiff_t)std::min(at, me.posted.size()), msgs.begin(), msgs.end());
      continue;
    }
    // Key state follows messages as they are removed, not as they arrive, so a peek must not
    // change it. ConvertKey reads that state to tell a repeat from a first press.
    if (remove && IsKey(m.message)) {
      UpdateKeyState(m.message, m.wParam);
      if (HasHooks(WH_KEYBOARD) && CallHooks(WH_KEYBOARD, HC_ACTION, m.wParam, m.lParam)) continue;  // discarded
    }
    *out = m;
    return true;
  }
  {
    std::lock_guard<std::mutex> g(me.m);
    // Quit is a flag, not a queue entry, so it is seen only when no posted message matches. The
    // window filter does not hold it back, and a peek leaves it set.
    if (me.quit && ((lo == 0 && hi == 0) || (WM_QUIT >= lo && WM_QUIT <= hi))) {
      *out = MSG{0, WM_QUIT, (WPARAM)me.quit_code, 0, 0, {}};
      if (remove) me.quit = false;
      return true;
    }
  }
  // Paint messages are made up from window flags and never queued. Nothing is cleared here, so the
  // same window is offered again until it has been painted or validated.
  if ((lo == 0 && hi == 0) || (WM_PAINT >= lo && WM_PAINT <= hi)) {
    if (HWND p = FindPaint(me.tid, filter)) {
      *out = MSG{p, WM_PAINT, 0, 0, 0, {}};
      return true;
    }
  }
  if ((lo == 0 && hi == 0) || (WM_TIMER >= lo && WM_TIMER <= hi)) {
    if (DueTimer(me.tid, filter, remove, out)) return true;
  }
  return false;
}

std::atomic<uint64_t> g_retrieved{0};

void AfterRetrieve(MSG* m, bool remove) {
  ThreadState& me = Me();
  if (remove) g_retrieved.fetch_add(1);
  // GetMessagePos and GetMessageTime answer from this copy. It is taken before the hooks run,
  // which receive the caller's message and may alter it.
  me.last = *m;
  if (HasHooks(WH_GETMESSAGE)) CallHooks(WH_GETMESSAGE, HC_ACTION, remove ? PM_REMOVE : PM_NOREMOVE, (LPARAM)m);
}

// How long a modal loop may wait when no operator or presenter can answer it.
uint64_t HeadlessModalLimit() {
  // Read once, at first use, so later changes to the environment have no effect. Unset or empty
  // means 60000 ms, and 0 ends a stalled loop on its first idle pass.
  static uint64_t limit = [] {
    const char* v = getenv("NIMBRA_MODAL_TIMEOUT_MS");
    return v && *v ? std::strtoull(v, nullptr, 10) : 60000ull;
  }();
  return limit;
}

// Blocks until a message arrives; with the operator installed an idle wait
// asks it first (handlers, the virtual clock) and it may end the wait.
bool Block(MSG* out, HWND filter, UINT lo, UINT hi) {
  ThreadState& me = Me();
  // Zero means not idle yet. The first pass that finds nothing records the time, and the later
  // checks measure from it.
  uint64_t idle_start = 0;
  for (;;) {
    if (TryRetrieve(me, out, filter, lo, hi, true)) {
      idle_start = 0;
      return true;
    }
    {
      std::lock_guard<std::mutex> g(me.m);
      // A wake request is handed out once as WM_NULL, so a modal loop gets control back and can
      // check whether it should end.
      if (me.wake) {
        me.wake = false;
        *out = MSG{0, WM_NULL, 0, 0, 0, {}};
        return true;
      }
    }
    IdleHook* hook = GetIdleHook();
    auto real = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    // With a hook installed the code below is not reached, so the headless limit does not apply.
    // Again means something may have changed: the queue is retried at once and the idle time
    // starts over. Otherwise the hook is asked again after at most 10 ms.
    if (hook) {
      if (!idle_start) idle_start = real;
      IdleAction a = hook->Idle(real - idle_start);
      if (a == IdleAction::Again) {
        idle_start = 0;
        continue;
      }
      std::unique_lock<std::mutex> lk(me.m);
      me.cv.wait_for(lk, std::chrono::milliseconds(10),
                     [&] { return !me.posted.empty() || !me.sent.empty() || me.quit || me.wake; });
      continue;
    }
    auto due = NextTimerDue(me.tid);
    uint64_t now = NowMs();
    // Nobody can answer a dialog headless: a modal loop that has waited this
    // long with no timer of its own ends instead of hanging the process.
    // On screen a person answers: the presenter lifts the limit.
    if (!due && (!me.modal.empty() || me.menu_loops > 0) && !Presenting()) {
      if (!idle_start) idle_start = real;
      if (real - idle_start >= HeadlessModalLimit()) {
        std::fprintf(stderr, "[user] a modal %s waited %llu ms with nobody to answer it; ending it\n%s",
                     me.menu_loops > 0 ? "menu" : "dialog", (unsigned long long)(real - idle_start),
                     DumpWindowTree().c_str());
        // A menu loop is told to stop through its cancel flag, and wake makes this wait return so
        // that it can notice.
        if (me.menu_loops > 0) {  // the innermost loop is the menu's
          std::lock_guard<std::mutex> g(me.m);
          me.menu_cancel = true;
          me.wake = true;
        } else {
          EndDialog(me.modal.back(), kHeadlessStalled);
        }
        // The next loop out gets a full period of its own before it too is ended.
        idle_start = 0;
        continue;
      }
    } else {
      idle_start = 0;
    }
    // Sleeps until the next timer but at most 100 ms: a timer due in 30 ms gives 30, one due in
    // 5000 gives 100, an overdue one gives 0. The cap matters because window flags that call for
    // painting are not part of the wake condition below.
    auto wait = std::chrono::milliseconds(due ? (int64_t)std::min<uint64_t>(*due > now ? *due - now : 0, 100) : 100);
    std::unique_lock<std::mutex> lk(me.m);
    me.cv.wait_for(lk, wait, [&] { return !me.posted.empty() || !me.sent.empty() || me.quit || me.wake; });
  }
}
}  // namespace

uint64_t RetrievedCount() { return g_retrieved.load(); }

void SetIdleHook(IdleHook* hook) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  G().idle = hook;
}
IdleHook* GetIdleHook() {
  std::lock_guard<std::recursive_mutex> g(Mu());
  return G().idle;
}

}  // namespace plat::ui

using namespace plat;
using namespace plat::ui;

static BOOL PostTo(ThreadState& t, const MSG& m) {
  std::lock_guard<std::mutex> g(t.m);
  t.posted.push_back(m);
  t.cv.notify_all();
  return TRUE;
}

PLAT_API BOOL PostMessageA(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // Without a window the message goes to the calling thread's own queue, and DispatchMessageA
  // later drops it unless it is a timer with a callback.
  if (!h) return PostThreadMessageA(CurrentTid(), msg, wp, lp);
  if (h == HWND_BROADCAST) {
    // Reaches top-level windows only, and reports success even if a single post fails.
    for (HWND t : ZOrder()) PostMessageA(t, msg, wp, lp);
    return TRUE;
  }
  auto w = W(h);
  if (!w) {
    if (remote::Is(h)) return remote::Post(h, msg, wp, lp) ? TRUE : FALSE;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  POINT pt;
  GetCursorPos(&pt);
  // The message is stamped with the time and pointer position of posting, not of retrieval.
  return PostTo(*Thread(w->tid, true), MSG{h, msg, wp, lp, (DWORD)NowMs(), pt});
}

PLAT_API BOOL PostThreadMessageA(DWORD tid, UINT msg, WPARAM wp, LPARAM lp) {
  auto t = Thread(tid, true);
  return PostTo(*t, MSG{0, msg, wp, lp, (DWORD)NowMs(), {}});
}

PLAT_API void PostQuitMessage(int code) {
  ThreadState& me = Me();
  std::lock_guard<std::mutex> g(me.m);
  // Sets a flag instead of queueing, so messages already posted still come out first. A second
  // call before retrieval replaces the exit code.
  me.quit = true;
  me.quit_code = code;
  me.cv.notify_all();
}

PLAT_API BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT lo, UINT hi) {
  if (!msg) return -1;
  Block(msg, hwnd, lo, hi);
  AfterRetrieve(msg, true);
  // Tested after the hooks have run, so a hook that changes the message also decides whether the
  // caller's loop ends.
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

PLAT_API BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT lo, UINT hi, UINT remove) {
  if (!msg) return FALSE;
  if (!TryRetrieve(Me(), msg, hwnd, lo, hi, (remove & PM_REMOVE) != 0)) {
    // Tells the hook that a program polled and found nothing, since such a loop may never reach
    // the blocking wait where the hook is otherwise asked. Peeks that do not remove are not
    // reported.
    if (remove & PM_REMOVE)
      if (IdleHook* hook = GetIdleHook()) hook->Polled();
    return FALSE;
  }
  AfterRetrieve(msg, (remove & PM_REMOVE) != 0);
  return TRUE;
}

PLAT_API BOOL WaitMessage(void) {
  MSG m;
  ThreadState& me = Me();
  if (TryRetrieve(me, &m, 0, 0, 0, false)) return TRUE;
  // Block removes what it finds, unlike the peek above, so the message has to be restored
  // afterwards.
  Block(&m, 0, 0, 0);
  // Put it back: WaitMessage only waits.
  if (m.message != WM_NULL && m.message != WM_PAINT && m.message != WM_TIMER) {
    std::lock_guard<std::mutex> g(me.m);
    // Quit goes back as its flag, with the exit code still in place. Other messages return to the
    // front, ahead of anything posted meanwhile, to keep their order.
    if (m.message == WM_QUIT) me.quit = true;
    else me.posted.push_front(m);
  }
  return TRUE;
}

PLAT_API DWORD MsgWaitForMultipleObjects(DWORD n, const HANDLE* handles, BOOL all, DWORD ms, DWORD wake_mask) {
  ThreadState& me = Me();
  // Waiting for sent messages only: posted input stays queued without waking
  // the caller, so a caller that serves calls while it waits does not spin.
  const bool sent_only = (wake_mask & ~QS_SENDMESSAGE) == 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (n) {
      // Handles are polled with a zero timeout, so messages get their turn between polls. They are
      // checked first, so a signalled handle wins over a waiting message.
      DWORD r = WaitForMultipleObjects(n, handles, all, 0);
      if (r < WAIT_OBJECT_0 + n || r == WAIT_FAILED) return r;
    }
    if (sent_only) {
      if (ServeSent(me)) return WAIT_OBJECT_0 + n;
    } else {
      MSG m;
      // Only peeks: the message stays queued for the caller to fetch after this returns.
      if (TryRetrieve(me, &m, 0, 0, 0, false)) return WAIT_OBJECT_0 + n;
    }
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Checked after a full pass, so a timeout of 0 still tests the handles and the queue once.
    if (ms != INFINITE && spent >= (long long)ms) return WAIT_TIMEOUT;
    std::unique_lock<std::mutex> lk(me.m);
    // A signalled handle does not notify this condition variable, so the sleep is kept to 5 ms
    // before the handles are polled again.
    me.cv.wait_for(lk, std::chrono::milliseconds(5),
                   [&] { return !me.sent.empty() || (!sent_only && (!me.posted.empty() || me.quit)); });
  }
}

PLAT_API BOOL TranslateMessage(const MSG* m) {
  if (!m || (m->message != WM_KEYDOWN && m->message != WM_SYSKEYDOWN)) return FALSE;
  int ch = CharOfKey((UINT)m->wParam);
  if (!ch) return FALSE;
  // The character is posted at the end of the queue, behind whatever is already waiting there. It
  // keeps the key's lParam, with its repeat and modifier bits.
  PostMessageA(m->hwnd, m->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR, ch, m->lParam);
  return TRUE;
}

PLAT_API LRESULT DispatchMessageA(const MSG* m) {
  if (!m || !m->hwnd) {
    if (m && m->message == WM_TIMER && m->lParam) ((TIMERPROC)m->lParam)(0, WM_TIMER, m->wParam, (DWORD)NowMs());
    return 0;
  }
  // A timer's lParam carries its callback, which is called directly in place of the window
  // procedure.
  if (m->message == WM_TIMER && m->lParam) {
    ((TIMERPROC)m->lParam)(m->hwnd, WM_TIMER, m->wParam, (DWORD)NowMs());
    return 0;
  }
  auto w = W(m->hwnd);
  if (!w) return 0;
  // A procedure should run on the thread that owns its window, so a message for another thread's
  // window goes through Send instead of being called here.
  if (w->tid != CurrentTid()) return Send(m->hwnd, m->message, m->wParam, m->lParam);
  WNDPROC proc = w->proc;
  LRESULT r = proc ? proc(m->hwnd, m->message, m->wParam, m->lParam) : 0;
  // The procedure may have destroyed the window, so it is looked up again before its flags are
  // touched. Clearing them keeps TryRetrieve from offering the same paint forever.
  if (m->message == WM_PAINT)
    if (auto again = W(m->hwnd)) {
      // A procedure that painted without BeginPaint still leaves its window valid.
      again->has_invalid = false;
      again->frame_dirty = false;
    }
  return r;
}

PLAT_API LRESULT CallWindowProcA(WNDPROC proc, HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  return proc ? proc(h, msg, wp, lp) : 0;
}

// Packs x into the low 16 bits and y into the high 16.
PLAT_API DWORD GetMessagePos(void) { return MAKELONG(Me().last.pt.x, Me().last.pt.y); }
PLAT_API LONG GetMessageTime(void) { return (LONG)Me().last.time; }

PLAT_API UINT RegisterWindowMessageA(LPCSTR name) {
  if (!name) return 0;
  std::lock_guard<std::recursive_mutex> g(Mu());
  auto& m = G().registered_messages;
  // Names are matched without regard to case, so "MyMsg" and "mymsg" share one number.
  auto key = plat::AsciiLower(name);
  auto it = m.find(key);
  if (it != m.end()) return it->second;
  // Numbers count up from 0xC000, the start of the range for registered messages: the first name
  // gets 0xC000 and the third 0xC002. They stay unique only while entries are never removed from
  // the map.
  UINT id = 0xC000 + (UINT)m.size();
  m[key] = id;
  return id;
}

PLAT_API BOOL MessageBeep(UINT) { return TRUE; }
