#include <plat/text.h>
#include <plat/winpath.h>

#include "confined.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace uac {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

namespace {

std::string Fold(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The host name of an entry of dir: the exact name when it exists, else one
// that differs in letter case only, else the name as spelled.
std::string FindEntry(int dir, const std::string& name) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  int scan = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0) return name;
  DIR* d = fdopendir(scan);
  if (!d) {
    ::close(scan);
    return name;
  }
  std::string want = Fold(name), found = name;
  while (dirent* e = readdir(d)) {
    if (Fold(e->d_name) == want) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// Opens a folder entry of dir, refusing a link in its place.
Fd OpenFolder(int dir, const std::string& name) {
  return Fd(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Write, truncate, delete and mode changes only touch a regular file that is
// the one name of its content, and that Windows would let us write.
bool SafeToChange(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & S_IWUSR); }

}  // namespace

std::optional<Located> LocateParent(std::string_view winpath) {
  auto wp = plat::ParseWinPath(winpath);
  if (!wp || !wp->drive) return std::nullopt;
  const plat::Drive* drive = plat::FindDrive(wp->drive);
  if (!drive || !drive->media || drive->host.empty()) return std::nullopt;
  // The drive's own folder is the machine's configuration, trusted as it stands.
  Fd dir(::open(drive->host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  Located out;
  for (size_t i = 0; i < wp->parts.size(); ++i) {
    std::string name = plat::AnsiToUtf8(wp->parts[i]);
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    name = FindEntry(dir.get(), name);
    if (i + 1 == wp->parts.size()) {
      out.name = name;
      break;
    }
    Fd next = OpenFolder(dir.get(), name);
    if (!next) return std::nullopt;  // missing, not a folder, or a link
    dir = std::move(next);
  }
  out.dir = std::move(dir);
  return out;
}

bool NoLinkOnTheWay(std::string_view winpath) {
  auto wp = plat::ParseWinPath(winpath);
  if (!wp || !wp->drive) return false;
  const plat::Drive* drive = plat::FindDrive(wp->drive);
  if (!drive || drive->host.empty()) return false;
  Fd dir(::open(drive->host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return true;  // nothing there yet: whatever comes next fails by itself
  for (const auto& part : wp->parts) {
    std::string name = FindEntry(dir.get(), plat::AnsiToUtf8(part));
    struct stat st;
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (S_ISLNK(st.st_mode)) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    Fd next = OpenFolder(dir.get(), name);
    if (!next) return false;  // replaced by a link since
    dir = std::move(next);
  }
  return true;
}

Fd ConfinedOpen(std::string_view winpath, const OpenMode& mode) {
  auto at = LocateParent(winpath);
  if (!at || at->name.empty()) return Fd();
  int access = mode.write ? (mode.read ? O_RDWR : O_WRONLY) : O_RDONLY;
  // No following of a link in the last place either, and no waiting on a
  // FIFO someone put there.
  int base = access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  bool created = false;
  Fd fd;
  if (mode.create) {
    fd = Fd(openat(at->dir.get(), at->name.c_str(), base | O_CREAT | O_EXCL, 0644));
    created = bool(fd);
    if (!fd && (errno != EEXIST || mode.exclusive)) return Fd();
  }
  if (!fd) fd = Fd(openat(at->dir.get(), at->name.c_str(), base));
  if (!fd) return Fd();
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  bool changes = mode.write || mode.truncate;
  if (!created && changes && !SafeToChange(st)) return Fd();
  if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return Fd();
  if (mode.truncate && !created && ftruncate(fd.get(), 0) != 0) return Fd();
  // Through the descriptor, never the name: the name may have changed since.
  if (created && mode.readonly_when_created && fchmod(fd.get(), st.st_mode & 07555) != 0) return Fd();
  return fd;
}

bool ConfinedWriteWhole(std::string_view winpath, std::span<const std::span<const uint8_t>> pieces) {
  OpenMode m;
  m.read = false;
  m.write = m.create = m.truncate = true;
  Fd fd = ConfinedOpen(winpath, m);
  if (!fd) return false;
  for (auto piece : pieces) {
    size_t off = 0;
    while (off < piece.size()) {
      ssize_t n = ::write(fd.get(), piece.data() + off, piece.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += size_t(n);
    }
  }
  return true;
}

bool ConfinedDelete(std::string_view winpath) {
  auto at = LocateParent(winpath);
  if (!at || at->name.empty()) return false;
  struct stat st;
  if (fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !SafeToChange(st)) return false;
  return unlinkat(at->dir.get(), at->name.c_str(), 0) == 0;
}

bool ChangeableOrAbsent(std::string_view winpath) {
  auto at = LocateParent(winpath);
  if (!at) return NoLinkOnTheWay(winpath);  // a missing folder: the work fails by itself
  if (at->name.empty()) return false;
  struct stat st;
  if (fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return SafeToChange(st);
}

bool ConfinedMakeDirectory(std::string_view winpath) {
  auto at = LocateParent(winpath);
  if (!at || at->name.empty()) return false;
  return mkdirat(at->dir.get(), at->name.c_str(), 0755) == 0;
}

}  // namespace uac
