// Showing the session manager's certificate manager: the exchange runs on a
// worker thread while the page's thread keeps pumping its messages.
#include <NimbraCS_QM.h>
#include <plat/guard.h>
#include <plat/sync.h>
#include <plat/system.h>
#include <plat/user.h>

#include "qv_common/errors.h"
#include "qv_common/torvane_config.h"
#include "tvn_link/link.h"
#include "tvn_requests/requests.h"

namespace qvcs {
namespace {

constexpr UINT kCertMgrDone = 1079;
constexpr UINT kCertMgrFailed = 1080;
constexpr SIZE_T kThreadStack = 8192;

DWORD WINAPI CertManagerThread(LPVOID param) {
  auto* s = static_cast<QVSession*>(param);
  const TorvaneConfig& c = TheTorvaneConfig();
  UINT msg = kCertMgrFailed;
  DWORD exitCode = 0;
  if (c.TVNIP[0] && c.TVNPort) {
    int rc = tvn::SocketConnect(tvn::USE_SHOWCERTMANAGER, "127.0.0.1", TvnPort(), "SHOWCERTMANAGER\n", {});
    if (rc >= 0) {
      msg = kCertMgrDone;
      exitCode = 1;
    } else {
      SetErrorCodeMsg(s, 3, rc, nullptr);
    }
  }
  PostThreadMessageA(s->certMgrCallerTID, msg, 0, static_cast<LPARAM>(s->hCertMgrThread));
  return exitCode;
}

// Waits for the worker's message; messages of other certificate-manager
// threads go back on the queue for whoever waits for them.
int Pump(QVSession* s, HANDLE thread) {
  const LPARAM mine = static_cast<LPARAM>(thread);
  MSG msg;
  for (;;) {
    BOOL got = GetMessageA(&msg, 0, 0, 0);
    if (got <= 0) {
      SetErrorCodeMsg(s, 0, -1007, nullptr);
      return -1;
    }
    if (msg.message == kCertMgrDone || msg.message == kCertMgrFailed) {
      if (msg.lParam == mine) return msg.message == kCertMgrDone ? 0 : -1;
      PostThreadMessageA(s->certMgrCallerTID, msg.message, msg.wParam, msg.lParam);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    DWORD code = STILL_ACTIVE;
    if (GetExitCodeThread(thread, &code) && code != STILL_ACTIVE) return code == 1 ? 0 : -1;
  }
}

}  // namespace
}  // namespace qvcs

using namespace qvcs;

QVCS_API int QV_ShowCertManager(QVSession* session) {
  return plat::Guarded(-1, [&] {
    if (!session) return -1;
    session->certMgrCallerTID = GetCurrentThreadId();
    // The handle is in the session before the thread may post with it.
    HANDLE thread = CreateThread(nullptr, kThreadStack, CertManagerThread, session, CREATE_SUSPENDED, nullptr);
    if (!thread) {
      SetErrorCodeMsg(session, 0, -1006, nullptr);
      return -1;
    }
    session->hCertMgrThread = thread;
    ResumeThread(thread);
    int rc = Pump(session, thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return rc;
  });
}
