// The browser-restart helper's exchange: whether the browser is to be
// restarted, and (type 6) the user's choice when it is.
#include "tvn_link/pallion.h"

#include <OskelPKIX_QM.h>
#include <plat/ipc.h>
#include <plat/line_socket.h>
#include <plat/shell.h>
#include <plat/user.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "lang_texts.h"
#include "qv_common/text_trim.h"
#include "tvn_link/link.h"
#include "tvn_link/tvn_process.h"

namespace qvcs::tvn {
namespace {

constexpr int kTextRestartQuestion = 10226;
constexpr int kTextRestartTitle = 1278;

class Conn {
 public:
  // The result of Open is not looked at here. A socket that could not be made shows as a negative
  // fd(), which SocketConnect_Pallion tests before its first try.
  Conn() { s_.Open(); }
  int fd() const { return s_.fd(); }
  // One connect; a failed one leaves a fresh socket for the next.
  bool Try(const char* ip, int port) {
    if (s_.fd() < 0) return false;
    if (s_.Connect(ip, port, kLineWaitMs)) return true;
    // Try only says false, so a caller that must tell a socket fault from a helper that did not
    // answer looks at fd() afterwards.
    s_.Open();
    return false;
  }
  // Each line gets a full line wait of its own, unlike the session manager's channels, where the
  // lines after the first share one.
  int ReadLine(char* buf) { return readln(s_.fd(), buf, kLineMax, LineWaitMs()); }
  void Send(const char* text) { send2(s_.fd(), text, static_cast<int>(strlen(text))); }

 private:
  plat::LineSocket s_;
};

bool PallionWindowExists() {
  HANDLE w = PlatIpcFindWindowA("PALLION", "Pallion");
  if (!w) return false;
  CloseHandle(w);
  return true;
}

// Pauses after every failed try, the last one included: with a divisor of 1, 5 tries of 100 ms add
// 500 ms to the time the connects take.
bool Retry(Conn& c, const char* ip, int port, int tries, int pauseMs) {
  for (int i = 0; i < tries; ++i) {
    if (c.Try(ip, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs / RetryPauseDivisor()));
  }
  return false;
}

// The code line after a refusal, acknowledged; a refusal that ends before it
// ended early.
int Refusal(Conn& c) {
  char line[kLineMax + 1];
  int n = c.ReadLine(line);
  if (n <= 0) return kErrShortAnswer;
  std::string code(TrimText(std::string_view(line, static_cast<size_t>(n))));
  c.Send("OK\n");
  return atoi(code.c_str());
}

bool AskRestart(HWND owner) {
  const std::string text = nimbra::texts::Load(kTextRestartQuestion), title = nimbra::texts::Load(kTextRestartTitle, 256);
  return MessageBoxA(owner, text.c_str(), title.c_str(), MB_YESNO) == IDYES;
}

}  // namespace

// Control runs in one pass: connect (starting the helper if needed), send the request, read the
// helper's OK, then its RESTART line, and only for kPallionAsk with a TRUE ask the user and wait
// for a second OK.
int SocketConnect_Pallion(int useType, const char* ip, int port, const QVSession* session, const char* request) {
  Conn c;
  if (c.fd() < 0) return kErrSocket;
  if (!c.Try(ip, port)) {
    if (c.fd() < 0) return kErrSocket;
    if (PallionWindowExists()) {
      // The window shows that the helper is already running, so it is not started again and only
      // gets a short time to begin listening.
      if (!Retry(c, ip, port, 5, 100)) return c.fd() < 0 ? kErrSocket : kErrUnreachable;
    } else {
      const std::string program = HelperProgramPath("Pallion.exe");
      if (!ProgramExists(program)) return kErrUnreachable;
      // ShellExecuteA reports success with a value above 32; values up to 32 are error codes.
      if (static_cast<uint32_t>(ShellExecuteA(0, "open", program.c_str(), nullptr, nullptr, SW_HIDE)) <= 32)
        return kErrStart;
      if (!Retry(c, ip, port, 5, 500)) return c.fd() < 0 ? kErrSocket : kErrUnreachable;
    }
  }
  send2(c.fd(), request, static_cast<int>(strlen(request)));
  char line[kLineMax + 1];
  // Fewer than 2 covers a close (0), a failed read (-1) and a line too short to hold OK.
  if (c.ReadLine(line) < 2) return kErrShortAnswer;
  if (strncmp(line, "OK", 2) != 0) return Refusal(c);

  int n = c.ReadLine(line);
  if (n <= 0) {
    c.Send("ERROR\n");
    return kErrShortAnswer;
  }
  std::string_view l(line, static_cast<size_t>(n));
  size_t eq = l.find('=');
  if (eq == std::string_view::npos || l.substr(0, eq) != "RESTART") {
    c.Send("ERROR\n");
    return kErrUnknownKey;
  }
  // The value is trimmed but compared by case, so anything other than TRUE, an empty value too,
  // means no restart.
  const bool restart = TrimText(l.substr(eq + 1)) == "TRUE";
  if (useType != kPallionAsk || !restart) {
    c.Send("OK\n");
    return restart ? 1 : 0;
  }
  int result = 1;
  if (AskRestart(session ? session->hParentWnd : 0)) {
    c.Send("CONTINUE\n");
  } else {
    c.Send("STOP\n");
    result = -3;
  }
  // The user's choice counts only once the helper confirms it; a refusal or a lost answer here
  // replaces the result.
  if (c.ReadLine(line) < 2) return kErrShortAnswer;
  if (strncmp(line, "OK", 2) == 0) {
    c.Send("OK\n");
    return result;
  }
  return Refusal(c);
}

}  // namespace qvcs::tvn
