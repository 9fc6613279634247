// Processes over posix_spawn, pidfds and /proc. A started program is reaped by
// a thread of its own (Windows leaves no zombies); its pidfd, taken before the
// reaper can run, keeps naming that process even once its id is reused.
#include <plat/process.h>

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <plat/child_env.h>
#include <plat/handles.h>
#include <plat/machine.h>
#include <plat/system.h>
#include <plat/text.h>
#include <plat/winpath.h>

namespace fs = std::filesystem;

namespace plat {
namespace {

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

int PidfdOpen(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

struct ProcessObject : KernelObject {
  ProcessObject(pid_t p, int fd) : pid(p), pidfd(fd) {}
  ~ProcessObject() override {
    if (pidfd >= 0) close(pidfd);
  }
  const char* kind() const override { return "process"; }
  pid_t pid;
  int pidfd;
};

// The thread placeholder of PROCESS_INFORMATION: a handle to close, nothing more.
struct ThreadPlaceholder : KernelObject {
  const char* kind() const override { return "thread"; }
};

// Blank-separated or quoted pieces of a command line.
std::vector<std::string> Pieces(std::string_view cmd) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < cmd.size()) {
    while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
    if (i >= cmd.size()) break;
    std::string piece;
    while (i < cmd.size() && cmd[i] != ' ' && cmd[i] != '\t') {
      if (cmd[i] == '"') {
        size_t end = cmd.find('"', i + 1);
        if (end == std::string_view::npos) end = cmd.size();
        piece.append(cmd.substr(i + 1, end - i - 1));
        i = end == cmd.size() ? end : end + 1;
      } else {
        piece.push_back(cmd[i++]);
      }
    }
    out.push_back(std::move(piece));
  }
  return out;
}

void Reap(pid_t pid) {
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool SameUser(pid_t pid) {
  struct stat st {};
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == getuid();
}

}  // namespace
}  // namespace plat

using namespace plat;

PLAT_API BOOL CreateProcessA(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                             LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA, LPPROCESS_INFORMATION info) {
  if (!application || !*application || !info || environment) return Fail(ERROR_INVALID_PARAMETER);
  std::string name(application);
  if (AsciiLower(fs::path(name).extension().string()) != ".exe") return Fail(ERROR_FILE_NOT_FOUND);
  auto host = HostPath(name);
  std::error_code ec;
  if (!host || !fs::is_regular_file(*host, ec)) return Fail(ERROR_FILE_NOT_FOUND);
  if (access(host->c_str(), X_OK) != 0) return Fail(ERROR_ACCESS_DENIED);
  std::optional<fs::path> cwd;
  if (currentDirectory && *currentDirectory) {
    cwd = HostPath(currentDirectory);
    if (!cwd || !fs::is_directory(*cwd, ec)) return Fail(ERROR_INVALID_PARAMETER);
  }

  std::vector<std::string> args{host->string()};
  if (commandLine) {
    auto pieces = Pieces(commandLine);
    if (!pieces.empty()) args.insert(args.end(), pieces.begin() + 1, pieces.end());
  }
  // The program runs at this process's integrity, in this machine root.
  ChildEnvironment env(ProcessIntegrity());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
  // The program runs in a group of its own: a stop of the caller's group
  // (a terminal's Ctrl-C) is not the program's.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, host->c_str(), &fa, &attr, argv.data(), env.envp());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(rc == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
  int fd = PidfdOpen(pid);
  Reap(pid);
  info->hProcess = AllocHandle(std::make_shared<ProcessObject>(pid, fd));
  info->hThread = AllocHandle(std::make_shared<ThreadPlaceholder>());
  info->dwProcessId = DWORD(pid);
  info->dwThreadId = 0;
  return TRUE;
}

PLAT_API HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  if (processId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int fd = PidfdOpen(pid_t(processId));
  if (fd < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!SameUser(pid_t(processId))) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return AllocHandle(std::make_shared<ProcessObject>(pid_t(processId), fd));
}

PLAT_API DWORD GetModuleBaseNameA(HANDLE process, HMODULE module, LPSTR name, DWORD size) {
  auto p = HandleAs<ProcessObject>(process);
  if (!p || module || !name || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD n = PlatProcessImageName(DWORD(p->pid), name, size);
  // The id may have passed to another process since the handle was opened.
  if (n && p->pidfd >= 0 && syscall(SYS_pidfd_send_signal, p->pidfd, 0, nullptr, 0) != 0) n = 0;
  if (!n) SetLastError(ERROR_INVALID_PARAMETER);
  return n;
}

PLAT_API BOOL TerminateProcess(HANDLE process, UINT) {
  auto p = HandleAs<ProcessObject>(process);
  if (!p || p->pidfd < 0) return Fail(ERROR_INVALID_HANDLE);
  if (syscall(SYS_pidfd_send_signal, p->pidfd, SIGKILL, nullptr, 0) != 0) return Fail(ERROR_ACCESS_DENIED);
  return TRUE;
}

PLAT_API DWORD GetProcessId(HANDLE process) {
  auto p = HandleAs<ProcessObject>(process);
  return p ? DWORD(p->pid) : 0;
}
