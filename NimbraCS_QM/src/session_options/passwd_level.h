// The password rule of the dialogs library's password dialogs, held at a
// level for the lifetime of a bracket and restored after.
#pragma once
#include <NimbraUI_QM.h>

namespace qvcs {

// The bank tokens' PIN dialogs ask with the strictest rule.
inline constexpr int kPasswdLevelStrict = 3;

class PasswdLevelBracket {
 public:
  explicit PasswdLevelBracket(int level) {
    get_ENVNUM(kName, &saved_);
    set_ENVNUM(kName, level);
  }
  ~PasswdLevelBracket() { set_ENVNUM(kName, saved_); }
  PasswdLevelBracket(const PasswdLevelBracket&) = delete;
  PasswdLevelBracket& operator=(const PasswdLevelBracket&) = delete;

 private:
  static constexpr char kName[] = "passwd_level";
  int saved_ = 0;
};

}  // namespace qvcs
