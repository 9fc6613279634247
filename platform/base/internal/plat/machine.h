// The machine root: one folder that stands for one Windows machine (version,
// integrity, language, drives, registry, environment). C++ interface shared by
// the platform services and the test helper; libraries above the platform
// reach the machine through the Win32 calls only.
#pragma once
#include <plat/base.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum class DriveType : UINT {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6
};

struct Drive {
  char letter = 'C';  // upper case
  DriveType type = DriveType::Fixed;
  bool media = true;           // false: a removable or CD drive with nothing in it
  std::filesystem::path host;  // where its files live on the host
  std::string label;
  DWORD serial = 0;
};

// Integrity levels as the last sub-authority of the token's integrity SID.
enum : DWORD {
  kIntegrityUntrusted = 0x0000,
  kIntegrityLow = 0x1000,
  kIntegrityMedium = 0x2000,
  kIntegrityMediumPlus = 0x2100,
  kIntegrityHigh = 0x3000,
  kIntegritySystem = 0x4000,
};

struct MachineConfig {
  DWORD major = 6, minor = 1, build = 7601, platform_id = 2;
  std::string csd = "Service Pack 1";
  WORD sp_major = 1, sp_minor = 0, suite_mask = 0x100;
  BYTE product_type = 1;
  DWORD integrity = kIntegrityMedium;
  LANGID language = 1042;
  UINT codepage = 949;
  std::string user = "user";
  std::string computer = "NIMBRA-PC";
  std::string system_root = "C:\\Windows";
  std::string profile;  // default: <system drive>\Users\<user> (NT6) or Documents and Settings (NT5)
  std::string mac = "00-1A-2B-3C-4D-5E";
  std::string disk_serial = "NIMBRA0000000001";
  std::string elevation = "grant";                 // grant | refuse | absent
  bool virtualization = false;                     // redirect refused writes to the profile's VirtualStore
  std::string shell_opener = "xdg-open";           // host program that opens http/https addresses
  // [smartcard] socket: where this machine's smart-card service (pcscd)
  // listens, for the processes it starts at high integrity; empty: pcsc-lite's own.
  std::string smartcard_socket;
  // [html] user_agent: what the page window tells a plug-in it is.
  std::string user_agent = "Mozilla/5.0 (Windows NT 6.1; rv:52.0) Gecko/20100101 Firefox/52.0";
  std::vector<std::string> hidden_exports;         // system exports this machine lacks
  std::vector<std::string> failing_exports;        // crypt calls present here that fail (NTE_FAIL)
  std::map<std::string, std::string> environment;  // Windows environment (names case-insensitive)
  // [hardware]: the disks, adapters and NetBIOS answer the hardware queries
  // give on this machine (see plat/hardware.h); empty: the host's own.
  std::map<std::string, std::string> hardware;
  // [loopback]: a port of this machine's 127.0.0.1 that the host serves on
  // another port (a test's picked one, where the product's port is fixed);
  // a port not named is itself.
  std::map<int, int> loopback_ports;
  std::vector<Drive> drives;
};

// The root in force for this process: NIMBRA_SYSROOT, else the per-user default,
// created with defaults on first use. A copy: a reload may change the root while
// a caller still uses the one it read.
PLAT_CXX std::filesystem::path MachineRoot();
PLAT_CXX const MachineConfig& Machine();
// Re-reads machine.ini (tests change the machine between cases).
PLAT_CXX void ReloadMachine();
// Writes a machine root with this configuration (creates drives/ and registry/);
// false (errno EACCES) for the root in force below high integrity on NT 6.
[[nodiscard]] PLAT_CXX bool WriteMachine(const std::filesystem::path& root, const MachineConfig& cfg);
PLAT_CXX MachineConfig DefaultMachine();
// Why a folder or file of the machine may not be trusted (another user's, or
// others may write it), or nullopt. A root like that stops the process with that text.
PLAT_CXX std::optional<std::string> UntrustedFolder(const std::filesystem::path& p);
// Creates p and its missing parents with mode 0700 (never widened afterwards).
PLAT_CXX bool MakePrivateFolders(const std::filesystem::path& p);
// The lock file (for HostFileLock) that every process of this machine root
// takes before a read-modify-write of the named kind of file: <root>/ipc/locks/<name>.lock.
PLAT_CXX std::filesystem::path MachineLockFile(std::string_view name);
// The integrity of this process: NIMBRA_INTEGRITY when set, else the machine's.
PLAT_CXX DWORD ProcessIntegrity();
PLAT_CXX bool IsNT6OrLater();
PLAT_CXX std::string SystemDrive();  // "C:"
PLAT_CXX std::string ProfilePath();
PLAT_CXX std::optional<std::string> MachineEnv(std::string_view name);

}  // namespace plat
