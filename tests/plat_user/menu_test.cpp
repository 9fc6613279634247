// Menus from templates, changed as the location menus change them, and
// popup menus picked, dismissed and left unanswered through the operator.
#include <gtest/gtest.h>
#include <plat/module.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <plat/text.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ansi_text.h"
#include "machine_fixture.h"

using plat::testop::MenuView;
using plat::testop::Operator;
using plat::testop::Win;
using plat::ui::DialogControl;
using plat::ui::DialogTemplate;
using plat::ui::MenuItemTemplate;
using plat::ui::MenuTemplate;

namespace {

// As the token menus are shipped: one popup holding only a separator.
const MenuItemTemplate kOnlySeparator[] = {{nullptr, 0, MF_SEPARATOR}};
// The bar holds a single popup, so GetSubMenu(bar, 0) in SetUp finds it.
const MenuItemTemplate kBar[] = {{"POPUP", 0, MF_POPUP, kOnlySeparator}};
const MenuTemplate kMenus[] = {{4077, kBar}};
PLAT_MENU_TEMPLATES(kMenus);

const DialogControl kOwner[] = {
    {"BUTTON", "▼", 3215, BS_PUSHBUTTON | WS_TABSTOP, 7, 7, 14, 14},
    {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 60, 30, 40, 14},
};
const DialogTemplate kMenuTemplates[] = {
    {4100, "Menus", WS_POPUP | WS_CAPTION | DS_MODALFRAME, 100, 100, 120, 50, "굴림", 9, kOwner},
};
PLAT_DIALOG_TEMPLATES(kMenuTemplates);

// popup and flags go into OwnerProc, results and commands come back. Together they show which way
// an answer travelled: as a return value or as a WM_COMMAND.
struct Track {
  HMENU popup = 0;
  UINT flags = 0;
  std::vector<BOOL> results;
  std::vector<UINT> commands;  // WM_COMMAND ids that reached the dialog
};
Track* g_track = nullptr;

INT_PTR OwnerProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) return TRUE;
  if (msg != WM_COMMAND) return FALSE;
  UINT id = LOWORD(wp);
  if (id == 3215) {
    RECT r;
    GetWindowRect(GetDlgItem(dlg, 3215), &r);
    // TrackPopupMenu runs its own loop, so a result is stored only once the menu has closed.
    // GetWindowRect gives screen coordinates, which is what the call takes, so the menu opens at
    // the button's top right corner without conversion.
    g_track->results.push_back(TrackPopupMenu(g_track->popup, g_track->flags, r.right, r.top, 0, dlg, nullptr));
    return TRUE;
  }
  if (id == IDOK) {
    EndDialog(dlg, IDOK);
    return TRUE;
  }
  // Any id that is neither the button nor OK counts as a menu pick.
  g_track->commands.push_back(id);
  return TRUE;
}

class MenuTest : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine;
  Track track;
  HMENU bar = 0;
  void SetUp() override {
    g_track = &track;
    // The storage-token builder: items appended with their texts, the separator deleted, one renamed.
    bar = LoadMenuA(GetModuleHandleA(nullptr), MAKEINTRESOURCE(4077));
    ASSERT_NE(bar, 0u);
    // The popup belongs to the bar, so TearDown destroys only the bar and then checks that the
    // popup went with it.
    track.popup = GetSubMenu(bar, 0);
    ASSERT_EQ(GetMenuItemCount(track.popup), 1);
    for (auto [id, text] : {std::pair{1194u, "이동식 디스크"}, {1195u, "보안토큰"}, {1196u, "클라우드"}, {1192u, "USB 토큰"}})
      ASSERT_TRUE(AppendMenuA(track.popup, MF_STRING, id, A(text).c_str()));
    // The new items were appended behind the separator, so it is still at position 0. Once it is
    // gone, 1194, 1195, 1196 and 1192 stand at positions 0 to 3.
    ASSERT_TRUE(DeleteMenu(track.popup, 0, MF_BYPOSITION));
    // Passing 1192 again as the new id changes the text but leaves the item reachable under the
    // same command.
    ASSERT_TRUE(ModifyMenuA(track.popup, 1192, MF_BYCOMMAND | MF_STRING, 1192, A("저장토큰").c_str()));
    // CheckMenuItem returns the state before the change, so the first check reports unchecked.
    EXPECT_EQ(CheckMenuItem(track.popup, 1195, MF_BYCOMMAND | MF_CHECKED), (DWORD)MF_UNCHECKED);
  }
  void TearDown() override {
    g_track = nullptr;
    EXPECT_TRUE(DestroyMenu(bar));
    EXPECT_FALSE(IsMenu(track.popup));  // destroyed with its bar
  }
  INT_PTR Run() { return DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCE(4100), 0, OwnerProc, 0); }
};

TEST_F(MenuTest, TheBuiltMenuReadsBackAndAPickedItemReachesTheOwner) {
  EXPECT_EQ(GetMenuItemCount(track.popup), 4);
  EXPECT_EQ(GetMenuItemID(track.popup, 3), 1192u);
  EXPECT_EQ(GetMenuItemID(track.popup, 7), (UINT)-1);
  EXPECT_EQ(GetMenuState(track.popup, 1195, MF_BYCOMMAND) & MF_CHECKED, (UINT)MF_CHECKED);
  EXPECT_EQ(CheckMenuItem(track.popup, 9999, MF_BYCOMMAND), (DWORD)-1);
  char small[4];
  // Four bytes hold three of text and the terminator. The result counts bytes without the
  // terminator.
  EXPECT_EQ(GetMenuStringA(track.popup, 1192, small, sizeof small, MF_BYCOMMAND), 3);  // cut and terminated
  EXPECT_EQ(std::string(small), A("저장토큰").substr(0, 3));
  // RemoveMenu keeps a popup alive, DeleteMenu destroys it.
  HMENU sub = CreatePopupMenu();
  ASSERT_TRUE(AppendMenuA(track.popup, MF_POPUP, (UINT_PTR)sub, "more"));
  // Position 4 is the entry just appended after the four items. RemoveMenu only detaches sub, so
  // it can be appended again. DeleteMenu then destroys it and leaves four items for the checks
  // below.
  ASSERT_TRUE(RemoveMenu(track.popup, 4, MF_BYPOSITION));
  EXPECT_TRUE(IsMenu(sub));
  ASSERT_TRUE(AppendMenuA(track.popup, MF_POPUP, (UINT_PTR)sub, "more"));
  ASSERT_TRUE(DeleteMenu(track.popup, 4, MF_BYPOSITION));
  EXPECT_FALSE(IsMenu(sub));

  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  std::vector<MenuView::Item> seen;
  // The steps follow the modal loops: the dialog opens the menu, the menu step answers it, and the
  // second dialog step presses OK once the menu has closed.
  op.OnDialog(4100, [](Win& w) { w.Click(3215); });
  op.OnMenu([&](MenuView& m) {
    seen = m.Items();
    EXPECT_TRUE(m.Pick(1195));
  });
  op.OnDialog(4100, [](Win& w) { w.Click(IDOK); });
  EXPECT_EQ(Run(), IDOK);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].text, A("이동식 디스크"));
  EXPECT_EQ(seen[3].text, A("저장토큰"));
  EXPECT_EQ(seen[3].id, 1192u);
  EXPECT_TRUE(seen[1].checked);
  EXPECT_FALSE(seen[0].checked);
  for (auto& it : seen) EXPECT_FALSE(it.separator);
  // Without TPM_RETURNCMD the call only reports success, and the picked id arrives as a
  // WM_COMMAND.
  EXPECT_EQ(track.results, (std::vector<BOOL>{TRUE}));
  EXPECT_EQ(track.commands, (std::vector<UINT>{1195}));
}

TEST_F(MenuTest, EscapeAndAPressOutsideDismissAndReturnCmdAnswersInsteadOfACommand) {
  track.flags = TPM_RETURNCMD | TPM_LEFTALIGN;
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  // The 4 lets this step open the menu four times, once for each menu step below.
  op.OnDialog(4100, [](Win& w) { w.Click(3215); }, 4);
  op.OnMenu([](MenuView& m) { m.Dismiss(); });
  op.OnMenu([](MenuView& m) { m.ClickOutside(); });
  op.OnMenu([](MenuView& m) {
    // Nothing is lit when the menu opens: the first Down lights item 0, the second item 1, which
    // is 1195.
    m.Key(VK_DOWN);
    m.Key(VK_DOWN);
    m.Key(VK_RETURN);  // the second item
  });
  // Picking an unknown id fails and leaves the menu open, so it still has to be dismissed.
  op.OnMenu([](MenuView& m) { EXPECT_FALSE(m.Pick(4242)); m.Dismiss(); });
  op.OnDialog(4100, [](Win& w) { w.Click(IDOK); });
  EXPECT_EQ(Run(), IDOK);
  EXPECT_EQ(track.results, (std::vector<BOOL>{0, 0, 1195, 0}));
  EXPECT_TRUE(track.commands.empty());
}

TEST_F(MenuTest, AMenuNobodyAnswersEndsLikeAStalledDialog) {
  std::vector<std::string> failures;
  // Collects the failure instead of raising it, because here the stall is the expected outcome.
  Operator op({.on_failure = [&](const std::string& d) { failures.push_back(d); }});
  op.OnDialog(4100, [](Win& w) { w.Click(3215); });
  EXPECT_EQ(Run(), plat::testop::kStalled);
  ASSERT_EQ(failures.size(), 1u);
  // #32768 is the window class name of menus.
  EXPECT_NE(failures[0].find("#32768"), std::string::npos);  // the open menu is in the dump
  // The menu call returned FALSE to OwnerProc, so its loop ended before the dialog did.
  EXPECT_EQ(track.results, (std::vector<BOOL>{FALSE}));
}

TEST_F(MenuTest, WithoutAnOperatorAMenuNobodyAnswersEndsInsteadOfHanging) {
  // With no operator to answer, this limit of 50 ms is what ends the menu loop. Under
  // TPM_RETURNCMD, 0 means nothing was picked.
  setenv("NIMBRA_MODAL_TIMEOUT_MS", "50", 1);
  HWND owner = CreateWindowExA(0, "STATIC", "", WS_POPUP | WS_VISIBLE, 0, 0, 50, 20, 0, 0, 0, nullptr);
  EXPECT_EQ(TrackPopupMenu(track.popup, TPM_RETURNCMD, 10, 10, 0, owner, nullptr), 0);
  EXPECT_EQ(FindWindowA(MENU_CLASS, nullptr), 0u);  // the menu window went with its loop
  DestroyWindow(owner);
}

TEST_F(MenuTest, SnapshotOfAnOpenMenu) {
  // Created even when PLAT_SNAPSHOT_DIR is set, so that the folder outlives the whole run when the
  // picture goes there.
  nimbra::test::TempDir tmp;
  const char* keep = getenv("PLAT_SNAPSHOT_DIR");
  std::filesystem::path png = (keep ? std::filesystem::path(keep) : tmp.path()) / "menu.png";
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnDialog(4100, [](Win& w) { w.Click(3215); });
  op.OnMenu([&](MenuView& m) {
    m.Key(VK_DOWN);  // the first item lit
    ASSERT_TRUE(m.Snapshot(png));
    RECT r;
    ASSERT_TRUE(GetMenuItemRect(m.hwnd, m.menu, 0, &r));
    // Four pixels in from the right edge, at mid-height, is meant to miss the text and hit the
    // item's background. GetMenuItemRect answers in screen coordinates, while ClientPixel wants
    // client ones.
    POINT pt{r.right - 4, (r.top + r.bottom) / 2};
    ScreenToClient(m.hwnd, &pt);
    EXPECT_EQ(plat::testop::ClientPixel(m.hwnd, pt.x, pt.y), GetSysColor(COLOR_HIGHLIGHT));
    // An unlit item keeps the plain menu colour, so the highlight covers only the item chosen by
    // key.
    ASSERT_TRUE(GetMenuItemRect(m.hwnd, m.menu, 2, &r));
    pt = POINT{r.right - 4, (r.top + r.bottom) / 2};
    ScreenToClient(m.hwnd, &pt);
    EXPECT_EQ(plat::testop::ClientPixel(m.hwnd, pt.x, pt.y), GetSysColor(COLOR_MENU));
    m.Dismiss();
  });
  op.OnDialog(4100, [](Win& w) { w.Click(IDOK); });
  EXPECT_EQ(Run(), IDOK);
}

}  // namespace
