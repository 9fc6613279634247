// Pallion: the browser-restart helper as the system expects it, for tests.
//   Pallion [--port N] [--restart TRUE|FALSE] [--after LINE[,LINE]] [--record FILE] [--ready FILE]
// Window class "PALLION", title "Pallion"; TCP on 127.0.0.1, port 15151 by
// default (0 picks a free one). Each connection: the request (its lines until
// a 300 ms pause) is recorded, the answer is "OK" and "RESTART=" with the
// --restart value (FALSE by default); the client's next line is recorded,
// and when it is STOP or CONTINUE the --after lines ("OK" by default) are
// sent and the client's acknowledgement recorded. Runs until SIGTERM.
// Record lines: "request\t<text>", "reply\t<line>", one per event (LF, CR
// and backslash escaped); the file is the user's alone (0600).
#include <plat/hostio.h>
#include <plat/ipc.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Options {
  int port = 15151;
  std::string restart = "FALSE";
  std::vector<std::string> after = {"OK"};
  std::string record, ready;
};

std::mutex g_recordMu;

void Record(const Options& o, const char* kind, const std::string& text) {
  if (o.record.empty()) return;
  std::string line = std::string(kind) + "\t";
  for (char c : text) line += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : c == '\\' ? std::string("\\\\") : std::string(1, c);
  line += "\n";
  std::lock_guard lock(g_recordMu);
  int fd = open(o.record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

// One line (LF ends it, CR dropped); false on close, error or idleMs of silence.
bool ReadLine(int fd, std::string& line, int idleMs) {
  line.clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, idleMs) <= 0) return false;
    char c;
    if (recv(fd, &c, 1, 0) != 1) return false;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (line.size() > 8192) return false;
    line.push_back(c);
  }
}

void Send(int fd, const std::string& s) { (void)!send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

void Serve(const Options& o, int fd) {
  std::string line, request;
  if (!ReadLine(fd, line, 5000)) return;
  request = line + "\n";
  while (ReadLine(fd, line, 300)) request += line + "\n";
  Record(o, "request", request);
  Send(fd, "OK\nRESTART=" + o.restart + "\n");
  if (!ReadLine(fd, line, 5000)) return;
  Record(o, "reply", line);
  if (line != "STOP" && line != "CONTINUE") return;
  std::string after;
  for (const auto& a : o.after) after += a + "\n";
  Send(fd, after);
  if (ReadLine(fd, line, 5000)) Record(o, "reply", line);
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") {
      o.port = atoi(v.c_str());
    } else if (a == "--restart") {
      o.restart = v;
    } else if (a == "--after") {
      o.after.clear();
      size_t start = 0;
      for (size_t comma; (comma = v.find(',', start)) != std::string::npos; start = comma + 1) o.after.push_back(v.substr(start, comma - start));
      o.after.push_back(v.substr(start));
    } else if (a == "--record") {
      o.record = v;
    } else if (a == "--ready") {
      o.ready = v;
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: Pallion [--port N] [--restart TRUE|FALSE] [--after LINE[,LINE]] [--record FILE] [--ready FILE]\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  auto window = plat::ipc::PublishedWindow::Publish("PALLION", "Pallion", [](const plat::ipc::WindowMessage&) -> LRESULT { return 0; });
  if (!window) return 3;
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(o.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 8) != 0) {
    std::fprintf(stderr, "Pallion: cannot listen on 127.0.0.1:%d\n", o.port);
    return 4;
  }
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  if (!o.ready.empty()) plat::WriteFileAtomic(o.ready, "port=" + std::to_string(ntohs(a.sin_port)) + "\npid=" + std::to_string(getpid()) + "\n");
  // One client at a time: the helper serves one browser's restart question.
  while (!g_stop) {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    Serve(o, c);
    close(c);
  }
  close(lfd);
  return 0;
}
