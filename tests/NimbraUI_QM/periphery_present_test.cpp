// The storage location dialog, the root certificate's fingerprint dialog and
// the CSP choice through the presenter under a private X server, answered by
// a person's clicks: a medium chosen by its radio button, a fingerprint
// confirmed, and a provider's row chosen before OK.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/text.h>
#include <plat/user.h>

#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gtk_display.h"
#include "location_dialog.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "test_pki.h"
#include "xdotool.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kHang = 120s;  // bounds a hang only; every wait is for an event

using nimbra::test::Xdo;

// Where a person clicks: a control's middle, or the middle of a list's row.
struct Spot {
  Spot(int control, int row = -1) : control(control), row(row) {}
  int control, row;
};

// A person finds the window by its title (code-page text), clicks the
// spots in order, and the window closes; else cancel ends it.
void Person(const std::string& title, std::vector<Spot> spots, int cancel) {
  const std::string utf8 = plat::AnsiToUtf8(title);
  std::string id = Xdo({"search", "--sync", "--onlyvisible", "--name", "^" + utf8 + "$"});
  ASSERT_FALSE(id.empty()) << "no window titled " << utf8;
  HWND dlg = FindWindowA(nullptr, title.c_str());
  ASSERT_NE(dlg, 0u);
  for (const Spot& spot : spots) {
    HWND control = GetDlgItem(dlg, spot.control);
    RECT r{};
    if (spot.row < 0) {
      GetWindowRect(control, &r);
    } else {
      r.left = LVIR_BOUNDS;
      ASSERT_TRUE(SendMessageA(control, LVM_GETITEMRECT, WPARAM(spot.row), LPARAM(&r))) << "no row " << spot.row;
      MapWindowPoints(control, HWND_DESKTOP, reinterpret_cast<POINT*>(&r), 2);
    }
    nimbra::test::xdo::ClickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }
  if (!nimbra::test::WaitUntil([&] { return !IsWindow(dlg); }, kHang))
    PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(cancel, BN_CLICKED), 0);
}

std::string Text(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(1042, 0, id, 0, buf, sizeof buf);
  return buf;
}

TEST(PeripheryOnScreen, APersonChoosesTheRemovableDiskAndConfirmsAFingerprint) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine;
  ZRQV_SetLanguage(1042);

  std::thread person([&] { Person(Text(1120), {3049, IDOK}, IDCANCEL); });
  int location = 0;
  const int r = nimui::RunLocationDialog(0, {}, 0, &location, 0, false);
  person.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(location, 1);

  nimbra::test::TempDir tmp;
  nimbra::test::TestCa root(tmp.path() / "root", "/C=KR/O=KISA/OU=Korea Certification Authority Central/CN=KISA RootCA 4");
  ASSERT_TRUE(root.ok()) << root.error();
  std::thread confirmer([&] { Person(Text(1280), {3}, 2); });
  int code = 0;
  char text[1024] = "";
  const auto& der = root.cert().der;
  EXPECT_EQ(ZRGUI_Verify_RootCA(1042, 0, der.data(), int(der.size()), 2, &code, text), 0) << "Yes was clicked";
  confirmer.join();
}

// Two allowed providers: the CSP choice asks, and the person's click on the
// second row, then OK, is the answer.
TEST(PeripheryOnScreen, APersonChoosesACspByItsRow) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine;
  ZRQV_SetLanguage(1042);
  const std::string base = "Microsoft Base Cryptographic Provider v1.0", keycorp = "Keycorp CSP";
  std::thread person([&] { Person(Text(1338), {{3157, 1}, IDOK}, IDCANCEL); });
  char provider[256] = "";
  EXPECT_EQ(ZRGUI_SelectCSP(0, provider, 1, (base + "," + keycorp).c_str()), 0);
  person.join();
  EXPECT_EQ(std::string(provider), keycorp);
}

}  // namespace
