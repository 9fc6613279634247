// QMRSetup: installs the secure-mail viewer package from the folder it is
// started in, registers its controls and writes the uninstall entry ("-i c",
// "-s"), or uninstalls it ("-ui").
#include <plat/child_env.h>
#include <plat/machine.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "setup.h"

namespace {

// The program asks for administrator rights: below high integrity on NT 6 it
// starts itself again at high integrity, as the machine's elevation setting
// allows, and ends with that run's code. Refused, it changes nothing: -1.
int RunElevated(char** argv) {
  if (plat::Machine().elevation != "grant") return -1;
  // The elevated run takes the machine's environment, not this one's.
  plat::ChildEnvironment env(plat::kIntegrityHigh);
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return -1;
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.envp()) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (plat::IsNT6OrLater() && plat::ProcessIntegrity() < plat::kIntegrityHigh) return RunElevated(argv);
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  qmrsetup::Setup setup(qmrsetup::ReadOptions(line));
  return setup.Run();
}
