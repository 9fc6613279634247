#include "child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace nimbra::test {
namespace {

int OpenOut(const std::filesystem::path& p) {
  if (p.empty()) return open("/dev/null", O_WRONLY | O_CLOEXEC);
  return open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// What the child of vfork needs, made before it: the child then only reads.
struct ExecPlan {
  char** argv;
  char** envp;
  int out, err, in;
  std::string cwd;
  const std::vector<std::pair<int, int>>* fds;
  bool die_with_parent;
  pid_t parent;
};

// The child's side, up to exec: system calls only.
[[noreturn]] __attribute__((noinline)) void RunChild(const ExecPlan& p) {
  setpgid(0, 0);
  // The parent may have died before the request took hold.
  if (p.die_with_parent && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != p.parent)) _exit(127);
  if (p.in >= 0) dup2(p.in, 0);
  if (p.out >= 0) dup2(p.out, 1);
  if (p.err >= 0) dup2(p.err, 2);
  for (const auto& [here, there] : *p.fds) {
    if (here == there) fcntl(there, F_SETFD, 0);  // keep it across exec
    else dup2(here, there);
  }
  if (!p.cwd.empty() && chdir(p.cwd.c_str()) != 0) _exit(127);
  execvpe(p.argv[0], p.argv, p.envp);
  _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(ChildOptions opts) {
  if (opts.args.empty()) return;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& u : opts.unset_env) drop = drop || key == u;
    for (const auto& [k, v] : opts.env) drop = drop || key == k;
    if (!drop) envs.emplace_back(kv);
  }
  for (const auto& [k, v] : opts.env) envs.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : opts.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2] = {-1, -1};
  if (opts.capture_stdout && pipe2(fds, O_CLOEXEC) != 0) return;
  ExecPlan plan{argv.data(), envp.data(), opts.capture_stdout ? fds[1] : OpenOut(opts.stdout_file),
                opts.keep_stderr ? -1 : OpenOut(opts.stderr_file), open("/dev/null", O_RDONLY | O_CLOEXEC),
                opts.cwd.string(), &opts.fds, opts.die_with_parent, getpid()};
  // vfork: the child only makes system calls until exec, and a fork of a
  // sanitized test process would copy its page tables (hundreds of MiB of
  // mappings) for every program a test starts.
  const pid_t pid = vfork();
  if (pid == 0) RunChild(plan);
  if (pid > 0) setpgid(pid, pid);  // both sides set it: no race with an early kill
  for (int fd : {plan.out, plan.err, plan.in})
    if (fd >= 0) close(fd);
  if (opts.capture_stdout) {
    out_fd_ = fds[0];
    if (pid < 0) {
      close(out_fd_);
      out_fd_ = -1;
    }
  }
  pid_ = pid > 0 ? pid : -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Stop(std::chrono::seconds(2));  // reaps even a program that ended
  if (out_fd_ >= 0) close(out_fd_);
}

void ChildProcess::Drain(bool block) {
  if (out_fd_ < 0) return;
  char buf[4096];
  for (;;) {
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, block ? 100 : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      return;
    }
    output_.append(buf, size_t(n));
  }
}

// The program is left a zombie when it ends and reaped only by Stop: while it
// is one, its pid (which is also its group's id) cannot be given to another
// process, so the group kill in Stop never reaches a stranger that got the
// number again (pids wrap quickly on a busy machine).
bool ChildProcess::Running() {
  if (pid_ <= 0 || status_ != -2) return false;
  Drain(false);
  siginfo_t si{};
  int r;
  while ((r = waitid(P_PID, (id_t)pid_, &si, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
  }
  if (r < 0) {  // reaped by someone else: nothing of ours to wait for
    reaped_ = true;
    status_ = -1;
    return false;
  }
  if (si.si_pid != pid_) return true;
  status_ = si.si_code == CLD_EXITED ? si.si_status : -1;
  return false;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto end = std::chrono::steady_clock::now() + timeout;
  // The pipe is read while waiting so that a chatty child never blocks on it.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) return -1;
    if (out_fd_ >= 0)
      Drain(true);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Drain(true);
  return status_;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || reaped_) return status_ == -2 ? -1 : status_;
  if (Running()) {
    kill(-pid_, SIGTERM);
    if (Wait(grace) == -1 && Running()) kill(-pid_, SIGKILL);
  }
  // Whatever the program left in its group; the unreaped leader keeps the id ours.
  kill(-pid_, SIGKILL);
  int st = 0;
  pid_t r;
  while ((r = waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (r == pid_ && status_ == -2) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  Drain(false);
  return status_ == -2 ? -1 : status_;
}

const std::string& ChildProcess::Output() {
  Drain(false);
  return output_;
}

bool ChildProcess::NextLine(std::string* line, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl = output_.find('\n', line_pos_);
    if (nl != std::string::npos) {
      *line = output_.substr(line_pos_, nl - line_pos_);
      line_pos_ = nl + 1;
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (out_fd_ < 0 || left.count() <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    Drain(false);
  }
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
    if (step < std::chrono::milliseconds(50)) step *= 2;
  }
}

int PickFreePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

namespace {

// A TCP socket bound to 127.0.0.1 at a port the kernel picks, listening with
// the given backlog (none when 0): its descriptor or -1, the port to *port.
int BindLoopback(int* port, int backlog) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (backlog && listen(s, backlog) != 0) ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return -1;
  }
  if (port) *port = ntohs(a.sin_port);
  return s;
}

}  // namespace

int ListenOnLoopback(int* port) { return BindLoopback(port, 4); }

int RefusingLoopbackPort(int* port) { return BindLoopback(port, 0); }

}  // namespace nimbra::test
