#include "folder_name.h"

namespace certmng {
namespace {

bool Refused(char32_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// Trail bytes of code page 949; any other byte after a lead byte would be read
// on its own (a backslash among them).
bool Trail(unsigned char b) { return (b >= 0x41 && b <= 0x5A) || (b >= 0x61 && b <= 0x7A) || (b >= 0x81 && b <= 0xFE); }

template <class C>
bool DotName(std::basic_string_view<C> s) {
  return (s.size() == 1 && s[0] == C('.')) || (s.size() == 2 && s[0] == C('.') && s[1] == C('.'));
}

}  // namespace

bool IsFolderName(std::string_view cp) {
  if (cp.empty() || DotName(cp)) return false;
  for (size_t i = 0; i < cp.size(); ++i) {
    auto b = static_cast<unsigned char>(cp[i]);
    if (b >= 0x81 && b <= 0xFE) {  // lead byte: it needs a trail byte, which is part of the character
      if (i + 1 >= cp.size() || !Trail(static_cast<unsigned char>(cp[i + 1]))) return false;
      ++i;
      continue;
    }
    if (Refused(b)) return false;
  }
  return true;
}

bool IsFolderName(std::u16string_view w) {
  if (w.empty() || DotName(w)) return false;
  for (char16_t c : w)
    if (Refused(c)) return false;
  return true;
}

}  // namespace certmng
