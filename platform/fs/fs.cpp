// Files, directories, drives and special folders over the machine root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <plat/file_identity.h>
#include <plat/files_together.h>
#include <plat/fs.h>
#include <plat/ipc.h>
#include <plat/trace.h>
#include <plat/text.h>
#include <plat/handles.h>
#include <plat/winpath.h>
#include <plat/hostio.h>
#include <plat/machine.h>
#include <plat/beneath.h>
#include <plat/replace.h>

namespace fs = std::filesystem;
using namespace plat;

namespace {

struct FileObject : KernelObject {
  int fd = -1;
  DWORD access = 0;
  std::mutex regions_mutex;
  std::vector<std::pair<uint64_t, uint64_t>> regions;  // first and last byte of each region this handle locked
  ~FileObject() override {
    if (fd >= 0) ::close(fd);
  }
  const char* kind() const override { return "file"; }
};

struct FindObject : KernelObject {
  std::vector<WIN32_FIND_DATAA> found;  // the matches, as the folder held them when the search began
  size_t next = 0;
  const char* kind() const override { return "find"; }
};

bool Fail(DWORD e) {
  SetLastError(e);
  return false;
}

// How a whole-file replace that stopped is reported: content that could not be
// written is a full disk or a write fault; a file that could not be placed, its own error.
bool FailReplace(const ReplaceFailure& r) {
  const DWORD e = ErrnoToWin(r.error, IoStep::kWrite);
  if (r.writing) return Fail(e == ERROR_DISK_FULL ? DWORD(ERROR_DISK_FULL) : DWORD(ERROR_WRITE_FAULT));
  return Fail(e);
}

// Resolves a Windows path for an operation, once: the folder that holds it is
// opened by descriptor (links refused in the elevated broker), and the work is
// then done on that descriptor, so a name swapped for a link meanwhile leads
// nowhere new. A write below the protected trees of a process under high
// integrity is refused, or redirected to the profile's VirtualStore when the
// machine virtualises; it is judged on the folder opened, not on the text.
struct Resolved {
  WinPath win;
  HostFd dir;
  std::string name;  // the entry in dir; empty for a drive root
};

// What happens to a link in last place: opening a file goes where it leads;
// deleting, renaming or making a folder works on the link itself.
enum class Last { Follow, Keep };

std::optional<Resolved> Open(const WinPath& wp, Last last) {
  auto at = last == Last::Follow ? OpenFollowing(wp) : OpenParent(wp, ProcessLinkRule());
  if (!at) {
    Fail(WalkErrorToWin(errno));
    return std::nullopt;
  }
  return Resolved{wp, std::move(at->dir), std::move(at->name)};
}

// Where a resolved name lies now: its folder's real place and its entry.
bool ProtectedPlace(const Resolved& r) { return IsProtectedAt(r.dir.get(), r.name); }

// Whether moving a resolved name away would move protected places with it:
// the name is one, or a folder holding the machine root or a protected tree.
bool MovesProtected(const Resolved& r) {
  if (!IsNT6OrLater() || ProcessIntegrity() >= kIntegrityHigh) return false;
  auto dir = PathOfFd(r.dir.get());
  return !dir || HoldsProtectedPlace(r.name.empty() ? *dir : *dir / r.name);
}

std::optional<Resolved> Resolve(const char* name, bool write, Last last = Last::Follow) {
  if (!name || !*name) {
    Fail(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  auto wp = ParseWinPath(name);
  if (!wp || !wp->drive) {
    Fail(ERROR_BAD_PATHNAME);
    return std::nullopt;
  }
  const Drive* d = FindDrive(wp->drive);
  if (!d) {
    Fail(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  if (!d->media) {
    Fail(ERROR_NOT_READY);
    return std::nullopt;
  }
  if (!write) {
    // Reads see the virtualised copy first, as Windows does.
    if (auto vs = VirtualStorePath(*wp)) {
      auto vwp = ParseWinPath(*vs);
      if (vwp) {
        auto r = Open(*vwp, last);
        struct stat st;
        if (r && fstatat(r->dir.get(), r->name.c_str(), &st, 0) == 0) return r;
      }
    }
    return Open(*wp, last);
  }
  bool checked = IsNT6OrLater() && ProcessIntegrity() < kIntegrityHigh;
  std::optional<Resolved> r;
  if (!checked || !IsProtectedPath(*wp)) {
    r = Open(*wp, last);
    if (!r || !checked || !ProtectedPlace(*r)) return r;
  }
  auto vs = VirtualStorePath(*wp);
  if (!vs) {
    Fail(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  auto vwp = ParseWinPath(*vs);
  if (!vwp) {
    Fail(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  WinPath folder = *vwp;
  folder.parts.pop_back();
  MakeFoldersBeneath(folder);
  r = Open(*vwp, last);
  // The copy's own place is judged too: a link in the profile leads nowhere either.
  if (r && ProtectedPlace(*r)) {
    Fail(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  return r;
}

// The entry as it lies (a link is not followed); false when it is missing.
bool StatAt(const Resolved& r, struct stat& st) {
  if (r.name.empty()) return fstat(r.dir.get(), &st) == 0;
  return fstatat(r.dir.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string W2A(LPCWSTR w) { return w ? Utf16ToAnsi(std::u16string_view(w)) : std::string(); }

FILETIME ToFt(const timespec& ts) {
  ULONGLONG v = ULONGLONG(ts.tv_sec) * 10000000ULL + ULONGLONG(ts.tv_nsec) / 100 + 116444736000000000ULL;
  return FILETIME{DWORD(v), DWORD(v >> 32)};
}

// Windows wildcard match: '*' any run, '?' one character (or none at the end),
// without regard to case; "*.*" matches names without a dot too.
bool Match(std::string_view pat, std::string_view name) {
  std::string p = FoldCase(pat), n = FoldCase(name);
  if (p == "*.*" || p == "*") return true;
  if (p.size() >= 2 && p.substr(p.size() - 2) == ".*" && n.find('.') == std::string::npos)
    p = p.substr(0, p.size() - 2);
  size_t pi = 0, ni = 0, star = std::string::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ni;
    } else if (star != std::string::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && (p[pi] == '*' || p[pi] == '?')) ++pi;
  return pi == p.size();
}

// The attributes of an entry of dir (name empty: dir itself).
DWORD AttrsAt(int dir, const std::string& name, const std::string& ansi_name) {
  struct stat st, lst;
  const char* n = name.empty() ? "" : name.c_str();
  int empty = name.empty() ? AT_EMPTY_PATH : 0;
  if (fstatat(dir, n, &lst, AT_SYMLINK_NOFOLLOW | empty) != 0) return INVALID_FILE_ATTRIBUTES;
  if (fstatat(dir, n, &st, empty) != 0) st = lst;  // a dangling link
  DWORD a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  if (!ansi_name.empty() && ansi_name[0] == '.' && ansi_name != "." && ansi_name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
  if (!a) a = FILE_ATTRIBUTE_ARCHIVE;
  // A symbolic link is what Windows calls a reparse point: walkers that empty
  // or copy folders must see it, or they follow it out of the folder.
  if (S_ISLNK(lst.st_mode)) a |= FILE_ATTRIBUTE_REPARSE_POINT;
  return a;
}

WIN32_FIND_DATAA FindDataAt(int dir, const std::string& name, const std::string& ansi_name) {
  WIN32_FIND_DATAA d;
  memset(&d, 0, sizeof d);
  struct stat st;
  if (fstatat(dir, name.empty() ? "" : name.c_str(), &st, name.empty() ? AT_EMPTY_PATH : 0) == 0) {
    d.ftCreationTime = ToFt(st.st_ctim);
    d.ftLastAccessTime = ToFt(st.st_atim);
    d.ftLastWriteTime = ToFt(st.st_mtim);
    if (!S_ISDIR(st.st_mode)) {
      d.nFileSizeHigh = DWORD(ULONGLONG(st.st_size) >> 32);
      d.nFileSizeLow = DWORD(st.st_size);
    }
  }
  d.dwFileAttributes = AttrsAt(dir, name, ansi_name);
  strncpy(d.cFileName, ansi_name.c_str(), MAX_PATH - 1);
  return d;
}

void ToFindW(const WIN32_FIND_DATAA& a, WIN32_FIND_DATAW* w) {
  memset(w, 0, sizeof *w);
  w->dwFileAttributes = a.dwFileAttributes;
  w->ftCreationTime = a.ftCreationTime;
  w->ftLastAccessTime = a.ftLastAccessTime;
  w->ftLastWriteTime = a.ftLastWriteTime;
  w->nFileSizeHigh = a.nFileSizeHigh;
  w->nFileSizeLow = a.nFileSizeLow;
  std::u16string n = AnsiToUtf16(a.cFileName);
  n.resize(std::min<size_t>(n.size(), MAX_PATH - 1));
  memcpy(w->cFileName, n.data(), n.size() * 2);
}

DWORD CopyPath(const std::string& s, LPSTR out, DWORD size) {
  // Windows: the length without the terminator on success, the needed size with it when too small.
  if (!out || size <= s.size()) return DWORD(s.size() + 1);
  memcpy(out, s.c_str(), s.size() + 1);
  return DWORD(s.size());
}

}  // namespace

// ---- files ----

PLAT_API HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD /*share*/, LPSECURITY_ATTRIBUTES, DWORD disp, DWORD /*flags*/, HANDLE) {
  PLAT_TRACE("fs", "CreateFileA \"%s\" access %#x disposition %u", name ? name : "", access, disp);
  // "\\.\mailslot\NAME" opens the client end of a mailslot, as on Windows.
  if (name && PlatIpcIsMailslotName(name)) return PlatIpcOpenMailslot(name);
  bool rd = access & (GENERIC_READ | GENERIC_ALL), wr = access & (GENERIC_WRITE | GENERIC_ALL);
  bool write = wr || disp == CREATE_NEW || disp == CREATE_ALWAYS || disp == TRUNCATE_EXISTING || disp == OPEN_ALWAYS;
  // OPEN_ALWAYS only writes when the file is missing; a read-only open of an existing file is no write.
  if (disp == OPEN_ALWAYS && !wr) {
    auto r = Resolve(name, false);
    struct stat st;
    if (r && fstatat(r->dir.get(), r->name.c_str(), &st, 0) == 0) write = false;
  }
  auto r = Resolve(name, write);
  if (!r) return INVALID_HANDLE_VALUE;
  struct stat st;
  bool exists = StatAt(*r, st);
  if (r->name.empty() || (exists && S_ISDIR(st.st_mode))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  bool truncate = disp == CREATE_ALWAYS || disp == TRUNCATE_EXISTING;
  bool create = disp == CREATE_NEW || disp == CREATE_ALWAYS || disp == OPEN_ALWAYS;
  switch (disp) {
    case CREATE_NEW:
      if (exists) {
        SetLastError(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
      }
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS: break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
      if (!exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  // The last component is opened without following: a link there now was put
  // there after the walk judged the name.
  int mode = (rd && wr) || (truncate && !wr) ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  int base = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | mode;
  bool created = false;
  int fd = -1;
  if (create) {
    fd = openat(r->dir.get(), r->name.c_str(), base | O_CREAT | O_EXCL, 0644);
    created = fd >= 0;
    if (fd < 0 && (errno != EEXIST || disp == CREATE_NEW)) {
      SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : ErrnoToWin(errno));
      return INVALID_HANDLE_VALUE;
    }
  }
  if (fd < 0) fd = openat(r->dir.get(), r->name.c_str(), base);
  if (fd < 0) {
    SetLastError(errno == ELOOP ? ERROR_ACCESS_DENIED : ErrnoToWin(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<FileObject>();
  obj->fd = fd;
  obj->access = access;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (!created && (wr || truncate)) {
    // Windows refuses writes to read-only files whoever asks; root on the host would not.
    if (!(st.st_mode & S_IWUSR) || ChangeRefused(st)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (truncate && ::ftruncate(fd, 0) != 0) {
      SetLastError(ErrnoToWin(errno));
      return INVALID_HANDLE_VALUE;
    }
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  SetLastError((disp == CREATE_ALWAYS || disp == OPEN_ALWAYS) && !created ? ERROR_ALREADY_EXISTS : 0);
  return AllocHandle(obj);
}

PLAT_API HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disp, DWORD flags, HANDLE t) {
  return CreateFileA(W2A(name).c_str(), access, share, sa, disp, flags, t);
}

PLAT_API BOOL ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, LPVOID) {
  auto f = HandleAs<FileObject>(h);
  if (got) *got = 0;
  if (!f) return PlatIpcRead(h, buf, n, got);  // a mailslot, or no handle at all
  if (!(f->access & (GENERIC_READ | GENERIC_ALL))) return Fail(ERROR_ACCESS_DENIED);
  size_t total = 0;
  while (total < n) {
    int seam = 0;
    ssize_t r = ReadFaultNow(&seam) ? (errno = seam, -1) : ::read(f->fd, static_cast<char*>(buf) + total, n - total);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoToWin(errno, IoStep::kRead));
    }
    if (r == 0) break;
    total += size_t(r);
  }
  if (got) *got = DWORD(total);
  return TRUE;
}

PLAT_API BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD put, LPVOID) {
  auto f = HandleAs<FileObject>(h);
  if (put) *put = 0;
  if (!f) return PlatIpcWrite(h, buf, n, put);  // a mailslot, or no handle at all
  if (!(f->access & (GENERIC_WRITE | GENERIC_ALL))) return Fail(ERROR_ACCESS_DENIED);
  size_t total = 0;
  while (total < n) {
    int seam = 0;
    size_t allowed = WriteAllowance(n - total, &seam);
    ssize_t r = allowed ? ::write(f->fd, static_cast<const char*>(buf) + total, allowed) : (errno = seam, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (put) *put = DWORD(total);
      return Fail(ErrnoToWin(errno, IoStep::kWrite));
    }
    total += size_t(r);
  }
  if (put) *put = DWORD(total);
  return TRUE;
}

PLAT_API DWORD SetFilePointer(HANDLE h, LONG dist, PLONG high, DWORD method) {
  auto f = HandleAs<FileObject>(h);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_SET_FILE_POINTER;
  }
  off_t off = high ? off_t((LONGLONG(*high) << 32) | DWORD(dist)) : off_t(dist);
  int whence = method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : SEEK_SET;
  off_t was = high ? 0 : ::lseek(f->fd, 0, SEEK_CUR);
  off_t r = ::lseek(f->fd, off, whence);
  if (r < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);  // Windows: ERROR_NEGATIVE_SEEK
    return INVALID_SET_FILE_POINTER;
  }
  // Without a high word a position past 32 bits fails and the pointer stays,
  // as on Windows: a caller never reads the low word of a larger one as the
  // whole (a size of 4 GiB and 5 bytes is not 5).
  if (!high && ULONGLONG(r) > 0xFFFFFFFFull) {
    ::lseek(f->fd, was, SEEK_SET);
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (high) *high = LONG(ULONGLONG(r) >> 32);
  SetLastError(0);
  return DWORD(r);
}

PLAT_API BOOL SetEndOfFile(HANDLE h) {
  auto f = HandleAs<FileObject>(h);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  off_t cur = ::lseek(f->fd, 0, SEEK_CUR);
  if (cur < 0 || ::ftruncate(f->fd, cur) != 0) return Fail(ErrnoToWin(errno));
  return TRUE;
}

PLAT_API BOOL FlushFileBuffers(HANDLE h) {
  auto f = HandleAs<FileObject>(h);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  return ::fsync(f->fd) == 0 ? TRUE : Fail(ErrnoToWin(errno));
}

PLAT_API DWORD GetFileSize(HANDLE h, LPDWORD high) {
  auto f = HandleAs<FileObject>(h);
  struct stat st;
  if (!f || ::fstat(f->fd, &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
  }
  if (high) *high = DWORD(ULONGLONG(st.st_size) >> 32);
  SetLastError(0);
  return DWORD(st.st_size);
}

PLAT_API BOOL GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
  auto f = HandleAs<FileObject>(h);
  struct stat st;
  if (!f || !info || ::fstat(f->fd, &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *info = BY_HANDLE_FILE_INFORMATION{};
  info->dwFileAttributes = (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  info->dwVolumeSerialNumber = DWORD(st.st_dev);
  info->nFileSizeHigh = DWORD(ULONGLONG(st.st_size) >> 32);
  info->nFileSizeLow = DWORD(st.st_size);
  info->nNumberOfLinks = DWORD(st.st_nlink);
  info->nFileIndexHigh = DWORD(ULONGLONG(st.st_ino) >> 32);
  info->nFileIndexLow = DWORD(st.st_ino);
  SetLastError(0);
  return TRUE;
}

PLAT_API BOOL GetFileTime(HANDLE h, LPFILETIME c, LPFILETIME a, LPFILETIME w) {
  auto f = HandleAs<FileObject>(h);
  struct stat st;
  if (!f || ::fstat(f->fd, &st) != 0) return Fail(ERROR_INVALID_HANDLE);
  if (c) *c = ToFt(st.st_ctim);
  if (a) *a = ToFt(st.st_atim);
  if (w) *w = ToFt(st.st_mtim);
  return TRUE;
}

namespace {

// The bytes a lock call names, first to last; false for none (a length of 0)
// or for a region that runs past the last offset there is.
bool LockRegion(DWORD low, DWORD high, const OVERLAPPED* at, uint64_t& first, uint64_t& last) {
  const uint64_t length = (uint64_t(high) << 32) | low;
  first = (uint64_t(at->OffsetHigh) << 32) | at->Offset;
  if (length == 0 || length - 1 > UINT64_MAX - first) return false;
  last = first + (length - 1);
  return true;
}

// Sets or clears an open-file-description lock on the region: one per handle,
// as a Windows lock is, and released with the handle's last descriptor. A
// region past what the host can name runs to the end of every file.
int SetHostLock(int fd, short type, uint64_t first, uint64_t last, bool wait) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = off_t(first);
  l.l_len = last > uint64_t(INT64_MAX) ? 0 : off_t(last - first + 1);
  int r;
  do r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l);
  while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

}  // namespace

PLAT_API BOOL LockFileEx(HANDLE h, DWORD flags, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED at) {
  auto f = HandleAs<FileObject>(h);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  if (reserved || !at) return Fail(ERROR_INVALID_PARAMETER);
  if (!(f->access & (GENERIC_READ | GENERIC_WRITE | GENERIC_ALL))) return Fail(ERROR_ACCESS_DENIED);
  uint64_t first = 0, last = 0;
  if ((low | high) == 0) return TRUE;
  if (!LockRegion(low, high, at, first, last) || first > uint64_t(INT64_MAX)) return Fail(ERROR_INVALID_PARAMETER);
  {
    // Taken for this call before it waits, so two threads never lock one region through one handle.
    std::lock_guard<std::mutex> hold(f->regions_mutex);
    for (const auto& [a, b] : f->regions)
      if (a <= last && first <= b) return Fail(ERROR_LOCK_VIOLATION);
    f->regions.emplace_back(first, last);
  }
  const bool exclusive = flags & LOCKFILE_EXCLUSIVE_LOCK;
  const int e = SetHostLock(f->fd, exclusive ? F_WRLCK : F_RDLCK, first, last, !(flags & LOCKFILE_FAIL_IMMEDIATELY));
  if (e == 0) return TRUE;
  {
    std::lock_guard<std::mutex> hold(f->regions_mutex);
    f->regions.erase(std::find(f->regions.begin(), f->regions.end(), std::make_pair(first, last)));
  }
  if (e == EAGAIN || e == EACCES) return Fail(ERROR_LOCK_VIOLATION);
  return Fail(e == EBADF ? DWORD(ERROR_ACCESS_DENIED) : ErrnoToWin(e));
}

PLAT_API BOOL UnlockFileEx(HANDLE h, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED at) {
  auto f = HandleAs<FileObject>(h);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  if (reserved || !at) return Fail(ERROR_INVALID_PARAMETER);
  uint64_t first = 0, last = 0;
  if ((low | high) == 0) return TRUE;
  if (!LockRegion(low, high, at, first, last)) return Fail(ERROR_NOT_LOCKED);
  std::lock_guard<std::mutex> hold(f->regions_mutex);
  auto held = std::find(f->regions.begin(), f->regions.end(), std::make_pair(first, last));
  if (held == f->regions.end()) return Fail(ERROR_NOT_LOCKED);
  if (const int e = SetHostLock(f->fd, F_UNLCK, first, last, false)) return Fail(ErrnoToWin(e));
  f->regions.erase(held);
  return TRUE;
}

PLAT_API BOOL DeleteFileA(LPCSTR name) {
  auto r = Resolve(name, true, Last::Keep);
  if (!r) return FALSE;
  struct stat st;
  if (r->name.empty() || !StatAt(*r, st)) return Fail(ERROR_FILE_NOT_FOUND);
  if (S_ISDIR(st.st_mode) || ChangeRefused(st)) return Fail(ERROR_ACCESS_DENIED);
  if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
  if (::unlinkat(r->dir.get(), r->name.c_str(), 0) != 0) return Fail(ErrnoToWin(errno));
  return TRUE;
}
PLAT_API BOOL DeleteFileW(LPCWSTR name) { return DeleteFileA(W2A(name).c_str()); }

PLAT_API BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL fail_if_exists) {
  auto src = Resolve(from, false);
  if (!src) return FALSE;
  auto dst = Resolve(to, true);
  if (!dst) return FALSE;
  if (src->name.empty() || dst->name.empty()) return Fail(ERROR_ACCESS_DENIED);
  HostFd in(openat(src->dir.get(), src->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(ERROR_FILE_NOT_FOUND);
  bool exists = StatAt(*dst, st);
  if (exists && fail_if_exists) return Fail(ERROR_FILE_EXISTS);
  if (exists && (S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR) || ChangeRefused(st))) return Fail(ERROR_ACCESS_DENIED);
  // Through the whole-file writer: the copy is on the medium before it takes
  // the name, and a file that was there keeps its mode.
  WholeFile f;
  f.dir = dst->dir.get();
  f.name = dst->name;
  f.from = in.get();
  ReplaceFailure r = ReplaceWholeAt(std::span<const WholeFile>(&f, 1));
  return r.error == 0 ? TRUE : FailReplace(r);
}
PLAT_API BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL f) { return CopyFileA(W2A(from).c_str(), W2A(to).c_str(), f); }

PLAT_API BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  auto src = Resolve(from, true, Last::Keep);
  if (!src) return FALSE;
  auto dst = Resolve(to, true, Last::Keep);
  if (!dst) return FALSE;
  struct stat st;
  if (src->name.empty() || !StatAt(*src, st)) return Fail(ERROR_FILE_NOT_FOUND);
  // A folder moved takes what it holds along: changed under its new name, it
  // could be moved back.
  if (MovesProtected(*src)) return Fail(ERROR_ACCESS_DENIED);
  // A rename changes the name it takes away and the one it replaces, so each
  // is refused where a write to it would be: a file with another hard link may
  // be one of the machine's own files under its other name.
  if (ChangeRefused(st)) return Fail(ERROR_ACCESS_DENIED);
  if (dst->name.empty()) return Fail(ERROR_ALREADY_EXISTS);
  if (StatAt(*dst, st)) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING) || S_ISDIR(st.st_mode)) return Fail(ERROR_ALREADY_EXISTS);
    if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
    if (ChangeRefused(st)) return Fail(ERROR_ACCESS_DENIED);
  }
  if (::renameat(src->dir.get(), src->name.c_str(), dst->dir.get(), dst->name.c_str()) == 0) {
    // Write-through: the move is on the medium when the call returns.
    if ((flags & MOVEFILE_WRITE_THROUGH) && ::fsync(dst->dir.get()) != 0) return Fail(ErrnoToWin(errno));
    return TRUE;
  }
  if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED)) {
    if (!CopyFileA(from, to, FALSE)) return FALSE;
    return DeleteFileA(from);
  }
  return Fail(ErrnoToWin(errno));
}

PLAT_API BOOL PlatWriteFilesWholeA(const PLAT_WHOLE_FILE* files, DWORD count, LPDWORD failed) {
  if (failed) *failed = 0;
  if (!files && count) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<Resolved> targets;
  std::vector<WholeFile> whole;
  targets.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    if (failed) *failed = i;
    auto r = Resolve(files[i].name, true);
    if (!r) return FALSE;
    struct stat st;
    if (r->name.empty()) return Fail(ERROR_ACCESS_DENIED);
    // A file Windows would not let us write is refused before anything moves.
    if (StatAt(*r, st) && (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR) || ChangeRefused(st)))
      return Fail(ERROR_ACCESS_DENIED);
    targets.push_back(std::move(*r));
  }
  for (DWORD i = 0; i < count; ++i) {
    WholeFile f;
    f.dir = targets[i].dir.get();
    f.name = targets[i].name;
    if (files[i].size) f.pieces.emplace_back(static_cast<const uint8_t*>(files[i].data), files[i].size);
    f.secret = (files[i].flags & PLAT_WHOLE_FILE_SECRET) != 0;
    whole.push_back(std::move(f));
  }
  ReplaceFailure r = ReplaceWholeAt(whole);
  if (r.error == 0) return TRUE;
  if (failed) *failed = DWORD(r.index);
  return FailReplace(r);
}

PLAT_API BOOL PlatWriteFilesTogetherA(const PLAT_WHOLE_FILE* files, DWORD count, LPDWORD failed) {
  if (failed) *failed = 0;
  if (!files || !count) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<Resolved> targets;
  struct stat first{};
  for (DWORD i = 0; i < count; ++i) {
    if (failed) *failed = i;
    auto r = Resolve(files[i].name, true);
    if (!r) return FALSE;
    struct stat st, d;
    if (r->name.empty()) return Fail(ERROR_ACCESS_DENIED);
    if (StatAt(*r, st) && (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR) || ChangeRefused(st)))
      return Fail(ERROR_ACCESS_DENIED);
    if (::fstat(r->dir.get(), &d) != 0) return Fail(ErrnoToWin(errno));
    if (i == 0) first = d;
    else if (d.st_dev != first.st_dev || d.st_ino != first.st_ino) return Fail(ERROR_INVALID_PARAMETER);
    targets.push_back(std::move(*r));
  }
  std::vector<WholeFile> whole;
  for (DWORD i = 0; i < count; ++i) {
    WholeFile f;
    f.dir = targets[0].dir.get();
    f.name = targets[i].name;
    if (files[i].size) f.pieces.emplace_back(static_cast<const uint8_t*>(files[i].data), files[i].size);
    f.secret = (files[i].flags & PLAT_WHOLE_FILE_SECRET) != 0;
    whole.push_back(std::move(f));
  }
  ReplaceFailure r = ReplaceTogetherAt(targets[0].dir.get(), whole);
  if (r.error == 0) return TRUE;
  if (failed) *failed = DWORD(r.index);
  return FailReplace(r);
}

PLAT_API void PlatSettleFilesA(LPCSTR name) {
  const DWORD kept = GetLastError();
  // Where the file is read from (a virtualised copy first), and only where
  // this process may write: a reader makes no folder and moves nothing it
  // could not move itself.
  auto r = Resolve(name, false);
  if (r && !ProtectedPlace(*r)) SettleIntents(r->dir.get());
  SetLastError(kept);
}

PLAT_API BOOL PlatWriteFileWholeA(LPCSTR name, LPCVOID data, DWORD size) {
  PLAT_WHOLE_FILE f{name, data, size, 0};
  return PlatWriteFilesWholeA(&f, 1, nullptr);
}

PLAT_API BOOL PlatReplaceFileA(LPCSTR target, LPCSTR written) {
  auto dst = Resolve(target, true);
  if (!dst) return FALSE;
  auto src = Resolve(written, true);
  if (!src) return FALSE;
  struct stat st, sd, ss;
  if (dst->name.empty() || src->name.empty()) return Fail(ERROR_ACCESS_DENIED);
  if (::fstat(dst->dir.get(), &sd) != 0 || ::fstat(src->dir.get(), &ss) != 0 || sd.st_dev != ss.st_dev ||
      sd.st_ino != ss.st_ino)
    return Fail(ERROR_NOT_SAME_DEVICE);
  if (StatAt(*dst, st) && (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR) || ChangeRefused(st)))
    return Fail(ERROR_ACCESS_DENIED);
  HostFd in(openat(src->dir.get(), src->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(ERROR_FILE_NOT_FOUND);
  WholeFile f;
  f.dir = dst->dir.get();
  f.name = dst->name;
  f.from = in.get();
  f.written = src->name;
  ReplaceFailure r = ReplaceWholeAt(std::span<const WholeFile>(&f, 1));
  return r.error == 0 ? TRUE : FailReplace(r);
}

PLAT_API BOOL PlatPathNamesHandleA(HANDLE h, LPCSTR path) {
  BY_HANDLE_FILE_INFORMATION held{}, named{};
  if (!path || !GetFileInformationByHandle(h, &held)) return FALSE;
  HANDLE now = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  if (now == INVALID_HANDLE_VALUE) return FALSE;
  const bool same = GetFileInformationByHandle(now, &named) && held.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
                    held.nFileIndexHigh == named.nFileIndexHigh && held.nFileIndexLow == named.nFileIndexLow;
  CloseHandle(now);
  return same;
}

PLAT_API BOOL PlatSameFileA(LPCSTR a, LPCSTR b) {
  auto ra = Resolve(a, false), rb = Resolve(b, false);
  if (!ra || !rb) return FALSE;
  struct stat sa, sb;
  const bool ea = fstatat(ra->dir.get(), ra->name.empty() ? "" : ra->name.c_str(), &sa, ra->name.empty() ? AT_EMPTY_PATH : 0) == 0;
  const bool eb = fstatat(rb->dir.get(), rb->name.empty() ? "" : rb->name.c_str(), &sb, rb->name.empty() ? AT_EMPTY_PATH : 0) == 0;
  if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (ea != eb) return FALSE;
  // Neither is there yet: the same name in the same folder.
  if (::fstat(ra->dir.get(), &sa) != 0 || ::fstat(rb->dir.get(), &sb) != 0) return FALSE;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && FoldCase(ra->name) == FoldCase(rb->name);
}

namespace {

struct MachineLockObject : KernelObject {
  explicit MachineLockObject(const fs::path& file) : lock(file) {}
  HostFileLock lock;
  const char* kind() const override { return "machine lock"; }
};

}  // namespace

PLAT_API HANDLE PlatLockMachine(LPCSTR name) {
  const size_t n = name ? strlen(name) : 0;
  if (n == 0 || n > 64 ||
      !std::all_of(name, name + n, [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; })) {
    Fail(ERROR_INVALID_NAME);
    return 0;
  }
  auto obj = std::make_shared<MachineLockObject>(MachineLockFile(name));
  if (!obj->lock.held()) {
    Fail(ErrnoToWin(errno));
    return 0;
  }
  return AllocHandle(obj);
}

PLAT_API BOOL MoveFileA(LPCSTR from, LPCSTR to) { return MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED); }

PLAT_API DWORD GetFileAttributesA(LPCSTR name) {
  auto r = Resolve(name, false, Last::Keep);
  if (!r) return INVALID_FILE_ATTRIBUTES;
  std::string last = r->win.parts.empty() ? std::string() : r->win.parts.back();
  DWORD a = AttrsAt(r->dir.get(), r->name, last);
  if (a == INVALID_FILE_ATTRIBUTES) SetLastError(ERROR_FILE_NOT_FOUND);
  return a;
}
PLAT_API DWORD GetFileAttributesW(LPCWSTR name) { return GetFileAttributesA(W2A(name).c_str()); }

namespace {

// The file or folder a name leads to (a link at its end not followed), open
// for a change of its mode bits, with its stat; none, the error set, when it
// cannot be opened or the change is refused.
HostFd OpenForModeChange(LPCSTR name, struct stat& st) {
  auto r = Resolve(name, true);
  if (!r) return HostFd(-1);
  HostFd fd(r->name.empty() ? ::dup(r->dir.get())
                            : openat(r->dir.get(), r->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    SetLastError(errno == ELOOP ? ERROR_ACCESS_DENIED : ErrnoToWin(errno));
    return fd;
  }
  if (::fstat(fd.get(), &st) != 0) {
    SetLastError(ErrnoToWin(errno));
    return HostFd(-1);
  }
  if (ChangeRefused(st)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return HostFd(-1);
  }
  return fd;
}

}  // namespace

PLAT_API BOOL SetFileAttributesA(LPCSTR name, DWORD attrs) {
  struct stat st;
  HostFd fd = OpenForModeChange(name, st);
  if (!fd) return FALSE;
  mode_t m = st.st_mode & 07777;
  if (attrs & FILE_ATTRIBUTE_READONLY) m &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
  else m |= S_IWUSR;
  if (::fchmod(fd.get(), m) != 0) return Fail(ErrnoToWin(errno));
  return TRUE;
}

PLAT_API BOOL PlatSetOwnerOnly(LPCSTR name) {
  struct stat st;
  HostFd fd = OpenForModeChange(name, st);
  if (!fd) return FALSE;
  const mode_t keep = S_ISDIR(st.st_mode) ? S_IRWXU : (st.st_mode & S_IRWXU);
  if (::fchmod(fd.get(), keep) != 0) return Fail(ErrnoToWin(errno));
  return TRUE;
}

PLAT_API BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) {
  auto r = Resolve(name, true, Last::Keep);
  if (!r) return FALSE;
  struct stat st;
  if (r->name.empty() || StatAt(*r, st)) return Fail(ERROR_ALREADY_EXISTS);
  if (::mkdirat(r->dir.get(), r->name.c_str(), 0755) != 0) return Fail(ErrnoToWin(errno));
  return TRUE;
}
PLAT_API BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa) { return CreateDirectoryA(W2A(name).c_str(), sa); }

PLAT_API BOOL RemoveDirectoryA(LPCSTR name) {
  auto r = Resolve(name, true, Last::Keep);
  if (!r) return FALSE;
  struct stat st;
  if (r->name.empty() || !StatAt(*r, st)) return Fail(ERROR_FILE_NOT_FOUND);
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (::unlinkat(r->dir.get(), r->name.c_str(), AT_REMOVEDIR) != 0) return Fail(ErrnoToWin(errno));
  return TRUE;
}
PLAT_API BOOL RemoveDirectoryW(LPCWSTR name) { return RemoveDirectoryA(W2A(name).c_str()); }

PLAT_API HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto wp = ParseWinPath(pattern);
  if (!wp || !wp->drive) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string pat = wp->parts.empty() ? "*" : wp->parts.back();
  WinPath dir = *wp;
  if (!dir.parts.empty()) dir.parts.pop_back();
  auto r = Resolve(dir.str().c_str(), false);
  if (!r) return INVALID_HANDLE_VALUE;
  int nofollow = ProcessLinkRule() == Links::Refuse ? O_NOFOLLOW : 0;
  auto open_folder = [nofollow](const Resolved& at) {
    return HostFd(at.name.empty()
                      ? ::dup(at.dir.get())
                      : openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
  };
  HostFd folder = open_folder(*r);
  if (!folder) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // The search found the folder's VirtualStore copy: Windows lists a
  // virtualised folder as the copy's entries over the folder's own.
  HostFd own;
  if (r->win.str() != dir.str())
    if (auto below = Open(dir, Last::Follow)) own = open_folder(*below);
  auto obj = std::make_shared<FindObject>();
  bool has_wild = pat.find_first_of("*?") != std::string::npos;
  if (!dir.parts.empty() && has_wild) {
    for (const char* dot : {".", ".."})
      if (Match(pat, dot)) obj->found.push_back(FindDataAt(folder.get(), dot[1] ? ".." : "", dot));
  }
  struct Name {
    std::string ansi, host;
    int at;  // the folder holding it
  };
  std::vector<Name> names;
  for (int at : {folder.get(), own ? own.get() : -1}) {
    DIR* d = at >= 0 ? fdopendir(::dup(at)) : nullptr;
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      std::string host = e->d_name;
      if (host == "." || host == "..") continue;
      std::string ansi = Utf8ToAnsi(host);
      if (Match(pat, ansi)) names.push_back({ansi, host, at});
    }
    closedir(d);
  }
  // A name in both is the copy's (found first, kept first by the stable sort).
  auto same = [](const Name& a, const Name& b) { return CompareNoCase(a.ansi, b.ansi) == 0; };
  std::stable_sort(names.begin(), names.end(), [](auto& a, auto& b) { return CompareNoCase(a.ansi, b.ansi) < 0; });
  names.erase(std::unique(names.begin(), names.end(), same), names.end());
  for (const Name& n : names) obj->found.push_back(FindDataAt(n.at, n.host, n.ansi));
  if (obj->found.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = obj->found[0];
  obj->next = 1;
  return AllocHandle(obj);
}

PLAT_API BOOL FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA data) {
  auto f = HandleAs<FindObject>(h);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  if (f->next >= f->found.size()) return Fail(ERROR_NO_MORE_FILES);
  *data = f->found[f->next++];
  return TRUE;
}

PLAT_API HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  WIN32_FIND_DATAA a;
  HANDLE h = FindFirstFileA(W2A(pattern).c_str(), &a);
  if (h != INVALID_HANDLE_VALUE && data) ToFindW(a, data);
  return h;
}

PLAT_API BOOL FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) {
  WIN32_FIND_DATAA a;
  if (!FindNextFileA(h, &a)) return FALSE;
  if (data) ToFindW(a, data);
  return TRUE;
}

PLAT_API BOOL FindClose(HANDLE h) {
  if (!HandleAs<FindObject>(h)) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(h);
}

PLAT_API DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR out, LPSTR* filepart) {
  auto wp = name ? ParseWinPath(name) : std::nullopt;
  if (!wp) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::string s = wp->str();
  DWORD r = CopyPath(s, out, size);
  if (filepart && out && r < size) {
    size_t slash = s.rfind('\\');
    *filepart = (slash != std::string::npos && slash + 1 < s.size()) ? out + slash + 1 : nullptr;
  }
  return r;
}

PLAT_API DWORD GetCurrentDirectoryA(DWORD size, LPSTR out) { return CopyPath(CurrentDirectory(), out, size); }

PLAT_API BOOL SetCurrentDirectoryA(LPCSTR path) {
  if (!path || !SetCurrentDirectoryPath(path)) return Fail(ERROR_PATH_NOT_FOUND);
  return TRUE;
}

PLAT_API UINT GetTempFileNameA(LPCSTR dir, LPCSTR prefix, UINT unique, LPSTR out) {
  if (!dir || !out) return Fail(ERROR_INVALID_PARAMETER), 0;
  std::string base = dir;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  std::string pre = prefix ? std::string(prefix).substr(0, 3) : "";
  static std::atomic<UINT> counter{0};
  for (int tries = 0; tries < 65535; ++tries) {
    UINT u = unique ? unique : ((UINT(getpid()) + ++counter) & 0xFFFF);
    if (!u) continue;
    char name[32];
    snprintf(name, sizeof name, "%X.tmp", u);
    std::string full = base + pre + name;
    if (unique) {
      if (full.size() >= MAX_PATH) return Fail(ERROR_INVALID_PARAMETER), 0;
      strcpy(out, full.c_str());
      return u;
    }
    HANDLE h = CreateFileA(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, 0);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      if (full.size() >= MAX_PATH) return 0;
      strcpy(out, full.c_str());
      return u;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return 0;
  }
  return 0;
}

// ---- drives ----

PLAT_API DWORD GetLogicalDrives(void) {
  DWORD mask = 0;
  for (const auto& d : Machine().drives) mask |= 1u << (d.letter - 'A');
  return mask;
}

PLAT_API DWORD GetLogicalDriveStringsA(DWORD size, LPSTR out) {
  std::string all;
  std::vector<char> letters;
  for (const auto& d : Machine().drives) letters.push_back(d.letter);
  std::sort(letters.begin(), letters.end());
  for (char l : letters) {
    all += l;
    all += ":\\";
    all.push_back('\0');
  }
  if (!out || size < all.size() + 1) return DWORD(all.size() + 1);
  memcpy(out, all.data(), all.size());
  out[all.size()] = 0;
  return DWORD(all.size());
}

namespace {
const Drive* DriveOfRoot(LPCSTR root) {
  std::string r = root ? root : CurrentDirectory().substr(0, 3);
  if (r.size() < 2 || r[1] != ':') return nullptr;
  return FindDrive(r[0]);
}
}  // namespace

PLAT_API UINT GetDriveTypeA(LPCSTR root) {
  const Drive* d = DriveOfRoot(root);
  return d ? UINT(d->type) : DRIVE_NO_ROOT_DIR;
}

PLAT_API BOOL GetVolumeInformationA(LPCSTR root, LPSTR label, DWORD label_size, LPDWORD serial, LPDWORD max_component, LPDWORD fs_flags,
                               LPSTR fs_name, DWORD fs_name_size) {
  const Drive* d = DriveOfRoot(root);
  if (!d) return Fail(ERROR_PATH_NOT_FOUND);
  if (!d->media) return Fail(ERROR_NOT_READY);
  if (label && label_size) lstrcpynA(label, d->label.c_str(), int(label_size));
  if (serial) *serial = d->serial;
  if (max_component) *max_component = 255;
  if (fs_flags) *fs_flags = 0x3;  // case preserved and case-sensitive search
  const char* fsn = d->type == DriveType::Removable ? "FAT32" : d->type == DriveType::CdRom ? "CDFS" : "NTFS";
  if (fs_name && fs_name_size) lstrcpynA(fs_name, fsn, int(fs_name_size));
  return TRUE;
}

PLAT_API BOOL GetDiskFreeSpaceExA(LPCSTR dir, ULONGLONG* free_caller, ULONGLONG* total, ULONGLONG* total_free) {
  auto r = Resolve(dir ? dir : CurrentDirectory().c_str(), false);
  if (!r) return FALSE;
  auto place = PathOfFd(r->dir.get());
  if (!place) return Fail(ERROR_PATH_NOT_FOUND);
  std::error_code ec;
  fs::path p = r->name.empty() ? *place : *place / r->name;
  while (!fs::exists(p, ec) && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
  auto sp = fs::space(p, ec);
  if (ec) return Fail(ERROR_PATH_NOT_FOUND);
  if (free_caller) *free_caller = sp.available;
  if (total) *total = sp.capacity;
  if (total_free) *total_free = sp.free;
  return TRUE;
}

PLAT_API UINT SetErrorMode(UINT mode) {
  static std::atomic<UINT> current{0};
  return current.exchange(mode);
}

// ---- special folders ----

namespace {
std::optional<std::string> FolderPath(int id) {
  const auto& m = Machine();
  std::string prof = ProfilePath();
  bool nt6 = IsNT6OrLater();
  std::string sys = SystemDrive();
  std::string pf = MachineEnv("ProgramFiles").value_or(sys + "\\Program Files");
  switch (id & 0xFF) {
    case CSIDL_DESKTOP: return prof + "\\Desktop";
    case CSIDL_PERSONAL: return prof + (nt6 ? "\\Documents" : "\\My Documents");
    case CSIDL_PROGRAMS:
      return prof + (nt6 ? "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs" : "\\Start Menu\\Programs");
    case CSIDL_APPDATA: return prof + (nt6 ? "\\AppData\\Roaming" : "\\Application Data");
    case CSIDL_LOCAL_APPDATA: return prof + (nt6 ? "\\AppData\\Local" : "\\Local Settings\\Application Data");
    case CSIDL_INTERNET_CACHE:
      return prof + (nt6 ? "\\AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files"
                         : "\\Local Settings\\Temporary Internet Files");
    case CSIDL_COMMON_APPDATA: return nt6 ? sys + "\\ProgramData" : sys + "\\Documents and Settings\\All Users\\Application Data";
    case CSIDL_COMMON_DOCUMENTS: return nt6 ? sys + "\\Users\\Public\\Documents" : sys + "\\Documents and Settings\\All Users\\Documents";
    case CSIDL_WINDOWS: return m.system_root;
    case CSIDL_SYSTEM: return m.system_root + "\\system32";
    case CSIDL_PROGRAM_FILES: return pf;
    case CSIDL_PROGRAM_FILES_COMMON: return MachineEnv("CommonProgramFiles").value_or(pf + "\\Common Files");
    case CSIDL_PROFILE: return prof;
    default: return std::nullopt;
  }
}

// Makes a folder and the missing ones above it through the file layer's own
// checks, as the shell makes a special folder with its caller's rights: one
// the process may not make (under Program Files below high integrity) is
// refused, or made in the VirtualStore where the machine virtualises.
bool MakeFolders(const std::string& win) {
  auto wp = ParseWinPath(win);
  if (!wp || !wp->drive) return Fail(ERROR_BAD_PATHNAME);
  WinPath at = *wp;
  at.parts.clear();
  for (const auto& part : wp->parts) {
    at.parts.push_back(part);
    const std::string name = at.str();
    if (!CreateDirectoryA(name.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return true;
}
}  // namespace

PLAT_API HRESULT SHGetFolderPathA(HWND, int folder, HANDLE, DWORD, LPSTR path) {
  if (!path) return E_INVALIDARG;
  path[0] = 0;
  auto p = FolderPath(folder);
  if (!p || p->size() >= MAX_PATH) return E_INVALIDARG;
  auto host = HostPath(*p);
  std::error_code ec;
  bool exists = host && fs::is_directory(*host, ec);
  if (!exists && (folder & CSIDL_FLAG_CREATE)) {
    if (!MakeFolders(*p)) return HRESULT_FROM_WIN32(GetLastError());
    exists = true;
  }
  strcpy(path, p->c_str());
  // Windows reports a folder that does not exist yet with S_FALSE and still gives the path.
  return exists ? S_OK : S_FALSE;
}

PLAT_API HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path) {
  char a[MAX_PATH];
  HRESULT hr = SHGetFolderPathA(owner, folder, token, flags, a);
  if (path) {
    std::u16string w = AnsiToUtf16(a);
    w.resize(std::min<size_t>(w.size(), MAX_PATH - 1));
    memcpy(path, w.c_str(), (w.size() + 1) * 2);
  }
  return hr;
}

PLAT_API BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int folder, BOOL create) {
  return SUCCEEDED(SHGetFolderPathA(owner, folder | (create ? CSIDL_FLAG_CREATE : 0), 0, 0, path)) ? TRUE : FALSE;
}

PLAT_API UINT GetSystemDirectoryA(LPSTR out, UINT size) { return CopyPath(Machine().system_root + "\\system32", out, size); }
PLAT_API UINT GetWindowsDirectoryA(LPSTR out, UINT size) { return CopyPath(Machine().system_root, out, size); }
PLAT_API DWORD GetTempPathA(DWORD size, LPSTR out) {
  std::string t = MachineEnv("TMP").value_or(MachineEnv("TEMP").value_or(MachineEnv("USERPROFILE").value_or(Machine().system_root)));
  if (t.empty() || t.back() != '\\') t += '\\';
  return CopyPath(t, out, size);
}

namespace {
bool FsPathUnder(const WinPath& p, const WinPath& root) {
  if (p.drive != root.drive || p.parts.size() < root.parts.size()) return false;
  for (size_t i = 0; i < root.parts.size(); ++i)
    if (CompareNoCase(p.parts[i], root.parts[i]) != 0) return false;
  return true;
}
}  // namespace

namespace plat {
bool PathLeadsInto(std::string_view winpath, std::string_view folder) {
  auto path = ParseWinPath(winpath), root = ParseWinPath(folder);
  if (!path || !root || !path->drive || !root->drive || !FsPathUnder(*path, *root)) return false;
  // Inside by its name; where its links lead must lie where the folder's lead.
  auto host = HostPath(path->str()), rootHost = HostPath(root->str());
  if (!host || !rootHost) return false;
  auto reached = WinPathOf(ReachedHost(*host)), rootReached = WinPathOf(ReachedHost(*rootHost));
  if (!reached || !rootReached) return false;
  auto reachedPath = ParseWinPath(*reached), rootPath = ParseWinPath(*rootReached);
  return reachedPath && rootPath && FsPathUnder(*reachedPath, *rootPath);
}
}  // namespace plat
