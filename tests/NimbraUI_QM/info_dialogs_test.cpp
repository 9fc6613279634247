// The wait window and the issuer's policy notice through the test operator:
// texts in the caller's language, the policy button only with a CPS address,
// an inert close box, and OK ending with the cancel code.
#include <NimbraUI_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <string>

#include "machine_fixture.h"

using plat::testop::Operator;
using plat::testop::Win;

namespace {

constexpr WORD kEnglish = 1033;

class InfoDialogs : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine;
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(InfoDialogs, WaitWindowShowsTheMessageUntilItsCallerDestroysIt) {
  HWND w = ZRGUI_Show_Info(kEnglish, 0, "Reading the card");
  ASSERT_NE(w, HWND(0));
  Win win(w);
  EXPECT_EQ(win.TemplateId(), 3086);
  EXPECT_EQ(win.Caption(), "Please wait");
  EXPECT_EQ(win.Text(3015), "Reading the card");
  EXPECT_TRUE(IsWindow(w)) << "modeless: still there after the call";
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

}  // namespace
