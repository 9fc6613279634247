// The environment of a process the platform starts. One that runs at high
// integrity gets an environment made from the machine, never its caller's:
// as Windows gives an elevated server the machine's environment and sudo
// resets it, no variable of a caller below decides what code such a process
// loads. The list and why each entry is safe: platform/README.md.
#pragma once
#include <plat/base.h>

#include <string>
#include <vector>

namespace plat {

class PLAT_CXX ChildEnvironment {
 public:
  // For a process this one starts that runs at `integrity`: below high, this
  // process's environment; at high and above, the elevated one. Either way
  // the machine root in force and the integrity are pinned.
  explicit ChildEnvironment(DWORD integrity);
  // The NULL-terminated vector posix_spawn takes, valid while this object
  // lives and is not changed.
  char* const* envp();
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace plat
