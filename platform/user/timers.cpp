// The clock (real or virtual) and timers.
#include <algorithm>
#include <chrono>

#include "core.h"

namespace plat::ui {

uint64_t NowMs() {
  std::lock_guard<std::recursive_mutex> g(Mu());
  if (G().virtual_clock) return G().virtual_now;
  return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
void SetVirtualClock(bool on) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  uint64_t real = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  if (on && !G().virtual_clock) {
    G().virtual_now = 1000000;
    for (auto& t : G().timers) t.due = G().virtual_now + t.elapse;
  } else if (!on && G().virtual_clock) {
    for (auto& t : G().timers) t.due = real + t.elapse;
  }
  G().virtual_clock = on;
}
void SetVirtualNow(uint64_t now) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  G().virtual_now = now;
}
uint64_t VirtualNow() {
  std::lock_guard<std::recursive_mutex> g(Mu());
  return G().virtual_now;
}
std::optional<uint64_t> NextTimerDue(std::optional<DWORD> tid) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  std::optional<uint64_t> best;
  for (auto& t : G().timers)
    if (!tid || t.tid == *tid)
      if (!best || t.due < *best) best = t.due;
  return best;
}

std::optional<uint64_t> NextTimerAfter(uint64_t now) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  std::optional<uint64_t> best;
  for (auto& t : G().timers)
    if (t.due > now && (!best || t.due < *best)) best = t.due;
  return best;
}

void WakeAll() {
  std::vector<DWORD> tids;
  {
    std::lock_guard<std::recursive_mutex> g(Mu());
    for (auto& [tid, t] : G().threads) tids.push_back(tid);
  }
  for (DWORD t : tids) Wake(t);
}

}  // namespace plat::ui

using namespace plat;
using namespace plat::ui;

PLAT_API UINT_PTR SetTimer(HWND h, UINT_PTR id, UINT ms, TIMERPROC fn) {
  DWORD tid = CurrentTid();
  if (h) {
    auto w = W(h);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    tid = w->tid;
  }
  ms = std::max<UINT>(ms, 10);
  std::lock_guard<std::recursive_mutex> g(Mu());
  auto& tm = G().timers;
  if (!h) {
    auto it = std::find_if(tm.begin(), tm.end(), [&](auto& t) { return !t.h && t.id == id && id && t.tid == tid; });
    if (it == tm.end()) id = ++G().next_timer;
  }
  tm.erase(std::remove_if(tm.begin(), tm.end(), [&](auto& t) { return t.h == h && t.id == id && t.tid == tid; }), tm.end());
  tm.push_back(Globals::Timer{h, id, ms, fn, NowMs() + ms, tid});
  Wake(tid);
  return h ? (id ? id : 1) : id;
}

PLAT_API BOOL KillTimer(HWND h, UINT_PTR id) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  auto& tm = G().timers;
  size_t before = tm.size();
  DWORD tid = CurrentTid();
  tm.erase(std::remove_if(tm.begin(), tm.end(), [&](auto& t) { return t.h == h && t.id == id && (h || t.tid == tid); }),
           tm.end());
  return tm.size() != before;
}
