// Errors, handles, strings, time and private-profile files.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <plat/trace.h>

#include <plat/handles.h>
#include <plat/hostio.h>
#include <plat/beneath.h>
#include <plat/replace.h>
#include <plat/text.h>
#include <plat/winpath.h>

#include "ini.h"

using namespace plat;

namespace {
thread_local DWORD t_last_error = 0;

int FoldA(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }
char16_t FoldW(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; }
}  // namespace

PLAT_API DWORD GetLastError(void) { return t_last_error; }
PLAT_API void SetLastError(DWORD code) { t_last_error = code; }

PLAT_API BOOL CloseHandle(HANDLE h) {
  if (!ReleaseHandle(h)) {
    PLAT_TRACE("base", "CloseHandle %#x: no such handle", (unsigned)h);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// ---- strings ----

PLAT_API int lstrlenA(LPCSTR s) { return s ? (int)strlen(s) : 0; }
PLAT_API size_t wcslen16(const WCHAR* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}
PLAT_API int lstrlenW(LPCWSTR s) { return (int)wcslen16(s); }
PLAT_API LPSTR lstrcpyA(LPSTR d, LPCSTR s) { return d && s ? strcpy(d, s) : nullptr; }
PLAT_API LPSTR lstrcpynA(LPSTR d, LPCSTR s, int n) {
  if (!d || !s || n <= 0) return d;
  int i = 0;
  for (; i < n - 1 && s[i]; ++i) d[i] = s[i];
  d[i] = 0;
  return d;
}
PLAT_API LPSTR lstrcatA(LPSTR d, LPCSTR s) { return d && s ? strcat(d, s) : nullptr; }
PLAT_API int lstrcmpA(LPCSTR a, LPCSTR b) {
  int r = strcmp(a ? a : "", b ? b : "");
  return r < 0 ? -1 : r > 0;
}
PLAT_API int _stricmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int x = FoldA((unsigned char)*a), y = FoldA((unsigned char)*b);
    if (x != y) return x - y;
    if (!x) return 0;
  }
}
PLAT_API int _strnicmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int x = FoldA((unsigned char)a[i]), y = FoldA((unsigned char)b[i]);
    if (x != y) return x - y;
    if (!x) return 0;
  }
  return 0;
}
PLAT_API int lstrcmpiA(LPCSTR a, LPCSTR b) { return CompareNoCase(a ? a : "", b ? b : ""); }
PLAT_API int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  std::u16string_view x(a ? a : u""), y(b ? b : u"");
  int r = x.compare(y);
  return r < 0 ? -1 : r > 0;
}
PLAT_API int _wcsicmp(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    int x = FoldW(*a), y = FoldW(*b);
    if (x != y) return x - y;
    if (!x) return 0;
  }
}
PLAT_API int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  int r = _wcsicmp(a ? a : u"", b ? b : u"");
  return r < 0 ? -1 : r > 0;
}
PLAT_API LPWSTR lstrcpyW(LPWSTR d, LPCWSTR s) {
  if (!d || !s) return nullptr;
  size_t n = wcslen16(s);
  memcpy(d, s, (n + 1) * sizeof(WCHAR));
  return d;
}
PLAT_API LPWSTR lstrcatW(LPWSTR d, LPCWSTR s) {
  if (!d || !s) return nullptr;
  lstrcpyW(d + wcslen16(d), s);
  return d;
}

PLAT_API int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  long long num = (long long)a * b, den = c;
  if (den < 0) {
    num = -num;
    den = -den;
  }
  long long q = num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
  if (q > 0x7FFFFFFFLL || q < -0x80000000LL) return -1;
  return int(q);
}

// ---- time ----

namespace {
constexpr ULONGLONG kEpochDiff = 116444736000000000ULL;  // 1601-01-01 to 1970-01-01 in 100 ns

void FromTm(const struct tm& t, WORD ms, SYSTEMTIME* st) {
  st->wYear = WORD(t.tm_year + 1900);
  st->wMonth = WORD(t.tm_mon + 1);
  st->wDayOfWeek = WORD(t.tm_wday);
  st->wDay = WORD(t.tm_mday);
  st->wHour = WORD(t.tm_hour);
  st->wMinute = WORD(t.tm_min);
  st->wSecond = WORD(t.tm_sec);
  st->wMilliseconds = ms;
}
ULONGLONG Ft(const FILETIME* ft) { return (ULONGLONG(ft->dwHighDateTime) << 32) | ft->dwLowDateTime; }
void SetFt(FILETIME* ft, ULONGLONG v) {
  ft->dwLowDateTime = DWORD(v);
  ft->dwHighDateTime = DWORD(v >> 32);
}
}  // namespace

PLAT_API void GetSystemTimeAsFileTime(LPFILETIME ft) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  SetFt(ft, ULONGLONG(ts.tv_sec) * 10000000ULL + ULONGLONG(ts.tv_nsec) / 100 + kEpochDiff);
}
PLAT_API void GetSystemTime(LPSYSTEMTIME st) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t;
  gmtime_r(&ts.tv_sec, &t);
  FromTm(t, WORD(ts.tv_nsec / 1000000), st);
}
PLAT_API void GetLocalTime(LPSYSTEMTIME st) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t;
  localtime_r(&ts.tv_sec, &t);
  FromTm(t, WORD(ts.tv_nsec / 1000000), st);
}
PLAT_API BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st) return FALSE;
  ULONGLONG v = Ft(ft);
  if (v < kEpochDiff) {
    // Before 1970: compute by days from 1601 without time_t.
    ULONGLONG secs = v / 10000000ULL;
    long long days = (long long)(secs / 86400);
    long long rem = (long long)(secs % 86400);
    // civil-from-days with 1601-01-01 as day 0 (shift to 1970 epoch)
    long long z = days - 134774 + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = unsigned(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = (long long)yoe + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    st->wYear = WORD(y + (m <= 2));
    st->wMonth = WORD(m);
    st->wDay = WORD(d);
    st->wDayOfWeek = WORD((days + 1) % 7);  // 1601-01-01 was a Monday
    st->wHour = WORD(rem / 3600);
    st->wMinute = WORD(rem / 60 % 60);
    st->wSecond = WORD(rem % 60);
    st->wMilliseconds = WORD(v / 10000 % 1000);
    return TRUE;
  }
  time_t secs = time_t((v - kEpochDiff) / 10000000ULL);
  struct tm t;
  if (!gmtime_r(&secs, &t)) return FALSE;
  FromTm(t, WORD(v / 10000 % 1000), st);
  return TRUE;
}
PLAT_API BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  if (!st || !ft || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 || st->wHour > 23 || st->wMinute > 59 ||
      st->wSecond > 59 || st->wMilliseconds > 999 || st->wYear < 1601 || st->wYear > 30827) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // days-from-civil, relative to 1970
  long long y = st->wYear - (st->wMonth <= 2);
  long long era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = unsigned(y - era * 400);
  unsigned m = st->wMonth;
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + st->wDay - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long long days = era * 146097 + (long long)doe - 719468;
  long long secs = days * 86400 + st->wHour * 3600 + st->wMinute * 60 + st->wSecond;
  SetFt(ft, ULONGLONG(secs * 10000000LL + (long long)st->wMilliseconds * 10000 + (long long)kEpochDiff));
  return TRUE;
}
PLAT_API BOOL FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local) {
  if (!ft || !local) return FALSE;
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  SetFt(local, Ft(ft) + ULONGLONG((long long)t.tm_gmtoff * 10000000LL));
  return TRUE;
}
PLAT_API ULONGLONG GetTickCount64(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ULONGLONG(ts.tv_sec) * 1000 + ULONGLONG(ts.tv_nsec) / 1000000;
}
PLAT_API DWORD GetTickCount(void) { return DWORD(GetTickCount64()); }
PLAT_API void Sleep(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- private profile ----

namespace {

// The Windows path of a profile file: a bare name lives in the Windows
// directory, as on Windows.
std::optional<WinPath> IniPath(LPCSTR file) {
  if (!file || !*file) return std::nullopt;
  std::string name = file;
  if (name.find('\\') == std::string::npos && name.find('/') == std::string::npos && !(name.size() >= 2 && name[1] == ':'))
    name = Machine().system_root + "\\" + name;
  auto wp = ParseWinPath(name);
  if (!wp || !wp->drive) return std::nullopt;
  return wp;
}

// The VirtualStore copy of a profile file below a protected tree, when the
// machine virtualises; reads prefer it and writes go there, as on Windows.
std::optional<WinPath> IniVirtualCopy(const WinPath& wp) {
  auto vs = VirtualStorePath(wp);
  return vs ? ParseWinPath(*vs) : std::nullopt;
}

// The folder a profile write works through, opened once and judged there: the
// read and the write below go through this descriptor, so a name swapped for
// a link after the judgement leads nowhere new. Nullopt with the error set.
std::optional<Beneath> OpenIniFolder(const WinPath& wp) {
  auto at = OpenFollowing(wp);
  if (!at) {
    SetLastError(WalkErrorToWin(errno));
    return std::nullopt;
  }
  if (at->name.empty()) {  // a drive's root is no file
    SetLastError(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  return at;
}

DWORD CopyOut(const std::string& s, LPSTR out, DWORD size) {
  if (!out || size == 0) return 0;
  DWORD n = DWORD(std::min<size_t>(s.size(), size - 1));
  memcpy(out, s.data(), n);
  out[n] = 0;
  return n;
}

DWORD CopyList(const std::vector<std::string>& items, LPSTR out, DWORD size) {
  // Double-zero-terminated list; cut to size - 2 as Windows does.
  if (!out || size < 2) return 0;
  std::string all;
  for (const auto& it : items) {
    all += it;
    all.push_back('\0');
  }
  if (all.size() + 1 > size) {
    all.resize(size - 2);
    all.push_back('\0');
    memcpy(out, all.data(), all.size());
    out[size - 1] = 0;
    return size - 2;
  }
  memcpy(out, all.data(), all.size());
  out[all.size()] = 0;
  return DWORD(all.empty() ? 0 : all.size());
}
}  // namespace

PLAT_API DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, DWORD size, LPCSTR file) {
  std::string dflt = def ? def : "";
  while (!dflt.empty() && dflt.back() == ' ') dflt.pop_back();
  auto wp = IniPath(file);
  auto host = wp ? HostPath(wp->str()) : std::nullopt;
  if (auto copy = wp ? IniVirtualCopy(*wp) : std::nullopt) {
    if (auto copy_host = HostPath(copy->str()); copy_host && std::filesystem::exists(*copy_host)) host = copy_host;
  }
  std::optional<std::string> text = host ? ReadHostFile(*host) : std::nullopt;
  if (!text) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return section && key ? CopyOut(dflt, out, size) : CopyList({}, out, size);
  }
  auto doc = detail::IniDoc::Parse(*text);
  if (!section) {
    std::vector<std::string> names;
    for (const auto& s : doc.sections()) names.push_back(s.name);
    return CopyList(names, out, size);
  }
  if (!key) {
    std::vector<std::string> keys;
    if (const auto* s = doc.Find(section))
      for (const auto& e : s->entries) keys.push_back(e.key);
    return CopyList(keys, out, size);
  }
  const std::string* v = doc.Get(section, key);
  return CopyOut(v ? *v : dflt, out, size);
}

PLAT_API DWORD GetPrivateProfileSectionNamesA(LPSTR out, DWORD size, LPCSTR file) {
  return GetPrivateProfileStringA(nullptr, nullptr, nullptr, out, size, file);
}

PLAT_API UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT def, LPCSTR file) {
  char buf[64];
  DWORD n = GetPrivateProfileStringA(section, key, "", buf, sizeof buf, file);
  if (n == 0) return UINT(def);
  // Leading digits only, as Windows reads them.
  const char* p = buf;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  long v = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) v = strtol(p + 2, nullptr, 16);
  else
    while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  return UINT(neg ? -v : v);
}

PLAT_API BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
  if (!section || !file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto wp = IniPath(file);
  if (!wp || !FindDrive(wp->drive)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // The file's folder, judged where it really is; a protected one is refused,
  // or kept in the profile's VirtualStore where the machine virtualises.
  const bool checked = IsNT6OrLater() && ProcessIntegrity() < kIntegrityHigh;
  std::optional<Beneath> target, original;  // original: the file a first VirtualStore copy starts from
  if (!checked || !IsProtectedPath(*wp)) {
    target = OpenIniFolder(*wp);
    if (!target) return FALSE;
  }
  if (checked && (!target || IsProtectedAt(target->dir.get(), target->name))) {
    auto copy = IniVirtualCopy(*wp);
    if (!copy) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    original = target ? std::move(target) : OpenIniFolder(*wp);
    if (!original) return FALSE;
    WinPath folder = *copy;
    folder.parts.pop_back();
    MakeFoldersBeneath(folder);
    target = OpenIniFolder(*copy);
    if (!target) return FALSE;
    // The copy's own place is judged too: a link in the profile leads nowhere either.
    if (IsProtectedAt(target->dir.get(), target->name)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  // The browser process, the broker and the session manager change the same
  // files: the read and the write below are one step for all of them.
  HostFileLock lock(MachineLockFile("profile"));
  if (!lock.held()) {
    SetLastError(ERROR_LOCK_VIOLATION);
    return FALSE;
  }
  int read_error = 0;
  // The first write to a VirtualStore copy starts from the file it stands for, as on Windows.
  struct stat st;
  const bool from_original =
      original && fstatat(target->dir.get(), target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  const Beneath& from = from_original ? *original : *target;
  auto text = ReadHostFileCheckedAt(from.dir.get(), from.name, &read_error);
  if (!text && read_error != ENOENT) {
    // A file we cannot read is not an empty one: writing it would lose it (a
    // link that took its name since the walk is not followed).
    SetLastError(read_error == ELOOP ? ERROR_ACCESS_DENIED : ErrnoToWin(read_error, IoStep::kRead));
    return FALSE;
  }
  const std::string_view key_text = key ? std::string_view(key) : std::string_view();
  const std::string_view value_text = value ? std::string_view(value) : std::string_view();
  std::string updated = detail::IniDoc::Edit(text ? *text : std::string_view(), section, key ? &key_text : nullptr,
                                             value ? &value_text : nullptr);
  if (text && updated == *text) return TRUE;
  if (fstatat(target->dir.get(), target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && ChangeRefused(st)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  WholeFile whole;
  whole.dir = target->dir.get();
  whole.name = target->name;
  whole.new_mode = 0644;  // a new profile file: others read it, its owner alone writes it
  if (!updated.empty()) whole.pieces.emplace_back(reinterpret_cast<const uint8_t*>(updated.data()), updated.size());
  const ReplaceFailure r = ReplaceWholeAt(std::span<const WholeFile>(&whole, 1));
  if (r.error) {
    SetLastError(ErrnoToWin(r.error, IoStep::kWrite));
    return FALSE;
  }
  return TRUE;
}
