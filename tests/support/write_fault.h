// The platform's write-fault seam for one scope, real faults (a file-size
// limit, modes that bind root too), and what a folder tree holds byte for
// byte: after an injected failure a medium must hold what it held before, with
// no temporary file beside it.
#pragma once
#include <linux/capability.h>
#include <plat/replace.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace nimbra::test {

class ScopedWriteFault {
 public:
  explicit ScopedWriteFault(const plat::WriteFault& fault) { plat::SetWriteFaultForTest(fault); }
  ~ScopedWriteFault() { plat::ClearWriteFaultForTest(); }
  ScopedWriteFault(const ScopedWriteFault&) = delete;
  ScopedWriteFault& operator=(const ScopedWriteFault&) = delete;
};

// The pipe a writer stopped by KillWriterMidway reports on.
inline int g_midway_pipe = -1;

// Runs writer in a forked child that stops where the whole-file writer has
// every new content written aside and nothing moved yet, and kills it there
// with SIGKILL (then reaps it): what a writer killed midway leaves on the
// medium. True when the child got there (within the deadline) and was killed.
inline bool KillWriterMidway(const std::function<void()>& writer, int deadline_ms = 60000) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(ready[0]);
    g_midway_pipe = ready[1];
    plat::WriteFault stop;
    stop.after_written = [] {
      const char c = 'w';
      (void)!::write(g_midway_pipe, &c, 1);
      for (;;) ::pause();
    };
    plat::SetWriteFaultForTest(stop);
    writer();
    ::_exit(3);  // it wrote nothing whole
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char c = 0;
  const bool reached = ::poll(&p, 1, deadline_ms) == 1 && ::read(ready[0], &c, 1) == 1;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  return reached && WIFSIGNALED(status);
}

// Runs writer in a forked child that is killed (SIGKILL, then reaped) once
// the first file of a set written together is in place and before the next
// one moves: a writer killed between the files of one entry. True when the
// child died there.
inline bool KillWriterBetweenFiles(const std::function<void()>& writer) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    plat::WriteFault stop;
    stop.after_swapped = [](size_t index) {
      if (index == 0) ::kill(::getpid(), SIGKILL);
    };
    plat::SetWriteFaultForTest(stop);
    writer();
    ::_exit(3);  // it got past its first file
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Writes past this many bytes fail in this process and in those it starts
// while the scope lasts (SIGXFSZ ignored: the write fails midway as on a full
// disk). For processes the seam above does not reach, such as the broker.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{bytes, old_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// While it lives, this thread reads, searches and writes files as their modes
// say even when it runs as root: the capabilities that let root past a mode
// are dropped from the thread's effective set (Linux keeps them per thread)
// and taken up again when it goes. So a mode-0 folder is a real "cannot be
// searched" and a mode-0200 file a real "cannot be read" for the code under
// test, as for any other user.
class ModesBindThisThread {
 public:
  ModesBindThisThread() {
    if (syscall(SYS_capget, &head_, old_) != 0) return;
    __user_cap_data_struct now[2] = {old_[0], old_[1]};
    now[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = syscall(SYS_capset, &head_, now) == 0;
  }
  ~ModesBindThisThread() {
    if (dropped_) syscall(SYS_capset, &head_, old_);
  }
  ModesBindThisThread(const ModesBindThisThread&) = delete;
  ModesBindThisThread& operator=(const ModesBindThisThread&) = delete;
  // Whether modes bind here: dropped, or never root's to drop.
  bool ok() const { return dropped_ || geteuid() != 0; }

 private:
  __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct old_[2] = {};
  bool dropped_ = false;
};

// Every file below a host folder (relative path, content); folders end in "/".
inline std::map<std::string, std::string> TreeBytes(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), dir, ec).string();
    if (it->is_directory(ec)) {
      out[rel + "/"] = "";
    } else {
      std::ifstream f(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(f), {});
    }
  }
  return out;
}

}  // namespace nimbra::test
