// The viewer log module: one trace file per day, "<dir>\<prefix>YYYYMMDD.log",
// opened and closed for every line under one re-entrant mutex. Compiled into
// the S/MIME engine and the viewer front ends, each with its own state. Each
// line also goes to the library's trace channel (zrqv_trace.h). No caller
// passes a password, PIN or key.
#pragma once
#include "zrqv_trace.h"

enum { ZRQV_LOG_WARN = 0, ZRQV_LOG_INFO = 1, ZRQV_LOG_TRACE = 2, ZRQV_LOG_DEBUG = 3 };

// Stores folder and prefix; an empty one, or a folder that is not there,
// turns logging off for the rest of the process.
void log_init(const char* log_dir, const char* file_prefix);
// The highest level written from now on (0 WARN .. 3 DEBUG); returns it.
int zrqv_log_set_level(int level);
// One line: the message cut at 10,239 characters, with source file and line.
void zrqv_log_message(int level, const char* source_file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The same for the library whose trace channel is channel: the line is traced
// when that channel is on, whatever the level, and written as above.
void zrqv_log_line(const char* channel, int level, const char* source_file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// Logs the message at WARN and ends the process with exit code 1.
[[noreturn]] void zrqv_log_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The program-files folder into out (at least 1,024 bytes).
void GetViewerProgramFilesDir(char* out);

#define ZRQV_VLOG(level, ...) zrqv_log_line(NIMBRA_LIBRARY, (level), __FILE_NAME__, __LINE__, __VA_ARGS__)

namespace zrqv::viewer_log_testing {
// Back to the state of a fresh process: enabled, level -1, no folder.
void Reset();
}  // namespace zrqv::viewer_log_testing
