// The password rule that new certificate passwords must pass, and its two
// process-wide settings.
#pragma once
#include <string_view>

namespace nimui {

enum PasswordRuleResult : int {
  kRuleAccepted = 0,
  kRuleRun = 1,          // a forbidden run of repeat_level characters
  kRuleClasses = 2,      // no letter or no digit
  kRuleShorterThan8 = 3,
  kRuleShorterThan10 = 4,
  kRuleShorterThan9 = 8,
  kRuleNoPunctuation = 9,  // level 11: no letter, digit or punctuation character
};

int PasswordLevel();
int RepeatLevel();
// The rule under the settings in force now.
int CheckPasswordRule(const char* password);
// The rule under explicit settings (the export reads the process's).
int CheckPasswordRule(std::string_view password, int level, int repeat);

}  // namespace nimui
