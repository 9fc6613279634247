#include <plat/replace.h>
#include <plat/text.h>
#include <plat/winpath.h>

#include "confined.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace uac {

namespace {

// Write, truncate, delete and mode changes only touch a regular file that is
// the one name of its content, and that Windows would let us write.
bool SafeToChange(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & S_IWUSR); }

}  // namespace

std::optional<Located> LocateParent(std::string_view winpath) {
  auto wp = plat::ParseWinPath(winpath);
  if (!wp || !wp->drive) return std::nullopt;
  const plat::Drive* drive = plat::FindDrive(wp->drive);
  if (!drive || !drive->media) return std::nullopt;
  auto at = plat::OpenParent(*wp, plat::Links::Refuse);
  if (!at) return std::nullopt;  // missing, not a folder, or a link
  return Located{std::move(at->dir), std::move(at->name)};
}

bool NoLinkOnTheWay(std::string_view winpath) {
  auto wp = plat::ParseWinPath(winpath);
  if (!wp || !wp->drive) return false;
  const plat::Drive* drive = plat::FindDrive(wp->drive);
  if (!drive || drive->host.empty()) return false;
  Fd dir(::open(drive->host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return true;  // nothing there yet: whatever comes next fails by itself
  for (const auto& part : wp->parts) {
    std::string name = plat::FindEntry(dir.get(), plat::AnsiToUtf8(part));
    struct stat st;
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (S_ISLNK(st.st_mode)) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    Fd next(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

bool ConfinedWriteWhole(std::string_view winpath, std::span<const std::span<const uint8_t>> pieces, bool secret) {
  auto at = LocateParent(winpath);
  if (!at || at->name.empty()) return false;
  struct stat st;
  if (fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!SafeToChange(st)) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  // The new content goes beside the target within the folder already confined
  // and is renamed over it there: the old file stands until the new one is whole.
  plat::WholeFile f;
  f.dir = at->dir.get();
  f.name = at->name;
  f.pieces.assign(pieces.begin(), pieces.end());
  f.secret = secret;
  return plat::ReplaceWholeAt(std::span<const plat::WholeFile>(&f, 1)).error == 0;
}

bool ConfinedReplace(std::string_view from, std::string_view to) {
  auto src = LocateParent(from), dst = LocateParent(to);
  if (!src || !dst || src->name.empty() || dst->name.empty()) return false;
  struct stat sd, dd, st;
  // One folder, as it was opened: a rename never carries a file elsewhere.
  if (fstat(src->dir.get(), &sd) != 0 || fstat(dst->dir.get(), &dd) != 0 || sd.st_dev != dd.st_dev ||
      sd.st_ino != dd.st_ino)
    return false;
  if (fstatat(dst->dir.get(), dst->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!SafeToChange(st)) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  Fd file(openat(src->dir.get(), src->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (fsync(file.get()) != 0) return false;
  if (renameat(src->dir.get(), src->name.c_str(), dst->dir.get(), dst->name.c_str()) != 0) return false;
  fsync(dst->dir.get());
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
