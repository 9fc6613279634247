// QMRSetup: installs the secure-mail viewer package from the folder it is
// started in, registers its controls and writes the uninstall entry ("-i c",
// "-s"), or uninstalls it ("-ui").
#include <plat/machine.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "setup.h"

extern char** environ;

namespace {

// The program asks for administrator rights: below high integrity on NT 6 it
// starts itself again at high integrity, as the machine's elevation setting
// allows, and ends with that run's code. Refused, it changes nothing: -1.
int RunElevated(char** argv) {
  if (plat::Machine().elevation != "grant") return -1;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view s(*e);
    // A higher run takes none of the caller's loader variables.
    if (s.rfind("NIMBRA_INTEGRITY=", 0) == 0 || s.rfind("LD_", 0) == 0) continue;
    env.emplace_back(s);
  }
  env.push_back("NIMBRA_INTEGRITY=0x3000");
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return -1;
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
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
