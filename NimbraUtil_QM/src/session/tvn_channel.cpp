// The message channel to the session manager: its window, or below high
// integrity its SENDMESSAGE request on 127.0.0.1:3303. The library's load and
// unload work lives here too.
#include "tvn_channel.h"

#include <NimbraUtil_QM.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/ipc.h>
#include <plat/line_socket.h>
#include <plat/shell.h>
#include <plat/system.h>
#include <plat/user.h>
#include <plat/winsock.h>
#include <program_files.h>
#include <qvUACWrapper_QM.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zrqv_log.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace util::tvn {
namespace {

constexpr char kClass[] = "Torvane";
constexpr char kTitle[] = "Torvane";
constexpr uint16_t kPort = 3303;
constexpr DWORD kPause = 500;
constexpr int kWindowRetries = 120, kStartRetries = 5;
constexpr size_t kMaxCopyData = 1023, kMaxRequest = 2047;

// How long one reply line may take; a listener that stays silent ends the
// exchange with -905 instead of holding the caller.
std::atomic<int> g_line_wait_ms{kLineWaitMs};

// Serialises the connect attempts of all threads; never held for the exchange.
std::mutex g_connect_mu;

std::mutex g_sleep_mu;
std::function<void(DWORD)> g_sleep;

void Pause(DWORD ms) {
  std::function<void(DWORD)> f;
  {
    std::lock_guard<std::mutex> lock(g_sleep_mu);
    f = g_sleep;
  }
  if (f) f(ms);
  else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string ExecutablePath() {
  char pf[MAX_PATH] = {0};
  GetProgramFilesDir(pf);
  return zrqv::ProductDir(pf) + "Torvane.exe";
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool Launch(const std::string& path) {
  return ShellExecuteA(0, "open", path.c_str(), nullptr, nullptr, SW_SHOW) > 32;
}

// The session manager's starter: 0, or -1 when its program is missing.
int StartSessionManager() {
  std::string path = ExecutablePath();
  if (!Exists(path)) return -1;
  Launch(path);
  Pause(kPause);
  return 0;
}

// A refused connect answers at once on the loopback; the bound only keeps a
// full backlog from holding the caller.
bool Connect(plat::LineSocket& s, const char* ip, uint16_t port) { return s.Connect(ip, port, kLineWaitMs); }

// Up to tries new sockets and connects, a pause after each failure: 0, -900 or -904.
int Retry(plat::LineSocket& s, const char* ip, uint16_t port, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (!s.Open()) return -900;
    if (Connect(s, ip, port)) return 0;
    s.Close();
    Pause(kPause);
  }
  return -904;
}

int SendOverTcp(int msg, int param, const COPYDATASTRUCT* cds) {
  std::string request = SendMessageRequest(msg, param, cds);
  WSADATA wsa;
  if (WSAStartup(0x0101, &wsa) != 0) ZRQV_LOG(ZRQV_WARN, "[ZRQV_SendMsgToTVN] WSAStartup failed");
  int rc = SocketConnect("127.0.0.1", uint16_t(PlatLoopbackPort(kPort)), request);
  ZRQV_LOG(ZRQV_TRACE, "[ZRQV_SendMsgToTVN] msg %d: %d", msg, rc);
  WSACleanup();
  return 0;
}

int SendToWindow(int msg, int param, COPYDATASTRUCT* cds) {
  HWND w = FindWindowA(kClass, kTitle);
  if (!w) {
    StartSessionManager();
    w = FindWindowA(kClass, kTitle);
    if (!w) return 0;
  }
  WPARAM wp = 0;
  LPARAM lp = 0;
  switch (msg) {
    case TORVANE_MSG_COPYDATA:
      lp = reinterpret_cast<LPARAM>(cds);
      break;
    case TORVANE_MSG_LANGUAGE:
    case TORVANE_MSG_SKS_OPTION:
      wp = WPARAM(param);
      break;
    case TORVANE_MSG_PROMPT_BEGIN:
    case TORVANE_MSG_PROMPT_END:
      break;
    default:
      return 0;
  }
  DWORD_PTR result = 0;
  SendMessageTimeoutA(w, UINT(msg), wp, lp, SMTO_NORMAL, kPause, &result);
  return 0;
}

}  // namespace

void SetSleepForTests(std::function<void(DWORD)> sleep) {
  std::lock_guard<std::mutex> lock(g_sleep_mu);
  g_sleep = std::move(sleep);
}

std::string CopyDataText(const tagCOPYDATASTRUCT* cds) {
  if (!cds) return "NONE";
  std::string text;
  if (cds->lpData) {
    const char* data = static_cast<const char*>(cds->lpData);
    text.assign(data, strnlen(data, cds->cbData));
  }
  char head[64];
  std::snprintf(head, sizeof head, "%lu$%lu$", static_cast<unsigned long>(cds->dwData),
                static_cast<unsigned long>(cds->cbData));
  std::string out = head + text;
  if (out.size() > kMaxCopyData) out.resize(kMaxCopyData);
  return out;
}

std::string SendMessageRequest(int msg, int param, const tagCOPYDATASTRUCT* cds) {
  char head[96];
  std::snprintf(head, sizeof head, "SENDMESSAGE\nMSG=%d\nPARAM=%d\nCOPYDATA=", msg, param);
  std::string request = head + CopyDataText(cds);
  if (request.size() > kMaxRequest - 1) request.resize(kMaxRequest - 1);
  return request + "\n";
}

void SetLineWaitForTests(int ms) { g_line_wait_ms = ms > 0 ? ms : kLineWaitMs; }

int readln(int sock, char* buffer, int max) {
  if (!buffer || max <= 0) return -1;
  return plat::ReadLine(sock, buffer, {max - 1, g_line_wait_ms.load(), true});
}

int send2(int sock, const char* data, int len) { return plat::SendAll(sock, data, len, g_line_wait_ms.load()); }

int ReplyNumber(const char* line) {
  std::string s(line ? line : "");
  size_t end = s.find_last_not_of(" \t\r\n");
  s.resize(end == std::string::npos ? 0 : end + 1);
  errno = 0;
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

int SocketConnect(const char* ip, uint16_t port, const std::string& request) {
  plat::LineSocket s;
  if (!s.Open()) return -900;
  {
    std::lock_guard<std::mutex> lock(g_connect_mu);
    if (!Connect(s, ip, port)) {
      s.Close();
      int rc;
      if (FindWindowA(kClass, kTitle)) {
        rc = Retry(s, ip, port, kWindowRetries);
      } else {
        std::string path = ExecutablePath();
        if (!Exists(path)) return -904;
        Launch(path);
        rc = Retry(s, ip, port, kStartRetries);
      }
      if (rc != 0) return rc;
    }
  }
  send2(s.fd(), request.data(), int(request.size()));
  char line[1024];
  if (readln(s.fd(), line, sizeof line) < 2) return -905;
  if (std::strncmp(line, "OK", 2) == 0) return 0;
  // A refusal that ends before its code line (or cuts it) ended early: never a code of 0.
  if (readln(s.fd(), line, sizeof line) <= 0) return -905;
  int value = ReplyNumber(line);
  send2(s.fd(), "OK\n", 3);
  return value;
}

}  // namespace util::tvn

UTIL_API int ZRQV_SendMsgToTVN(int msg, int param, struct tagCOPYDATASTRUCT* copyData) {
  return plat::Guarded(0, [&] {
    if (CheckVista(1) != 0) return util::tvn::SendOverTcp(msg, param, copyData);
    return util::tvn::SendToWindow(msg, param, copyData);
  });
}

namespace {

// The unload work (all session user data freed) is the session table's own
// destructor, so it cannot run after the table is gone.
__attribute__((constructor)) void NimbraUtilAttach() { zrqv_log_setup("NimbraUtil"); }

}  // namespace
