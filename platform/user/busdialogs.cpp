// Modal dialogs offered on the window bus, so that a test can answer a dialog
// that another process (such as the elevated broker) shows. The bus thread
// never touches the window: it queues the request and wakes the dialog's
// thread, whose modal loop runs it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

#include <plat/ipc.h>

#include "user_internal.h"

namespace plat::ui::busdlg {
namespace {

constexpr UINT kRequests = 0xFEB0;  // a thread message of ours: requests are waiting

struct Request {
  DWORD thread = 0;
  std::function<void()> run;
};

std::mutex g_mu;
std::deque<Request>& Pending() {
  static auto* q = new std::deque<Request>;
  return *q;
}

bool Enabled() {
  const char* v = std::getenv("NIMBRA_BUS_DIALOGS");
  return v && std::strcmp(v, "1") == 0;
}

void Queue(HWND dlg, std::function<void()> run) {
  DWORD thread = GetWindowThreadProcessId(dlg, nullptr);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    Pending().push_back({thread, std::move(run)});
  }
  PostThreadMessageA(thread, kRequests, 0, 0);
}

LRESULT Handle(HWND dlg, const ipc::WindowMessage& m) {
  if (m.msg == WM_COPYDATA && m.kind == PLAT_BUS_SETITEMTEXT) {
    std::string text(m.data.begin(), m.data.end());
    text.resize(strnlen(text.c_str(), text.size()));
    int id = int(m.wparam);
    Queue(dlg, [dlg, id, text] {
      if (IsWindow(dlg)) SetDlgItemTextA(dlg, id, text.c_str());
    });
    return 1;
  }
  if (m.msg == WM_COMMAND) {
    int id = LOWORD(m.wparam);
    Queue(dlg, [dlg, id] {
      if (!IsWindow(dlg)) return;
      HWND control = GetDlgItem(dlg, id);
      // A radio is pressed as a person presses it: the focus goes with the
      // check, so that no radio keeps the focus unchecked (one would click
      // itself when its dialog is active again, as on Windows).
      if (control && (SendMessageA(control, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON))
        SendMessageA(control, BM_CLICK, 0, 0);
      else
        SendMessageA(dlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)control);
    });
    return 1;
  }
  return 0;
}

}  // namespace

bool Offered() { return Enabled(); }

std::shared_ptr<void> Offer(HWND dlg) {
  if (!Enabled()) return {};
  char caption[512] = {};
  GetWindowTextA(dlg, caption, sizeof caption);
  auto published = ipc::PublishedWindow::Publish(PLAT_BUS_DIALOG_CLASS, caption,
                                                 [dlg](const ipc::WindowMessage& m) { return Handle(dlg, m); });
  return std::shared_ptr<void>(std::move(published));
}

bool RunRequests(const MSG& m) {
  if (m.message != kRequests || m.hwnd) return false;
  DWORD me = GetCurrentThreadId();
  for (;;) {
    std::function<void()> run;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      auto& q = Pending();
      auto it = std::find_if(q.begin(), q.end(), [me](const Request& r) { return r.thread == me; });
      if (it == q.end()) break;
      run = std::move(it->run);
      q.erase(it);
    }
    run();
  }
  return true;
}

}  // namespace plat::ui::busdlg
