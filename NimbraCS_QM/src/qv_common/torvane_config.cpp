#include "qv_common/torvane_config.h"

#include <NimbraUtil_QM.h>
#include <plat/base.h>
#include <plat/bytes.h>
#include <plat/fs.h>
#include <plat/text.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvcs {
namespace {

enum class Kind { Text, Number, Port };

struct Key {
  const char* name;
  Kind kind;
  size_t offset;  // of the field in TorvaneConfig
  size_t width;   // text fields
};

#define TEXT_KEY(f) Key{#f, Kind::Text, offsetof(TorvaneConfig, f), sizeof(TorvaneConfig::f)}
#define NUMBER_KEY(f) Key{#f, Kind::Number, offsetof(TorvaneConfig, f), 0}

// The order in which the reader tries the keys against a line.
const Key kReadOrder[] = {
    {"TVNPort", Kind::Port, offsetof(TorvaneConfig, TVNPort), 0},
    TEXT_KEY(TVNIP), TEXT_KEY(LDAPAddress), TEXT_KEY(KeyDBDir), TEXT_KEY(KeyDBDir30), TEXT_KEY(LogDir),
    NUMBER_KEY(IdleTime), NUMBER_KEY(NumSlots), NUMBER_KEY(LogLevel), NUMBER_KEY(Listen), NUMBER_KEY(ProxyUsage),
    NUMBER_KEY(ChkMode), NUMBER_KEY(DefaultCSP), TEXT_KEY(ProviderName),
};

// The order in which the writer puts them.
const char* const kWriteOrder[] = {"TVNIP",    "TVNPort",  "LDAPAddress", "KeyDBDir",   "KeyDBDir30", "LogDir",     "IdleTime",
                                   "NumSlots", "LogLevel", "Listen",      "ProxyUsage", "ChkMode",    "DefaultCSP", "ProviderName"};

char* TextField(TorvaneConfig& c, const Key& k) { return reinterpret_cast<char*>(&c) + k.offset; }
int32_t& NumberField(TorvaneConfig& c, const Key& k) { return *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(&c) + k.offset); }

const Key& KeyNamed(std::string_view name) {
  for (const Key& k : kReadOrder)
    if (name == k.name) return k;
  return kReadOrder[0];
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// atoi, without its undefined overflow: out-of-range values saturate.
int32_t AtoI(std::string_view s) {
  std::string copy(s);
  errno = 0;
  long long v = std::strtoll(copy.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int32_t>(v);
}

// A line with its trailing CR and LF removed and its tabs turned into blanks.
std::string Normalise(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::string s(line);
  for (char& c : s)
    if (c == '\t') c = ' ';
  return s;
}

// Whether the line is the key's: the key followed by one blank.
bool Matches(std::string_view line, const char* key) {
  const size_t n = std::strlen(key);
  return line.size() > n && line.compare(0, n, key) == 0 && line[n] == ' ';
}

// One line into the record: 0 well formed or not the record's, -1 malformed.
int ReadLine(TorvaneConfig& c, std::string_view line) {
  int result = 0;
  for (const Key& k : kReadOrder) {
    if (!Matches(line, k.name)) continue;
    const std::string_view rest = line.substr(std::strlen(k.name) + 1);
    if (k.kind == Kind::Text) {
      const std::string_view value = Trim(rest);
      if (value.empty() || value.size() >= k.width) {
        result = -1;  // empty, or longer than its field: never cut
        continue;
      }
      plat::FillField({TextField(c, k), k.width}, value, plat::Overflow::Refuse, plat::Tail::Zero);
    } else {
      const int32_t v = AtoI(rest);
      if (k.kind == Kind::Port) {
        c.TVNPort = static_cast<uint16_t>(v);
      } else {
        NumberField(c, k) = v;
      }
      if (line.back() == ' ') result = -1;  // nothing after the line's last blank
    }
  }
  // A key database folder ends in a backslash; one that cannot take it does not fit.
  const size_t n = strnlen(c.KeyDBDir, sizeof c.KeyDBDir);
  if (n && c.KeyDBDir[n - 1] != '\\') {
    if (n + 1 < sizeof c.KeyDBDir) {
      c.KeyDBDir[n] = '\\';
      c.KeyDBDir[n + 1] = 0;
    } else {
      c.KeyDBDir[0] = 0;
      result = -1;
    }
  }
  return result;
}

enum class ReadOutcome { kRead, kMissing, kFailed };

// The whole file into out. A configuration file has no business being over
// 1 MiB: such a file is refused, never cut; a read that fails midway is a
// failure, not the end of the file.
ReadOutcome ReadWhole(const char* path, std::string& out) {
  constexpr size_t kCap = 1 << 20;
  if (plat::ReadFileWholeInto(path, out, kCap)) return ReadOutcome::kRead;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadOutcome::kMissing
                                                                         : ReadOutcome::kFailed;
}

// The file's lines, each with its own line end (the last may have none).
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  plat::ByteReader r(plat::AsBytes(text));
  while (!r.empty()) {
    plat::ByteView line;
    const size_t before = r.remaining();
    if (!r.Until('\n', line)) {
      lines.emplace_back(text.substr(text.size() - before));
      break;
    }
    lines.emplace_back(text.substr(text.size() - before, line.size() + 1));
  }
  return lines;
}

std::string ValueOf(TorvaneConfig& c, const Key& k) {
  switch (k.kind) {
    case Kind::Port: return std::to_string(c.TVNPort);
    case Kind::Number: return std::to_string(NumberField(c, k));
    case Kind::Text: return std::string(plat::FieldText(TextField(c, k), k.width));
  }
  return {};
}

}  // namespace

TorvaneConfig& TheTorvaneConfig() {
  static TorvaneConfig config{};
  return config;
}

void ClearTorvaneConfig(TorvaneConfig& c) {
  for (const Key& k : kReadOrder) {
    if (k.kind == Kind::Text) {
      std::memset(TextField(c, k), 0, k.width);
    } else if (k.kind == Kind::Number) {
      NumberField(c, k) = 0;
    }
  }
  c.TVNPort = 0;
  c.bLoaded = 0;
}

int ParseTorvaneConfig(TorvaneConfig& c, std::string_view text) {
  int result = 0;
  for (std::string_view line : Lines(text)) result |= ReadLine(c, Normalise(line));
  c.bLoaded = 1;
  return result;
}

int ReadTorvaneConfig(TorvaneConfig& c, const char* path) {
  ClearTorvaneConfig(c);
  std::string text;
  if (!path || ReadWhole(path, text) != ReadOutcome::kRead) return -1;
  return ParseTorvaneConfig(c, text);
}

int LoadTorvaneConfig(TorvaneConfig& c) {
  char path[sizeof c.cfgPath] = {};
  if (GetNimbraConfPath(path, sizeof path, "Torvane.cfg") == 0) {
    plat::FillField(std::span(c.cfgPath), path, plat::Overflow::Refuse, plat::Tail::Zero);
  }
  const int rc = ReadTorvaneConfig(c, c.cfgPath);
  if (rc < 0) ApplyTorvaneConfigDefaults(c);
  return rc;
}

void ApplyTorvaneConfigDefaults(TorvaneConfig& c) {
  auto text = [&](char* field, size_t width, std::string_view value) {
    if (!field[0]) plat::FillField({field, width}, value, plat::Overflow::Refuse);
  };
  auto number = [](int32_t& field, int32_t value) {
    if (!field) field = value;
  };
  if (!c.TVNPort) c.TVNPort = 3303;
  text(c.TVNIP, sizeof c.TVNIP, "127.0.0.1");
  char windows[MAX_PATH] = {};
  UINT n = GetWindowsDirectoryA(windows, sizeof windows);
  if (n > 0 && n < sizeof windows) text(c.KeyDBDir, sizeof c.KeyDBDir, std::string(windows, n) + "\\yessign\\");
  text(c.KeyDBDir30, sizeof c.KeyDBDir30, "C:\\TarvokSSL\\Key\\");
  number(c.LogLevel, -1);
  number(c.Listen, 5);
  number(c.NumSlots, 128);
  number(c.IdleTime, 30);
  text(c.ProviderName, sizeof c.ProviderName, "TrustedNet Connect 2 Smart Card CSP");
  c.bLoaded = 1;
}

int WriteTorvaneConfig(TorvaneConfig& c, const char* path) {
  if (!path || !*path) return -1;
  std::string old, out;
  // The lines of others are kept: a file that is there but cannot be read
  // whole is left as it is rather than rewritten without them.
  if (ReadWhole(path, old) == ReadOutcome::kFailed) return -1;
  bool written[std::size(kWriteOrder)] = {};
  auto lineOf = [&](const char* key) { return std::string(key) + "   " + ValueOf(c, KeyNamed(key)) + "\n"; };
  for (std::string_view line : Lines(old)) {
    const std::string normal = Normalise(line);
    size_t i = 0;
    for (; i < std::size(kWriteOrder); ++i)
      if (Matches(normal, kWriteOrder[i])) break;
    if (i == std::size(kWriteOrder)) {
      out += line;  // not ours: as it stands
      continue;
    }
    out += lineOf(kWriteOrder[i]);
    written[i] = true;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  for (size_t i = 0; i < std::size(kWriteOrder); ++i)
    if (!written[i]) out += lineOf(kWriteOrder[i]);

  // Whole: a write that fails midway leaves the earlier file, never a cut one.
  if (!PlatWriteFileWholeA(path, out.data(), static_cast<DWORD>(out.size()))) return -1;
  c.bLoaded = 1;
  return 0;
}

}  // namespace qvcs
