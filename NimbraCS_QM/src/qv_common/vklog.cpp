/*
 * Appends time-stamped lines to StartInfo.log in the product's log folder. Open has to come first,
 * because it sets the module name and the path that Write uses; until then, or when no path could
 * be worked out, the path is empty and Write drops its line. No file handle is held between calls:
 * Write opens the file, appends and closes it again. A mutex in the object orders the threads of
 * this process, and the locked append orders different processes.
 */
#include "qv_common/vklog.h"

#include <plat/fs.h>
#include <plat/sync.h>
#include <plat/system.h>
#include <plat/text.h>
#include <log_append.h>
#include <program_files.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

namespace qvcs {
namespace {

// Counts the closing NUL, so a message of 12000 characters keeps its first 10239.
constexpr size_t kMessageBuffer = 10240;

bool IsDirectory(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit alone would take a missing path
  // for a folder.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Shares reading and writing, so other processes can have the log open at the same time. Failure
// is INVALID_HANDLE_VALUE, not null.
HANDLE OpenLog(const char* path, DWORD disposition) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, 0, 0);
}

}  // namespace

// Only the platform and the major version are compared, the latter with "at least": 5 gives 0,
// while 6 and 10 give 1.
int IsNT6OrLater() {
  OSVERSIONINFOEXA want{};
  want.dwOSVersionInfoSize = sizeof want;
  want.dwPlatformId = VER_PLATFORM_WIN32_NT;
  want.dwMajorVersion = 6;
  ULONGLONG mask = VerSetConditionMask(0, VER_PLATFORMID, VER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  return VerifyVersionInfoA(&want, VER_PLATFORMID | VER_MAJORVERSION, mask) ? 1 : 0;
}

VKLog::VKLog() : name_{}, path_{}, mutex_(CreateMutexA(nullptr, FALSE, nullptr)) {}

VKLog::~VKLog() {
  if (mutex_) CloseHandle(mutex_);
}

void VKLog::ProgramFilesPath(char* out) {
  // No drive known: "C:", as the Windows code assumed.
  std::string p = zrqv::ProgramFilesPath(MAX_PATH);
  if (p.empty()) p = "C:\\Program Files";
  plat::FillField({out, MAX_PATH}, p);
}

// Returns 0 even when no path was found or the file could not be created; an empty path() tells
// the first case.
int VKLog::Open(const char* name, int truncate) {
  plat::FillField(std::span(name_), name ? name : "");
  std::string path;
  if (IsNT6OrLater()) {
    char profile[MAX_PATH] = {};
    if (SHGetFolderPathA(0, CSIDL_PROFILE, 0, 0, profile) == S_OK) {
      const std::string lowRoot = std::string(profile) + "\\" + "AppData\\LocalLow";
      const std::string logDir = zrqv::ProductDir(lowRoot) + "log";
      if (!IsDirectory(logDir)) zrqv::MakeProductSubDir(lowRoot, "log");  // failures show when the file is written
      path = logDir + "\\StartInfo.log";
    }
  } else {
    char base[MAX_PATH] = {};
    if (SHGetFolderPathA(0, CSIDL_PROGRAM_FILES, 0, 0, base) != S_OK) ProgramFilesPath(base);
    path = zrqv::ProductDir(base) + "log\\StartInfo.log";
  }
  // A path too long for the record leaves it empty: nothing is written.
  if (!plat::FillField(std::span(path_), path, plat::Overflow::Refuse)) path_[0] = 0;
  if (path_[0]) {
    // Only the value 1 empties an existing log. A creation that fails here is tried again by each
    // Write, which also opens with OPEN_ALWAYS.
    HANDLE f = OpenLog(path_, truncate == 1 ? CREATE_ALWAYS : OPEN_ALWAYS);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  }
  return 0;
}

int VKLog::Write(const char* format, ...) {
  std::string message(kMessageBuffer, '\0');
  if (format) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(message.data(), message.size(), format, args);
    va_end(args);
  }
  // Drops the zero bytes after the text. The result of vsnprintf would not do as the length, since
  // it counts the characters before cutting.
  message.resize(std::strlen(message.c_str()));

  // Taken before the clock is read, so the threads' lines are stamped in the order in which they
  // are written.
  WaitForSingleObject(mutex_, INFINITE);
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char head[96];
  std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d PID (%d) (", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, static_cast<int>(GetCurrentProcessId()));
  // Closes the parenthesis that head leaves open: "... PID (4242) (name) message".
  const std::string line = head + std::string(plat::FieldText(name_)) + ") " + message + "\n";
  HANDLE f = path_[0] ? OpenLog(path_, OPEN_ALWAYS) : INVALID_HANDLE_VALUE;
  if (f != INVALID_HANDLE_VALUE) {
    zrqv::AppendLocked(f, line);  // other processes log to this file too
    CloseHandle(f);
  }
  ReleaseMutex(mutex_);
  return 0;
}

VKLog& TheVKLog() {
  static VKLog log;
  return log;
}

}  // namespace qvcs
