#include <plat/winpath.h>

#include "machine_fixture.h"

#include "child_process.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace nimbra::test {

namespace {
// Whether this is the test program's own process, not a child a death test
// forked: a child that exits runs the static destructors too, and must not
// remove the folders and machines its parent still uses (a fixture made once
// per program).
const pid_t kTestProcess = getpid();
bool InTestProcess() { return getpid() == kTestProcess; }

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
  c.codepage = spec.codepage;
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

namespace {
// The machines alive, the latest last, and the root in force before any.
std::vector<const ScratchMachine*>& LiveMachines() {
  static std::vector<const ScratchMachine*> live;
  return live;
}
std::optional<std::string>& RootBeforeAny() {
  static std::optional<std::string> root;
  return root;
}
}  // namespace

ScratchMachine::ScratchMachine(const plat::MachineConfig& cfg) : cfg_(cfg) {
  root_ = MakeTemp("nimbra-machine-");
  if (const char* prev = getenv("NIMBRA_SYSROOT")) {
    saved_root_ = prev;
    had_saved_ = true;
  }
  if (LiveMachines().empty()) RootBeforeAny() = had_saved_ ? std::optional<std::string>(saved_root_) : std::nullopt;
  LiveMachines().push_back(this);
  Apply();
}

// The machine in force afterwards is the latest one still alive, else the
// one before the first: a machine a fixture replaces by a newer one ends
// after the newer one began, and must not bring back the root it found (its
// predecessor's, or none, which is the user's own machine).
ScratchMachine::~ScratchMachine() {
  auto& live = LiveMachines();
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
  if (!live.empty()) setenv("NIMBRA_SYSROOT", live.back()->root_.c_str(), 1);
  else if (RootBeforeAny()) setenv("NIMBRA_SYSROOT", RootBeforeAny()->c_str(), 1);
  else unsetenv("NIMBRA_SYSROOT");
  plat::ReloadMachine();
  std::error_code ec;
  if (!getenv("NIMBRA_KEEP_MACHINE") && InTestProcess()) fs::remove_all(root_, ec);
}

void ScratchMachine::Apply() {
  {
    // The test sets the machine up as its owner would, not as a process on it.
    AsInstaller owner;
    if (!plat::WriteMachine(root_, cfg_)) {
      perror("ScratchMachine: machine.ini");
      abort();
    }
  }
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
  ChildProcess p(ChildOptions{.args = args, .cwd = cwd, .capture_stdout = out != nullptr, .keep_stderr = true});
  if (!p.started()) return -1;
  // Generous: key generation under the sanitizers on a loaded machine is slow.
  int rc = p.Wait(std::chrono::minutes(10));
  if (out) *out = p.Output();
  return rc;
}

namespace {
constexpr char kSourceMarker[] = "nimbra-source-dir.txt";

// Found at run time rather than compiled in, so that the objects of this library
// are the same in every checkout (and ccache shares them): NIMBRA_BUILD_DIR, else
// the nearest folder above this program that holds the marker configure writes.
const fs::path& BuildRoot() {
  static const fs::path root = [] {
    if (const char* env = getenv("NIMBRA_BUILD_DIR"); env && *env) return fs::path(env);
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    for (fs::path d = exe.parent_path(); !ec && !d.empty(); d = d.parent_path()) {
      if (fs::exists(d / kSourceMarker, ec)) return d;
      if (d == d.root_path()) break;
    }
    fprintf(stderr, "%s: no build folder (%s) above this program; set NIMBRA_BUILD_DIR\n", exe.c_str(), kSourceMarker);
    abort();
  }();
  return root;
}
}  // namespace

fs::path BuildDir() { return BuildRoot(); }
fs::path BuildLibDir() { return BuildRoot() / "lib"; }
fs::path BuildBinDir() { return BuildRoot() / "bin"; }
fs::path BuildFakesDir() { return BuildRoot() / "fakes"; }
fs::path SourceDir() {
  static const fs::path dir = [] {
    std::ifstream in(BuildRoot() / kSourceMarker);
    std::string line;
    std::getline(in, line);
    return fs::path(line);
  }();
  return dir;
}

TempDir::TempDir() : path_(MakeTemp("nimbra-tmp-")) {}
TempDir::~TempDir() {
  if (!InTestProcess()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace nimbra::test
