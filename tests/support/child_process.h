// One owner of a program a test starts: an argument vector (never a shell
// line), its own process group, optional environment additions, output to
// files or dropped. The destructor ends the whole group and reaps it, so no
// test leaves a process behind, even when an assertion returns early.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nimbra::test {

struct ChildOptions {
  std::vector<std::string> args{};                          // args[0] is looked up on PATH
  std::vector<std::pair<std::string, std::string>> env{};   // added to (or replacing in) this environment
  std::vector<std::string> unset_env{};                     // removed from the child's environment
  std::filesystem::path cwd{};                              // empty: this process's folder
  std::filesystem::path stdout_file{}, stderr_file{};         // empty: dropped
  bool capture_stdout = false;                              // read it back with Output() after Wait()
  // Standard error goes to this process's own (stderr_file ignored): a
  // program under test then leaves its sanitizer reports in the test's log.
  bool keep_stderr = false;
  std::vector<std::pair<int, int>> fds{};                   // {descriptor here, its number in the child}, e.g. a socket as fd 3
  // Killed (SIGKILL) when the thread that started it ends: so a test process
  // that crashes or is killed leaves no server behind. Only for programs
  // started on the main thread (a helper thread's end would kill them early).
  bool die_with_parent = false;
};

class ChildProcess {
 public:
  // Starts the program; started() tells whether it is running.
  explicit ChildProcess(ChildOptions opts);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True while the program has not ended. An ended program stays a zombie
  // until Stop() (or the destructor) reaps it.
  bool Running();
  // Waits for the end: the exit status, or -1 when it was killed by a signal
  // or did not end within the timeout (it keeps running then).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Ends the group: SIGTERM, then SIGKILL after grace; whatever the program
  // left in its group is killed; reaps. Returns the status as Wait.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Captured standard output (capture_stdout), complete after Wait()/Stop().
  const std::string& Output();
  // Waits for the next line the program prints (capture_stdout), newline
  // dropped: how a program announces that it is ready. False when its output
  // ends or the time-out passes first.
  bool NextLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void Drain(bool block);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int status_ = -2;  // -2: not ended yet
  bool reaped_ = false;
  std::string output_;
  size_t line_pos_ = 0;  // NextLine has returned output_ up to here
};

// Polls pred until it holds or timeout passes, backing off from 1 ms to 50 ms:
// for conditions no event announces (a daemon's socket appearing). Never a
// fixed sleep in place of a condition.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A TCP port on 127.0.0.1 that was free a moment ago. A daemon started on it
// may still lose a race: start it in a loop of a few tries and pick again when it fails to listen.
int PickFreePort();

// A socket listening on 127.0.0.1 at a port the kernel picked (backlog 4):
// its descriptor, the caller's to close, or -1; the port goes to *port.
int ListenOnLoopback(int* port);

// A socket bound to 127.0.0.1 at a port the kernel picked and never
// listening: a connection to that port is refused, and no other process can
// take the port while the socket is open. Its descriptor (the caller's to
// close) or -1; the port goes to *port.
int RefusingLoopbackPort(int* port);

}  // namespace nimbra::test
