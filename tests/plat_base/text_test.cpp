/*
 * Checks text conversion between the ANSI code page, UTF-16 and UTF-8, comparison without case,
 * the filling of fixed-width fields, and time and MulDiv arithmetic. Many expected values are
 * counts, and whether they include the terminator depends on the call: a source length of -1
 * counts it, an explicit length does not. The code page tests first build a ScratchMachine, while
 * the UTF-16 field, time and arithmetic tests do without one. The field tests run tables through
 * FillField and compare the whole field as well as the result.
 */
#include <gtest/gtest.h>
#include <plat/base.h>
#include <plat/text.h>

#include <cstring>

#include "machine_fixture.h"

using nimbra::test::ScratchMachine;

TEST(CodePages, Cp949AndUtf16RoundTrip) {
  ScratchMachine m;
  const char ansi[] = "\xC7\xD1\xB1\xDB ABC";  // "한글 ABC"
  WCHAR w[16];
  int n = MultiByteToWideChar(CP_ACP, 0, ansi, -1, w, 16);
  ASSERT_EQ(n, 7);  // with the terminator
  EXPECT_EQ(std::u16string(w), u"\uD55C\uAE00 ABC");
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, ansi, -1, nullptr, 0), 7);
  char back[16];
  // Two double-byte characters, a space, ABC and the terminator: 4 + 1 + 3 + 1 = 9 bytes, against
  // 7 UTF-16 units.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, w, -1, back, sizeof back, nullptr, nullptr), 9);
  EXPECT_STREQ(back, ansi);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, w, -1, back, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  char utf8[16];
  n = WideCharToMultiByte(CP_UTF8, 0, w, 2, utf8, sizeof utf8, nullptr, nullptr);
  EXPECT_EQ(std::string(utf8, n), "\xED\x95\x9C\xEA\xB8\x80");
  EXPECT_EQ(plat::AnsiToUtf8(ansi), "\xED\x95\x9C\xEA\xB8\x80 ABC");
  EXPECT_EQ(plat::Utf8ToAnsi("\xED\x95\x9C\xEA\xB8\x80"), "\xC7\xD1\xB1\xDB");
}

TEST(CodePages, MalformedInputIsReplacedNotDropped) {
  ScratchMachine m;
  // A lead byte with no trail, then plain text: the text survives.
  std::string bad = "A\xC7";
  EXPECT_EQ(plat::AnsiToUtf8(bad + "Z").back(), 'Z');
  EXPECT_EQ(plat::AnsiToUtf16("x\xFF" "y"), u"x?y");
  // Callers that ask for it get a failure instead.
  WCHAR w[8];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xC3(", 3, w, 8), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
  // \xC3 announces a second byte that ( cannot be, so it alone is replaced and the result is three
  // units: a, the replacement and (.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xC3(", 3, w, 8), 3);
  BOOL used = FALSE;
  char out[8];
  const WCHAR greek[] = {u'a', 0x03A9, 0};
  EXPECT_EQ(WideCharToMultiByte(1252, 0, greek, -1, out, sizeof out, "#", &used), 3);
  EXPECT_STREQ(out, "a#");
  EXPECT_TRUE(used);
}

TEST(CodePages, DoubleByteStepping) {
  ScratchMachine m;
  // The literal is split because b is a hex digit and would otherwise join the \xD1 escape.
  const char s[] = "a\xC7\xD1" "b";
  const char* p = CharNextA(s);
  EXPECT_EQ(p, s + 1);
  p = CharNextA(p);
  EXPECT_EQ(p, s + 3);
  // Stepping back from s + 3 must land on the lead byte at s + 1, not on the trail byte at s + 2.
  EXPECT_EQ(CharPrevA(s, s + 3), s + 1);
  EXPECT_TRUE(IsDBCSLeadByte(0xC7));
  EXPECT_FALSE(IsDBCSLeadByte('a'));
}

TEST(Strings, CaseInsensitiveCompares) {
  ScratchMachine m;
  EXPECT_EQ(lstrcmpiA("NPKI", "npki"), 0);
  EXPECT_LT(lstrcmpiA("abc", "ABD"), 0);
  EXPECT_EQ(_stricmp("SignCert.DER", "signcert.der"), 0);
  EXPECT_EQ(_strnicmp("C:\\USERS\\x", "c:\\users\\y", 9), 0);
  EXPECT_EQ(lstrcmpiW(u"AppData", u"APPDATA"), 0);
  // A trail byte that looks like a letter is not folded.
  EXPECT_NE(plat::CompareNoCase("\x81\x41", "\x81\x61"), 0);
  EXPECT_EQ(plat::CompareNoCase("X\x81\x41", "x\x81\x41"), 0);
  char buf[4];
  lstrcpynA(buf, "abcdef", 4);
  EXPECT_STREQ(buf, "abc");
}

TEST(Fields, FilledBoundedTerminatedAndCutAtACharacter) {
  ScratchMachine m;
  using plat::Overflow;
  using plat::Tail;
  // Cut keeps the whole characters that fit before the terminator, and Refuse leaves the field
  // untouched if the text does not fit; Keep and Zero decide what happens to the bytes after the
  // terminator. fitted is true only if the whole text and its terminator went in, so width 0 fails
  // even for empty text.
  struct Case {
    size_t width;
    std::string_view text;
    Overflow how;
    Tail tail;
    std::string_view want;  // the whole field afterwards; '#' marks bytes left as they were
    bool fitted;
  };
  const Case cases[] = {
      {4, "abc", Overflow::Cut, Tail::Keep, std::string_view("abc\0", 4), true},
      {4, "abcd", Overflow::Cut, Tail::Keep, std::string_view("abc\0", 4), false},
      {6, "ab", Overflow::Cut, Tail::Keep, std::string_view("ab\0###", 6), true},
      {6, "ab", Overflow::Cut, Tail::Zero, std::string_view("ab\0\0\0\0", 6), true},
      {4, "", Overflow::Cut, Tail::Keep, std::string_view("\0###", 4), true},
      // "a" then a double-byte character: the character goes whole or not at all.
      {4, "a\xB0\xA1", Overflow::Cut, Tail::Keep, std::string_view("a\xB0\xA1\0", 4), true},
      {3, "a\xB0\xA1", Overflow::Cut, Tail::Keep, std::string_view("a\0#", 3), false},
      {4, "ab\xB0\xA1", Overflow::Cut, Tail::Zero, std::string_view("ab\0\0", 4), false},
      // A trail byte in the lead range starts no character: the cut counts from the start.
      {4, "a\xB0\xB0\xB0", Overflow::Cut, Tail::Keep, std::string_view("a\xB0\xB0\0", 4), false},
      // A lead byte that ends the text is one character of its own.
      {3, "a\xB0", Overflow::Cut, Tail::Keep, std::string_view("a\xB0\0", 3), true},
      {3, "abc", Overflow::Refuse, Tail::Zero, "###", false},
      {4, "abc", Overflow::Refuse, Tail::Keep, std::string_view("abc\0", 4), true},
      {1, "a", Overflow::Cut, Tail::Keep, std::string_view("\0", 1), false},
      {0, "", Overflow::Cut, Tail::Zero, "", false},
  };
  for (const Case& c : cases) {
    std::string field(c.width, '#');
    EXPECT_EQ(plat::FillField(std::span<char>(field), c.text, c.how, c.tail), c.fitted) << c.text << " in " << c.width;
    EXPECT_EQ(field, c.want) << c.text << " in " << c.width;
  }
}

TEST(Fields, Utf16FieldsNeverSplitAPair) {
  using plat::Overflow;
  struct Case {
    size_t width;
    std::u16string_view text;
    Overflow how;
    std::u16string_view want;
    bool fitted;
  };
  // The emoji takes two units, so a, the pair and the terminator need 4. At width 3 the pair is
  // dropped whole and the last unit stays #.
  const Case cases[] = {
      {3, u"a\U0001F600", Overflow::Cut, std::u16string_view(u"a\0#", 3), false},
      {4, u"a\U0001F600", Overflow::Cut, std::u16string_view(u"a\U0001F600\0", 4), true},
      {3, u"\uD55C\uAE00x", Overflow::Cut, std::u16string_view(u"\uD55C\uAE00\0", 3), false},
      {3, u"abc", Overflow::Refuse, u"###", false},
      {2, u"", Overflow::Cut, std::u16string_view(u"\0#", 2), true},
  };
  for (const Case& c : cases) {
    std::u16string field(c.width, u'#');
    EXPECT_EQ(plat::FillField(std::span<char16_t>(field), c.text, c.how), c.fitted) << c.width;
    EXPECT_EQ(field, c.want) << c.width;
  }
  char16_t wide[4];
  EXPECT_TRUE(plat::FillField(wide, u"ab", Overflow::Cut, plat::Tail::Zero));
  EXPECT_EQ(std::u16string_view(wide, 4), std::u16string_view(u"ab\0\0", 4));
}

TEST(Fields, FieldTextStopsAtTheZeroOrTheWidth) {
  const char unterminated[3] = {'a', 'b', 'c'};
  EXPECT_EQ(plat::FieldText(unterminated), "abc");
  EXPECT_EQ(plat::FieldText("ab\0cd", 5), "ab");
  EXPECT_EQ(plat::FieldText(nullptr, 5), "");
}

TEST(Time, FileTimeAndSystemTime) {
  // The day of the week goes in as 0 although the date is a Friday; it is ignored on the way in
  // and worked out from the date on the way back.
  SYSTEMTIME st = {2017, 5, 0, 19, 8, 59, 6, 123};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wYear, 2017);
  EXPECT_EQ(back.wMonth, 5);
  EXPECT_EQ(back.wDay, 19);
  EXPECT_EQ(back.wDayOfWeek, 5);  // a Friday
  EXPECT_EQ(back.wHour, 8);
  EXPECT_EQ(back.wSecond, 6);
  EXPECT_EQ(back.wMilliseconds, 123);
  SYSTEMTIME old = {1601, 1, 0, 1, 0, 0, 0, 0};
  ASSERT_TRUE(SystemTimeToFileTime(&old, &ft));
  // FILETIME counts from 1 January 1601, so this instant is zero in both halves, which the OR
  // tests at once.
  EXPECT_EQ(ft.dwLowDateTime | ft.dwHighDateTime, 0u);
  SYSTEMTIME bad = {2017, 13, 0, 1, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
}

TEST(Time, TickCountAdvancesAcrossASleep) {
  DWORD t1 = GetTickCount();
  ULONGLONG t64 = GetTickCount64();
  Sleep(15);  // the call under test
  // Unsigned subtraction gives the right span even if the 32-bit counter wraps between the
  // readings; 14 leaves one millisecond for rounding.
  EXPECT_GE(GetTickCount() - t1, 14u);
  EXPECT_GE(GetTickCount64() - t64, 14u);
}

// 10 * 3 / 4 is 7.5 and becomes 8, or -8 when one of the three is negative. A zero divisor gives
// -1, and so does a result too big for int, such as 0x40000000 * 4 / 2 = 2^31.
TEST(Arithmetic, MulDivRoundsHalfAwayFromZero) {
  struct Case {
    int a, b, c, want;
  } cases[] = {
      {9, 96, 72, 12}, {10, 3, 4, 8}, {-10, 3, 4, -8}, {10, -3, 4, -8}, {10, 3, -4, -8},
      {7, 1, 2, 4},    {-7, 1, 2, -4}, {1, 1, 0, -1},  {0x7FFFFFFF, 2, 1, -1}, {0x40000000, 4, 2, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
}
