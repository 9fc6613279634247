// The balloons through the presenter under a private X server: the caps-lock
// balloon is on screen in its shape as its surface when the dialog opens with
// Caps Lock on, and a person's click on a soon-expiring row brings the row
// balloon on screen.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/gdi.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "balloon.h"
#include "balloon_dialog.h"
#include "child_process.h"
#include "dialog_helpers.h"
#include "gtk_display.h"
#include "list_views.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "screen_grab.h"
#include "select_state.h"
#include "templates.h"
#include "xdotool.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kHang = 120s;  // bounds a hang only; every wait is for an event

using nimbra::test::Xdo;

// Pixels inside the window's region that differ between the screen and the
// window's own surface (-1 when either cannot be read).
int ShapeDiffers(HWND h) {
  RECT r;
  GetWindowRect(h, &r);
  int w = r.right - r.left, ht = r.bottom - r.top;
  auto grab = nimbra::test::GrabScreen(r.left, r.top, w, ht);
  HRGN rgn = CreateRectRgn(0, 0, 0, 0);
  if (!grab || GetWindowRgn(h, rgn) == 0 || plat::testop::WindowPixel(h, 0, 0) == CLR_INVALID) {
    DeleteObject(rgn);
    return -1;
  }
  cairo_surface_t* surface = plat::ui::WindowSurface(h, nullptr);
  int differ = 0;
  for (int y = 0; y < ht; ++y)
    for (int x = 0; x < w; ++x) {
      if (!PtInRegion(rgn, x, y)) continue;
      uint32_t px = (*grab)[size_t(y) * w + x];
      if (RGB((px >> 16) & 0xFF, (px >> 8) & 0xFF, px & 0xFF) != plat::gdi::SurfacePixel(surface, x, y)) ++differ;
    }
  DeleteObject(rgn);
  return differ;
}

// The caps-lock balloon hides itself 6 s of real time after it opens; on a
// loaded machine the screen may show it later than that, and a hidden balloon
// never matches. Its timeout is checked on the virtual clock elsewhere: here
// the hide timer is stopped on the dialog's thread before it can fire.
INT_PTR CALLBACK KeepCapsBalloonUp(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  INT_PTR r = nimui::test::BalloonDialogProc(dlg, msg, wp, lp);
  if (msg == WM_INITDIALOG) KillTimer(nimui::BalloonWindow(nimui::kCapslockClass), nimui::kBalloonHideTimer);
  return r;
}

TEST(BalloonsOnScreen, CapsLockAndRowBalloonsShowInTheirShape) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine;
  ZRQV_SetLanguage(1042);
  std::memset(&nimui::sucSign, 0, sizeof nimui::sucSign);
  BYTE keys[256];
  GetKeyboardState(keys);
  keys[VK_CAPITAL] |= 1;
  SetKeyboardState(keys);
  std::thread person([&] {
    HWND dlg = 0, caps = 0, info = 0;
    ASSERT_TRUE(nimbra::test::WaitUntil([&] {
      dlg = FindWindowA(nullptr, plat::Utf8ToAnsi("인증서 선택").c_str());
      caps = FindWindowA(nimui::kCapslockClass, nullptr);
      info = FindWindowA(nimui::kInfoBalloonClass, nullptr);
      return dlg && caps && info && IsWindowVisible(caps);
    }, kHang)) << "no dialog with a shown caps-lock balloon";
    int last = -1;
    EXPECT_TRUE(nimbra::test::WaitUntil([&] { return (last = ShapeDiffers(caps)) == 0; }, kHang))
        << last << " pixels of the caps-lock balloon differ";
    HWND list = GetDlgItem(dlg, nimui::kCertListId);
    RECT item{};
    item.left = LVIR_BOUNDS;
    SendMessageA(list, LVM_GETITEMRECT, 0, LPARAM(&item));
    POINT at{(item.left + item.right) / 4, (item.top + item.bottom) / 2};
    ClientToScreen(list, &at);
    nimbra::test::xdo::ClickAt(at.x, at.y);
    EXPECT_TRUE(nimbra::test::WaitUntil([&] { return IsWindowVisible(info) != 0; }, kHang)) << "no row balloon";
    EXPECT_TRUE(nimbra::test::WaitUntil([&] { return (last = ShapeDiffers(info)) == 0; }, kHang))
        << last << " pixels of the row balloon differ";
    PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(1017, BN_CLICKED), 0);
  });
  INT_PTR r = DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kSelectDialog), 0,
                              KeepCapsBalloonUp, 0);
  person.join();
  keys[VK_CAPITAL] &= ~1;
  SetKeyboardState(keys);
  EXPECT_EQ(r, 1017);
}

}  // namespace
