// The web log module. Every library that compiles it in runs zrqv_log_setup
// once at load: the level comes from Torvane.cfg, the log folder is made on
// NT 6 and later, and the log is started under the library's module name. The
// write operation prints nothing; each line goes to the library's trace channel
// (zrqv_trace.h), so no caller passes a PIN, password or key.
#pragma once
#include <string>
#include <string_view>

#include "zrqv_trace.h"

// Paths here are code-page text of at most 1,023 characters.
constexpr int kLogPathSize = 1024;

void log_set_level(int level);
int log_get_level();
void log_init(const char* log_dir, const char* module_name);
void ZRQV_OutputDebugString(int level, const char* source_file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// One log line of the library whose trace channel is channel: traced when that
// channel is on, then handed to ZRQV_OutputDebugString's writer.
void ZRQV_LogLine(const char* channel, int level, const char* source_file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// Writes the program-files folder into out (kLogPathSize bytes); leaves it as
// it was when neither the environment nor the system folder gives one.
void log_get_program_files_dir(char* out);
int log_is_nt6();
int log_get_log_dir(char* out, int size);
int log_read_level();

// The set-up run at load, in this order: level, log folder, log start.
void zrqv_log_setup(const char* module_name);

namespace zrqv {
// The per-user folder on NT 6 and later ("<profile>\AppData\LocalLow"), empty when unknown.
std::string PerUserFolder();
// "<base>\Brenmoor\TarvokWeb\ActiveX\conf\Torvane.cfg" with base the per-user
// folder when nt6, else the program-files folder.
std::string ConfigFilePath(bool nt6);
// The decimal value of the last line that begins with key and one blank (tabs
// count as blanks); 0 when no line matches; -1 when the file cannot be opened.
int ReadConfigValue(const std::string& path, std::string_view key);
// The same over the file's bytes (the parser alone).
int ParseConfigValue(std::string_view text, std::string_view key);
}  // namespace zrqv

#define ZRQV_LOG(level, ...) ZRQV_LogLine(NIMBRA_LIBRARY, (level), __FILE_NAME__, __LINE__, __VA_ARGS__)
enum { ZRQV_WARN = 0, ZRQV_INFO = 1, ZRQV_TRACE = 2, ZRQV_DEBUG = 3 };
