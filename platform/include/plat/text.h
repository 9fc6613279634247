// Code-page text and case folding as Windows names see them. Public: any
// library may convert between the ANSI code page, UTF-8 and UTF-16.
#pragma once
#include <plat/base.h>

#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace plat {

// Code pages (CP949 is the ANSI code page).
PLAT_CXX UINT ActiveCodePage();
PLAT_CXX void SetActiveCodePage(UINT cp);
PLAT_CXX std::string AnsiToUtf8(std::string_view ansi);
PLAT_CXX std::string Utf8ToAnsi(std::string_view utf8);
PLAT_CXX std::u16string AnsiToUtf16(std::string_view ansi);
PLAT_CXX std::string Utf16ToAnsi(std::u16string_view w);
PLAT_CXX std::string Utf16ToUtf8(std::u16string_view w);
PLAT_CXX std::u16string Utf8ToUtf16(std::string_view utf8);
// Case-insensitive compare as Windows does for names (ASCII letters fold;
// double-byte characters compare as they stand).
PLAT_CXX int CompareNoCase(std::string_view a, std::string_view b);
PLAT_CXX std::string FoldCase(std::string_view ansi);

// Fixed-width text fields of records. A field of N units holds at most N - 1
// units of text and a terminator, cut at a character boundary: never after a
// lead byte of the ANSI code page nor between the halves of a UTF-16 pair.
// Longer text is cut or refused as the call says (a refused field is left as
// it was); the tail after the terminator is left or zeroed (records on disk
// compare byte for byte). True when the whole text fitted.
enum class Overflow { Cut, Refuse };
enum class Tail { Keep, Zero };
PLAT_CXX bool FillField(std::span<char> field, std::string_view text, Overflow how = Overflow::Cut,
                        Tail tail = Tail::Keep);
PLAT_CXX bool FillField(std::span<char16_t> field, std::u16string_view text, Overflow how = Overflow::Cut,
                        Tail tail = Tail::Keep);

// The text a zero-terminated field of at most width bytes holds (to its first
// zero, or the whole width); empty for none.
inline std::string_view FieldText(const char* field, size_t width) {
  return field ? std::string_view(field, strnlen(field, width)) : std::string_view();
}
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return FieldText(field, N);
}

// ASCII letters to lower case, every other byte as it stands: for names that
// are ASCII or UTF-8 (class names, module and font names, host file names),
// where a trail byte of a double-byte character cannot occur.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace plat
