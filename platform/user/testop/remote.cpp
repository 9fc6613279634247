// Dialogs of other processes, answered over the window bus.
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <plat/ipc.h>
#include <plat/test_operator.h>

namespace plat::testop {
namespace {

std::mutex g_mu;
std::set<std::string>& Taken() {
  static auto* s = new std::set<std::string>;
  return *s;
}

bool SendTo(const std::string& id, UINT msg, WPARAM wp, const COPYDATASTRUCT* cds) {
  for (const auto& w : ipc::ListWindows()) {
    if (w.id != id) continue;
    LRESULT r = 0;
    // The bound only ends a hung peer: a loaded machine can keep a live one
    // from answering for seconds, and a dialog that closes ends the wait.
    return ipc::SendMessageTo(w, msg, wp, cds ? (LPARAM)cds : 0, cds, 60000, &r) && r == 1;
  }
  return false;
}

}  // namespace

void OfferDialogsOnBus(bool on) {
  if (on) setenv("NIMBRA_BUS_DIALOGS", "1", 1);
  else unsetenv("NIMBRA_BUS_DIALOGS");
}

std::optional<RemoteDialog> RemoteDialog::Wait(std::string_view caption, uint32_t timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (const auto& w : ipc::ListWindows()) {
      if (w.cls != PLAT_BUS_DIALOG_CLASS || (!caption.empty() && w.title != caption)) continue;
      std::lock_guard<std::mutex> lock(g_mu);
      if (!Taken().insert(w.id).second) continue;
      RemoteDialog d;
      d.id_ = w.id;
      d.caption_ = w.title;
      d.pid_ = w.pid;
      return d;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    // The bus has no notification of new windows: look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool RemoteDialog::Type(int id, std::string_view text) {
  std::string bytes(text);
  COPYDATASTRUCT cds{PLAT_BUS_SETITEMTEXT, DWORD(bytes.size()), bytes.data()};
  return SendTo(id_, WM_COPYDATA, WPARAM(id), &cds);
}

bool RemoteDialog::Click(int id) { return SendTo(id_, WM_COMMAND, WPARAM(id), nullptr); }

}  // namespace plat::testop
