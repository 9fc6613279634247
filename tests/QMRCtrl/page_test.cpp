// The control hosted in real pages under a private X server: created from
// its object element, loaded from its parameters or set by page script,
// placed over its element, and the mail written after it.
#include <plat/test_operator.h>

#include "golden_page.h"
#include "page_fixture.h"

namespace {

using ctrltest::ControlPage;
using ctrltest::Cp;
using ctrltest::PumpUntil;

TEST_F(ControlPage, ParametersStartTheViewAndTheMailFollowsTheElement) {
  // A file the mail names by its file address, which the control did not write.
  machine_->PutFile("C:\\Secret\\key.gif", "secret-key-text");
  Load("euc-kr");
  // Started from its parameters on the first size message, information row
  // first (its table stays when the mail empties it).
  EXPECT_TRUE(viewer_->started());
  EXPECT_TRUE(PumpUntil([&] { return BodyHas("msginfo"); })) << Body();

  // The window lies over the object element.
  RECT el{}, w{};
  ASSERT_TRUE(PlatHtmlGetElementRect(view_, "QMJViewer", &el));
  GetWindowRect(ctrl_, &w);
  POINT origin{0, 0};
  ClientToScreen(view_, &origin);
  EXPECT_EQ(w.left - origin.x, el.left);
  EXPECT_EQ(w.top - origin.y, el.top);
  EXPECT_EQ(GetParent(ctrl_), view_);

  ShowMail();
  const std::string body = Body();
  EXPECT_NE(body.find(Cp("한글 본문입니다")), std::string::npos) << body;
  // The information row was emptied; its table stays.
  EXPECT_EQ(body.find(Cp("정보 행")), std::string::npos);
  EXPECT_NE(body.find("msginfo"), std::string::npos);
  // The mail's script, handler and javascript: address were dropped.
  EXPECT_EQ(body.find("document.title = 'ran'"), std::string::npos);
  EXPECT_EQ(body.find("alert("), std::string::npos);
  // The inline image was written under its last name component and loads.
  ASSERT_EQ(viewer_->temp_file_count(), 1);
  EXPECT_NE(std::string(viewer_->temp_file(0)).find("\\logo.gif"), std::string::npos) << viewer_->temp_file(0);
  EXPECT_EQ(std::string(viewer_->temp_file(0)).find(".."), std::string::npos);
  EXPECT_TRUE(PumpUntil([&] { return BodyHas("data-img=\"1\""); })) << Body();
  EXPECT_TRUE(BodyHas("data-title=\"page\""));
  // Only the part the control wrote became readable to the page.
  EXPECT_TRUE(PumpUntil([&] { return BodyHas("data-named="); })) << Body();
  EXPECT_FALSE(BodyHas("secret-key-text")) << Body();

  // Closing the page closes the control, which deletes its files.
  std::string file = viewer_->temp_file(0);
  DestroyWindow(view_);
  EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
}

// Another document in the page window ends the page before it, as closing
// the window does: its control closes and deletes its files.
TEST_F(ControlPage, AnotherDocumentInThePageWindowClosesTheControlAndItsFiles) {
  Load("euc-kr");
  ShowMail();
  ASSERT_EQ(viewer_->temp_file_count(), 1);
  const std::string file = viewer_->temp_file(0);
  const HWND ctrl = ctrl_;
  ASSERT_TRUE(PlatHtmlWrite(view_, "<p>next</p>"));
  EXPECT_FALSE(IsWindow(ctrl));
  EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
}

// The control over its page with the mail shown after it, as a person sees
// it on a Korean and on an English machine: the strip carries no text of the
// system's, so both show the one kept picture (Detail and Attach buttons,
// the subject).
class ControlPageLooks : public ControlPage, public ::testing::WithParamInterface<LANGID> {
 protected:
  ControlPageLooks() { language_ = GetParam(); }
};

TEST_P(ControlPageLooks, TheControlInItsPageLooksAsKept) {
  Load("euc-kr", "attach");
  ShowMail();
  ASSERT_TRUE(PumpUntil([&] { return BodyHas("data-img=\"1\""); })) << Body();
  nimbra::test::TempDir scratch;
  nimbra::test::ExpectSettledLooksAsKept(host_, scratch.path(), "tests/QMRCtrl/golden", "page_attach.png");
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, ControlPageLooks, ::testing::Values(LANGID(1042), LANGID(1033)));

TEST_F(ControlPage, AUtf8PageGetsTheMailInItsCharset) {
  Load("utf-8");
  ShowMail();
  EXPECT_TRUE(BodyHas(Cp("한글 본문입니다"))) << Body();
}

TEST_F(ControlPage, ScriptSetsPropertiesBeforeSizingAndCallsByName) {
  Load("utf-8", "script");
  // The page's script ran its puts, gets and the synchronous decode through the element.
  EXPECT_TRUE(PumpUntil([&] { return BodyHas(Cp("스크립트 제목|function|undefined</p>")); })) << Body();
  EXPECT_TRUE(viewer_->ready());
  EXPECT_TRUE(viewer_->started());
  EXPECT_TRUE(PumpUntil([&] { return BodyHas("msginfo"); })) << Body();
}

TEST_F(ControlPage, JSMultiStartsNothing) {
  Load("euc-kr", "jsmulti");
  MSG m;
  while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  EXPECT_TRUE(viewer_->ui_off());
  EXPECT_FALSE(viewer_->started());
  EXPECT_FALSE(viewer_->worker_running());
  EXPECT_FALSE(BodyHas("msginfo"));
}

}  // namespace

namespace {

TEST_F(ControlPage, SizedBeforeItsPropertiesItWaitsWhileThePageRuns) {
  // Properties from a timer of the page arrive while the control waits: the
  // window thread serves the page meanwhile.
  Load("euc-kr", "late");
  EXPECT_TRUE(viewer_->started());
  EXPECT_TRUE(PumpUntil([&] { return BodyHas("msginfo"); })) << Body();
  EXPECT_FALSE(viewer_->has_error());
}

TEST_F(ControlPage, PropertiesThatNeverComeEndInError57) {
  // Without a default error page the error is told in a message box.
  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  op.OnAnyBox([](plat::testop::Win& w) { w.Click(IDOK); });
  Load("euc-kr", "empty");
  EXPECT_TRUE(viewer_->started());
  ASSERT_EQ(viewer_->errors_shown(), 0) << viewer_->error_code();
  // The polls are counted from the control's own timer: the test ticks it
  // itself, from a count the real ticks so far did not reach.
  KillTimer(ctrl_, qmrctrl::kReadyTimer);
  MSG m;
  while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  ASSERT_EQ(viewer_->errors_shown(), 0);
  const int left = qmrctrl::kReadyPolls - 1 - viewer_->ready_polls();
  for (int i = 0; i < left; ++i) SendMessageA(ctrl_, WM_TIMER, qmrctrl::kReadyTimer, 0);
  EXPECT_EQ(viewer_->errors_shown(), 0);
  SendMessageA(ctrl_, WM_TIMER, qmrctrl::kReadyTimer, 0);
  EXPECT_EQ(viewer_->error_code(), 57);
  EXPECT_EQ(viewer_->errors_shown(), 1);
  ASSERT_EQ(op.MessageBoxes().size(), 1u);
  EXPECT_EQ(op.MessageBoxes()[0].text, "undefined error !");
  EXPECT_EQ(op.MessageBoxes()[0].caption, "TarvokVelmoraI");
}

}  // namespace
