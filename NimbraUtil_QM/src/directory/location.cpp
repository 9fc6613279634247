// A CA's directory location and the configuration-line readers.
#include <cstring>
#include <string_view>

#include <plat/text.h>

#include "util_internal.h"

namespace util {
namespace {

// Copies text into a field; the field is not terminated when the text fills it.
template <size_t N>
void Put(char (&field)[N], std::string_view text) {
  // Text longer than the field is cut at N bytes. A shorter one gets its terminator from the
  // zeroing in ParseIssuerLocation, as nothing is written after the text.
  if (!text.empty()) std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

std::string_view UpTo(std::string_view s, std::string_view stops) {
  size_t end = s.find_first_of(stops);
  return end == s.npos ? s : s.substr(0, end);
}

}  // namespace

int ParseIssuerLocation(const char* text, IssuerLocation* out) {
  if (!text || !out) return -1;
  std::memset(out, 0, sizeof *out);
  std::string_view t(text);
  // "URL=" is looked for anywhere in the text and wins over "DN="; one without "://" fails at once
  // and does not fall back to "DN=".
  if (size_t url = t.find("URL="); url != t.npos) {
    std::string_view after = t.substr(url + 4);
    size_t sep = after.find("://");
    if (sep == after.npos) return -1;
    Put(out->scheme, after.substr(0, sep));
    std::string_view s = after.substr(sep + 3);
    size_t slash = s.find('/');
    if (slash != s.npos) {
      Put(out->host, s.substr(0, slash));
      Put(out->dn, UpTo(s.substr(slash + 1), "?\n"));
    } else {
      Put(out->host, UpTo(s, "\n"));
    }
    return 0;
  }
  // A "DN=" entry counts only when a newline follows it. The host then holds the literal "DN" and
  // the scheme stays empty.
  if (size_t dn = t.find("DN="); dn != t.npos && t.find('\n', dn) != t.npos) {
    Put(out->dn, UpTo(t.substr(dn + 3), "?\n"));
    Put(out->host, "DN");
    return 0;
  }
  return -1;
}

void trim_cfg_line(char* line) {
  if (!line) return;
  size_t n = std::strlen(line);
  while (n && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = 0;
  for (char* p = line; *p; ++p)
    if (*p == '\t') *p = ' ';
}

// The key must open the line and be followed by a space, so key "Port" does not match "Ports 80".
// Without a match out is left untouched.
void GetCfgLineValue(char* out, const char* line, const char* key) {
  if (!out || !line || !key) return;
  std::string_view l(line), k(key);
  if (l.size() <= k.size() || l.substr(0, k.size()) != k || l[k.size()] != ' ') return;
  const std::string_view v = TrimBlanks(l.substr(k.size() + 1));
  plat::FillField({out, 1024}, v);  // the callers' buffers hold 1,024 bytes
}

}  // namespace util
