// Sending messages: straight to a window of this thread, queued to another
// thread's window (serving calls to us while waiting), or over the bus.
#include <chrono>

#include "core.h"

namespace plat::ui {

LRESULT Send(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto w = W(h);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (w->tid != CurrentTid()) {
    // Another thread's window: queue the call there and wait, serving calls to us meanwhile.
    auto target = Thread(w->tid, false);
    if (!target) {  // the window's thread has ended: nobody would answer
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    auto item = std::make_shared<SentItem>();
    *item = SentItem{h, msg, wp, lp, 0, false, CurrentTid()};
    {
      std::lock_guard<std::mutex> g(target->m);
      target->sent.push_back(item);
      target->cv.notify_all();
    }
    ThreadState& me = Me();
    for (;;) {
      std::shared_ptr<SentItem> mine;
      {
        std::unique_lock<std::mutex> lk(me.m);
        me.cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return item->done || !me.sent.empty(); });
        if (item->done) return item->result;
        if (!me.sent.empty()) {
          mine = me.sent.front();
          me.sent.pop_front();
        }
      }
      if (mine) {
        mine->result = Send(mine->h, mine->msg, mine->wp, mine->lp);
        mine->done = true;
        Wake(mine->sender);
      }
      if (!W(h)) return 0;
    }
  }
  ThreadState& me = Me();
  me.in_send++;
  LRESULT r;
  if (HasHooks(WH_CALLWNDPROC)) {
    CWPSTRUCT cwp{lp, wp, msg, h};
    CallHooks(WH_CALLWNDPROC, HC_ACTION, 0, (LPARAM)&cwp);
  }
  WNDPROC proc = w->proc;
  r = proc ? proc(h, msg, wp, lp) : 0;
  if (HasHooks(WH_CALLWNDPROCRET)) {
    CWPRETSTRUCT ret{r, lp, wp, msg, h};
    CallHooks(WH_CALLWNDPROCRET, HC_ACTION, 0, (LPARAM)&ret);
  }
  me.in_send--;
  return r;
}

}  // namespace plat::ui

using namespace plat;
using namespace plat::ui;

// SendMessage to another process's window waits this long at most: a peer that
// died must not hang the caller for ever.
constexpr DWORD kRemoteSendTimeoutMs = 60000;

PLAT_API LRESULT SendMessageA(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (h == HWND_BROADCAST) {
    for (HWND t : ZOrder()) Send(t, msg, wp, lp);
    return 0;
  }
  if (!W(h) && remote::Is(h)) {
    LRESULT r = 0;
    return remote::Send(h, msg, wp, lp, kRemoteSendTimeoutMs, &r) ? r : 0;
  }
  return Send(h, msg, wp, lp);
}

PLAT_API LRESULT SendMessageTimeoutA(HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT /*flags*/, UINT timeout_ms, DWORD_PTR* result) {
  LRESULT r = 0;
  if (!W(h) && remote::Is(h)) {
    if (!remote::Send(h, msg, wp, lp, timeout_ms, &r)) return 0;
  } else {
    if (!W(h)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    r = Send(h, msg, wp, lp);
  }
  if (result) *result = DWORD_PTR(r);
  return 1;
}
PLAT_API LRESULT SendMessageW(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return SendMessageA(h, msg, wp, lp); }

PLAT_API BOOL InSendMessage(void) { return Me().in_send > 0; }
