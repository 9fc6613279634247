// Host I/O helpers the services share: whole-buffer socket transfers and
// atomic whole-file writes.
#pragma once
#include <plat/base.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// Local sockets: the whole buffer or nothing. Reads wait at most timeout_ms for
// each chunk (negative: no limit); *timed_out tells a silent peer from a gone one.
PLAT_CXX bool SendAll(int fd, const void* buf, size_t n);
PLAT_CXX bool RecvAll(int fd, void* buf, size_t n, int timeout_ms, bool* timed_out = nullptr);
PLAT_CXX bool WaitReadable(int fd, int timeout_ms);

// Whole-file write on the host through ReplaceWholeAt (plat/replace.h): the
// content is flushed before it takes the name, an existing file keeps its mode.
PLAT_CXX bool WriteFileAtomic(const std::filesystem::path& p, std::string_view data);
PLAT_CXX std::optional<std::string> ReadHostFile(const std::filesystem::path& p);
// The whole file, or nullopt with *error set: ENOENT when there is none, any
// other errno (EISDIR for a folder in its place) when it is there but unreadable.
PLAT_CXX std::optional<std::string> ReadHostFileChecked(const std::filesystem::path& p, int* error);

// An exclusive flock(2) on a lock file (created 0600) for as long as it lives:
// read-modify-write of a file that several processes of one machine root
// change. held() is false when the file could not be opened or locked.
class PLAT_CXX HostFileLock {
 public:
  explicit HostFileLock(const std::filesystem::path& lock_file);
  ~HostFileLock();
  HostFileLock(const HostFileLock&) = delete;
  HostFileLock& operator=(const HostFileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace plat
