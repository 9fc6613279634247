// Windows paths of the machine root and where they lead on the host.
#pragma once
#include <plat/machine.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Windows paths.
struct WinPath {
  char drive = 0;                    // 'C'; 0 when not a drive path
  std::vector<std::string> parts;    // components in the ANSI code page, no "." or ".."
  PLAT_CXX std::string str() const;  // "C:\a\b"
};
// Parses an absolute or relative Windows path against the current directory;
// both separators; "." and ".." resolved (".." never climbs above the drive root).
PLAT_CXX std::optional<WinPath> ParseWinPath(std::string_view path);
PLAT_CXX const Drive* FindDrive(char letter);
// Maps a Windows path to the host path: existing components are matched exactly
// first, then without regard to case; missing components keep their spelling.
PLAT_CXX std::optional<std::filesystem::path> HostPath(std::string_view winpath);
// The Windows path of a host file (drive folders and host-mapped drives), if any.
PLAT_CXX std::optional<std::string> WinPathOf(const std::filesystem::path& host);
// True when a process of this integrity may not write there (on NT6, below
// high integrity: the Program Files and Windows trees, and the machine root's
// own files outside its drive folders save the user's): by its name, or by
// where its links lead now.
PLAT_CXX bool IsProtectedPath(const WinPath& p);
// The same for a host file as it lies (no link followed): what a write judges on
// the folder descriptor it writes through.
PLAT_CXX bool IsProtectedPlace(const std::filesystem::path& host);
// The same judged for a process below high integrity whatever this one's:
// how the elevated broker tells where its caller could not write itself.
PLAT_CXX bool IsProtectedPathBelowHigh(const WinPath& p);
PLAT_CXX bool IsProtectedPlaceBelowHigh(const std::filesystem::path& host);
// True when a process of this integrity may not move or remove that host
// file as it lies: a protected place, or a folder that holds the machine root
// or a protected tree.
PLAT_CXX bool HoldsProtectedPlace(const std::filesystem::path& host);
// The host file a name really reaches: links followed (up to 40), dangling
// ones too (a write through one creates its target).
PLAT_CXX std::filesystem::path ReachedHost(std::filesystem::path host);
// The path a refused write goes to when virtualization is on, else nullopt.
PLAT_CXX std::optional<std::string> VirtualStorePath(const WinPath& p);
PLAT_CXX std::string CurrentDirectory();
PLAT_CXX bool SetCurrentDirectoryPath(std::string_view winpath);

}  // namespace plat
