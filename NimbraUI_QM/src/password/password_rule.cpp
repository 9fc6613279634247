/*
 * Judges passwords by length, character classes and runs, at a strictness that two process-wide
 * settings choose. The exported setter changes the settings by name; the one-argument
 * CheckPasswordRule reads them afresh for each password and passes them to the three-argument
 * form, which stops at the first broken rule. Length comes first, then classes, then the two run
 * scans. Acceptance means that the tests of the current level found nothing, and lower levels
 * leave some of them out.
 */
#include "password_rule.h"

#include <NimbraUI_QM.h>
#include <plat/guard.h>
#include <plat/text.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace nimui {
namespace {

std::atomic<int32_t> g_passwordLevel{2};
// Counts for nothing at the default level 2, where no run scan is reached.
std::atomic<int32_t> g_repeatLevel{4};

// Classes of the C locale; bytes from 0x80 up (code-page 949 text) are in none.
bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsPunct(unsigned char c) { return c > 0x20 && c < 0x7F && !IsLetter(c) && !IsDigit(c); }

// N letters or N digits that are all equal or ascend by one code.
bool FirstScanFires(std::string_view p, int n) {
  if (n <= 1) return false;
  const auto len = static_cast<long>(p.size());
  for (long j = 0; j + n <= len; ++j) {
    auto first = static_cast<unsigned char>(p[size_t(j)]);
    // The first byte fixes the class of the whole window. With n 4, 1111 and abcd fire, while 4321
    // and ab12 don't.
    bool (*sameClass)(unsigned char) = IsLetter(first) ? IsLetter : IsDigit(first) ? IsDigit : nullptr;
    if (!sameClass) continue;
    bool classOk = true, equal = true, ascending = true;
    for (long i = 1; i < n; ++i) {
      auto prev = static_cast<unsigned char>(p[size_t(j + i - 1)]);
      auto cur = static_cast<unsigned char>(p[size_t(j + i)]);
      if (!sameClass(cur)) {
        classOk = false;
        break;
      }
      equal = equal && cur == prev;
      ascending = ascending && cur == prev + 1;
    }
    if (classOk && (equal || ascending)) return true;
  }
  return false;
}

// Runs that step by one code either way, across classes. After a broken run
// the scan goes on two bytes later, as the rule has always done.
bool SecondScanFires(std::string_view p, int n) {
  if (n <= 1) return false;
  const auto len = static_cast<long>(p.size());
  // Left minus right, so ab gives -1 and ba gives 1.
  auto diff = [&](long at) {
    return static_cast<int8_t>(static_cast<unsigned char>(p[size_t(at)]) - static_cast<unsigned char>(p[size_t(at + 1)]));
  };
  long k = 0;
  while (k <= len - n) {
    if (IsPunct(static_cast<unsigned char>(p[size_t(k)]))) {
      ++k;
      continue;
    }
    int8_t d = diff(k);
    if (d != 1 && d != -1) {
      ++k;
      continue;
    }
    bool broken = false;
    // n bytes have n - 1 steps, and the first is already d. Punctuation can't start a run but may
    // continue one: 9:;< fires with n 4.
    for (long i = 1; i <= n - 2; ++i) {
      if (diff(k + i) != d) {
        broken = true;
        break;
      }
    }
    if (!broken) return true;
    k += 2;
  }
  return false;
}

}  // namespace

int PasswordLevel() { return g_passwordLevel.load(); }
int RepeatLevel() { return g_repeatLevel.load(); }

int CheckPasswordRule(std::string_view p, int level, int repeat) {
  const size_t len = p.size();
  if (level == 0 || level == 10) {
    if (len < 10) return kRuleShorterThan10;
  } else if (level == 11) {
    if (len < 9) return kRuleShorterThan9;
  } else if (len < 8) {
    return kRuleShorterThan8;
  }
  if (level == 1) return kRuleAccepted;
  bool letter = false, digit = false, punct = false;
  for (char ch : p) {
    auto c = static_cast<unsigned char>(ch);
    letter = letter || IsLetter(c);
    digit = digit || IsDigit(c);
    punct = punct || IsPunct(c);
  }
  if (level == 11) {
    if (!letter || !digit || !punct) return kRuleNoPunctuation;
  } else if (!letter || !digit) {
    return kRuleClasses;
  }
  if (level == 2 || level == 11) return kRuleAccepted;
  // Levels that get this far reject equal or rising runs; 0 and 10 also reject falling ones such
  // as 4321.
  if (FirstScanFires(p, repeat)) return kRuleRun;
  if ((level == 0 || level == 10) && SecondScanFires(p, repeat)) return kRuleRun;
  return kRuleAccepted;
}

int CheckPasswordRule(const char* password) {
  // A null password is judged as an empty one and refused for its length.
  return CheckPasswordRule(password ? std::string_view(password) : std::string_view(), PasswordLevel(),
                           RepeatLevel());
}

}  // namespace nimui

// An unknown name changes nothing, and the return is 0 either way, so it tells the caller nothing.
UI_API int set_ENVNUM(const char* name, int value) {
  return plat::Guarded(0, [&] {
    if (!name) return 0;
    if (plat::AsciiLower(name) == "passwd_level") {
      nimui::g_passwordLevel = value;
    } else if (plat::AsciiLower(name) == "repeat_level") {
      nimui::g_repeatLevel = value;
    }
    return 0;
  });
}

UI_API int get_ENVNUM(const char* name, int* value) {
  return plat::Guarded(0, [&] {
    if (!value) return 0;
    *value = 0;
    // The zero written above is what a null or unknown name reads back.
    if (!name) return 0;
    if (plat::AsciiLower(name) == "passwd_level") *value = nimui::g_passwordLevel;
    if (plat::AsciiLower(name) == "repeat_level") *value = nimui::g_repeatLevel;
    return 0;
  });
}
