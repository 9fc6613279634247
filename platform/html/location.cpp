// Machine-root locations and the view's own addresses. Every document the
// view shows comes through its scheme, so a page reaches no file but those
// the scheme chooses to serve.
#include <plat/text.h>

#include <cctype>

#include "html_internal.h"

namespace plat::html {

namespace {

constexpr std::string_view kScheme = "nimbra://";

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  // The casts matter: tolower is undefined for the negative values that bytes above 127 have where
  // char is signed.
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower((unsigned char)s[i]) != std::tolower((unsigned char)prefix[i])) return false;
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = (char)std::tolower((unsigned char)c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// %XX decoding; nothing for a broken escape or an escaped NUL.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += (char)(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string PercentEncodeSegment(std::string_view utf8) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : utf8) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += (char)c;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PercentDecodeText(std::string_view s) { return PercentDecode(s); }

std::optional<std::string> MapLocation(std::string_view loc) {
  std::string path;
  if (StartsNoCase(loc, "file:")) {
    std::string_view rest = loc.substr(5);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    auto decoded = PercentDecode(rest);
    if (!decoded) return std::nullopt;
    path = *decoded;
    // "C|" is the old form of "C:" in file addresses.
    if (path.size() >= 2 && path[1] == '|') path[1] = ':';
  } else {
    path = std::string(loc);
  }
  // A separator must follow the colon, so "C:name" and network paths are refused.
  if (path.size() < 3 || !std::isalpha((unsigned char)path[0]) || path[1] != ':' || (path[2] != '\\' && path[2] != '/'))
    return std::nullopt;
  std::string out(kScheme);
  out += (char)std::tolower((unsigned char)path[0]);
  // Converted before it is split: in a double-byte code page a backslash byte can be the second
  // half of a character.
  std::string utf8 = AnsiToUtf8(std::string_view(path).substr(2));
  std::string segment;
  auto flush = [&] {
    out += '/';
    out += PercentEncodeSegment(segment);
    segment.clear();
  };
  for (size_t i = 1; i < utf8.size(); ++i) {
    if (utf8[i] == '\\' || utf8[i] == '/') flush();
    else segment += utf8[i];
  }
  flush();
  return out;
}

std::optional<std::string> WinPathOfAddress(std::string_view address) {
  if (!StartsNoCase(address, kScheme)) return std::nullopt;
  std::string_view rest = address.substr(kScheme.size());
  if (rest.size() < 2 || !std::isalpha((unsigned char)rest[0]) || rest[1] != '/') return std::nullopt;
  char drive = (char)std::toupper((unsigned char)rest[0]);
  rest.remove_prefix(1);
  // Cut before decoding, so that a ? or # in the file's own name, written %3F or %23, stays in the
  // path.
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  auto decoded = PercentDecode(rest);
  if (!decoded) return std::nullopt;
  for (auto& c : *decoded)
    if (c == '/') c = '\\';
  std::string win = Utf8ToAnsi(*decoded);
  return std::string(1, drive) + ":" + win;
}

}  // namespace plat::html
