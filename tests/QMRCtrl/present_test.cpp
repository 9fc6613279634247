// The control on the screen through the presenter: a person sees its Detail
// button over the page and clicks it with the mouse (xdotool).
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

TEST_F(ControlOnScreen, APersonClicksTheDetailButton) {
  Load("euc-kr");
  ShowMail();
  HWND detail = GetDlgItem(ctrl_, qmrctrl::kBtnDetail);
  ASSERT_TRUE(IsWindowVisible(detail));
  RECT r;
  GetWindowRect(detail, &r);
  const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
  std::string found;
  std::thread person([&] {
    found = Xdo({"search", "--sync", "--onlyvisible", "--name", "^host$"});
    Xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    Xdo({"click", "1"});
  });
  const bool clicked = ctrltest::PumpUntil([&] { return viewer_->button_clicks() > 0; });
  person.join();
  EXPECT_FALSE(found.empty()) << "the page's window never showed";
  EXPECT_TRUE(clicked) << "the click did not reach the button at " << x << "," << y;
}

}  // namespace
