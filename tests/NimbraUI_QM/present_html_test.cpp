// The HTML signing dialog through the presenter under a private X server: the
// written text is drawn on screen inside the content box, and a person clicks
// into the password field, types the password and presses OK by mouse.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/html.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/user.h>

#include <string>
#include <unistd.h>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gtk_display.h"
#include "hard_store.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "screen_grab.h"
#include "xdotool.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kHang = 120s;  // bounds a hang only; every wait is for an event

using nimbra::test::Xdo;

// Dark pixels on screen inside a window's rectangle.
int DarkPixels(HWND h) {
  RECT r;
  GetWindowRect(h, &r);
  const int w = r.right - r.left, ht = r.bottom - r.top;
  auto grab = nimbra::test::GrabScreen(r.left, r.top, w, ht);
  if (!grab) return -1;
  int dark = 0;
  for (uint32_t px : *grab)
    if (((px >> 16) & 0xFF) < 96 && ((px >> 8) & 0xFF) < 96 && (px & 0xFF) < 96) ++dark;
  return dark;
}

TEST(HtmlSignOnScreen, TheTextShowsAndAPersonSignsByMouse) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine{
      nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
  ASSERT_EQ(nimui::test::PutHardCert(), "");
  std::string body;
  int dark = -1;
  std::thread person([&] {
    // The dialog is this process's one window on screen.
    ASSERT_FALSE(Xdo({"search", "--sync", "--onlyvisible", "--pid", std::to_string(getpid())}).empty())
        << "no window of this process shows";
    HWND dlg = FindWindowA("#32770", nullptr);
    ASSERT_NE(dlg, 0u);
    HWND view = FindWindowExA(GetDlgItem(dlg, 1014), 0, PLAT_HTML_CLASS, nullptr);
    ASSERT_NE(view, 0u);
    // The text is drawn once WebKit has rendered it.
    EXPECT_TRUE(nimbra::test::WaitUntil([&] { return (dark = DarkPixels(view)) > 50; }, kHang)) << dark;
    char buf[1024] = "";
    DWORD needed = 0;
    if (PlatHtmlReadBody(view, buf, sizeof buf, &needed) == PLAT_HTML_EQUAL) body = buf;
    auto clickOn = [&](int control) {
      RECT r;
      GetWindowRect(GetDlgItem(dlg, control), &r);
      nimbra::test::xdo::ClickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    };
    clickOn(3013);
    Xdo({"type", "--delay", "30", nimui::test::kHardPass});
    EXPECT_TRUE(nimbra::test::WaitUntil(
        [&] { return GetWindowTextLengthA(GetDlgItem(dlg, 3013)) == int(std::strlen(nimui::test::kHardPass)); },
        kHang));
    clickOn(1007);
    if (!nimbra::test::WaitUntil([&] { return !IsWindow(dlg); }, kHang))
      PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(1017, BN_CLICKED), 0);
  });
  CertKeyDerData* record = nullptr;
  int location = 0;
  char csp[256] = "";
  const int r = ZRGUI_Select_Cert_SignExHTML(1042, 0, "", nullptr, nullptr, nullptr, 0, 0, 3, 3, nullptr, nullptr,
                                             nullptr, csp, &record, nullptr, &location, 0, nullptr, 0, nullptr,
                                             nullptr, "", nullptr, nullptr, nullptr, nullptr,
                                             "<h1 style=\"font-size:40px\">PAY 100 WON</h1>", 1, nullptr, 1, 1, 1);
  person.join();
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(record);
  EXPECT_NE(body.find("PAY 100 WON"), std::string::npos) << body;
  ZRQV_FreeCertKeyDerData(record);
}

}  // namespace
