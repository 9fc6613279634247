// A throwaway machine root per test: chosen Windows version, integrity,
// language, drives and media. Points NIMBRA_SYSROOT at it for this process
// (and for the processes the test starts) and restores the previous root after.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include <plat/machine.h>

#include "scoped_env.h"

namespace nimbra::test {

struct MachineSpec {
  enum class Os { Win95, Win98, WinXP, Vista, Win7, Win10 };
  Os os = Os::Win7;
  DWORD integrity = plat::kIntegrityMedium;
  LANGID language = 1042;
  DWORD codepage = 949;               // the ANSI code page (1252 for an English machine)
  char system_drive = 'C';
  bool program_files_env = true;      // false: "ProgramFiles" unset
  std::string elevation = "grant";    // grant | refuse | absent
};

// "Win7" and so on: for the traces of case tables.
inline const char* OsName(MachineSpec::Os os) {
  static const char* const names[] = {"Win95", "Win98", "WinXP", "Vista", "Win7", "Win10"};
  return names[int(os)];
}

// A machine of this version at this integrity, the rest as MachineSpec has it.
inline MachineSpec SpecAt(MachineSpec::Os os, DWORD integrity) {
  MachineSpec spec;
  spec.os = os;
  spec.integrity = integrity;
  return spec;
}

// "Win7, integrity 0x2000": the trace of a case table's row.
inline std::string OsAt(MachineSpec::Os os, DWORD integrity) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(integrity));
  return std::string(OsName(os)) + ", integrity 0x" + hex;
}

// For its scope this process runs at high integrity, as an elevated setup
// does on Windows: what only the machine's installer or owner changes (its
// class registry, machine.ini) is refused below high integrity on NT 6.
class AsInstaller {
 public:
  AsInstaller() = default;
  AsInstaller(const AsInstaller&) = delete;
  AsInstaller& operator=(const AsInstaller&) = delete;

 private:
  ScopedEnv high_{"NIMBRA_INTEGRITY", "0x3000"};
};

class ScratchMachine {
 public:
  explicit ScratchMachine(const MachineSpec& spec = {});
  explicit ScratchMachine(const plat::MachineConfig& cfg);
  ~ScratchMachine();
  ScratchMachine(const ScratchMachine&) = delete;
  ScratchMachine& operator=(const ScratchMachine&) = delete;

  const std::filesystem::path& root() const { return root_; }
  plat::MachineConfig& config() { return cfg_; }
  // Writes config() back and reloads it in this process.
  void Apply();
  // Adds or replaces a drive (its files under drives/<letter>/).
  void SetDrive(char letter, plat::DriveType type, bool media = true);
  // The host path of a Windows path on this machine (parents created).
  std::filesystem::path Host(const std::string& winpath) const;
  // Writes a file by Windows path (host-side, no integrity checks).
  void PutFile(const std::string& winpath, const std::string& bytes) const;

  static plat::MachineConfig ConfigFor(const MachineSpec& spec);

 private:
  std::filesystem::path root_;
  plat::MachineConfig cfg_;
  std::string saved_root_;
  bool had_saved_ = false;
};

// Runs a program with an argument vector (never a shell line), its standard
// error into this test's (where a failing test shows it, sanitizer reports
// included). Standard output goes to out when given, else it is dropped;
// cwd, when given, is the folder it runs in. The exit status, or -1.
int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr, const std::filesystem::path& cwd = {});

// The build's folders: its root, libraries, programs, the test doubles
// (fakes), the source tree.
std::filesystem::path BuildDir();
std::filesystem::path BuildLibDir();
std::filesystem::path BuildBinDir();
std::filesystem::path BuildFakesDir();
std::filesystem::path SourceDir();
// A fresh empty temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace nimbra::test
