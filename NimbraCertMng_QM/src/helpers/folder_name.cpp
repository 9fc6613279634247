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

template <class C>
bool DotName(std::basic_string_view<C> s) {
  return (s.size() == 1 && s[0] == C('.')) || (s.size() == 2 && s[0] == C('.') && s[1] == C('.'));
}

}  // namespace

bool IsFolderName(std::string_view cp) {
  if (cp.empty() || DotName(cp)) return false;
  for (size_t i = 0; i < cp.size(); ++i) {
    auto b = static_cast<unsigned char>(cp[i]);
    if (b >= 0x81 && b <= 0xFE) {  // lead byte: its trail byte is part of the character
      if (i + 1 >= cp.size() || cp[i + 1] == 0) return false;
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
