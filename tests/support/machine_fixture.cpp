#include <plat/winpath.h>

#include "machine_fixture.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <fstream>

namespace fs = std::filesystem;

namespace nimbra::test {

namespace {
fs::path MakeTemp(const char* prefix) {
  std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  char* p = mkdtemp(templ.data());
  if (!p) abort();
  return fs::path(p);
}
}  // namespace

plat::MachineConfig ScratchMachine::ConfigFor(const MachineSpec& spec) {
  plat::MachineConfig c = plat::DefaultMachine();
  using Os = MachineSpec::Os;
  switch (spec.os) {
    case Os::Win95:
      c.major = 4, c.minor = 0, c.build = 950, c.platform_id = 1, c.csd = "", c.sp_major = 0;
      break;
    case Os::Win98:
      c.major = 4, c.minor = 10, c.build = 2222, c.platform_id = 1, c.csd = " A ", c.sp_major = 0;
      break;
    case Os::WinXP:
      c.major = 5, c.minor = 1, c.build = 2600, c.platform_id = 2, c.csd = "Service Pack 3", c.sp_major = 3;
      break;
    case Os::Vista:
      c.major = 6, c.minor = 0, c.build = 6002, c.platform_id = 2, c.csd = "Service Pack 2", c.sp_major = 2;
      break;
    case Os::Win7:
      c.major = 6, c.minor = 1, c.build = 7601, c.platform_id = 2, c.csd = "Service Pack 1", c.sp_major = 1;
      break;
    case Os::Win10:
      c.major = 10, c.minor = 0, c.build = 19045, c.platform_id = 2, c.csd = "", c.sp_major = 0;
      break;
  }
  c.integrity = spec.integrity;
  c.language = spec.language;
  c.elevation = spec.elevation;
  std::string sys(1, spec.system_drive);
  sys += ":";
  c.system_root = sys + "\\Windows";
  c.profile.clear();
  if (spec.system_drive != 'C') {
    for (auto& d : c.drives)
      if (d.letter == 'C') d.letter = spec.system_drive;
  }
  if (!spec.program_files_env) c.environment["ProgramFiles"] = "";
  return c;
}

ScratchMachine::ScratchMachine(const MachineSpec& spec) : ScratchMachine(ConfigFor(spec)) {}

ScratchMachine::ScratchMachine(const plat::MachineConfig& cfg) : cfg_(cfg) {
  root_ = MakeTemp("nimbra-machine-");
  if (const char* prev = getenv("NIMBRA_SYSROOT")) {
    saved_root_ = prev;
    had_saved_ = true;
  }
  Apply();
}

ScratchMachine::~ScratchMachine() {
  if (had_saved_) setenv("NIMBRA_SYSROOT", saved_root_.c_str(), 1);
  else unsetenv("NIMBRA_SYSROOT");
  plat::ReloadMachine();
  std::error_code ec;
  if (!getenv("NIMBRA_KEEP_MACHINE")) fs::remove_all(root_, ec);
}

void ScratchMachine::Apply() {
  plat::WriteMachine(root_, cfg_);
  setenv("NIMBRA_SYSROOT", root_.c_str(), 1);
  plat::ReloadMachine();
  plat::Machine();
}

void ScratchMachine::SetDrive(char letter, plat::DriveType type, bool media) {
  letter = char(toupper((unsigned char)letter));
  for (auto& d : cfg_.drives)
    if (d.letter == letter) {
      d.type = type;
      d.media = media;
      Apply();
      return;
    }
  plat::Drive d;
  d.letter = letter;
  d.type = type;
  d.media = media;
  cfg_.drives.push_back(d);
  Apply();
}

fs::path ScratchMachine::Host(const std::string& winpath) const {
  auto h = plat::HostPath(winpath);
  if (!h) return {};
  std::error_code ec;
  fs::create_directories(h->parent_path(), ec);
  return *h;
}

void ScratchMachine::PutFile(const std::string& winpath, const std::string& bytes) const {
  fs::path h = Host(winpath);
  std::ofstream out(h, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

int RunProgram(const std::vector<std::string>& args, std::string* out, const fs::path& cwd) {
  if (args.empty()) return -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path BuildLibDir() { return NIMBRA_BINARY_DIR "/lib"; }
fs::path BuildBinDir() { return NIMBRA_BINARY_DIR "/bin"; }
fs::path SourceDir() { return NIMBRA_SOURCE_DIR; }

TempDir::TempDir() : path_(MakeTemp("nimbra-tmp-")) {}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace nimbra::test
