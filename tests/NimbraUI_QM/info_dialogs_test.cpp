// The wait window and the issuer's policy notice through the test operator:
// texts in the caller's language, the policy button only with a CPS address,
// an inert close box, OK ending with the cancel code, and both in Korean as
// kept in golden/.
#include <NimbraUI_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <string>

#include "golden.h"
#include "languages.h"
#include "machine_fixture.h"

using plat::testop::Operator;
using plat::testop::Win;

namespace {

using nimbra::test::kEnglish;

class InfoDialogs : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir tmp;
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(InfoDialogs, WaitWindowShowsTheMessageUntilItsCallerDestroysIt) {
  HWND w = ZRGUI_Show_Info(kEnglish, 0, "Reading the card");
  ASSERT_NE(w, HWND(0));
  Win win(w);
  EXPECT_EQ(win.TemplateId(), 3086);
  EXPECT_EQ(win.Caption(), "Please wait");
  EXPECT_EQ(win.Text(3015), "Reading the card");
  EXPECT_TRUE(IsWindowVisible(w)) << "modeless: shown, and still there after the call";
  DestroyWindow(w);
  EXPECT_FALSE(IsWindow(w));
}

TEST_F(InfoDialogs, PolicyNoticeOpensOnlyWithACpsAddressAndClosesOnlyByOk) {
  struct Case {
    const char* notice;
    const char* cps;
    bool button;
  };
  const Case cases[] = {
      {"Issued under the CA's policy.", "https://ca.example/cps", true},
      {"Issued under the CA's policy.", "", false},
      {"", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cps ? c.cps : "(null)");
    op.OnDialog(3102, [&](Win& w) {
      EXPECT_EQ(w.Caption(), "Issuer policy");
      EXPECT_EQ(w.Text(3102), "View the policy");
      EXPECT_EQ(w.Text(IDOK), "OK");
      EXPECT_EQ(w.Text(3104), c.notice);
      EXPECT_EQ(w.Enabled(3102), c.button);
      w.Close();
      EXPECT_TRUE(IsWindow(w.hwnd)) << "the close box does nothing";
      w.Click(IDOK);
    });
    EXPECT_EQ(ShowIssuerInfo(kEnglish, 0, c.notice, c.cps), IDCANCEL);
  }
}

// The texts in CP949: "인증서를 읽고 있습니다." and "공인인증서 정책에 따라 발급되었습니다.".
TEST_F(InfoDialogs, TheKoreanDialogsLookAsKept) {
  HWND wait = ZRGUI_Show_Info(1042, 0, "\xC0\xCE\xC1\xF5\xBC\xAD\xB8\xA6 \xC0\xD0\xB0\xED \xC0\xD6\xBD\xC0\xB4\xCF\xB4\xD9.");
  ASSERT_NE(wait, HWND(0));
  nimui::test::ExpectLooksAsKept(Win(wait), tmp.path(), "info_3086.png");
  DestroyWindow(wait);
  op.OnDialog(3102, [&](Win& w) {
    SetFocus(w.Item(IDOK));  // no caret in the picture
    nimui::test::ExpectLooksAsKept(w, tmp.path(), "info_3102.png");
    w.Click(IDOK);
  });
  ShowIssuerInfo(1042, 0, "\xB0\xF8\xC0\xCE\xC0\xCE\xC1\xF5\xBC\xAD \xC1\xA4\xC3\xA5\xBF\xA1 \xB5\xFB\xB6\xF3 \xB9\xDF\xB1\xDE\xB5\xC7\xBE\xFA\xBD\xC0\xB4\xCF\xB4\xD9.",
                 "https://cps.example.test/cps.html");
}

}  // namespace
