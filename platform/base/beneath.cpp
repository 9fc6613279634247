// Descriptor walks beneath a drive's folder.
#include <plat/beneath.h>
#include <plat/hostio.h>
#include <plat/machine.h>
#include <plat/text.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace fs = std::filesystem;

namespace plat {

HostFd::~HostFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The self-test matters: moving an object onto itself would close the descriptor and then keep its
// dead number.
HostFd& HostFd::operator=(HostFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

namespace {
// Process-wide, and set in one direction: RefuseLinksInThisProcess turns it on and nothing here
// turns it off.
std::atomic<bool> g_refuse_links{false};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens a folder entry of dir by the rule; a link refused reads as ELOOP
// (O_DIRECTORY may answer ENOTDIR first).
HostFd OpenFolder(int dir, const std::string& name, Links rule) {
  // O_NOFOLLOW guards just the last component of a path, which is enough because name is a single
  // entry of dir.
  HostFd fd(openat(dir, name.c_str(), kDirFlags | (rule == Links::Refuse ? O_NOFOLLOW : 0)));
  if (!fd && rule == Links::Refuse) {
    // fstatat may overwrite errno, so the open's own error is kept and put back when the entry is
    // no link. OpenParent depends on that to recognise ENOENT.
    int e = errno;
    struct stat st;
    errno = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : e;
  }
  return fd;
}

// A letter with no drive, or a drive with no host folder, reads as ENOENT. The drive's own folder
// is opened with links followed, whatever rule governs the walk below it.
HostFd OpenDrive(const WinPath& wp) {
  const Drive* drive = wp.drive ? FindDrive(wp.drive) : nullptr;
  if (!drive || drive->host.empty()) {
    errno = ENOENT;
    return HostFd();
  }
  return HostFd(::open(drive->host.c_str(), kDirFlags));
}

// A component as a host name, or empty when it cannot be one.
std::string HostName(const std::string& ansi) {
  // The checks run on the converted text, the form the kernel gets: a slash would add a level,
  // ".." would climb out, and a NUL would cut the name short at c_str().
  std::string name = AnsiToUtf8(ansi);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return {};
  return name;
}
}  // namespace

void RefuseLinksInThisProcess() { g_refuse_links = true; }
Links ProcessLinkRule() { return g_refuse_links ? Links::Refuse : Links::Follow; }

// The exact spelling wins; otherwise the first entry equal under ASCII case folding does, so
// "README.TXT" finds "Readme.txt". With no match, or when the folder can't be read, name comes
// back unchanged and the caller's next call meets the real error.
std::string FindEntry(int dir, const std::string& name) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  // A fresh descriptor, because fdopendir takes it over and closedir closes it; dir stays the
  // caller's.
  int scan = openat(dir, ".", kDirFlags);
  if (scan < 0) return name;
  DIR* d = fdopendir(scan);
  if (!d) {
    ::close(scan);
    return name;
  }
  std::string want = AsciiLower(name), found = name;
  while (dirent* e = readdir(d)) {
    if (AsciiLower(e->d_name) == want) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// Stops one short of the end: for C:\a\b it returns folder a opened and the name "b", which need
// not exist. A path with no parts gives the drive's folder and an empty name. On failure errno
// tells why.
std::optional<Beneath> OpenParent(const WinPath& wp, Links rule) {
  HostFd dir = OpenDrive(wp);
  if (!dir) return std::nullopt;
  Beneath out;
  for (size_t i = 0; i < wp.parts.size(); ++i) {
    std::string name = HostName(wp.parts[i]);
    if (name.empty()) {
      errno = ENOENT;
      return std::nullopt;
    }
    if (i + 1 == wp.parts.size()) {
      out.name = FindEntry(dir.get(), name);
      break;
    }
    // A folder is opened by its exact spelling first, which is how most paths
    // name it; only a name with no such entry looks for one in another case.
    HostFd next = OpenFolder(dir.get(), name, rule);
    // Just a missing entry is worth a second spelling; a refused link or a denied folder ends the
    // walk.
    if (!next && errno == ENOENT) {
      std::string found = FindEntry(dir.get(), name);
      if (found != name) next = OpenFolder(dir.get(), found, rule);
      else errno = ENOENT;
    }
    if (!next) return std::nullopt;
    dir = std::move(next);
  }
  out.dir = std::move(dir);
  return out;
}

// The walk fails on a folder along the way, so a missing one is a path not found, not a file not
// found.
DWORD WalkErrorToWin(int e) {
  if (e == ELOOP) return ERROR_ACCESS_DENIED;
  return e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin(e);
}

// Moves the pair along the link chain until its name is no link. A link "../x/b" opens "../x" from
// the link's folder and leaves "b" as the name. A missing target counts as success, so a caller
// can still create it.
bool FollowLast(Beneath& at) {
  for (int hops = 0; hops < 40; ++hops) {
    if (at.name.empty()) return true;
    char buf[PATH_MAX];
    ssize_t n = readlinkat(at.dir.get(), at.name.c_str(), buf, sizeof buf);
    if (n < 0) return errno == EINVAL || errno == ENOENT;  // no link there
    // readlinkat cuts long targets silently, so a full buffer may hold half a path.
    if (size_t(n) >= sizeof buf) return false;
    fs::path target(std::string(buf, size_t(n)));
    std::string leaf = target.filename().string();
    if (leaf.empty() || leaf == "." || leaf == "..") return false;
    std::string folder = target.parent_path().string();
    HostFd next(openat(target.is_absolute() ? AT_FDCWD : at.dir.get(), folder.empty() ? "." : folder.c_str(), kDirFlags));
    if (!next) return false;
    at.dir = std::move(next);
    at.name = std::move(leaf);
  }
  errno = ELOOP;
  return false;
}

// Under the refusing rule a link at the end is returned as it stands, not as an error, so the
// caller has to look at the entry itself.
std::optional<Beneath> OpenFollowing(const WinPath& wp) {
  const Links rule = ProcessLinkRule();
  auto at = OpenParent(wp, rule);
  if (at && rule == Links::Follow && !FollowLast(*at)) return std::nullopt;
  return at;
}

// A folder whose path can't be told counts as protected.
bool IsProtectedAt(int dir, const std::string& name) {
  auto place = PathOfFd(dir);
  return !place || IsProtectedPlace(name.empty() ? *place : *place / name);
}

// Folders are exempt from the link count because subfolders may raise it. A regular file with two
// names is refused under the refusing rule, and otherwise just below high integrity on NT6 or
// later.
bool ChangeRefused(const struct stat& st) {
  if (ProcessLinkRule() == Links::Refuse) return S_ISLNK(st.st_mode) || (!S_ISDIR(st.st_mode) && st.st_nlink != 1);
  return S_ISREG(st.st_mode) && st.st_nlink > 1 && IsNT6OrLater() && ProcessIntegrity() < kIntegrityHigh;
}

// Makes the last part a folder too. EEXIST also comes back for a file or a link, so the open that
// follows, refusing links, is what proves a real folder is there. Folders made before a failure
// stay.
bool MakeFoldersBeneath(const WinPath& wp) {
  HostFd dir = OpenDrive(wp);
  if (!dir) return false;
  for (const auto& part : wp.parts) {
    std::string name = HostName(part);
    if (name.empty()) return false;
    name = FindEntry(dir.get(), name);
    if (mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return false;
    HostFd next = OpenFolder(dir.get(), name, Links::Refuse);
    if (!next) return false;
    dir = std::move(next);
  }
  return true;
}

std::optional<fs::path> PathOfFd(int fd) {
  char buf[PATH_MAX];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(proc.c_str(), buf, sizeof buf);
  // Pipes and sockets read as text such as "pipe:[7]", with no leading slash, and have no place in
  // the file system.
  if (n <= 0 || size_t(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
  std::string path(buf, size_t(n));
  constexpr std::string_view kGone = " (deleted)";
  if (path.ends_with(kGone)) return std::nullopt;  // a folder removed since: no place at all
  return fs::path(path);
}

}  // namespace plat
