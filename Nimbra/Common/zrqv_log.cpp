/*
 * Sets up the web log and works out where its folder and configuration file lie. zrqv_log_setup
 * drives the chain: log_read_level picks the file by Windows version and parses the level,
 * log_get_log_dir names the log folder, and log_init takes both names but does nothing here. The
 * stored level is just handed back by log_get_level; ZRQV_LogLine does not consult it and lets the
 * trace channel decide.
 */
#include "zrqv_log.h"

#include "program_files.h"

#include <plat/bytes.h>
#include <plat/fs.h>
#include <plat/late_call.h>
#include <plat/module.h>
#include <plat/system.h>
#include <plat/text.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The value before set-up, and also what log_read_level stores when the configuration file cannot
// be opened.
int g_level = -1;

std::string ProgramFiles() {
  char buf[kLogPathSize] = {};
  // The buffer starts zeroed and is left alone when no folder is known, so that case comes back as
  // an empty string.
  log_get_program_files_dir(buf);
  return buf;
}

bool IsDirectory(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Reads a whole small text file; false when it cannot be opened.
bool ReadSmallFile(const std::string& path, std::string& out) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  if (f == INVALID_HANDLE_VALUE) return false;
  // The cap is tested before each block, so reading stops once 1,048,576 bytes are held and a huge
  // file cannot fill memory.
  constexpr size_t kCap = 1 << 20;  // a configuration file; more is not read
  char buf[4096];
  DWORD got = 0;
  while (out.size() < kCap && ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(f);
  return true;
}

}  // namespace

void log_set_level(int level) { g_level = level; }
int log_get_level() { return g_level; }
void log_init(const char*, const char*) {}
void ZRQV_OutputDebugString(int, const char*, int, const char*, ...) {}

void ZRQV_LogLine(const char* channel, int level, const char* source_file, int line, const char* format, ...) {
  if (!format || !plat::TraceOn(channel)) return;  // the writer itself prints nothing
  char message[1024];
  va_list ap;
  va_start(ap, format);
  // vsnprintf cuts the message at 1,023 characters and ends it with a zero.
  std::vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  plat::TraceLine(channel, "%s %s(%d) %s", zrqv::LogLevelName(level), source_file ? source_file : "", line, message);
}

void log_get_program_files_dir(char* out) {
  std::string dir = zrqv::ProgramFilesDir();
  if (out && !dir.empty()) plat::FillField({out, kLogPathSize}, dir);
}

int log_is_nt6() {
  OSVERSIONINFOEXA ex{};
  ex.dwOSVersionInfoSize = sizeof ex;
  auto* info = reinterpret_cast<OSVERSIONINFOA*>(&ex);
  // The extended structure is tried first. If the system refuses its size, the same memory is
  // cleared and offered again with the smaller size, and 0 is returned when that fails too.
  if (!GetVersionExA(info)) {
    ex = {};
    info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    if (!GetVersionExA(info)) return 0;
  }
  return info->dwPlatformId == VER_PLATFORM_WIN32_NT && info->dwMajorVersion >= 6 ? 1 : 0;
}

int log_get_log_dir(char* out, int size) {
  std::string dir;
  if (log_is_nt6()) {
    std::string base = zrqv::PerUserFolder();
    if (!base.empty()) {
      // Just this branch creates the folder; on older systems the path is named and nothing is
      // made. An unknown per-user folder leaves dir empty, and the caller then receives an empty
      // text with the same return value 0.
      dir = zrqv::ProductDir(base) + "log";
      if (!IsDirectory(dir)) zrqv::MakeProductSubDir(base, "log");
    }
  } else {
    std::string pf = ProgramFiles();
    dir = zrqv::ProductDir(pf) + "log";
  }
  if (out && size > 0) plat::FillField(std::span(out, size_t(size)), dir);
  return 0;
}

int log_read_level() { return zrqv::ReadConfigValue(zrqv::ConfigFilePath(log_is_nt6() != 0), "LogLevel"); }

void zrqv_log_setup(const char* module_name) {
  log_set_level(log_read_level());
  char dir[kLogPathSize] = {};
  log_get_log_dir(dir, sizeof dir);
  log_init(dir, module_name);
}

namespace zrqv {

std::string PerUserFolder() {
  // The shell is bound late: the libraries that log link none.
  char buf[kLogPathSize] = {};
  if (PLAT_CALL_LATE("shell32.dll", LoadLibraryA, SHGetFolderPathA, HRESULT(-1), HWND{0}, int{CSIDL_PROFILE}, HANDLE{0},
                     DWORD{SHGFP_TYPE_CURRENT}, buf) == S_OK &&
      buf[0])
    return std::string(buf) + "\\AppData\\LocalLow";
  return {};
}

std::string ConfigFilePath(bool nt6) {
  std::string base = nt6 ? PerUserFolder() : ProgramFiles();
  return ProductDir(base) + "conf" + "\\" + "Torvane.cfg";
}

int ParseConfigValue(std::string_view text, std::string_view key) {
  plat::ByteReader in(plat::AsBytes(text));
  int value = 0;
  while (!in.empty()) {
    // One line as a 512-byte line buffer takes it: up to 511 characters, the
    // line feed included; a longer line goes on as the next one.
    plat::ByteView rest = in.rest();
    // A line of 510 characters and its line feed fits in one piece. With 511 characters the piece
    // ends before the line feed, which then forms an empty line of its own. At least one byte is
    // taken per pass, so the loop ends.
    size_t n = 0;
    while (n < rest.size() && n < 511 && rest[n] != '\n') ++n;
    if (n < rest.size() && n < 511 && rest[n] == '\n') ++n;
    plat::ByteView raw;
    in.Bytes(n, raw);
    std::string line(reinterpret_cast<const char*>(raw.data()), raw.size());
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    for (char& c : line)
      if (c == '\t') c = ' ';
    // The blank after the key is part of the match: "LogLevel 2" matches the key "LogLevel", while
    // "LogLevels 2" and a line with leading blanks do not.
    if (line.size() < key.size() + 1 || line.compare(0, key.size(), key) != 0 || line[key.size()] != ' ') continue;
    size_t i = key.size() + 1;
    while (i < line.size() && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < line.size() && (line[i] == '-' || line[i] == '+')) neg = line[i++] == '-';
    long long v = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
      // The test comes before the multiplication, so v stays below about 21.5 thousand million and
      // cannot overflow. "99999999999" stops growing after ten digits and is then lowered to
      // 2147483647.
      if (v < 0x7fffffffLL) v = v * 10 + (line[i] - '0');
      ++i;
    }
    if (v > 0x7fffffffLL) v = 0x7fffffffLL;
    // There is no break, so a later matching line replaces an earlier one: "LogLevel 1" followed
    // by "LogLevel 3" gives 3. A matching line without digits gives 0.
    value = int(neg ? -v : v);
  }
  return value;
}

int ReadConfigValue(const std::string& path, std::string_view key) {
  std::string text;
  if (!ReadSmallFile(path, text)) return -1;
  return ParseConfigValue(text, key);
}

}  // namespace zrqv
