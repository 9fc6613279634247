// The balloons: their geometry as tables of the pure functions, and through
// the operator and its virtual clock the caps-lock balloon's timer and key,
// the row balloon's clicks, scrolling, sorting and refills, moves of the
// dialog, the frame in pixels, the hooks gone with the dialog, and snapshots.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/gdi.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "balloon.h"
#include "balloon_dialog.h"
#include "decoration.h"
#include "dialog_helpers.h"
#include "list_views.h"
#include "machine_fixture.h"
#include "planted_library.h"
#include "scoped_env.h"
#include "select_state.h"
#include "templates.h"

namespace fs = std::filesystem;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;
using plat::testop::Operator;
using plat::testop::Win;

namespace {

// RECT has no comparison of its own, so the tests use this one inside EXPECT_TRUE.
bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST(BalloonGeometry, ClampsAndSizes) {
  // Titles from 1 to 19 are kept and anything outside becomes 12, so 19 and 20 sit on either side
  // of the limit and -4 covers the negative side.
  for (auto [in, out] : {std::pair{0, 12}, {1, 1}, {19, 19}, {20, 12}, {-4, 12}})
    EXPECT_EQ(nimui::ClampTitleHeight(in), out) << in;
  for (auto [in, out] : {std::pair{0, 16}, {1, 1}, {31, 31}, {32, 16}}) EXPECT_EQ(nimui::ClampIconSize(in), out) << in;
  // Only 501 to 10000 start a timer. Both ends are tried with their neighbours: 500 and 10001 must
  // not start one.
  for (auto [in, out] : {std::pair{0, false}, {500, false}, {501, true}, {10000, true}, {10001, false}})
    EXPECT_EQ(nimui::TimeoutStartsTimer(in), out) << in;
  // The width is the larger of body and title + 28, plus 20: a title of 200 gives 200 + 28 + 20 =
  // 248. Without a body, its height and the 1 before it drop out, which leaves 12 + 8 + 28 = 48. A
  // side-anchored balloon adds 8 in place of the 28, so 79 becomes 59.
  struct Case {
    SIZE title, body;
    bool side;
    SIZE want;
  } cases[] = {
      {{100, 12}, {150, 30}, false, {170, 79}},  // body wider: 150 + 20; 12 + 1 + 30 + 8 + 28
      {{200, 12}, {150, 30}, false, {248, 79}},  // title + 28 wider
      {{100, 12}, {0, 0}, false, {148, 48}},     // title alone
      {{100, 12}, {150, 30}, true, {170, 59}},   // side-anchored: + 8
  };
  for (const Case& c : cases) {
    SIZE got = nimui::BalloonSize(c.title, c.body, c.side);
    EXPECT_EQ(got.cx, c.want.cx);
    EXPECT_EQ(got.cy, c.want.cy);
  }
}

TEST(BalloonGeometry, DirectionsByAnchorAndWorkArea) {
  const RECT work{0, 0, 1000, 800};
  // The directions expected here: 1 and 2 open below the anchor, to the left and to the right; 3
  // and 4 do the same above it; 5 and 6 are the two sides of a side-anchored balloon. The row with
  // a target width of 300 fails to fit on the right because 700 + 300 already reaches the work
  // area's edge at 1000, though the anchor itself is far from it.
  struct Case {
    int placement;
    POINT anchor;
    int targetWidth;
    bool openBelow;
    int want;
  } cases[] = {
      {4, {100, 100}, 50, false, 2},   // below, to the right
      {4, {950, 100}, 50, false, 1},   // near the right edge: to the left
      {4, {100, 750}, 50, false, 4},   // near the bottom: above
      {4, {950, 750}, 50, false, 3},
      {4, {700, 100}, 300, false, 1},  // the target's width counts
      {12, {100, 300}, 50, true, 2},   // a row balloon opens below when asked
      {12, {100, 300}, 50, false, 4},
      {12, {100, 780}, 50, true, 4},   // no room below
      {5, {100, 300}, 50, false, 5},   // side-anchored by 0.82 of the width
      {5, {900, 300}, 50, false, 6},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nimui::BalloonDirection(c.placement, c.placement == 5, c.anchor, work, c.targetWidth, c.openBelow),
              c.want)
        << c.placement << " at " << c.anchor.x << "," << c.anchor.y;
}

TEST(BalloonGeometry, ShapesTailsAndClientAreas) {
  // The tail takes 20 pixels on one side of the body. For directions 1 to 4 it comes out of the
  // height, so an 80 high shape keeps a 60 high body; for 5 and 6 it is added to the width, 120 +
  // 20 = 140. The middle one of the three tail points is the tip.
  struct Case {
    int direction, w, h;
    int width;
    RECT body;
    POINT tail[3];
  } cases[] = {
      {1, 120, 80, 120, {0, 20, 120, 80}, {{75, 21}, {95, 1}, {95, 21}}},
      {2, 120, 80, 120, {0, 20, 120, 80}, {{45, 21}, {25, 1}, {25, 21}}},
      {3, 120, 80, 120, {0, 0, 120, 60}, {{75, 58}, {95, 78}, {95, 58}}},
      {4, 120, 80, 120, {0, 0, 120, 60}, {{45, 58}, {25, 78}, {25, 58}}},
      {5, 120, 80, 140, {20, 0, 140, 80}, {{21, 15}, {1, 15}, {21, 35}}},
      {6, 120, 80, 140, {0, 0, 121, 80}, {{120, 15}, {140, 15}, {120, 35}}},
      {2, 24, 80, 24, {0, 20, 24, 80}, {{16, 21}, {8, 1}, {8, 21}}},  // tail kept 8 from the edges
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    auto s = nimui::ShapeFor(c.direction, c.w, c.h);
    EXPECT_EQ(s.width, c.width);
    EXPECT_TRUE(s.body == c.body);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(s.tail[i].x, c.tail[i].x) << i;
      EXPECT_EQ(s.tail[i].y, c.tail[i].y) << i;
    }
  }
  // The client area lies 8 pixels inside the body, with 20 more on the tail's side: for direction
  // 1 the top is 8 + 20 = 28. A window too small for these margins gives an empty rectangle and
  // not a reversed one: 10 - 8 = 2 would lie left of 8, so right becomes 8.
  struct Client {
    int direction;
    RECT in, want;
  } clients[] = {
      {1, {0, 0, 100, 80}, {8, 28, 92, 72}}, {3, {0, 0, 100, 80}, {8, 8, 92, 52}}, {5, {0, 0, 100, 80}, {28, 8, 92, 72}},
      {6, {0, 0, 100, 80}, {8, 8, 72, 72}},  {1, {0, 0, 10, 10}, {8, 28, 8, 28}},
  };
  for (const Client& c : clients) EXPECT_TRUE(nimui::BalloonClient(c.in, c.direction) == c.want) << c.direction;
}

// The tail tip lands on the anchor; near an edge the balloon stays on the
// work area and the tip moves back towards the anchor.
TEST(BalloonGeometry, OriginKeepsTheBalloonOnTheWorkArea) {
  const RECT work{0, 0, 1000, 800};
  const RECT target{100, 80, 300, 100};
  auto s = nimui::ShapeFor(2, 120, 80);
  // The tip lands 5 to the right of the anchor and 5 above it: 100 + 5 = 105 and 100 - 5 = 95.
  POINT at = nimui::BalloonOrigin(4, false, 2, {100, 100}, target, {0, 0}, s, work);
  EXPECT_EQ(at.x + s.tail[1].x, 105);
  EXPECT_EQ(at.y + s.tail[1].y, 95);
  // BalloonOrigin changes the shape it is given, so each call needs a fresh one. Here ShapeFor
  // puts the tip at x 25; with the balloon held at 0 the tip has to move back to 10 to stay 5 to
  // the right of the anchor at 5.
  s = nimui::ShapeFor(2, 120, 80);
  at = nimui::BalloonOrigin(4, false, 2, {5, 100}, {5, 80, 50, 100}, {0, 0}, s, work);
  EXPECT_EQ(at.x, 0);
  EXPECT_EQ(at.x + s.tail[1].x, 10) << "the tip still points next to the anchor";
  s = nimui::ShapeFor(3, 120, 80);
  at = nimui::BalloonOrigin(12, false, 3, {990, 700}, {900, 600, 1000, 700}, {0, 0}, s, work);
  EXPECT_LE(at.x + s.width, work.right);
  EXPECT_EQ(at.y + s.tail[1].y, 700) << "placement 12 puts the tip's y on the anchor";
  s = nimui::ShapeFor(1, 120, 80);
  at = nimui::BalloonOrigin(12, false, 1, {100, 790}, {100, 700, 200, 790}, {7, -3}, s, work);
  EXPECT_LE(at.y + s.height - 20, work.bottom);
  s = nimui::ShapeFor(2, 120, 80);
  // The same call as the first one but with offsets of 30 and 40, so the tip moves from 105, 95 to
  // 105 + 30 = 135 and 95 + 40 = 135.
  at = nimui::BalloonOrigin(4, false, 2, {100, 100}, target, {30, 40}, s, work);
  EXPECT_EQ(at.x + s.tail[1].x, 135) << "offsets move the balloon";
  EXPECT_EQ(at.y + s.tail[1].y, 135);
}

// ---- through the operator ----

std::string Day(int days) {
  // Must write the date just as balloon_dialog.cpp does, in UTC and in the same format, because
  // the expected title is built from this one and the row from the other.
  std::time_t t = std::time(nullptr) + std::time_t(days) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return out;
}

// The text comes in the language current at the time of the call, so a test that compares it with
// a balloon's title must not change the language in between.
std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(ZRQV_GetLanguage(), 0, id, 0, buf, sizeof buf);
  return buf;
}

// Each test registers its steps with op.OnDialog and then calls Run, which blocks until those
// steps click 1017. Whatever is needed after the dialog, such as a balloon's title, has to be
// copied out inside the steps, since the balloon windows are gone when Run returns.
class Balloons : public ::testing::Test {
 protected:
  // BalloonDialogProc works on the global sucSign, so it is cleared here to keep sort states and
  // handles of an earlier test out of the next one.
  Balloons() {
    ZRQV_SetLanguage(1042);
    std::memset(&nimui::sucSign, 0, sizeof nimui::sucSign);
  }
  INT_PTR Run() {
    return DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kSelectDialog), 0, nimui::test::BalloonDialogProc, 0);
  }
  // The window is looked up anew on each call and not kept, so the same helper also shows that a
  // balloon is gone: it then returns 0.
  static HWND Caps() { return nimui::BalloonWindow(nimui::kCapslockClass); }
  static HWND Info() { return nimui::BalloonWindow(nimui::kInfoBalloonClass); }
  // A balloon that does not exist counts as not shown, so EXPECT_FALSE on this does not prove that
  // the window is there and hidden.
  static bool Shown(HWND h) { return h && IsWindowVisible(h); }
  static RECT Rect(HWND h) {
    RECT r{};
    GetWindowRect(h, &r);
    return r;
  }
  // Members are built in this order and destroyed in reverse, so the machine is there before the
  // operator and outlasts it.
  ScratchMachine machine{MachineSpec{.os = MachineSpec::Os::WinXP}};
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

// What CreateBalloon settles before the window exists: the title font by the
// current language, the clamped sizes, the system colours for 0, and no
// balloon for a missing control.
TEST_F(Balloons, RecordsByLanguageAndArguments) {
  // Created without a dialog procedure, so BalloonDialogProc does not run and the only balloons
  // are those the test makes itself.
  HWND dlg = CreateDialogParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kSelectDialog), 0, nullptr, 0);
  ASSERT_NE(dlg, 0u);
  struct Case {
    int language;
    LONG height;
    BYTE charset;
    std::string face;
  } cases[] = {{1042, 12, HANGUL_CHARSET, "Gulim"},
               {1041, 13, SHIFTJIS_CHARSET, "MS UI Gothic"},
               {2052, 12, GB2312_CHARSET, "MS Song"},
               {31748, 12, GB2312_CHARSET, "MS Song"},
               {1033, 12, DEFAULT_CHARSET, "Gulim"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    // The language has to be set before the balloon is created, as the title font is chosen during
    // creation.
    ZRQV_SetLanguage(c.language);
    ASSERT_EQ(nimui::CreateCapslockBalloon(dlg, 3013, 10057, 10058), 1);
    const nimui::BalloonRecord* r = nimui::BalloonRecordOf(Caps());
    ASSERT_NE(r, nullptr);
    LOGFONTA lf{};
    ASSERT_NE(GetObjectA(r->titleFont, sizeof lf, &lf), 0);
    EXPECT_EQ(lf.lfHeight, c.height);
    EXPECT_EQ(lf.lfWeight, 700);
    EXPECT_EQ(lf.lfCharSet, c.charset);
    EXPECT_EQ(std::string(lf.lfFaceName), c.face);
    EXPECT_EQ(r->background, GetSysColor(COLOR_INFOBK));
    EXPECT_EQ(r->textColour, GetSysColor(COLOR_INFOTEXT));
    EXPECT_EQ(r->placement, 4);
  }
  ZRQV_SetLanguage(1042);
  HWND field = GetDlgItem(dlg, 3013);
  // Each argument here differs from the usual one to show its effect: title height 20 and icon
  // size 32 are both just out of range and fall back to 12 and 16, placement 6 makes the balloon
  // side-anchored, and the explicit colours are kept instead of the system's.
  ASSERT_EQ(nimui::CreateBalloon("t", 0, 20, "x", 6, dlg, field, nimui::ModuleHandle(), nimui::CapslockBalloonProc, 500,
                                 32515, 32, 0, 0, RGB(1, 2, 3), RGB(4, 5, 6), 0, 0, nimui::kCapslockClass),
            1);
  const nimui::BalloonRecord* r = nimui::BalloonRecordOf(Caps());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->titleHeight, 12);
  EXPECT_EQ(r->iconSize, 16);
  EXPECT_EQ(r->bold, 0);
  EXPECT_EQ(r->sideAnchored, 1);
  EXPECT_EQ(r->background, RGB(1, 2, 3));
  EXPECT_EQ(r->hooks[0], 0u) << "no keyboard hook asked for";
  EXPECT_EQ(nimui::CreateBalloon("t", 1, 12, "x", 4, dlg, GetDlgItem(dlg, 9999), nimui::ModuleHandle(),
                                 nimui::InfoBalloonProc, 0, 32516, 16, 0, 0, 0, 0, 0, 0, nimui::kInfoBalloonClass),
            0)
      << "a missing control";
  // Destroying the dialog must take its balloon along, without any call that removes the balloon
  // itself.
  DestroyWindow(dlg);
  EXPECT_EQ(Caps(), 0u);
}

TEST_F(Balloons, CapsLockBalloonFollowsTheKeyAndTheClock) {
  // Set before the dialog opens, because the balloon decides at opening whether to show.
  op.SetToggled(VK_CAPITAL, true);
  op.OnDialog(nimui::kSelectDialog, [&](Win& w) {
    ASSERT_TRUE(Shown(Caps())) << "Caps Lock on at opening";
    // The virtual clock stops one millisecond short of the timeout, so the next single millisecond
    // proves the limit to be exactly 5000.
    op.Advance(4999);
    EXPECT_TRUE(Shown(Caps()));
    op.Advance(1);
    EXPECT_FALSE(Shown(Caps())) << "hidden after 5,000 ms";
    w.Key(VK_CAPITAL);  // off: nothing to hide
    EXPECT_FALSE(Shown(Caps()));
    w.Key(VK_CAPITAL);  // on again
    EXPECT_TRUE(Shown(Caps()));
    w.Key(VK_CAPITAL);  // off: hidden at once
    EXPECT_FALSE(Shown(Caps()));
    w.Key(VK_CAPITAL);
    EXPECT_TRUE(Shown(Caps()));
    // The timer must start anew each time the balloon shows, so a full 5000 ms is counted from the
    // last key press.
    op.Advance(5000);
    EXPECT_FALSE(Shown(Caps()));
    w.Click(1017);
  });
  EXPECT_EQ(Run(), 1017);
  EXPECT_EQ(Caps(), 0u) << "gone with its dialog";
  // Caps Lock began on and was pressed four times, so it is on again here and has to be switched
  // off.
  op.SetToggled(VK_CAPITAL, false);
}

// The theme question goes to the system's theme library alone: one of its
// name in the current folder (the user's temp folder, which a page or a
// download can fill) is never loaded, so its code never runs.
TEST_F(Balloons, AThemeLibraryOfTheNameInTheCurrentFolderNeverRuns) {
  nimbra::test::TempDir marks;
  // The mark file lies in a folder of its own, and its path reaches the planted library through
  // the environment variable. If the file exists afterwards, the library's code has run.
  const std::filesystem::path mark = marks.path() / "loaded";
  nimbra::test::ScopedEnv marked("NIMBRA_FAKE_PLANTED_MARK", mark.string());
  nimbra::test::PlantedLibrary planted(machine, nimbra::test::BuildFakesDir() / "libfake_planted.so", "uxtheme.dll");
  // Without the planted file in place a missing mark would prove nothing, so the test stops here.
  ASSERT_TRUE(planted.ok());
  op.SetToggled(VK_CAPITAL, true);
  op.OnDialog(nimui::kSelectDialog, [&](Win& w) {
    EXPECT_TRUE(Shown(Caps())) << "no theme answered: the balloon shows";
    w.Click(1017);
  });
  EXPECT_EQ(Run(), 1017);
  op.SetToggled(VK_CAPITAL, false);
  // Checked only after the dialog has closed, so that a load at any point of its life would be
  // seen.
  EXPECT_FALSE(std::filesystem::exists(mark)) << "the planted library was loaded";
}

TEST_F(Balloons, RowBalloonShowsOnSoonExpiringRowsOnly) {
  std::string title;
  op.OnDialog(nimui::kSelectDialog, [&](Win& w) {
    EXPECT_FALSE(Shown(Caps())) << "Caps Lock off at opening";
    EXPECT_FALSE(Shown(Info()));
    HWND list = w.Item(nimui::kCertListId);
    ASSERT_TRUE(w.ClickRow(nimui::kCertListId, 0));
    ASSERT_TRUE(Shown(Info()));
    // Kept to compare with row 2, whose balloon must open further down.
    RECT row0 = Rect(Info());
    ASSERT_TRUE(w.ClickRow(nimui::kCertListId, 1));
    EXPECT_FALSE(Shown(Info())) << "a row with another icon";
    ASSERT_TRUE(w.ClickRow(nimui::kCertListId, 2));
    EXPECT_TRUE(Shown(Info()));
    EXPECT_GT(Rect(Info()).top, row0.top) << "the balloon moves to the clicked row";
    RECT lr{};
    GetClientRect(list, &lr);
    // Three pixels above the bottom of the list's client area, well below the three rows, so the
    // click hits no row.
    ASSERT_TRUE(w.ClickAt(nimui::kCertListId, {lr.right / 2, lr.bottom - 3}));
    EXPECT_FALSE(Shown(Info())) << "empty space";
    // The balloon has to be brought back before each way of hiding it, or the check after it would
    // pass without testing anything.
    w.ClickRow(nimui::kCertListId, 0);
    ASSERT_TRUE(Shown(Info()));
    SendMessageA(list, WM_VSCROLL, SB_LINEDOWN, 0);
    EXPECT_FALSE(Shown(Info())) << "scrolling";
    w.ClickRow(nimui::kCertListId, 0);
    ASSERT_TRUE(Shown(Info()));
    // Read while the balloon is still up; the comparison waits until after Run.
    title = nimui::BalloonTitle(Info());
    w.ClickHeader(nimui::kCertListId, 2);
    EXPECT_FALSE(Shown(Info())) << "a column click";

    // A refill lets one keyboard selection show it again.
    SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
    // The rows are the same as before, so what changes is the refill itself and not the icons.
    nimui::test::FillBalloonRows(list);
    SetFocus(list);
    w.Key(VK_DOWN);
    EXPECT_TRUE(Shown(Info())) << "the first selection after the refill";
    // Hidden by hand, so that a later selection showing it again would be noticed. Two key presses
    // follow because row 1 has no soon-expiring icon and would keep the balloon hidden in any
    // case.
    ShowWindow(Info(), SW_HIDE);
    w.Key(VK_DOWN);
    w.Key(VK_DOWN);
    EXPECT_FALSE(Shown(Info())) << "later selections do not";
    w.Click(1017);
  });
  EXPECT_EQ(Run(), 1017);
  // Row 0 was clicked, and its date is ten days ahead, so Day(10) takes the place of the %s in the
  // string.
  std::string want = T(10169);
  want.replace(want.find("%s"), 2, Day(10));
  EXPECT_EQ(title, want);
}

// The row's date is text, never a format, and is cut at a character.
TEST_F(Balloons, RowTitleQuotesTheDateAsText) {
  // Two bytes for each character in the Korean code page, 300 bytes in all, which makes the date
  // far longer than the limit.
  std::string hangul;
  for (int i = 0; i < 150; ++i) hangul += "\xB0\xA1";
  const std::string cell = "%s%n%x" + hangul;
  std::string title;
  op.OnDialog(nimui::kSelectDialog, [&](Win& w) {
    LVITEMA text{};
    // Replaces the date of row 0 only; the message's row number is its first argument, 0, and
    // iSubItem picks the date column.
    text.iSubItem = 3;
    text.pszText = const_cast<char*>(cell.c_str());
    SendMessageA(w.Item(nimui::kCertListId), LVM_SETITEMTEXTA, 0, LPARAM(&text));
    ASSERT_TRUE(w.ClickRow(nimui::kCertListId, 0));
    title = nimui::BalloonTitle(Info());
    w.Click(1017);
  });
  EXPECT_EQ(Run(), 1017);
  std::string want = T(10169);
  // The six bytes of "%s%n%x" are followed by two-byte characters, so a cut at 255 would split
  // one. 6 + 124 * 2 = 254 is the last whole character that fits. The format signs must come
  // through unchanged.
  want.replace(want.find("%s"), 2, cell.substr(0, 254));
  EXPECT_EQ(title, want) << "at most 255 bytes of the date, ending on a whole character";
}

TEST_F(Balloons, MovingTheDialogHidesTheCapsBalloonAndCarriesTheRowBalloon) {
  op.SetToggled(VK_CAPITAL, true);
  op.OnDialog(nimui::kSelectDialog, [&](Win& w) {
    ASSERT_TRUE(Shown(Caps()));
    ASSERT_TRUE(w.ClickRow(nimui::kCertListId, 0));
    ASSERT_TRUE(Shown(Info()));
    // Both positions are taken before the move, so the row balloon can be checked against the same
    // 30 and 20 by which the dialog moves.
    RECT before = Rect(Info()), dlg = Rect(w.hwnd);
    SetWindowPos(w.hwnd, 0, dlg.left + 30, dlg.top + 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    op.Pump();
    EXPECT_FALSE(Shown(Caps()));
    RECT after = Rect(Info());
    EXPECT_EQ(after.left - before.left, 30);
    EXPECT_EQ(after.top - before.top, 20);
    w.Click(1017);
  });
  EXPECT_EQ(Run(), 1017);
  op.SetToggled(VK_CAPITAL, false);
}

// Hooks go with the dialog: a later dialog without balloons sees no stale hook
// (a key and a notification reach nothing of the old balloons), and a second
// dialog gets balloons of its own.
TEST_F(Balloons, NothingOutlivesTheDialog) {
  // The second round would fail if the first one left a window or a hook that kept new balloons
  // from working.
  for (int round = 0; round < 2; ++round) {
    op.OnDialog(nimui::kSelectDialog, [&](Win& w) {
      w.ClickRow(nimui::kCertListId, 0);
      EXPECT_TRUE(Shown(Info())) << round;
      w.Click(1017);
    });
    EXPECT_EQ(Run(), 1017);
    EXPECT_EQ(Info(), 0u);
    EXPECT_EQ(Caps(), 0u);
  }
  op.OnDialog(nimui::kSelectDialog, [&](Win& w) {
    // Two presses, so that any leftover keyboard hook would be called both ways and Caps Lock ends
    // as it began.
    w.Key(VK_CAPITAL);
    w.Key(VK_CAPITAL);
    w.Click(1017);
  });
  EXPECT_EQ(DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kSelectDialog), 0,
                            [](HWND d, UINT m, WPARAM wp, LPARAM) -> INT_PTR {
                              // This procedure creates no balloons and only closes on 1017, so
                              // nothing but leftovers of the earlier dialogs could react to the
                              // keys.
                              if (m == WM_COMMAND && LOWORD(wp) == 1017) EndDialog(d, 1017);
                              return m == WM_INITDIALOG;
                            },
                            0),
            1017);
}

// The frame in pixels: the background inside, the text colour on the region's
// edge, the border colour just inside it; and the snapshots kept in golden/
// (looked at once when made; NIMBRA_WRITE_GOLDEN=1 writes them afresh).
TEST_F(Balloons, FrameColoursAndSnapshots) {
  nimbra::test::TempDir tmp;
  op.SetToggled(VK_CAPITAL, true);
  // An ASSERT inside this lambda leaves only the lambda, so a failed snapshot of one balloon does
  // not stop the rest of the test.
  auto compare = [&](HWND h, const std::string& name) {
    fs::path golden = nimbra::test::SourceDir() / "tests/NimbraUI_QM/golden" / name;
    fs::path shot = tmp.path() / name;
    ASSERT_TRUE(plat::testop::SnapshotPng(h, shot));
    // The copy comes before the comparison, so a run that writes the golden files then compares
    // each picture with itself.
    if (std::getenv("NIMBRA_WRITE_GOLDEN")) fs::copy_file(shot, golden, fs::copy_options::overwrite_existing);
    EXPECT_EQ(plat::testop::PngDifference(shot, golden), 0) << shot << " differs from " << golden;
  };
  op.OnDialog(nimui::kSelectDialog, [&](Win& w) {
    LVITEMA fixed{};  // the title quotes the row's date: a fixed one for the picture
    fixed.iSubItem = 3;
    fixed.pszText = const_cast<char*>("2030-01-31");
    SendMessageA(w.Item(nimui::kCertListId), LVM_SETITEMTEXTA, 0, LPARAM(&fixed));
    ASSERT_TRUE(w.ClickRow(nimui::kCertListId, 0));
    HWND info = Info();
    ASSERT_TRUE(Shown(info));
    compare(info, "balloon_info.png");
    compare(Caps(), "balloon_capslock.png");
    RECT r = Rect(info);
    const int width = r.right - r.left, height = r.bottom - r.top, mid = height / 2;
    // Five pixels above the bottom in the middle of the width, inside the frame and below the
    // text.
    EXPECT_EQ(plat::testop::WindowPixel(info, width / 2, height - 5), RGB(255, 255, 255));
    EXPECT_EQ(plat::testop::WindowPixel(info, width - 1, mid), GetSysColor(COLOR_INFOTEXT));
    // 13948116 is 0xD4D4D4, a light grey with 212 in each channel. It is read two pixels further
    // in than the edge colour above.
    EXPECT_EQ(plat::testop::WindowPixel(info, width - 3, mid), COLORREF(13948116));
    // GetWindowRgn copies into a region that must already exist, hence the empty one; the copy
    // belongs to the test, which deletes it.
    HRGN rgn = CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(GetWindowRgn(info, rgn), 0);
    EXPECT_FALSE(PtInRegion(rgn, 0, 0)) << "a rounded corner";
    EXPECT_TRUE(PtInRegion(rgn, width / 2, mid));
    DeleteObject(rgn);
    w.Click(1017);
  });
  EXPECT_EQ(Run(), 1017);
  op.SetToggled(VK_CAPITAL, false);
}

}  // namespace
