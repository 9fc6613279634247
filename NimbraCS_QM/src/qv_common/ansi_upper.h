// Upper-casing of code-page text in place: ASCII letters only, and never the
// trail byte of a double-byte character (which may look like a letter).
#pragma once
#include <plat/base.h>

namespace qvcs {

inline void AnsiUpperInPlace(char* s) {
  if (!s) return;
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (IsDBCSLeadByte(c)) {
      if (!s[1]) return;
      ++s;
    } else if (c >= 'a' && c <= 'z') {
      *s = static_cast<char>(c - 'a' + 'A');
    }
  }
}

}  // namespace qvcs
