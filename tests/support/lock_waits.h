// Whether the kernel's lock table shows a lock request blocked: how a test
// sees one process wait for another's file lock without timing it.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace nimbra::test {

// A blocked request is the /proc/locks line with "->"; `text` picks it out.
inline bool LockWaitListed(const std::string& text) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(text) != std::string::npos) return true;
  return false;
}

// That process waits for a lock.
inline bool ProcessWaitsForALock(pid_t pid) { return LockWaitListed(" " + std::to_string(pid) + " "); }

// Some process waits for a lock of the file with this inode.
inline bool SomeoneWaitsOnFile(ino_t inode) { return LockWaitListed(":" + std::to_string(inode) + " "); }

}  // namespace nimbra::test
