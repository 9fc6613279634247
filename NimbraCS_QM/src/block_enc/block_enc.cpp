// Block encryption for a page: the keystroke step, what the session manager
// is told first, and the wait for the worker while the page's thread keeps
// pumping its messages. The worker writes into the caller's record, so it is
// joined on every way out before the call returns.
#include <NimbraCS_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/guard.h>
#include <plat/ipc.h>
#include <plat/sync.h>
#include <plat/system.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/mem.h>

#include <cstring>
#include <string>
#include <string_view>

#include "block_dec/block_dec.h"
#include "block_enc/worker.h"
#include "qv_common/ansi_upper.h"
#include "qv_common/errors.h"
#include "qv_common/vklog.h"

namespace qvcs {
namespace {

constexpr int kErrMethod = -1005;
constexpr int kErrThread = -1006;
constexpr int kErrGetMessage = -1007;
constexpr int kErrNoOutput = -1201;
constexpr SIZE_T kWorkerStack = 8192;
constexpr DWORD kNoWindowPause = 500;

// The keystroke pieces of the form, decrypted first: true, or false with
// the error stored.
bool DecodeKeystrokes(QVSession* s) {
  if (!s->bSKSEncrypt || !s->szPlain) return true;
  int rc = DecodeSecKeyStrokeData(s, s->szGateAddr, &s->szPlain);
  if (rc == -1) SetErrorCodeMsg(s, 0, kErrDecode, nullptr);
  if (rc == -2) SetErrorCodeMsg(s, 0, kErrMemory, nullptr);
  return rc == 0;
}

// Upper-cases the method in place: true for the four the server knows.
bool CheckMethod(QVSession* s) {
  if (!s->szMethod) return false;
  AnsiUpperInPlace(s->szMethod);
  std::string_view m = s->szMethod;
  return m == "GET" || m == "POST" || m == "RESET" || m == "FETCH";
}

void SendCopyData(int kind, const void* data, size_t length) {
  COPYDATASTRUCT cds{};
  cds.dwData = static_cast<ULONG_PTR>(kind);
  cds.cbData = static_cast<DWORD>(length);
  cds.lpData = const_cast<void*>(data);
  ZRQV_SendMsgToTVN(TORVANE_MSG_COPYDATA, 0, &cds);
}

// The keyboard option, the page flags and the cloud-signing configuration.
void TellSessionManager(const QVSession* s) {
  std::string_view vkey = plat::FieldText(s->szVKeyOption);
  SendCopyData(TORVANE_DATA_SKS, vkey.data(), vkey.size());
  char flags[32] = {};
  std::string text = std::string(s->bPageFlag == 1 ? "TRUE" : "FALSE") + (s->bIssuerTableSet == 1 ? "&TRUE" : "&FALSE");
  memcpy(flags, text.data(), text.size());
  SendCopyData(TORVANE_DATA_FLAG, flags, sizeof flags);
  std::string_view conf = plat::FieldText(s->szSkarvelConfData);
  // A configuration without "|" has no place for the process id.
  size_t bar = conf.find('|');
  if (bar == std::string_view::npos) return;
  std::string attach = std::string(conf.substr(0, bar)) + "|" + std::to_string(ZRQV_GetCurrentProcessId()) + "|" +
                       std::string(conf.substr(bar + 1));
  SendCopyData(TORVANE_DATA_PIDATTACH, attach.data(), attach.size());
}

// A new toolkit copy of length bytes and a NUL into the outputs: 0, or 122.
int Hand(const void* data, size_t length, char** out, int* outLen) {
  char* copy = static_cast<char*>(KTO_calloc(1, length + 1));
  if (!copy) return kErrMemory;
  if (length) memcpy(copy, data, length);
  *out = copy;
  *outLen = static_cast<int>(length);
  return 0;
}

// The worker's thread: joined and closed with the object, whatever path the
// wait takes, so that nothing writes into the record after the call.
class Worker {
 public:
  explicit Worker(QVSession* s) : s_(s) {
    DWORD id = 0;
    s->hThread = CreateThread(nullptr, kWorkerStack, ssl_proc, s, 0, &id);
    s->threadID = id;
  }
  ~Worker() { Join(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool started() const { return s_->hThread != 0; }
  // The exit code, STILL_ACTIVE while it runs.
  DWORD ExitCode() const {
    DWORD code = STILL_ACTIVE;
    if (!GetExitCodeThread(s_->hThread, &code)) code = 0;
    return code;
  }
  // Waits for the end; then the exit code.
  DWORD Join() {
    if (!s_->hThread) return exit_;
    WaitForSingleObject(s_->hThread, INFINITE);
    exit_ = ExitCode();
    CloseHandle(s_->hThread);
    s_->hThread = 0;
    return exit_;
  }

 private:
  QVSession* s_;
  DWORD exit_ = 0;
};

// Step 7: the worker's output handed to the caller. 0, or -1201 without one.
int Output(QVSession* s, char** out, int* outLen) {
  const void* data = nullptr;
  size_t length = 0;
  if (s->nEncMode & kEncModeBin) {
    data = s->lpCipherData;
    length = data ? strlen(reinterpret_cast<const char*>(s->lpCipherData)) : 0;
  } else if (s->nEncMode & kEncModeFile) {
    data = s->lpCipherData;
    length = data && s->nCipherData > 0 ? static_cast<size_t>(s->nCipherData) : 0;
  } else {
    data = s->lpCipher;
    length = data ? strlen(s->lpCipher) : 0;
  }
  if (!data) {
    SetErrorCodeMsg(s, 0, kErrNoOutput, nullptr);
    return kErrNoOutput;
  }
  if (int rc = Hand(data, length, out, outLen)) {
    SetErrorCodeMsg(s, 0, rc, nullptr);
    return -1;
  }
  return 0;
}

int BlockEnc(QVSession* s, char** out, int* outLen) {
  ClearOutput(out, outLen);
  if (!s || !out || !outLen) return -1;
  if (!DecodeKeystrokes(s)) return -1;
  TellSessionManager(s);
  if (!CheckMethod(s)) {
    SetErrorCodeMsg(s, 0, kErrMethod, nullptr);
    TheVKLog().Write("<BlockEncEx> End - method incorrect ( neither GET(RESET) nor POST)");
    return -1;
  }
  Worker worker(s);
  if (!worker.started()) {
    SetErrorCodeMsg(s, 0, kErrThread, nullptr);
    TheVKLog().Write("<BlockEncEx> End - begin thread fail");
    return -1;
  }
  if (!FindWindowA("Torvane", "Torvane")) Sleep(kNoWindowPause);

  const UINT success = SuccessMessage(s), failure = FailureMessage(s);
  const LPARAM self = static_cast<LPARAM>(s->threadID);
  MSG msg;
  for (;;) {
    BOOL got = GetMessageA(&msg, 0, 0, 0);
    if (got <= 0) {
      SetErrorCodeMsg(s, 0, kErrGetMessage, nullptr);
      worker.Join();
      return -1;
    }
    if (msg.message == success || msg.message == failure) {
      if (msg.lParam != self) {
        // Another worker's result: back to the thread that waits for it.
        PostThreadMessageA(s->tID, msg.message, msg.wParam, msg.lParam);
        continue;
      }
      // The worker ends right after posting.
      DWORD code = worker.Join();
      if (msg.message == failure || code != 1) {
        TheVKLog().Write("<BlockEncEx> End - WM_ENC_FAILED");
        return -1;
      }
      int rc = Output(s, out, outLen);
      if (rc == 0) TheVKLog().Write("<BlockEncEx> End - WM_ENC_SUCCESS");
      return rc;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    if (worker.ExitCode() != STILL_ACTIVE) break;
  }
  // The worker ended while other messages were pumped; its result message
  // may still be queued behind them.
  DWORD code = worker.Join();
  TheVKLog().Write("<BlockEncEx> End");
  if (code != 1) return -1;
  return Output(s, out, outLen);
}

int BlockEncNT(QVSession* s, char** out, int* outLen) {
  ClearOutput(out, outLen);
  if (!s || !out || !outLen) return -1;
  if (!DecodeKeystrokes(s)) return -1;
  if (!CheckMethod(s)) {
    SetErrorCodeMsg(s, 0, kErrMethod, nullptr);
    TheVKLog().Write("<BlockEncEx> End - method incorrect ( neither GET(RESET) nor POST)");
    return -1;
  }
  if (ssl_proc_nonthread(s) != 1) return -1;
  // Plain text mode leaves its text in lpCipher; every other mode in lpCipherData.
  const bool text = !(s->nEncMode & (kEncModeBin | kEncModeFile | kEncModeMsgAsynch | kEncModeBinAsynch | kEncModeBinSS));
  const void* data = text ? static_cast<const void*>(s->lpCipher) : s->lpCipherData;
  const size_t length = s->nCipherData > 0 ? static_cast<size_t>(s->nCipherData) : 0;
  if (!data && length) return -1;
  if (int rc = Hand(data, length, out, outLen)) {
    SetErrorCodeMsg(s, 0, rc, nullptr);
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace qvcs

using namespace qvcs;

QVCS_API int QV_BlockEnc(QVSession* session, int, int, int, int, int, int, char** out, int* outLen) {
  return plat::Guarded(-1, [&] { return BlockEnc(session, out, outLen); });
}

QVCS_API int QV_BlockEncNT(QVSession* session, int, int, int, int, int, int, char** out, int* outLen) {
  return plat::Guarded(-1, [&] { return BlockEncNT(session, out, outLen); });
}
