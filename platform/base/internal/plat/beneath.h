// File work by descriptor beneath a drive's folder: a path is walked once, one
// component at a time from the drive's folder, and the work is done on the
// folder descriptor the walk ends in, so the place judged is the place used
// whatever happens to the names meanwhile. (One openat2 with RESOLVE_BENEATH
// cannot do this walk: Windows names match without regard to case, so each
// component is looked up in the folder opened before it.)
#pragma once
#include <sys/stat.h>

#include <plat/winpath.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// An owned host descriptor.
class HostFd {
 public:
  HostFd() = default;
  explicit HostFd(int fd) : fd_(fd) {}
  PLAT_CXX ~HostFd();
  HostFd(HostFd&& o) noexcept : fd_(o.release()) {}
  PLAT_CXX HostFd& operator=(HostFd&& o) noexcept;
  HostFd(const HostFd&) = delete;
  HostFd& operator=(const HostFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What a walk does with a symbolic link on its way.
enum class Links {
  Follow,  // as the host does (links in the machine root are rare, and judged by where they lead)
  Refuse,  // none is opened (O_NOFOLLOW): the walk fails with ELOOP
};
// The elevated broker refuses links on every path of its process, in its own
// work and in the libraries' work it runs.
PLAT_CXX void RefuseLinksInThisProcess();
PLAT_CXX Links ProcessLinkRule();

// The folder holding the last component of a path, and that component's host
// name: an entry's own spelling when one matches without regard to case, else
// as spelled; empty for a drive root.
struct Beneath {
  HostFd dir;
  std::string name;
};
// Walks from the drive's folder (trusted as configured). Nullopt with errno set
// (ENOENT or ENOTDIR for a missing folder, ELOOP for a refused link).
PLAT_CXX std::optional<Beneath> OpenParent(const WinPath& wp, Links rule);
// The Windows code of a walk that failed: a link refused is access denied, a
// missing folder a path not found.
PLAT_CXX DWORD WalkErrorToWin(int e);
// Replaces a link in last place by the place it leads to (its target's folder
// opened, links on the way followed), up to 40 links; false past that or when
// the target's folder is missing. A non-link stays as it is.
PLAT_CXX bool FollowLast(Beneath& at);
// OpenParent by the process's rule, then a link in last place replaced by the
// place it leads to, as opening a file goes where a link leads (the elevated
// broker follows none). Nullopt with errno set.
PLAT_CXX std::optional<Beneath> OpenFollowing(const WinPath& wp);
// Whether a process of this integrity may not change the entry name of the
// folder dir (empty: the folder itself), judged where the folder really is now
// (IsProtectedPlace); true when that cannot be told.
PLAT_CXX bool IsProtectedAt(int dir, const std::string& name);
// Whether an entry (its lstat) may not be changed, truncated or deleted by this
// name: in the elevated broker one that is a link or has another name; below
// high integrity on NT 6 a file with another name, which may be one of the
// machine's own files (on Windows a file's rights go with the file, not with
// the name that reaches it).
PLAT_CXX bool ChangeRefused(const struct stat& st);
// Creates the missing folders of a path beneath its drive's folder, refusing links.
PLAT_CXX bool MakeFoldersBeneath(const WinPath& wp);
// The entry of dir that is name, exactly or else without regard to case; name when none is.
PLAT_CXX std::string FindEntry(int dir, const std::string& name);
// The host path a descriptor stands for now.
PLAT_CXX std::optional<std::filesystem::path> PathOfFd(int fd);

}  // namespace plat
