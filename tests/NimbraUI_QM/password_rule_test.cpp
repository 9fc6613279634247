// The password rule under each level, its two run scans (with the scan that
// resumes two bytes on after a broken run), and the settings by name.
#include <NimbraUI_QM.h>
#include <gtest/gtest.h>
#include <plat/text.h>

#include <string>

#include "password_rule.h"

namespace {

struct Levels {
  int level, repeat;
  Levels(int l, int r) : level(l), repeat(r) {
    get_ENVNUM("passwd_level", &savedLevel);
    get_ENVNUM("repeat_level", &savedRepeat);
    set_ENVNUM("passwd_level", l);
    set_ENVNUM("repeat_level", r);
  }
  ~Levels() {
    set_ENVNUM("passwd_level", savedLevel);
    set_ENVNUM("repeat_level", savedRepeat);
  }
  int savedLevel = 0, savedRepeat = 0;
};

TEST(PasswordRule, EveryLevelAndScan) {
  const std::string hangul = plat::Utf8ToAnsi("가나다라") + "1234";
  struct Case {
    int level, repeat;
    std::string password;
    int result;
  } cases[] = {
      // the initial settings: length and classes only
      {2, 4, "abcd1234", 0},
      {2, 4, "abcdefgh", 2},
      {2, 4, "ab12", 3},
      {2, 4, "aaaa1111", 0},
      {2, 4, hangul, 2},  // code-page 949 bytes are in no class
      {1, 4, "abcdefgh", 0},
      // levels 0 and 10: ten bytes, both scans
      {0, 4, "x1234y5z6w", 1},  // ascending digits: first scan
      {10, 4, "x4321y5z6w", 1},  // descending digits: second scan only
      {0, 4, "a1b3c5d7e9", 0},
      {0, 4, "a1b3c5d7e", 4},
      {0, 2, "a1b3c5d7e9", 0},
      {0, 2, "a1b3c5d798", 1},  // with N 2 one pair one code apart suffices
      {0, 1, "abcd1234ab", 0},  // N of 1 never fires
      // the second scan resumes at k + 2 after a broken run, so the window at
      // the second byte is never looked at; one more digit in front moves the
      // run where the scan does look
      {0, 4, "45432a1c3e5", 0},
      {0, 4, "345432a1c3e5", 1},
      // level 3: only the first scan (no descending runs)
      {3, 4, "aaaab1c2", 1},
      {3, 4, "4321ab9c", 0},
      {3, 4, "abc1", 3},
      // level 11: nine bytes and punctuation
      {11, 4, "abcd1234", 8},
      {11, 4, "abcde1234", 9},
      {11, 4, "abcd!1234", 0},
      {11, 4, "abcdefgh!", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " N " << c.repeat << " " << c.password);
    Levels set(c.level, c.repeat);
    EXPECT_EQ(nimui::CheckPasswordRule(c.password.c_str()), c.result);
  }
}

TEST(PasswordRule, SettingsByNameWithoutRegardToCase) {
  Levels set(2, 4);
  int v = -1;
  set_ENVNUM("PassWD_Level", 11);
  get_ENVNUM("passwd_level", &v);
  EXPECT_EQ(v, 11);
  set_ENVNUM("REPEAT_LEVEL", 3);
  get_ENVNUM("Repeat_Level", &v);
  EXPECT_EQ(v, 3);
  set_ENVNUM("passwd_levelx", 5);
  get_ENVNUM("passwd_level", &v);
  EXPECT_EQ(v, 11);
  v = -1;
  get_ENVNUM("other", &v);
  EXPECT_EQ(v, 0);
  set_ENVNUM(nullptr, 1);
  get_ENVNUM(nullptr, &v);
  EXPECT_EQ(v, 0);
}

}  // namespace
