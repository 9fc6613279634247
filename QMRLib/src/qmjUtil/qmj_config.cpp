/*
 * Fills a fixed-size settings struct from lines of text. ReadQmjConfig gathers the file's bytes
 * and hands them to ParseQmjConfig, which cuts off one line at a time, compares it with the known
 * keys and stores the trimmed text or the number. Lines with other keys are passed over, and a
 * setting that does not occur stays zero.
 */
#include "qmjUtil/qmj_config.h"

#include <plat/bytes.h>
#include <plat/fs.h>
#include <plat/text.h>

#include <cstring>
#include <string>

namespace qmj {
namespace {

constexpr size_t kLineLimit = 511;  // a longer line goes on as the next one
constexpr size_t kFileLimit = 1 << 20;

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal after leading blanks, to the first non-digit; saturates at the int32 range.
long long Number(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  long long v = 0;
  // Past 0x7fffffff further digits are read but not added, so v cannot overflow: 99999999999
  // becomes 2147483647, and with a minus sign -2147483648.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    if (v <= 0x7fffffffLL) v = v * 10 + (s[i] - '0');
  if (v > 0x7fffffffLL) v = neg ? 0x80000000LL : 0x7fffffffLL;
  return neg ? -v : v;
}

}  // namespace

void ParseQmjConfig(std::string_view text, QmjConfig& cfg) {
  std::memset(&cfg, 0, sizeof cfg);
  plat::ByteReader in(plat::AsBytes(text));
  while (!in.empty()) {
    plat::ByteView rest = in.rest();
    size_t n = 0;
    while (n < rest.size() && n < kLineLimit && rest[n] != '\n') ++n;
    // The LF belongs to its line. After exactly 511 characters it is left over and forms an empty
    // line that matches no key. n is at least 1 here, so the loop always advances.
    if (n < rest.size() && n < kLineLimit && rest[n] == '\n') ++n;
    plat::ByteView raw;
    in.Bytes(n, raw);
    std::string line(reinterpret_cast<const char*>(raw.data()), raw.size());
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    for (char& c : line)
      if (c == '\t') c = ' ';
    auto value = [&](std::string_view key, std::string_view& out) {
      // The blank after the key is required, so a longer word that starts with a key does not
      // match; the size test keeps that index in range.
      if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ' ') return false;
      out = std::string_view(line).substr(key.size() + 1);
      return true;
    };
    std::string_view v;
    if (value("LogDir", v))
      plat::FillField(cfg.LogDir, Trim(v), plat::Overflow::Cut, plat::Tail::Zero);
    else if (value("LogFile", v))
      plat::FillField(cfg.LogFile, Trim(v), plat::Overflow::Cut, plat::Tail::Zero);
    else if (value("LogLevel", v))
      cfg.LogLevel = int32_t(Number(v));
    else if (value("DefaultLoc", v))
      cfg.DefaultLoc = int16_t(Number(v));
    else if (value("DefaultDrv", v))
      plat::FillField(cfg.DefaultDrv, Trim(v), plat::Overflow::Cut, plat::Tail::Zero);
    else if (value("ShowSignDlg", v))
      cfg.ShowSignDlg = int32_t(Number(v));
  }
}

int ReadQmjConfig(const char* path, QmjConfig& cfg) {
  std::memset(&cfg, 0, sizeof cfg);
  if (!path) return -1;
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  if (f == INVALID_HANDLE_VALUE) return -1;
  std::string text;
  char buf[4096];
  // The limit is tested before each read, so the text can pass it by less than one buffer. A
  // failing read ends the loop, and what was read so far is parsed.
  DWORD got = 0;
  while (text.size() < kFileLimit && ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
  CloseHandle(f);
  ParseQmjConfig(text, cfg);
  return 0;
}

}  // namespace qmj
