// Files, directories, drives and special folders over the machine root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <plat/fs.h>
#include <plat/ipc.h>
#include <plat/trace.h>
#include <plat/text.h>
#include <plat/handles.h>
#include <plat/winpath.h>
#include <plat/hostio.h>

namespace fs = std::filesystem;
using namespace plat;

namespace {

struct FileObject : KernelObject {
  int fd = -1;
  DWORD access = 0;
  ~FileObject() override {
    if (fd >= 0) ::close(fd);
  }
  const char* kind() const override { return "file"; }
};

struct FindObject : KernelObject {
  std::vector<std::string> names;   // ANSI names that match
  std::vector<fs::path> hosts;
  size_t next = 0;
  const char* kind() const override { return "find"; }
};

DWORD ErrnoToWin(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case EISDIR: return ERROR_ACCESS_DENIED;
    default: return ERROR_INVALID_FUNCTION;
  }
}

bool Fail(DWORD e) {
  SetLastError(e);
  return false;
}

// Resolves a Windows path for an operation. A write below the protected trees
// of a process under high integrity is refused, or redirected to the profile's
// VirtualStore when the machine virtualises.
struct Resolved {
  WinPath win;
  fs::path host;
};

std::optional<Resolved> Resolve(const char* name, bool write) {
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
  std::string winstr = wp->str();
  if (write && IsProtectedPath(*wp)) {
    auto vs = VirtualStorePath(*wp);
    if (!vs) {
      Fail(ERROR_ACCESS_DENIED);
      return std::nullopt;
    }
    winstr = *vs;
    wp = ParseWinPath(winstr);
    std::error_code ec;
    if (auto h = HostPath(winstr)) fs::create_directories(h->parent_path(), ec);
  } else if (!write) {
    // Reads see the virtualised copy first, as Windows does.
    if (auto vs = VirtualStorePath(*wp)) {
      auto h = HostPath(*vs);
      std::error_code ec;
      if (h && fs::exists(*h, ec)) {
        winstr = *vs;
        wp = ParseWinPath(winstr);
      }
    }
  }
  auto host = HostPath(winstr);
  if (!host) {
    Fail(ERROR_BAD_PATHNAME);
    return std::nullopt;
  }
  return Resolved{*wp, *host};
}

std::string W2A(LPCWSTR w) { return w ? Utf16ToAnsi(std::u16string_view(w)) : std::string(); }

bool ReadOnlyHost(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR);
}

DWORD AttrsOf(const fs::path& p, const std::string& ansi_name) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return INVALID_FILE_ATTRIBUTES;
  DWORD a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  if (!ansi_name.empty() && ansi_name[0] == '.' && ansi_name != "." && ansi_name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
  if (!a) a = FILE_ATTRIBUTE_ARCHIVE;
  // A symbolic link is what Windows calls a reparse point: walkers that empty
  // or copy folders must see it, or they follow it out of the folder.
  struct stat lst;
  if (::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) a |= FILE_ATTRIBUTE_REPARSE_POINT;
  return a;
}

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

void FillFind(const fs::path& host, const std::string& name, WIN32_FIND_DATAA* d) {
  memset(d, 0, sizeof *d);
  struct stat st;
  if (::stat(host.c_str(), &st) == 0) {
    d->ftCreationTime = ToFt(st.st_ctim);
    d->ftLastAccessTime = ToFt(st.st_atim);
    d->ftLastWriteTime = ToFt(st.st_mtim);
    if (!S_ISDIR(st.st_mode)) {
      d->nFileSizeHigh = DWORD(ULONGLONG(st.st_size) >> 32);
      d->nFileSizeLow = DWORD(st.st_size);
    }
  }
  d->dwFileAttributes = AttrsOf(host, name);
  strncpy(d->cFileName, name.c_str(), MAX_PATH - 1);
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
  bool write = (access & (GENERIC_WRITE | GENERIC_ALL)) || disp == CREATE_NEW || disp == CREATE_ALWAYS || disp == TRUNCATE_EXISTING ||
               (disp == OPEN_ALWAYS);
  // OPEN_ALWAYS only writes when the file is missing; a read-only open of an existing file is no write.
  if (disp == OPEN_ALWAYS && !(access & (GENERIC_WRITE | GENERIC_ALL))) {
    auto r = Resolve(name, false);
    std::error_code ec;
    if (r && fs::exists(r->host, ec)) write = false;
  }
  auto r = Resolve(name, write);
  if (!r) return INVALID_HANDLE_VALUE;
  std::error_code ec;
  bool exists = fs::exists(r->host, ec);
  if (exists && fs::is_directory(r->host, ec)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  int oflags = O_CLOEXEC;
  bool rd = access & (GENERIC_READ | GENERIC_ALL), wr = access & (GENERIC_WRITE | GENERIC_ALL);
  oflags |= (rd && wr) ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  switch (disp) {
    case CREATE_NEW:
      if (exists) {
        SetLastError(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
      }
      oflags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING:
      if (!exists) {
        SetLastError(fs::is_directory(r->host.parent_path(), ec) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      break;
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case TRUNCATE_EXISTING:
      if (!exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      oflags |= O_TRUNC;
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  if (exists && (wr || disp == CREATE_ALWAYS || disp == TRUNCATE_EXISTING) && ReadOnlyHost(r->host)) {
    // Windows refuses writes to read-only files whoever asks; root on the host would not.
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (!exists && !fs::is_directory(r->host.parent_path(), ec)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  int fd = ::open(r->host.c_str(), oflags, 0644);
  if (fd < 0) {
    SetLastError(ErrnoToWin(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<FileObject>();
  obj->fd = fd;
  obj->access = access;
  SetLastError((disp == CREATE_ALWAYS || disp == OPEN_ALWAYS) && exists ? ERROR_ALREADY_EXISTS : 0);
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
    ssize_t r = ::read(f->fd, static_cast<char*>(buf) + total, n - total);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoToWin(errno));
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
    ssize_t r = ::write(f->fd, static_cast<const char*>(buf) + total, n - total);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (put) *put = DWORD(total);
      return Fail(ErrnoToWin(errno));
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
  off_t r = ::lseek(f->fd, off, whence);
  if (r < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);  // Windows: ERROR_NEGATIVE_SEEK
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

PLAT_API BOOL DeleteFileA(LPCSTR name) {
  auto r = Resolve(name, true);
  if (!r) return FALSE;
  std::error_code ec;
  auto st = fs::symlink_status(r->host, ec);
  if (ec || st.type() == fs::file_type::not_found) return Fail(ERROR_FILE_NOT_FOUND);
  if (st.type() == fs::file_type::directory) return Fail(ERROR_ACCESS_DENIED);
  if (ReadOnlyHost(r->host)) return Fail(ERROR_ACCESS_DENIED);
  if (::unlink(r->host.c_str()) != 0) return Fail(ErrnoToWin(errno));
  return TRUE;
}
PLAT_API BOOL DeleteFileW(LPCWSTR name) { return DeleteFileA(W2A(name).c_str()); }

PLAT_API BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL fail_if_exists) {
  auto src = Resolve(from, false);
  if (!src) return FALSE;
  auto dst = Resolve(to, true);
  if (!dst) return FALSE;
  std::error_code ec;
  if (!fs::is_regular_file(src->host, ec)) return Fail(ERROR_FILE_NOT_FOUND);
  bool exists = fs::exists(dst->host, ec);
  if (exists && fail_if_exists) return Fail(ERROR_FILE_EXISTS);
  if (exists && ReadOnlyHost(dst->host)) return Fail(ERROR_ACCESS_DENIED);
  if (!fs::is_directory(dst->host.parent_path(), ec)) return Fail(ERROR_PATH_NOT_FOUND);
  auto data = ReadHostFile(src->host);
  if (!data) return Fail(ERROR_ACCESS_DENIED);
  if (!WriteFileAtomic(dst->host, *data)) return Fail(ERROR_ACCESS_DENIED);
  return TRUE;
}
PLAT_API BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL f) { return CopyFileA(W2A(from).c_str(), W2A(to).c_str(), f); }

PLAT_API BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  auto src = Resolve(from, true);
  if (!src) return FALSE;
  auto dst = Resolve(to, true);
  if (!dst) return FALSE;
  std::error_code ec;
  if (!fs::exists(src->host, ec)) return Fail(ERROR_FILE_NOT_FOUND);
  if (fs::exists(dst->host, ec)) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING) || fs::is_directory(dst->host, ec)) return Fail(ERROR_ALREADY_EXISTS);
    if (ReadOnlyHost(dst->host)) return Fail(ERROR_ACCESS_DENIED);
  }
  if (!fs::is_directory(dst->host.parent_path(), ec)) return Fail(ERROR_PATH_NOT_FOUND);
  if (::rename(src->host.c_str(), dst->host.c_str()) == 0) return TRUE;
  if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED)) {
    if (!CopyFileA(from, to, FALSE)) return FALSE;
    return DeleteFileA(from);
  }
  return Fail(ErrnoToWin(errno));
}
PLAT_API BOOL MoveFileA(LPCSTR from, LPCSTR to) { return MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED); }

PLAT_API DWORD GetFileAttributesA(LPCSTR name) {
  auto r = Resolve(name, false);
  if (!r) return INVALID_FILE_ATTRIBUTES;
  std::string last = r->win.parts.empty() ? std::string() : r->win.parts.back();
  DWORD a = AttrsOf(r->host, last);
  if (a == INVALID_FILE_ATTRIBUTES) {
    std::error_code ec;
    SetLastError(fs::is_directory(r->host.parent_path(), ec) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
  }
  return a;
}
PLAT_API DWORD GetFileAttributesW(LPCWSTR name) { return GetFileAttributesA(W2A(name).c_str()); }

PLAT_API BOOL SetFileAttributesA(LPCSTR name, DWORD attrs) {
  auto r = Resolve(name, true);
  if (!r) return FALSE;
  struct stat st;
  if (::stat(r->host.c_str(), &st) != 0) return Fail(ErrnoToWin(errno));
  mode_t m = st.st_mode & 07777;
  if (attrs & FILE_ATTRIBUTE_READONLY) m &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
  else m |= S_IWUSR;
  if (::chmod(r->host.c_str(), m) != 0) return Fail(ErrnoToWin(errno));
  return TRUE;
}

PLAT_API BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) {
  auto r = Resolve(name, true);
  if (!r) return FALSE;
  std::error_code ec;
  if (fs::exists(r->host, ec)) return Fail(ERROR_ALREADY_EXISTS);
  if (!fs::is_directory(r->host.parent_path(), ec)) return Fail(ERROR_PATH_NOT_FOUND);
  if (::mkdir(r->host.c_str(), 0755) != 0) return Fail(ErrnoToWin(errno));
  return TRUE;
}
PLAT_API BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa) { return CreateDirectoryA(W2A(name).c_str(), sa); }

PLAT_API BOOL RemoveDirectoryA(LPCSTR name) {
  auto r = Resolve(name, true);
  if (!r) return FALSE;
  std::error_code ec;
  if (!fs::is_directory(r->host, ec)) return Fail(fs::exists(r->host, ec) ? ERROR_DIRECTORY : ERROR_FILE_NOT_FOUND);
  if (::rmdir(r->host.c_str()) != 0) return Fail(ErrnoToWin(errno));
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
  std::error_code ec;
  if (!fs::is_directory(r->host, ec)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<FindObject>();
  bool has_wild = pat.find_first_of("*?") != std::string::npos;
  if (!dir.parts.empty() && has_wild) {
    for (const char* dot : {".", ".."})
      if (Match(pat, dot)) {
        obj->names.push_back(dot);
        obj->hosts.push_back(dot[1] ? r->host.parent_path() : r->host);
      }
  }
  std::vector<std::pair<std::string, fs::path>> found;
  for (fs::directory_iterator it(r->host, ec), end; !ec && it != end; it.increment(ec)) {
    std::string ansi = Utf8ToAnsi(it->path().filename().string());
    if (Match(pat, ansi)) found.emplace_back(ansi, it->path());
  }
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return CompareNoCase(a.first, b.first) < 0; });
  for (auto& [n, h] : found) {
    obj->names.push_back(n);
    obj->hosts.push_back(h);
  }
  if (obj->names.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  FillFind(obj->hosts[0], obj->names[0], data);
  obj->next = 1;
  return AllocHandle(obj);
}

PLAT_API BOOL FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA data) {
  auto f = HandleAs<FindObject>(h);
  if (!f) return Fail(ERROR_INVALID_HANDLE);
  if (f->next >= f->names.size()) return Fail(ERROR_NO_MORE_FILES);
  FillFind(f->hosts[f->next], f->names[f->next], data);
  ++f->next;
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
  std::error_code ec;
  fs::path p = r->host;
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

void MakeDirs(const std::string& win) {
  auto host = HostPath(win);
  std::error_code ec;
  if (host) fs::create_directories(*host, ec);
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
    MakeDirs(*p);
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
