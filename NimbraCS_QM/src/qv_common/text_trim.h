// The one blank trim of the library's line and field parsers.
#pragma once
#include <string_view>

namespace qvcs {

// The blanks of the C library's isspace in the "C" locale.
constexpr bool IsTextBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// s without its trailing blanks.
constexpr std::string_view TrimTextEnd(std::string_view s) {
  while (!s.empty() && IsTextBlank(s.back())) s.remove_suffix(1);
  return s;
}

// s without its leading and trailing blanks.
constexpr std::string_view TrimText(std::string_view s) {
  s = TrimTextEnd(s);
  while (!s.empty() && IsTextBlank(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace qvcs
