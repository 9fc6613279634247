// The certificate viewer through the presenter under a private X server: a
// person clicks the Details tab and then rows of the field list with the
// mouse (xdotool); each click selects its row and shows the field's value
// below, on a Korean and an English machine; the field names stand whole.
#include <NimbraUI_QM.h>
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/user.h>

#include <cstring>
#include <string>
#include <thread>

#include "child_process.h"
#include "gtk_display.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "test_pki.h"
#include "xdotool.h"

namespace {

namespace nt = nimbra::test;
namespace xdo = nimbra::test::xdo;
constexpr int kFieldList = 3038, kFieldValue = 3039;

// Text past 4095 bytes is cut off here; the list value it is compared with is read into a buffer
// of the same size.
std::string TextOf(HWND h) {
  char text[4096] = "";
  GetWindowTextA(h, text, sizeof text);
  return text;
}

// Takes r in h's client coordinates and clicks its centre: {10, 20, 50, 40} gives (30, 30), which
// is then moved to screen coordinates, where the mouse works.
void ClickIn(HWND h, RECT r) {
  POINT a{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  ClientToScreen(h, &a);
  xdo::ClickAt(a.x, a.y);
}

class ViewerOnScreen : public ::testing::TestWithParam<LANGID> {};

TEST_P(ViewerOnScreen, AClickOnADetailsRowSelectsItAndShowsItsValue) {
  ASSERT_TRUE(nt::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nt::ScopedEnv present("NIMBRA_PRESENT", "1");
  nt::ScratchMachine machine{nt::MachineSpec{.language = GetParam()}};
  nt::TempDir tmp;
  nt::TestCa ca{tmp.path() / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA"};
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto cert = ca.Issue("/C=KR/O=yessign/OU=personal4IB/CN=hong");
  ASSERT_FALSE(cert.der.empty());

  // Written by the person thread and read only after join; the starting text fails the final check
  // if the script never reports.
  std::string stopped = "nothing";
  std::thread person([&] {
    // Returns the reason it stopped, or an empty string on success, so that an early exit still
    // reaches the loop below that closes the sheet.
    auto script = [&]() -> std::string {
      HWND sheet = 0;
      if (!nt::WaitUntil([&] {
            sheet = GetForegroundWindow();
            return sheet && GetDlgItem(sheet, IDC_PS_TAB) && IsWindowVisible(sheet);
          }, nt::kXdoHang))
        return "the viewer never showed";
      // The sheet is the only window this process shows: any title will do.
      if (xdo::WindowNamed(".").empty()) return "the viewer never came on the screen";
      HWND tab = GetDlgItem(sheet, IDC_PS_TAB);
      RECT r{};
      // Tab indexes count from 0, so 1 is the second tab.
      SendMessageA(tab, TCM_GETITEMRECT, 1, LPARAM(&r));
      ClickIn(tab, r);
      HWND page = 0, list = 0;
      // The page is asked for again on each try, since it changes only once the click is handled.
      // More than 3 rows are needed because row 3 is clicked below.
      if (!nt::WaitUntil([&] {
            page = HWND(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
            list = GetDlgItem(page, kFieldList);
            return list && IsWindowVisible(list) && SendMessageA(list, LVM_GETITEMCOUNT, 0, 0) > 3;
          }, nt::kXdoHang))
        return "the Details tab did not open";
      // Every field name fits its column whole (an English name is the longest).
      HDC dc = GetDC(list);
      // Widths must be measured in the list's own font, not the one a fresh DC holds.
      HGDIOBJ font = SelectObject(dc, HGDIOBJ(SendMessageA(list, WM_GETFONT, 0, 0)));
      const int column = int(SendMessageA(list, LVM_GETCOLUMNWIDTH, 0, 0));
      std::string cut;
      for (int row = 0; row < int(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0)); ++row) {
        char name[256] = "";
        LVITEMA item{};
        item.pszText = name;
        item.cchTextMax = sizeof name;
        SendMessageA(list, LVM_GETITEMTEXTA, WPARAM(row), LPARAM(&item));
        SIZE size{};
        GetTextExtentPoint32A(dc, name, int(std::strlen(name)), &size);
        // A name 100 pixels wide needs a column of at least 124.
        if (size.cx + 16 + 8 > column) cut = name;  // its icon and the list's margins beside it
      }
      SelectObject(dc, font);
      ReleaseDC(list, dc);
      if (!cut.empty()) return "the field name \"" + cut + "\" is cut";
      // No row comes twice, so a selection left by the click before cannot pass for this one.
      for (int row : {2, 0, 3}) {
        // The message reads the wanted part from the left field and then overwrites the rectangle,
        // so it is set anew for each row.
        r = RECT{LVIR_BOUNDS, 0, 0, 0};
        SendMessageA(list, LVM_GETITEMRECT, WPARAM(row), LPARAM(&r));
        ClickIn(list, r);
        if (!nt::WaitUntil([&] { return SendMessageA(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED) == row; },
                           nt::kXdoHang))
          return "row " + std::to_string(row) + " not selected by its click";
        char value[4096] = "";
        LVITEMA item{};
        item.iSubItem = 1;
        item.pszText = value;
        item.cchTextMax = sizeof value;
        SendMessageA(list, LVM_GETITEMTEXTA, WPARAM(row), LPARAM(&item));
        const std::string want = value;
        if (!nt::WaitUntil([&] { return TextOf(GetDlgItem(page, kFieldValue)) == want; }, nt::kXdoHang))
          return "row " + std::to_string(row) + "'s value not shown";
      }
      return "";
    };
    stopped = script();
    // Runs after success and failure alike: the main thread sits in the viewer call until the
    // sheet closes, and join would never be reached. A sheet still in front after the wait gets
    // another Cancel.
    for (HWND w = GetForegroundWindow(); w && GetDlgItem(w, IDC_PS_TAB); w = GetForegroundWindow()) {
      PostMessageA(w, WM_COMMAND, IDCANCEL, 0);
      nt::WaitUntil([&] { return !IsWindow(w); }, nt::kXdoHang);
    }
  });
  // Only points at the bytes in cert.der, so cert has to outlive the call.
  KTO_BIN der{uint32_t(cert.der.size()), cert.der.data()};
  ZRGUI_Show_Certificate(GetParam(), 0, &der, nullptr, 0);
  person.join();
  EXPECT_EQ(stopped, "");
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, ViewerOnScreen, ::testing::Values(LANGID(1042), LANGID(1033)));

}  // namespace
