// Host I/O helpers the services share: whole-buffer socket transfers, atomic
// whole-file writes, checked whole-file reads, and the Windows code of a failed
// host call.
#pragma once
#include <plat/base.h>
#include <plat/secure.h>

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
// The same for the entry name of an open folder, a link there not followed (ELOOP).
PLAT_CXX std::optional<std::string> ReadHostFileCheckedAt(int dir, const std::string& name, int* error);
// The same for a file that holds a key or another secret: read into wiping
// memory; a file longer than limit is there but unreadable (EFBIG).
PLAT_CXX std::optional<SecureBytes> ReadHostSecretChecked(const std::filesystem::path& p, size_t limit, int* error);

// Which step of a file's work met an errno: the same error of the medium is a
// read fault while reading and a write fault while writing or placing a file.
enum class IoStep { kOther, kRead, kWrite };
// The Windows code of an errno, as Windows names the same failure; every
// service that reports a host failure as a Windows code goes through it. A
// file-size limit (EFBIG) and a quota (EDQUOT) are a full disk, as a write
// past what the volume takes is on Windows.
PLAT_CXX DWORD ErrnoToWin(int e, IoStep step = IoStep::kOther);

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
