// The session manager stand-in as a test starts it: a second process with its
// record and ready files in a test folder, the events it records read back,
// and one-exchange TCP clients. Header-only.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "machine_fixture.h"

namespace nimbra::test::torvane {

namespace fs = std::filesystem;
using Event = std::map<std::string, std::string>;

inline std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == '0' ? '\0' : c);
  }
  return out;
}

// Wakes a waiter when a file in one folder is written or moved in (the record
// and ready files of the stand-in), or when the stand-in ends: conditions are
// re-checked on those events, never on a clock.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& dir) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY);
  }
  ~FolderWatch() {
    if (fd_ >= 0) close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // True once pred holds; false when the time-out passes or the process
  // behind pidfd ends with pred still false.
  bool WaitFor(const std::function<bool()>& pred, int pidfd, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (pred()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return false;
      pollfd p[2] = {{fd_, POLLIN, 0}, {pidfd, POLLIN, 0}};
      int r = poll(p, pidfd >= 0 ? 2 : 1, int(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return pred();
      if (pidfd >= 0 && (p[1].revents & POLLIN)) return pred();
      char buf[4096];
      while (read(fd_, buf, sizeof buf) > 0) {
      }
    }
  }

 private:
  int fd_;
};

class Torvane {
 public:
  // Starts the stand-in; with wait, returns once it has published its port (or
  // ended). The bound is a hang's: a sanitized start on a loaded machine may
  // take many seconds, and the wait ends at the file's write, not the bound.
  // Its own reasons for stopping (a port or mailslot taken) go to the test's log.
  Torvane(const fs::path& dir, std::vector<std::string> extra, bool wait = true) : dir_(dir), watch_(dir) {
    std::vector<std::string> args = {(nimbra::test::BuildBinDir() / "Torvane").string(), "--record",
                                     (dir / "record.txt").string(), "--ready", (dir / "ready.txt").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<nimbra::test::ChildProcess>(nimbra::test::ChildOptions{.args = args, .keep_stderr = true});
    if (proc_->started()) pidfd_ = int(syscall(SYS_pidfd_open, proc_->pid(), 0));
    if (wait) watch_.WaitFor([&] { return ReadPort(); }, pidfd_, std::chrono::minutes(2));
  }
  // Why no port was published: the stand-in still starting, or how it ended.
  std::string NoPortReason() {
    if (!proc_ || !proc_->started()) return "the stand-in did not start";
    if (proc_->Running()) return "the stand-in published no port in time";
    return "the stand-in ended with " + std::to_string(proc_->Wait(std::chrono::milliseconds(0)));
  }
  ~Torvane() {
    proc_.reset();
    if (pidfd_ >= 0) close(pidfd_);
  }
  int ExitCode() { return proc_->Wait(); }
  int port() const { return port_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }

  std::vector<Event> Events() {
    std::vector<Event> out;
    std::ifstream in(dir_ / "record.txt");
    std::string line;
    while (std::getline(in, line)) {
      Event e;
      std::stringstream ss(line);
      std::string field;
      std::getline(ss, field, '\t');
      e["channel"] = field;
      while (std::getline(ss, field, '\t')) {
        auto eq = field.find('=');
        e[field.substr(0, eq)] = Unescape(field.substr(eq + 1));
      }
      out.push_back(e);
    }
    return out;
  }
  // The first recorded event that holds every given field, once it is recorded.
  std::optional<Event> WaitFor(const Event& want) {
    std::optional<Event> found;
    watch_.WaitFor(
        [&] {
          for (const auto& e : Events()) {
            bool ok = true;
            for (const auto& [k, v] : want) ok = ok && e.count(k) && e.at(k) == v;
            if (ok) {
              found = e;
              return true;
            }
          }
          return false;
        },
        pidfd_);
    return found;
  }

  // True once n recorded events hold every given field.
  bool WaitForCount(const Event& want, size_t n) {
    return watch_.WaitFor(
        [&] {
          size_t seen = 0;
          for (const auto& e : Events()) {
            bool ok = true;
            for (const auto& [k, v] : want) ok = ok && e.count(k) && e.at(k) == v;
            seen += ok ? 1 : 0;
          }
          return seen >= n;
        },
        pidfd_);
  }

  // One exchange: the request, then the acknowledgement when given, then the
  // end of our writing. The stand-in reads the ack after its answer and then
  // closes, so the answer is everything up to the end of the stream. Without
  // an ack (tray requests, words the stand-in does not know) the end of our
  // writing ends its wait for one.
  std::vector<std::string> Exchange(const std::string& request, const char* ack = "OK\n") {
    std::vector<std::string> lines;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return lines;
    }
    std::string out = request + (ack ? ack : "");
    (void)!write(fd, out.data(), out.size());
    shutdown(fd, SHUT_WR);
    std::string buf;
    char chunk[512];
    for (;;) {
      // A bound on a hung stand-in only; the answer ends with the stream.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
    }
    close(fd);
    std::stringstream ss(buf);
    std::string line;
    while (std::getline(ss, line)) lines.push_back(line);
    return lines;
  }

 private:
  bool ReadPort() {
    std::ifstream in(dir_ / "ready.txt");
    std::string line;
    if (std::getline(in, line) && line.rfind("port=", 0) == 0) port_ = std::stoi(line.substr(5));
    return port_ > 0;
  }

  fs::path dir_;
  FolderWatch watch_;
  std::unique_ptr<nimbra::test::ChildProcess> proc_;
  int pidfd_ = -1;
  int port_ = 0;
};

}  // namespace nimbra::test::torvane
