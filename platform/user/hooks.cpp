// Thread and global hooks: chains, calling and installing.
#include <algorithm>

#include <plat/handles.h>

#include "core.h"

namespace plat::ui {

// Returns a copy, newest hook first, of this thread's hooks and those with tid 0. Callers run hook
// procedures from the copy after the lock is released, so a procedure may install or remove hooks
// without disturbing the walk.
std::vector<Hook> Chain(int type) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  DWORD tid = CurrentTid();
  std::vector<Hook> v;
  for (auto it = G().hooks.rbegin(); it != G().hooks.rend(); ++it)
    if (it->type == type && (it->tid == tid || it->tid == 0)) v.push_back(*it);
  return v;
}
bool HasHooks(int type) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  DWORD tid = CurrentTid();
  for (auto& h : G().hooks)
    if (h.type == type && (h.tid == tid || h.tid == 0)) return true;
  return false;
}
// Runs only the newest hook; older ones run if it calls CallNextHookEx.
LRESULT CallHooks(int type, int code, WPARAM wp, LPARAM lp) {
  auto chain = Chain(type);
  if (chain.empty()) return 0;
  return chain.front().fn(code, wp, lp);
}

}  // namespace plat::ui

using namespace plat;
using namespace plat::ui;

PLAT_API HHOOK SetWindowsHookExA(int id, HOOKPROC proc, HINSTANCE, DWORD tid) {
  if (!proc) return 0;
  struct HookObject : KernelObject {
    const char* kind() const override { return "hook"; }
  };
  std::lock_guard<std::recursive_mutex> g(Mu());
  HHOOK h = AllocHandle(std::make_shared<HookObject>());
  G().hooks.push_back(Hook{h, id, proc, tid});
  return h;
}

PLAT_API BOOL UnhookWindowsHookEx(HHOOK hook) {
  std::lock_guard<std::recursive_mutex> g(Mu());
  auto& v = G().hooks;
  auto it = std::find_if(v.begin(), v.end(), [&](const Hook& x) { return x.h == hook; });
  if (it == v.end()) return FALSE;
  v.erase(it);
  ReleaseHandle(hook);
  return TRUE;
}

// Looks up the hook's type by handle, then rebuilds the chain and calls the entry after it.
// Installed as A, B, C, the chain is C, B, A, so a call from B reaches A and one from A returns 0.
// A hook already removed ends the chain with 0.
PLAT_API LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wp, LPARAM lp) {
  int type;
  {
    std::lock_guard<std::recursive_mutex> g(Mu());
    auto& v = G().hooks;
    auto it = std::find_if(v.begin(), v.end(), [&](const Hook& x) { return x.h == hook; });
    if (it == v.end()) return 0;
    // Copied out because the lock ends with this block.
    type = it->type;
  }
  auto chain = Chain(type);
  for (size_t i = 0; i < chain.size(); ++i)
    if (chain[i].h == hook) return i + 1 < chain.size() ? chain[i + 1].fn(code, wp, lp) : 0;
  return 0;
}
