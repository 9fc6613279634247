/*
 * Writes viewer log lines to a daily file and to the trace channel. log_init supplies folder and
 * prefix and zrqv_log_set_level opens the gate; zrqv_log_message and zrqv_log_line format the text
 * and hand it to WriteLine, which builds the whole line and appends it. The two atomics let a call
 * be rejected without the mutex, which guards the folder and prefix. zrqv_log_fatal uses the same
 * path before it ends the process.
 */
#include "zrqv_viewer_log.h"

#include <plat/fs.h>
#include <plat/system.h>
#include <plat/text.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "log_append.h"
#include "program_files.h"

namespace {

constexpr size_t kMessageSize = 10240;  // a message keeps at most 10,239 characters

struct LogState {
  std::recursive_mutex mutex;  // a thread that logs while it writes may take it again
  std::string dir;
  std::string prefix;
};

LogState& State() {
  static LogState* s = new LogState;  // outlives every static destructor that might log
  return *s;
}

std::atomic<bool> g_enabled{true};
// At -1 even a WARN line, level 0, is above the limit, so no file is written until a level is set.
std::atomic<int> g_level{-1};
thread_local bool t_in_fatal = false;

bool IsDirectory(const char* path) {
  DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

void AppendLine(const std::string& path, const std::string& line) {
  // OPEN_ALWAYS creates the day's file on its first line, and sharing for writing lets other
  // processes keep it open at the same time.
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, 0);
  if (f == INVALID_HANDLE_VALUE) return;  // the line is dropped
  zrqv::AppendLocked(f, line);  // other processes write this day's file too
  CloseHandle(f);
}

void WriteLine(int level, const char* source_file, int line, const char* message) {
  if (!g_enabled.load() || level > g_level.load()) return;
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> hold(s.mutex);
  try {
    SYSTEMTIME t{};
    // The clock is read under the mutex, so this process's lines follow one another in time, and
    // one reading gives both the file's day and the line's time.
    GetLocalTime(&t);
    char name[64];
    std::snprintf(name, sizeof name, "%04d%02d%02d.log", t.wYear, t.wMonth, t.wDay);
    std::string path = s.dir + "\\" + s.prefix + name;
    // A WARN line at five past nine starts "09:05:00  P( 1234) T( 5678) ( WARN)" and a tab; the
    // padding keeps the columns aligned.
    char head[96];
    std::snprintf(head, sizeof head, "%02d:%02d:%02d  P(%5d) T(%5d) (%5s)\t", t.wHour, t.wMinute, t.wSecond,
                  int(GetCurrentProcessId()), int(GetCurrentThreadId()), zrqv::LogLevelName(level));
    char tail[64];
    std::snprintf(tail, sizeof tail, " : %d) \n", line);
    // The line is gathered in full first, so that one locked write carries it and another process
    // cannot put text in its middle.
    std::string text = head;
    text += message;
    text += " (";
    text += source_file ? source_file : "";
    text += tail;
    AppendLine(path, text);
  } catch (const std::bad_alloc&) {
    // Running out of memory ends the process, except when zrqv_log_fatal is already writing on
    // this thread: then the line is dropped and that call goes on to exit.
    if (!t_in_fatal) zrqv_log_fatal("Memory allocation fail");
  }
}

}  // namespace

void log_init(const char* log_dir, const char* file_prefix) {
  if (!log_dir || !*log_dir || !file_prefix || !*file_prefix || !IsDirectory(log_dir)) {
    // This also silences a log that an earlier good call had started, and a later good call does
    // not set the flag back.
    g_enabled = false;
    return;
  }
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> hold(s.mutex);
  s.dir = log_dir;
  s.prefix = file_prefix;
}

int zrqv_log_set_level(int level) {
  g_level = level;
  return level;
}

void zrqv_log_message(int level, const char* source_file, int line, const char* format, ...) {
  if (!g_enabled.load() || level > g_level.load() || !format) return;
  char message[kMessageSize];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  WriteLine(level, source_file, line, message);
}

void zrqv_log_line(const char* channel, int level, const char* source_file, int line, const char* format, ...) {
  const bool traced = plat::TraceOn(channel);
  // Decided once, before formatting, so a line wanted by neither the trace nor the file costs no
  // formatting. WriteLine tests again and may still drop the line if another thread changed the
  // level meanwhile.
  const bool written = g_enabled.load() && level <= g_level.load();
  if (!format || (!traced && !written)) return;
  char message[kMessageSize];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  if (traced)
    plat::TraceLine(channel, "%s %s(%d) %s", zrqv::LogLevelName(level), source_file ? source_file : "", line, message);
  if (written) WriteLine(level, source_file, line, message);
}

void zrqv_log_fatal(const char* format, ...) {
  t_in_fatal = true;  // the WARN line below never ends in a second fatal call
  char message[kMessageSize] = {};
  if (format) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
  }
  WriteLine(ZRQV_LOG_WARN, __FILE_NAME__, __LINE__, message);
  std::exit(1);
}

void GetViewerProgramFilesDir(char* out) {
  if (!out) return;
  std::string dir = zrqv::ProgramFilesDir();
  // The caller's buffer keeps its old content when no folder is known.
  if (!dir.empty()) plat::FillField({out, 1024}, dir);
}

namespace zrqv::viewer_log_testing {
void Reset() {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> hold(s.mutex);
  s.dir.clear();
  s.prefix.clear();
  g_enabled = true;
  g_level = -1;
}
}  // namespace zrqv::viewer_log_testing
