// The control on the screen through the presenter: a person sees its Detail
// button over the page, clicks it with the mouse (xdotool), reads the
// security-information sheet it opens and closes it with its OK button.
#include <plat/text.h>

#include <thread>

#include "child_process.h"
#include "page_fixture.h"

namespace {

std::string Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  nimbra::test::ChildProcess p({.args = args, .capture_stdout = true});
  if (p.Wait(std::chrono::seconds(120)) != 0) return "";
  return p.Output();
}

class ControlOnScreen : public ctrltest::ControlPage {
 protected:
  void SetUp() override {
    setenv("NIMBRA_PRESENT", "1", 1);
    ControlPage::SetUp();
  }
};

// The sheet's window in either language, once it shows.
HWND TheSheet() {
  for (const char* caption : {"Security Information", "보안정보 보기"})
    if (HWND h = FindWindowA(nullptr, plat::Utf8ToAnsi(caption).c_str())) return h;
  return 0;
}

void ClickCentre(HWND h) {
  RECT r;
  GetWindowRect(h, &r);
  Xdo({"mousemove", "--sync", std::to_string((r.left + r.right) / 2), std::to_string((r.top + r.bottom) / 2)});
  Xdo({"click", "1"});
}

TEST_F(ControlOnScreen, APersonClicksTheDetailButtonAndClosesTheSheet) {
  Load("euc-kr");
  ShowMail();
  HWND detail = GetDlgItem(ctrl_, qmrctrl::kBtnDetail);
  ASSERT_TRUE(IsWindowVisible(detail));
  RECT r;
  GetWindowRect(detail, &r);
  const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
  std::string found, sheet_found;
  std::string general_page;
  std::thread person([&] {
    found = Xdo({"search", "--sync", "--onlyvisible", "--name", "^host$"});
    Xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    Xdo({"click", "1"});
    // The sheet opens modally over the page; the person closes it with OK.
    sheet_found = Xdo({"search", "--sync", "--onlyvisible", "--name", "Security Information|보안정보 보기"});
    HWND sheet = TheSheet();
    if (!sheet) return;
    char text[256] = "";
    for (HWND c = GetWindow(sheet, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
      if (HWND sentence = GetDlgItem(c, 3015)) GetWindowTextA(sentence, text, sizeof text);
    general_page = text;
    ClickCentre(GetDlgItem(sheet, IDOK));
  });
  const bool clicked = ctrltest::PumpUntil([&] { return viewer_->button_clicks() > 0 && !TheSheet(); });
  person.join();
  EXPECT_FALSE(found.empty()) << "the page's window never showed";
  EXPECT_TRUE(clicked) << "the click did not reach the button at " << x << "," << y;
  EXPECT_FALSE(sheet_found.empty()) << "the security sheet never showed";
  EXPECT_TRUE(general_page == "This is not signed/envloed mail." ||
              general_page == plat::Utf8ToAnsi("이 메일은 서명/암호 되지 않은 메일입니다."))
      << general_page;
}

}  // namespace
