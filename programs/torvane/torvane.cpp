#include <plat/winpath.h>
#include <plat/hostio.h>

#include "torvane.h"
#include "keys.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <plat/ipc.h>
#include <plat/system.h>
#include <program_files.h>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace torvane {
namespace {

constexpr char kMailslot[] = "\\\\.\\mailslot\\MAILSLOT_TARVOKWEB";
constexpr int kDefaultPort = 3303;
constexpr size_t kMaxLine = 8192, kMaxRequest = 64 * 1024;

volatile sig_atomic_t g_stop = 0;
// The signal may land on any thread: a byte in this pipe wakes the accept loop
// at once instead of at its next poll time-out.
int g_wake[2] = {-1, -1};
void OnSignal(int) {
  g_stop = 1;
  if (g_wake[1] >= 0) {
    const int saved = errno;
    [[maybe_unused]] ssize_t n = write(g_wake[1], "x", 1);
    errno = saved;
  }
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Connections are served side by side, each with kConnectionDeadline for its
// whole exchange, at most kMaxConnections at once (more are closed at once):
// a slow client holds up nobody but itself.
constexpr auto kConnectionDeadline = std::chrono::seconds(10);
constexpr size_t kMaxConnections = 32;
using Clock = std::chrono::steady_clock;

// Reads one line (LF ends it, a CR before it is dropped); false on close,
// error, an over-long line, no byte within idle_ms, or the deadline passed.
bool ReadLine(int fd, std::string& line, int idle_ms, Clock::time_point deadline) {
  line.clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, int(std::min<long long>(idle_ms, left)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (line.size() >= kMaxLine) return false;
    line.push_back(c);
  }
}

void SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += size_t(n);
  }
}

bool IsKeyWord(const std::string& w) {
  static const char* words[] = {"CONNECT_ENC",       "CONNECTDIRECT_ENC",       "CONNECTPROXY_ENC",
                                "CONNECTRESET_ENC",  "CONNECT_ENC_2",           "CONNECTDIRECT_ENC_2",
                                "CONNECTPROXY_ENC_2", "CONNECTRESET_ENC_2",     "FETCH_ENC",
                                "CONNECT_ENC_ASYNC", "CONNECTDIRECT_ENC_ASYNC", "FETCH_ENC_ASYNC",
                                "GET_SEQ_NUM_ASYNC", "SEARCH_ENC"};
  for (const char* k : words)
    if (w == k) return true;
  return false;
}

bool IsPlainWord(const std::string& w) {
  static const char* words[] = {"SETSESSIONINFO", "DELETE",       "SHOWCERTMANAGER", "TVNVISIBLE",
                                "TVNINVISIBLE",   "PROCESSDIE",   "SENDMESSAGE"};
  for (const char* k : words)
    if (w == k) return true;
  return false;
}

std::string RandomHex(size_t bytes) {
  std::random_device rd;
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xFF;
    s.push_back(d[v >> 4]);
    s.push_back(d[v & 15]);
  }
  return s;
}

std::vector<std::string> DefaultAnswer(const std::string& word) {
  if (IsKeyWord(word)) return {"OK", "SID=standin", "ENCRANDKEY="};
  if (word == "REQUESTRANDOM") return {"OK", "RANDOM=" + RandomHex(16)};
  if (IsPlainWord(word)) return {"OK"};
  return {"ERROR", "-1"};
}


std::optional<std::string> DefaultConfigPath() {
  const char* file = "conf\\Torvane.cfg";
  std::vector<std::string> candidates;
  if (plat::IsNT6OrLater()) candidates.push_back(zrqv::ProductDir(plat::ProfilePath() + "\\AppData\\LocalLow") + file);
  auto pf = plat::MachineEnv("ProgramFiles");
  candidates.push_back(zrqv::ProductDir(pf && !pf->empty() ? *pf : plat::SystemDrive() + "\\Program Files") + file);
  for (const auto& c : candidates) {
    auto host = plat::HostPath(c);
    if (host && fs::exists(*host)) return c;
  }
  return std::nullopt;
}

// The answers file's [STANDIN] section: key codes, the key dump, faults by
// request word ("FAULT=WORD:close|unknownkey|silence") and a listen delay.
struct StandIn {
  KeyOptions keys;
  std::map<std::string, std::string> faults;
  std::chrono::milliseconds listen_delay{0};
};

StandIn ParseStandIn(const std::vector<std::string>& lines) {
  StandIn s;
  for (const auto& l : lines) {
    auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = l.substr(0, eq), value = l.substr(eq + 1);
    if (name == "BLOCK_ALGORITHM") s.keys.block_algorithm = atoi(value.c_str());
    else if (name == "HASH_ALGORITHM") s.keys.hash_algorithm = atoi(value.c_str());
    else if (name == "KEYDUMP") s.keys.dump = value;
    else if (name == "LISTEN_DELAY_MS") s.listen_delay = std::chrono::milliseconds(atoi(value.c_str()));
    else if (name == "FAULT" && value.find(':') != std::string::npos)
      s.faults[value.substr(0, value.find(':'))] = value.substr(value.find(':') + 1);
  }
  return s;
}

class Server {
 public:
  Server(const Options& opt, Answers answers)
      : opt_(opt), answers_(std::move(answers)), rec_(opt.record), standin_(ParseStandIn(answers_.For("STANDIN"))),
        keys_(standin_.keys) {}

  int Run() {
    int port = kDefaultPort;
    if (opt_.port) {
      port = *opt_.port;
    } else if (auto cfg = opt_.config ? opt_.config : DefaultConfigPath()) {
      auto host = plat::HostPath(*cfg);
      auto text = host ? plat::ReadHostFile(*host) : std::nullopt;
      if (auto p = text ? ConfigPort(*text) : std::nullopt; p && *p > 0 && *p < 65536) port = *p;
    }
    // The machine's port: a test machine may serve it on a host port of its own.
    if (!opt_.port) port = PlatLoopbackPort(port);

    HANDLE slot = CreateMailslotA(kMailslot, 0, 200, nullptr);
    if (slot == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "Torvane: the mailslot is taken (another instance runs)\n");
      return 3;
    }
    auto window = plat::ipc::PublishedWindow::Publish(
        "Torvane", "Torvane", [this](const plat::ipc::WindowMessage& m) { return OnWindowMessage(m, "window"); });
    if (!window) {
      CloseHandle(slot);
      return 3;
    }
    int lfd = Bind(port);
    if (lfd < 0) {
      std::fprintf(stderr, "Torvane: cannot listen on 127.0.0.1:%d\n", port);
      CloseHandle(slot);
      return 4;
    }
    // A slow session manager (listen delay) names its port before it listens;
    // otherwise the port listens before the ready file says so.
    const bool slow = standin_.listen_delay.count() > 0;
    if (!slow && listen(lfd, 16) != 0) {
      std::fprintf(stderr, "Torvane: cannot listen on 127.0.0.1:%d\n", port);
      close(lfd);
      CloseHandle(slot);
      return 4;
    }
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &blen);
    int actual = ntohs(bound.sin_port);
    if (!opt_.ready.empty())
      plat::WriteFileAtomic(opt_.ready, "port=" + std::to_string(actual) + "\npid=" + std::to_string(getpid()) + "\n");

    std::thread mail([&] { ServeMailslot(slot); });
    if (slow) {
      // Connections are refused until it listens.
      for (auto until = Clock::now() + standin_.listen_delay; !g_stop && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (listen(lfd, 16) != 0) g_stop = 1;
    }
    while (!g_stop) {
      pollfd p[2] = {{lfd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
      int r = poll(p, g_wake[0] >= 0 ? 2 : 1, 200);
      if (r <= 0 || !(p[0].revents & POLLIN)) continue;
      int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Reap(false);
      if (conns_.size() >= kMaxConnections) {
        close(c);
        continue;
      }
      auto conn = std::make_unique<Conn>();
      Conn* raw = conn.get();
      raw->fd = c;
      conn->thread = std::thread([this, raw, c] {
        ServeConnection(c, Clock::now() + kConnectionDeadline);
        std::lock_guard<std::mutex> lock(conns_mu_);
        close(c);
        raw->fd = -1;
        raw->done = true;
      });
      conns_.push_back(std::move(conn));
    }
    {
      // Stopping: clients still talking are cut off, not waited for.
      std::lock_guard<std::mutex> lock(conns_mu_);
      for (auto& c : conns_)
        if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
    Reap(true);
    WakeMailslot();
    mail.join();
    close(lfd);
    CloseHandle(slot);
    return 0;
  }

 private:
  static int Bind(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  LRESULT OnWindowMessage(const plat::ipc::WindowMessage& m, const char* via) {
    if (m.copydata) {
      rec_.Event("copydata", {{"kind", std::to_string(m.kind)},
                              {"data", std::string(m.data.begin(), m.data.end())},
                              {"via", via}});
      return 1;
    }
    rec_.Event("window", {{"msg", std::to_string(m.msg)},
                          {"wparam", std::to_string(int64_t(m.wparam))},
                          {"lparam", std::to_string(int64_t(m.lparam))},
                          {"via", via}});
    return 0;
  }

  void ProcessDie(const std::string& id, const char* via) {
    std::string pid = id;
    std::string noproc = "0";
    if (auto colon = pid.find(":NO_PROCCHECK"); colon != std::string::npos) {
      noproc = "1";
      pid.erase(colon);
    }
    rec_.Event("processdie", {{"pid", pid}, {"noproccheck", noproc}, {"via", via}});
  }

  void ServeMailslot(HANDLE slot) {
    char buf[4096];
    while (!g_stop) {
      DWORD got = 0;
      const bool ok = PlatIpcRead(slot, buf, sizeof buf, &got) != FALSE;
      if (g_stop && (!ok || got <= 1)) break;  // the wake-up datagram
      if (!ok) {
        if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {  // too long for us: drop it
          std::vector<char> big(1u << 20);
          PlatIpcRead(slot, big.data(), DWORD(big.size()), &got);
        }
        continue;
      }
      std::string msg(buf, got);
      // "PROCESSDIE\nPID=<id>\n" and its terminating zero.
      std::istringstream in(msg.substr(0, msg.find('\0')));
      std::string word, line;
      std::getline(in, word);
      if (!word.empty() && word.back() == '\r') word.pop_back();
      std::vector<std::string> lines;
      while (std::getline(in, line)) lines.push_back(line);
      auto pid = LineValue(lines, "PID");
      if (word == "PROCESSDIE" && pid) ProcessDie(*pid, "mailslot");
      else rec_.Event("mailslot", {{"data", msg}});
    }
  }

  // The reader waits in its read: one datagram ends the wait at once.
  static void WakeMailslot() {
    HANDLE h = PlatIpcOpenMailslot(kMailslot);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD sent = 0;
    PlatIpcWrite(h, "", 1, &sent);
    CloseHandle(h);
  }

  struct Conn {
    int fd = -1;  // closed by its thread, under conns_mu_
    std::thread thread;
    std::atomic<bool> done{false};
  };

  // Joins the threads of finished connections, or of all when all is set.
  void Reap(bool all) {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done) {
        (*it)->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void ServeConnection(int fd, Clock::time_point deadline) {
    std::string word;
    if (!ReadLine(fd, word, 2000, deadline)) return;
    word = Trim(word);
    std::vector<std::string> lines;
    std::string request = word + "\n";
    auto final_name = FinalName(word);
    std::string line;
    // The request has no end mark: it is complete after the word's last name,
    // or when the client pauses (words this stand-in does not know).
    bool more = !(final_name && final_name->empty());
    while (more && request.size() < kMaxRequest && ReadLine(fd, line, final_name ? 2000 : 300, deadline)) {
      lines.push_back(line);
      request += line + "\n";
      auto eq = line.find('=');
      if (final_name && eq != std::string::npos && line.compare(0, eq, *final_name) == 0) break;
    }
    rec_.Event("tcp", {{"word", word}, {"request", MaskPasswords(request)}});

    // A key request that names no session gets the plain default answer.
    const std::string session = LineValue(lines, "SESSIONINFO").value_or("");
    if (word == "PROCESSDIE") {
      ProcessDie(LineValue(lines, "PID").value_or(""), "tcp");
    } else if (word == "SENDMESSAGE") {
      Deliver(lines);
    } else if (word == "SETSESSIONINFO") {
      keys_.Store(session, lines);
    } else if (word == "DELETE") {
      keys_.Delete(session);
    }

    std::vector<std::string> answer = answers_.For(word);
    auto fault = standin_.faults.find(word);
    if (fault != standin_.faults.end() && fault->second == "silence") {
      // Says nothing; waits for the client to give up.
      std::string ignored;
      while (ReadLine(fd, ignored, 1000, deadline)) {
      }
      return;
    }
    if (fault != standin_.faults.end() && fault->second == "close") {
      SendAll(fd, "OK\n");
      shutdown(fd, SHUT_WR);
    } else {
      if (fault != standin_.faults.end() && fault->second == "unknownkey") {
        answer = {"OK", "UNKNOWN_KEY=1", "ENCRANDKEY="};
      } else if (answer.empty() && IsKeyWord(word) && !session.empty()) {
        answer = keys_.Answer(word, session);
        if (answer.empty()) answer = {"ERROR", "-1"};  // the toolkit failed
        else answer.insert(answer.begin(), "OK");
      }
      if (answer.empty()) answer = DefaultAnswer(word);
      std::string out;
      for (const auto& a : answer) out += a + "\n";
      SendAll(fd, out);
    }

    // The client acknowledges the answer ("OK" or "ERROR"), except for the tray requests.
    std::string ack;
    bool got = ReadLine(fd, ack, 1000, deadline);
    rec_.Event("ack", {{"word", word}, {"ack", got ? ack : std::string()}});
  }

  // SENDMESSAGE: MSG and PARAM in decimal, COPYDATA "NONE" or "kind$length$text".
  void Deliver(const std::vector<std::string>& lines) {
    plat::ipc::WindowMessage m;
    m.msg = UINT(strtoul(LineValue(lines, "MSG").value_or("0").c_str(), nullptr, 10));
    std::string cd = LineValue(lines, "COPYDATA").value_or("NONE");
    long param = strtol(LineValue(lines, "PARAM").value_or("0").c_str(), nullptr, 10);
    if (cd != "NONE") {
      auto d1 = cd.find('$');
      auto d2 = d1 == std::string::npos ? d1 : cd.find('$', d1 + 1);
      if (d2 == std::string::npos) {
        rec_.Event("sendmessage-bad", {{"copydata", cd}});
        return;
      }
      m.copydata = true;
      m.kind = ULONG_PTR(strtoul(cd.substr(0, d1).c_str(), nullptr, 10));
      std::string text = cd.substr(d2 + 1);
      m.data.assign(text.begin(), text.end());
      rec_.Event("sendmessage", {{"msg", std::to_string(m.msg)}, {"length", cd.substr(d1 + 1, d2 - d1 - 1)}});
    } else {
      m.wparam = WPARAM(param);
      rec_.Event("sendmessage", {{"msg", std::to_string(m.msg)}});
    }
    OnWindowMessage(m, "tcp");
  }

  const Options& opt_;
  Answers answers_;
  Recorder rec_;
  StandIn standin_;
  KeyStore keys_;
  std::vector<std::unique_ptr<Conn>> conns_;  // changed by the accepting thread only
  std::mutex conns_mu_;
};

}  // namespace

std::optional<Options> ParseArgs(int argc, char** argv, std::string& error) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        error = std::string("missing value for ") + what;
        return nullptr;
      }
      return argv[++i];
    };
    const char* v = nullptr;
    if (a == "--config") {
      if (!(v = need("--config"))) return std::nullopt;
      o.config = v;
    } else if (a == "--port") {
      if (!(v = need("--port"))) return std::nullopt;
      char* end = nullptr;
      long p = strtol(v, &end, 10);
      if (!end || *end || p < 0 || p > 65535) {
        error = "bad port";
        return std::nullopt;
      }
      o.port = int(p);
    } else if (a == "--answers") {
      if (!(v = need("--answers"))) return std::nullopt;
      o.answers = v;
    } else if (a == "--record") {
      if (!(v = need("--record"))) return std::nullopt;
      o.record = v;
    } else if (a == "--ready") {
      if (!(v = need("--ready"))) return std::nullopt;
      o.ready = v;
    } else {
      error = "unknown argument " + a;
      return std::nullopt;
    }
  }
  return o;
}

bool Answers::Load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      by_word_[current];
      continue;
    }
    if (current.empty() || (!line.empty() && line[0] == '#')) continue;
    by_word_[current].push_back(line);
  }
  for (auto& [w, lines] : by_word_)
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return true;
}

std::vector<std::string> Answers::For(const std::string& word) const {
  auto it = by_word_.find(word);
  return it == by_word_.end() ? std::vector<std::string>{} : it->second;
}

std::string Recorder::Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void Recorder::Event(const std::string& channel, const std::vector<std::pair<std::string, std::string>>& fields) {
  if (file_.empty()) return;
  std::string line = channel;
  for (const auto& [k, v] : fields) line += "\t" + k + "=" + Escape(v);
  line += "\n";
  std::lock_guard<std::mutex> lock(mu_);
  // Only the user may read what clients sent.
  int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(fd);
}

std::string MaskPasswords(const std::string& request) {
  std::istringstream in(request);
  std::string out, line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos && eq + 1 < line.size()) {
      std::string name = line.substr(0, eq);
      for (auto& c : name) c = char(toupper((unsigned char)c));
      if (name.find("PWD") != std::string::npos || name.find("PASS") != std::string::npos) line = line.substr(0, eq + 1) + "***";
    }
    out += line + "\n";
  }
  return out;
}

std::optional<std::string> FinalName(const std::string& word) {
  if (word == "FETCH_ENC" || word == "SEARCH_ENC" || word == "GET_SEQ_NUM_ASYNC" || word == "DELETE") return "SESSIONINFO";
  if (IsKeyWord(word)) return "SECOPTION";
  if (word == "SETSESSIONINFO") return "ENCICCARDPWD";
  if (word == "SENDMESSAGE") return "COPYDATA";
  if (word == "PROCESSDIE" || word == "TVNINVISIBLE") return "PID";
  if (word == "REQUESTRANDOM") return "MODE";
  if (word == "SHOWCERTMANAGER" || word == "TVNVISIBLE") return "";  // no name lines
  return std::nullopt;
}

std::optional<int> ConfigPort(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    for (auto& c : line)
      if (c == '\t') c = ' ';
    if (line.rfind("TVNPort ", 0) == 0) return atoi(line.c_str() + 8);
  }
  return std::nullopt;
}

int Run(const Options& opt) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Answers answers;
  if (!opt.answers.empty() && !answers.Load(opt.answers)) {
    std::fprintf(stderr, "Torvane: cannot read %s\n", opt.answers.c_str());
    return 2;
  }
  Server server(opt, std::move(answers));
  return server.Run();
}

}  // namespace torvane
