#include "tvn_link/link.h"

#include "tvn_link/tvn_process.h"

#include <NimbraUtil_QM.h>
#include <plat/fs.h>
#include <plat/ipc.h>
#include <plat/line_socket.h>
#include <plat/user.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qvcs::tvn {
namespace {

std::atomic<int> g_pauseDivisor{1};
std::atomic<int> g_lineWaitMs{kLineWaitMs};
// Serialises the store and non-blocking connects, process-wide.
std::mutex g_connectMutex;

// The first answer line may wait the whole line wait (the session manager
// may be asking the user); every line after it must arrive within one line
// wait counted from the end of the first, so a peer that trickles key lines
// cannot hold the caller longer than two line waits in all.
class TvnAnswerClock {
 public:
  int NextWaitMs() {
    const int wait = g_lineWaitMs.load();
    const auto now = std::chrono::steady_clock::now();
    if (!rest_by_) {
      if (first_done_) rest_by_ = now + std::chrono::milliseconds(wait);
      first_done_ = true;
      if (!rest_by_) return wait;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*rest_by_ - now).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, wait));
  }

 private:
  bool first_done_ = false;
  std::optional<std::chrono::steady_clock::time_point> rest_by_;
};

class SocketChannel : public LineChannel {
 public:
  explicit SocketChannel(int fd) : fd_(fd) {}
  int ReadLine(char* buf) override { return readln(fd_, buf, kLineMax, clock_.NextWaitMs()); }
  int Send(const char* data, int length) override { return send2(fd_, data, length); }

 private:
  int fd_;
  TvnAnswerClock clock_;
};

class NonBlockingChannel : public LineChannel {
 public:
  explicit NonBlockingChannel(int fd) : fd_(fd) {}
  int ReadLine(char* buf) override { return readlnNB(fd_, buf, kLineMax, clock_.NextWaitMs()); }
  int Send(const char* data, int length) override { return send2(fd_, data, length); }

 private:
  int fd_;
  TvnAnswerClock clock_;
};

constexpr UINT kMsgAllowInput = 1100;

// Input the page must not see while the session manager may still show its
// own prompt.
bool IsUserInput(UINT msg) {
  return msg == WM_KEYDOWN || (msg >= 513 && msg <= 518) || msg == WM_MOUSEWHEEL;
}

// A refused connect answers at once on the loopback; the bound only keeps a full backlog from holding the caller.
bool ConnectOnce(plat::LineSocket& s, const char* ip, int port) { return s.Connect(ip, port, kLineWaitMs); }

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms / std::max(1, g_pauseDivisor.load()))); }

bool TorvaneWindowExists() {
  HANDLE w = PlatIpcFindWindowA("Torvane", "Torvane");
  if (!w) return false;
  CloseHandle(w);
  return true;
}

// How a variant connects: its tries and pause, and whether it keeps track of
// the session manager it starts (tvnid.dat, and a stop when it never answers).
struct Budget {
  int tries;
  int pauseMs;
  bool tracksProcess;
};

// Connects, starting the session manager when neither its window nor a
// listener is there. 0 with s connected, 1 when a PROCESSDIE finds nobody,
// or a transport code.
int Connect(plat::LineSocket& s, int useType, const char* ip, int port, Budget budget) {
  if (s.fd() < 0) return kErrSocket;
  if (ConnectOnce(s, ip, port)) return 0;
  if (useType == USE_PROCESSDIE) return 1;
  if (!TorvaneWindowExists()) {
    const std::string program = HelperProgramPath("Torvane.exe");
    if (!ProgramExists(program)) return kErrUnreachable;
    if (budget.tracksProcess) KillTVN();
    PROCESS_INFORMATION pi{};
    if (!StartHidden(program, pi)) return kErrStart;
    if (budget.tracksProcess) WriteTVN(pi);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  for (int i = 0; i < budget.tries; ++i) {
    if (!s.Open()) return kErrSocket;
    if (ConnectOnce(s, ip, port)) return 0;
    Pause(budget.pauseMs);
  }
  if (budget.tracksProcess) KillTVN();
  return kErrUnreachable;
}

}  // namespace

int readln(int sock, char* buf, int size, int waitMs) {
  if (size <= 0) return -1;
  return plat::ReadLine(sock, buf, {size, waitMs});
}

namespace {

int ReadLineNB(int sock, char* buf, int size, int waitMs) {
  HWND front = GetForegroundWindow();
  bool allowInput = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  plat::LineAssembler line(buf, {size, waitMs});
  for (;;) {
    char c = 0;
    ssize_t got = ::recv(sock, &c, 1, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      MSG msg;
      while (front && PeekMessageA(&msg, front, 0, 0, PM_REMOVE)) {
        if (msg.message == kMsgAllowInput) allowInput = true;
        if (!allowInput && IsUserInput(msg.message)) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return line.Failed();
      pollfd p{sock, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 10)));
      continue;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      return line.Failed();
    }
    if (!line.Received(got, c)) break;
  }
  return line.Result();
}

}  // namespace

int readlnNB(int sock, char* buf, int size, int waitMs) {
  if (!buf || size <= 0) return -1;
  if (plat::LineExchangeEnded(sock)) {
    buf[0] = 0;
    return -1;
  }
  const int n = ReadLineNB(sock, buf, size, waitMs);
  // As the blocking reader: a refused line ends the exchange.
  if (n < 0) plat::EndLineExchange(sock);
  return n;
}

int send2(int sock, const char* data, int length) { return plat::SendAll(sock, data, length, g_lineWaitMs.load()); }

int SocketConnect(int useType, const char* ip, int port, const char* request, const AnswerTargets& targets) {
  plat::LineSocket s;
  s.Open();
  int rc = Connect(s, useType, ip, port, {3000, 10, true});
  if (rc == 1) return 0;
  if (rc != 0) return rc;
  SocketChannel ch(s.fd());
  send2(s.fd(), request, static_cast<int>(strlen(request)));
  return ReadAnswer(ch, useType, targets);
}

int SocketConnectNB(int useType, const char* ip, int port, const char* request, const AnswerTargets& targets) {
  plat::LineSocket s;
  s.Open();
  {
    std::lock_guard lock(g_connectMutex);
    int rc = Connect(s, useType, ip, port, {120, 500, false});
    if (rc == 1) return 0;
    if (rc != 0) return rc;
    int flags = ::fcntl(s.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return kErrSocket;
  }
  NonBlockingChannel ch(s.fd());
  send2(s.fd(), request, static_cast<int>(strlen(request)));
  return ReadAnswer(ch, useType, targets);
}

int SocketConnect2(int useType, const char* ip, int port, const char* request) {
  plat::LineSocket s;
  s.Open();
  {
    std::lock_guard lock(g_connectMutex);
    int rc = Connect(s, useType, ip, port, {5, 500, false});
    if (rc == 1) return 0;
    if (rc != 0) return rc;
  }
  SocketChannel ch(s.fd());
  send2(s.fd(), request, static_cast<int>(strlen(request)));
  int rc = ReadShortAnswer(ch);
  return rc;
}

void SetRetryPauseDivisor(int divisor) { g_pauseDivisor = std::max(1, divisor); }
void SetLineWaitMs(int ms) { g_lineWaitMs = ms; }
int LineWaitMs() { return g_lineWaitMs.load(); }
int RetryPauseDivisor() { return std::max(1, g_pauseDivisor.load()); }

}  // namespace qvcs::tvn
