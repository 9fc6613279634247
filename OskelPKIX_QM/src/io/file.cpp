// The library's own file layer: descriptors of the runtime library's kind over
// the platform's files, whole-file reads for UTF-16 paths, and ASN.1 time texts.
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/fs.h>
#include <tarvok/mem.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "frame/frame.h"

namespace {

struct Descriptor {
  HANDLE handle = 0;
  bool append = false;
};

// Descriptors start at 3, after the standard streams, as the runtime's do.
constexpr int kFirstFd = 3;

std::mutex g_mu;
std::vector<Descriptor> g_fds;

int AddDescriptor(HANDLE h, bool append) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (size_t i = 0; i < g_fds.size(); ++i) {
    if (g_fds[i].handle == 0) {
      g_fds[i] = {h, append};
      return static_cast<int>(i) + kFirstFd;
    }
  }
  g_fds.push_back({h, append});
  return static_cast<int>(g_fds.size()) - 1 + kFirstFd;
}

bool FindDescriptor(int fd, Descriptor& out) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (fd < kFirstFd || static_cast<size_t>(fd - kFirstFd) >= g_fds.size()) return false;
  out = g_fds[static_cast<size_t>(fd - kFirstFd)];
  return out.handle != 0;
}

HANDLE TakeDescriptor(int fd) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (fd < kFirstFd || static_cast<size_t>(fd - kFirstFd) >= g_fds.size()) return 0;
  HANDLE h = g_fds[static_cast<size_t>(fd - kFirstFd)].handle;
  g_fds[static_cast<size_t>(fd - kFirstFd)].handle = 0;
  return h;
}

struct Translated {
  DWORD access = 0;
  DWORD disposition = OPEN_EXISTING;
  bool creates = false;
};

// The runtime's open flags in the platform's terms. Text mode is treated as
// binary: every caller of this layer opens binary files.
Translated Translate(int flags) {
  Translated t;
  switch (flags & 3) {
    case KTO_O_WRONLY: t.access = GENERIC_WRITE; break;
    case KTO_O_RDWR: t.access = GENERIC_READ | GENERIC_WRITE; break;
    default: t.access = GENERIC_READ; break;
  }
  bool creat = flags & KTO_O_CREAT, trunc = flags & KTO_O_TRUNC, excl = flags & KTO_O_EXCL;
  if (creat && excl) t.disposition = CREATE_NEW;
  else if (creat && trunc) t.disposition = CREATE_ALWAYS;
  else if (creat) t.disposition = OPEN_ALWAYS;
  else if (trunc) t.disposition = TRUNCATE_EXISTING;
  t.creates = creat;
  return t;
}

std::string Narrow(const WCHAR* w) {
  int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n) - 1);
  return s;
}

// Opens with the runtime's flags; a file the call creates is made read-only,
// as a file created with no permission bits is (this open may still write).
int OpenAnsi(const std::string& path, int flags) {
  Translated t = Translate(flags);
  // Only an open that may create asks first: each look-up walks the path.
  bool existed = t.creates && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  HANDLE h = CreateFileA(path.c_str(), t.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, t.disposition,
                         FILE_ATTRIBUTE_NORMAL, 0);
  if (h == INVALID_HANDLE_VALUE || h == 0) return -1;
  if (t.creates && !existed) SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY);
  return AddDescriptor(h, flags & KTO_O_APPEND);
}

}  // namespace

OSKEL_API int KTO_File_Open(const char* path, int flags) {
  return plat::Guarded(-1, [&]() -> int {
    OSKEL_TRACE(2, "[KTO_File_Open] Start");
    if (!path) return -1;
    return OpenAnsi(path, flags);
  });
}

OSKEL_API int KTO_File_OpenW(const WCHAR* path, int flags) {
  return plat::Guarded(-1, [&]() -> int {
    OSKEL_TRACE(2, "[KTO_File_OpenW] Start");
    if (!path) return -1;
    std::string narrow = Narrow(path);
    if (narrow.empty()) return -1;
    return OpenAnsi(narrow, flags);
  });
}

OSKEL_API int KTO_File_Create(const char* path) {
  return plat::Guarded(-1, [&]() -> int {
    OSKEL_TRACE(2, "[KTO_File_Create] Start");
    if (!path) return -1;
    // Binary write-only, created or truncated, readable and writable afterwards.
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, 0);
    if (h == INVALID_HANDLE_VALUE || h == 0) return -1;
    return AddDescriptor(h, false);
  });
}

OSKEL_API int KTO_File_Read(int fd, void* buffer, int size) {
  return plat::Guarded(-1, [&]() -> int {
    Descriptor d;
    if (!FindDescriptor(fd, d) || size < 0 || (size > 0 && !buffer)) return -1;
    if (size == 0) return KTO_FILE_ERR_NOTHING_READ;
    DWORD got = 0;
    if (!ReadFile(d.handle, buffer, static_cast<DWORD>(size), &got, nullptr)) return -1;
    if (got == 0) return KTO_FILE_ERR_NOTHING_READ;
    return got == static_cast<DWORD>(size) ? 0 : -1;
  });
}

OSKEL_API int KTO_File_Write(int fd, const void* data, int length) {
  return plat::Guarded(-1, [&]() -> int {
    Descriptor d;
    if (!FindDescriptor(fd, d) || length < 0 || (length > 0 && !data)) return -1;
    if (length == 0) return 0;
    if (d.append && SetFilePointer(d.handle, 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER) return -1;
    DWORD written = 0;
    if (!WriteFile(d.handle, data, static_cast<DWORD>(length), &written, nullptr)) return -1;
    return written == static_cast<DWORD>(length) ? 0 : -1;
  });
}

OSKEL_API LONG KTO_SeekFilePos(int fd, LONG offset, int origin) {
  return plat::Guarded(-1, [&]() -> LONG {
    Descriptor d;
    if (!FindDescriptor(fd, d) || origin < 0 || origin > 2) return -1;
    DWORD method = origin == 0 ? FILE_BEGIN : origin == 1 ? FILE_CURRENT : FILE_END;
    DWORD pos = SetFilePointer(d.handle, offset, nullptr, method);
    if (pos == INVALID_SET_FILE_POINTER || pos > static_cast<DWORD>(LONG_MAX)) return -1;
    return static_cast<LONG>(pos);
  });
}

OSKEL_API int KTO_File_Close(int fd) {
  return plat::Guarded(-1, [&]() -> int {
    HANDLE h = TakeDescriptor(fd);
    if (h == 0) return -1;
    CloseHandle(h);
    return 0;
  });
}

OSKEL_API int KTO_GetFileSize(const char* path, uint32_t out[2]) {
  return plat::Guarded(-1, [&]() -> int {
    if (!path || !out) return -1;
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, 0);
    if (h == INVALID_HANDLE_VALUE || h == 0) return -1;
    DWORD high = 0;
    DWORD low = GetFileSize(h, &high);
    CloseHandle(h);
    if (low == INVALID_FILE_SIZE && high == 0) return -1;
    out[0] = low;
    out[1] = high;
    return 0;
  });
}

OSKEL_API int KTO_File_ReadBinW(KTO_BIN* out, const WCHAR* path) {
  return plat::Guarded(-1, [&]() -> int {
    OSKEL_TRACE(2, "[KTO_File_ReadBinW] Start");
    if (!out || !path) return KTO_FILE_ERR_INVALID_ARGUMENT;
    out->length = 0;
    out->data = nullptr;
    int fd = KTO_File_OpenW(path, KTO_O_BINARY | KTO_O_RDONLY);
    if (fd < 0) {
      // Why it failed is asked only then: a file that is there opens at once.
      if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) return -1;
      DWORD e = GetLastError();
      if (e == ERROR_ACCESS_DENIED) return KTO_FILE_ERR_ACCESS_DENIED;
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return KTO_FILE_ERR_NOT_FOUND;
      return -1;
    }
    Descriptor d;
    FindDescriptor(fd, d);
    DWORD high = 0;
    DWORD size = GetFileSize(d.handle, &high);
    int rc;
    if ((size == INVALID_FILE_SIZE && high == 0) || high != 0 || size > static_cast<DWORD>(INT_MAX) - 1) {
      rc = -1;
    } else {
      out->length = size;
      out->data = static_cast<unsigned char*>(KTO_calloc(static_cast<size_t>(size) + 1, 1));
      if (!out->data) {
        // No buffer: the length would only mislead the caller.
        out->length = 0;
        rc = KTO_FILE_ERR_MEMORY;
      } else {
        rc = KTO_File_Read(fd, out->data, static_cast<int>(size));
      }
    }
    KTO_File_Close(fd);
    if (rc) OSKEL_TRACE(0, "[KTO_File_ReadBinW] failed %d", rc);
    return rc;
  });
}

OSKEL_API int64_t KTO_str2time(const char* text) {
  return plat::Guarded(-1, [&]() -> int64_t {
    if (!text) return -1;
    size_t len = std::strlen(text);
    size_t year_digits = len >= 14 ? 4 : 2;
    if (len < year_digits + 10) return -1;
    auto field = [&](size_t pos, size_t n, int& v) {
      v = 0;
      for (size_t i = 0; i < n; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
      }
      return true;
    };
    int year, mon, day, hour, min, sec;
    size_t p = 0;
    if (!field(p, year_digits, year)) return -1;
    p += year_digits;
    if (year_digits == 4) year -= 1900;
    if (year <= 70) year += 100;
    if (!field(p, 2, mon) || !field(p + 2, 2, day) || !field(p + 4, 2, hour) || !field(p + 6, 2, min) ||
        !field(p + 8, 2, sec))
      return -1;
    struct tm tm {};
    tm.tm_year = year;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // A date the calendar does not have comes back moved. The check runs on a
    // UTC copy: the local conversion below moves a summer date's hour on purpose.
    struct tm check = tm;
    timegm(&check);
    if (check.tm_year != tm.tm_year || check.tm_mon != tm.tm_mon || check.tm_mday != tm.tm_mday ||
        check.tm_hour != tm.tm_hour || check.tm_min != tm.tm_min || check.tm_sec != tm.tm_sec)
      return -1;
    // Local standard time: with tm_isdst = 0 the fields are read without
    // daylight saving, also for a date inside the zone's summer time. Before
    // 1970 there is no value, as with the runtime's 64-bit conversion.
    tm.tm_isdst = 0;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1) || t < 0) return -1;
    return static_cast<int64_t>(t);
  });
}
