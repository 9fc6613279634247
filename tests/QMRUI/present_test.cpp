// The password prompt through the presenter under a private X server: found
// by its Korean title, typed into and confirmed by a person with xdotool.
#include <QMRUI.h>
#include <gtest/gtest.h>
#include <plat/text.h>
#include <plat/user.h>

#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gtk_display.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "xdotool.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kHang = 60s;  // bounds a hang only; every wait is for an event

using nimbra::test::Xdo;

void ClickCentre(HWND control) {
  RECT r;
  GetWindowRect(control, &r);
  nimbra::test::xdo::ClickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

TEST(PromptOnScreen, APersonTypesThePasswordAndConfirms) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine;  // Korean
  const std::string title = "메일 확인 비밀번호 입력";
  std::thread person([&] {
    std::string id;
    ASSERT_TRUE(nimbra::test::WaitUntil([&] {
      id = Xdo({"search", "--onlyvisible", "--name", "^" + title + "$"});
      return !id.empty();
    }, kHang)) << "no window titled " << title;
    HWND dlg = FindWindowA(nullptr, plat::Utf8ToAnsi(title).c_str());
    ASSERT_NE(dlg, 0u);
    ClickCentre(GetDlgItem(dlg, 3013));
    Xdo({"type", "--delay", "20", "pw4711"});
    EXPECT_TRUE(nimbra::test::WaitUntil([&] { return GetWindowTextLengthA(GetDlgItem(dlg, 3013)) == 6; }, kHang));
    ClickCentre(GetDlgItem(dlg, IDOK));
    // Should the click not land, the prompt is cancelled so that the test ends.
    if (!nimbra::test::WaitUntil([&] { return !IsWindow(dlg); }, kHang))
      PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  });
  char pw[51] = "";
  int rc = ZRGUI_QMJ_GetSinglePWD(0, nullptr, nullptr, pw, "", 0, 0);
  person.join();
  EXPECT_EQ(rc, 1);
  EXPECT_STREQ(pw, "pw4711");
}

}  // namespace
