// Top-level windows of other processes, reached over the platform's window
// bus: FindWindow finds them when no window of this process matches, and
// messages sent to them travel as bus messages (WM_COPYDATA with its bytes).
#include <mutex>
#include <thread>
#include <unordered_map>

#include <plat/ipc.h>
#include <plat/handles.h>

#include "user_internal.h"

namespace plat::ui::remote {
namespace {

struct RemoteWindowObject : KernelObject {
  ipc::RemoteWindow window;
  const char* kind() const override { return "remote window"; }
};

// One handle per remote window for the life of the process, as a window
// handle stays the same however often it is found.
std::mutex g_mu;
std::unordered_map<std::string, HWND>& Handles() {
  static auto* m = new std::unordered_map<std::string, HWND>;
  return *m;
}

}  // namespace

HWND Find(LPCSTR cls, LPCSTR title) {
  auto found = ipc::FindWindow(cls, title);
  if (!found) return 0;
  std::lock_guard<std::mutex> lock(g_mu);
  auto& handles = Handles();
  auto it = handles.find(found->id);
  if (it != handles.end()) {
    if (auto obj = HandleAs<RemoteWindowObject>(it->second)) return it->second;
    handles.erase(it);
  }
  auto obj = std::make_shared<RemoteWindowObject>();
  obj->window = *found;
  HWND h = AllocHandle(obj);
  handles.emplace(found->id, h);
  return h;
}

bool Is(HWND h) { return HandleAs<RemoteWindowObject>(h) != nullptr; }

bool Alive(HWND h) {
  auto obj = HandleAs<RemoteWindowObject>(h);
  if (!obj) return false;
  for (const auto& w : ipc::ListWindows())
    if (w.id == obj->window.id) return true;
  return false;
}

bool Send(HWND h, UINT msg, WPARAM wp, LPARAM lp, DWORD timeout_ms, LRESULT* result) {
  auto obj = HandleAs<RemoteWindowObject>(h);
  if (!obj) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  const COPYDATASTRUCT* cds = msg == WM_COPYDATA ? reinterpret_cast<const COPYDATASTRUCT*>(lp) : nullptr;
  return ipc::SendMessageTo(obj->window, msg, wp, lp, cds, timeout_ms, result);
}

bool Post(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto obj = HandleAs<RemoteWindowObject>(h);
  if (!obj) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (msg == WM_COPYDATA) {  // its data would be gone before delivery, as Windows refuses too
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  ipc::RemoteWindow target = obj->window;
  std::thread([target, msg, wp, lp] {
    LRESULT ignored = 0;
    ipc::SendMessageTo(target, msg, wp, lp, nullptr, 5000, &ignored);
  }).detach();
  return true;
}

}  // namespace plat::ui::remote
