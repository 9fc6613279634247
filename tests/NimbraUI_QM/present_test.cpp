// The decorated selection dialog through the presenter under a private X
// server: found by its Korean title, on screen pixel for pixel as its surface,
// and answered by a person's click; a typed password; and the certificate
// viewer, whose details page a person opens by its Korean tab title.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "dialog_helpers.h"
#include "gtk_display.h"
#include "machine_fixture.h"
#include "preview_dialog.h"
#include "scoped_env.h"
#include "select_state.h"
#include "templates.h"
#include "test_pki.h"
#include "window_on_screen.h"
#include "xdotool.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kHang = 120s;  // bounds a hang only (a loaded sanitizer machine took over 60 s); every wait is for an event

using nimbra::test::Xdo;

using nimbra::test::ScreenDiffers;

TEST(SelectionOnScreen, TheKoreanDialogShowsAsItsSurfaceAndTakesAClick) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine;
  ZRQV_SetLanguage(1042);
  std::memset(&nimui::sucSign, 0, sizeof nimui::sucSign);
  nimui::sucSign.hInstance = nimui::ModuleHandle();
  const std::string title = "인증서 선택";
  std::thread person([&] {
    // xdotool waits for the window itself: forking a search many times a
    // second slows the whole machine, the window's arrival too.
    std::string id = Xdo({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
    ASSERT_FALSE(id.empty()) << "no window titled " << title;
    HWND dlg = FindWindowA(nullptr, plat::Utf8ToAnsi(title).c_str());
    ASSERT_NE(dlg, 0u);
    int last = -1;
    EXPECT_TRUE(nimbra::test::WaitUntil([&] { return (last = ScreenDiffers(dlg)) == 0; }, kHang))
        << last << " pixels differ";
    RECT r;
    GetWindowRect(GetDlgItem(dlg, 1017), &r);
    nimbra::test::xdo::ClickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    // Should the click not land, the dialog is cancelled so that the test ends.
    if (!nimbra::test::WaitUntil([&] { return !IsWindow(dlg); }, kHang))
      PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(1007, BN_CLICKED), 0);
  });
  INT_PTR r = DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kSelectDialog), 0,
                              nimui::test::PreviewProc, 0);
  person.join();
  EXPECT_EQ(r, 1017) << "Cancel was clicked";
}

// A person types a new password twice into the new-password dialog and
// presses OK: the password reaches the caller.
TEST(PasswordOnScreen, APasswordTypedTwiceReachesTheCaller) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine;
  ZRQV_SetLanguage(1042);  // the language is the process's: a case before may have left another
  int level = 0;
  get_ENVNUM("passwd_level", &level);
  set_ENVNUM("passwd_level", 2);
  char title[1024] = "";
  ZRQV_LoadString(1042, 0, 1298, 0, title, sizeof title);
  std::thread person([&] {
    const std::string utf8 = plat::AnsiToUtf8(title);
    std::string id;
    ASSERT_TRUE(nimbra::test::WaitUntil([&] {
      id = Xdo({"search", "--onlyvisible", "--name", "^" + utf8 + "$"});
      return !id.empty();
    }, kHang)) << "no window titled " << utf8;
    HWND dlg = FindWindowA(nullptr, title);
    ASSERT_NE(dlg, 0u);
    auto clickOn = [&](int control) {
      RECT r;
      GetWindowRect(GetDlgItem(dlg, control), &r);
      nimbra::test::xdo::ClickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    };
    // The first entry has the focus when the dialog shows; Tab moves to the second.
    for (int entry : {3013, 3014}) {
      if (entry == 3014) Xdo({"key", "Tab"});
      Xdo({"type", "--delay", "30", "Typed1234"});
      EXPECT_TRUE(nimbra::test::WaitUntil([&] { return GetWindowTextLengthA(GetDlgItem(dlg, entry)) == 9; }, kHang))
          << "entry " << entry << " holds " << GetWindowTextLengthA(GetDlgItem(dlg, entry)) << " bytes";
    }
    clickOn(IDOK);
    if (!nimbra::test::WaitUntil([&] { return !IsWindow(dlg); }, kHang))
      PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  });
  char out[64] = "";
  int r = ZRGUI_Get_PWD(1042, 0, 0, out, sizeof out);
  person.join();
  set_ENVNUM("passwd_level", level);
  EXPECT_EQ(r, 1);
  EXPECT_STREQ(out, "Typed1234");
}

// A person opens the viewer's details page by the tab titled "자세히" and
// closes the sheet with OK, both by mouse.
TEST(ViewerOnScreen, ThePersonOpensTheDetailsPageByItsTitleAndClosesWithOk) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir tmp;
  nimbra::test::TestCa ca(tmp.path() / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA");
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto cert = ca.Issue("/C=KR/O=yessign/OU=personal4IB/CN=hong");
  ASSERT_FALSE(cert.der.empty()) << ca.error();
  const std::string title = "인증서 보기", details = plat::Utf8ToAnsi("자세히");
  std::thread person([&] {
    std::string id = Xdo({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
    ASSERT_FALSE(id.empty()) << "no window titled " << title;
    HWND sheet = FindWindowA(nullptr, plat::Utf8ToAnsi(title).c_str());
    ASSERT_NE(sheet, 0u);
    auto clickAt = [&](HWND control, RECT r) {
      POINT centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
      ClientToScreen(control, &centre);
      nimbra::test::xdo::ClickAt(centre.x, centre.y);
    };
    HWND tabs = GetDlgItem(sheet, IDC_PS_TAB);
    int tab = -1;
    const int count = int(SendMessageA(tabs, TCM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count && tab < 0; ++i) {
      char text[64] = "";
      TCITEMA item{};
      item.mask = TCIF_TEXT;
      item.pszText = text;
      item.cchTextMax = sizeof text;
      SendMessageA(tabs, TCM_GETITEMA, WPARAM(i), LPARAM(&item));
      if (text == details) tab = i;
    }
    EXPECT_GE(tab, 0) << "no tab titled 자세히";
    if (tab >= 0) {
      RECT r{};
      SendMessageA(tabs, TCM_GETITEMRECT, WPARAM(tab), LPARAM(&r));
      clickAt(tabs, r);
      EXPECT_TRUE(nimbra::test::WaitUntil([&] { return plat::testop::Win(sheet).SheetPage() == 3065; }, kHang));
      int last = -1;
      EXPECT_TRUE(nimbra::test::WaitUntil([&] { return (last = ScreenDiffers(sheet)) == 0; }, kHang))
          << last << " pixels differ";
    }
    HWND ok = GetDlgItem(sheet, IDOK);
    RECT r{};
    GetClientRect(ok, &r);
    clickAt(ok, r);
    const bool closed = nimbra::test::WaitUntil([&] { return !IsWindow(sheet); }, kHang);
    EXPECT_TRUE(closed) << "the click on OK did not close the sheet";
    if (!closed) PostMessageA(sheet, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  });
  KTO_BIN der{uint32_t(cert.der.size()), cert.der.data()};
  const int r = ZRGUI_Show_Certificate(1042, 0, &der, nullptr, 0);
  person.join();
  EXPECT_EQ(r, 0);
}

}  // namespace
