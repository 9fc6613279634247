// List boxes with several selections, as the attachment dialog uses one:
// sorted, "select all" through LB_SETSEL with -1, the chosen rows read back.
#include <gtest/gtest.h>
#include <plat/module.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "machine_fixture.h"

using plat::testop::Operator;
using plat::testop::Win;
using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

namespace {

// LBS_MULTIPLESEL makes a click toggle its row and leave the others alone. LBS_NOTIFY is what
// makes the list send the LBN_SELCHANGE that SaveProc counts.
const DialogControl kSave[] = {
    {"LISTBOX", "", 3125, LBS_MULTIPLESEL | LBS_SORT | LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 7, 7, 120, 60},
    {"BUTTON", "Select all", 3126, BS_PUSHBUTTON | WS_TABSTOP, 135, 7, 50, 14},
    {"BUTTON", "Save", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 135, 30, 50, 14},
};
// The list is too short for its 20 rows, and the edit is too short for its lines, so both need
// their scroll bars.
const DialogControl kLong[] = {
    {"LISTBOX", "", 3200, LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 7, 7, 120, 40},
    {"EDIT", "", 3201, ES_MULTILINE | ES_READONLY | WS_BORDER | WS_VSCROLL, 7, 50, 120, 30},
    {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 135, 7, 50, 14},
};
const DialogTemplate kListBoxTemplates[] = {
    {3146, "Save attached file", WS_POPUP | WS_CAPTION | DS_MODALFRAME, 10, 10, 192, 75, "굴림", 9, kSave},
    {3147, "Long lists", WS_POPUP | WS_CAPTION | DS_MODALFRAME, 10, 10, 192, 88, "굴림", 9, kLong},
};
PLAT_DIALOG_TEMPLATES(kListBoxTemplates);

struct Chosen {
  std::vector<int> rows;
  int selchanges = 0;
};
// Lets the plain dialog procedure reach the test's local result. It must be set before the dialog
// runs, since SaveProc uses it unchecked, and is cleared before the local goes away.
Chosen* g_chosen = nullptr;

INT_PTR SaveProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  HWND list = GetDlgItem(dlg, 3125);
  switch (msg) {
    case WM_INITDIALOG:
      // Added out of order on purpose: LBS_SORT turns them into a.pdf, b.doc, c.txt, d.zip, and
      // the row numbers in the test refer to that order.
      for (const char* name : {"c.txt", "a.pdf", "d.zip", "b.doc"}) SendMessageA(list, LB_ADDSTRING, 0, (LPARAM)name);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wp) == 3125 && HIWORD(wp) == LBN_SELCHANGE) ++g_chosen->selchanges;
      if (LOWORD(wp) == 3126) SendMessageA(list, LB_SETSEL, TRUE, -1);
      if (LOWORD(wp) == IDOK) {
        int n = (int)SendMessageA(list, LB_GETSELCOUNT, 0, 0);
        // -7 can be neither a row nor LB_ERR, so an overrun shows. With four rows chosen the
        // buffer has six slots, and the last two must still hold -7 at the end.
        g_chosen->rows.assign(n + 2, -7);
        // The count asked for bounds what is written: two spare slots stay untouched.
        int got = (int)SendMessageA(list, LB_GETSELITEMS, n, (LPARAM)g_chosen->rows.data());
        g_chosen->rows.resize(got + 2);
        EndDialog(dlg, IDOK);
      }
      return TRUE;
  }
  return FALSE;
}

TEST(ListBoxTest, SeveralSelectionsToggleSelectAllAndReadBack) {
  nimbra::test::ScratchMachine machine;
  Chosen chosen;
  g_chosen = &chosen;
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnDialog(3146, [](Win& w) {
    EXPECT_EQ(w.ListText(3125, 0), "a.pdf");  // sorted
    ASSERT_TRUE(w.ClickListRow(3125, 1));
    ASSERT_TRUE(w.ClickListRow(3125, 3));
    EXPECT_EQ(w.ListSelected(3125), (std::vector<int>{1, 3}));
    ASSERT_TRUE(w.ClickListRow(3125, 1));  // a second click clears the row
    EXPECT_EQ(w.ListSelected(3125), (std::vector<int>{3}));
    // LB_SETCURSEL is for single-selection lists, so a multiple-selection list answers with an
    // error.
    EXPECT_EQ(SendMessageA(w.Item(3125), LB_SETCURSEL, 0, 0), LB_ERR);
    w.Click(3126);
    EXPECT_EQ(w.ListSelected(3125), (std::vector<int>{0, 1, 2, 3}));
    // Clearing a row by message also moves the list's focus to it, which is why the Space below
    // acts on row 2. SetFocus is needed because keys go to the focused control.
    SendMessageA(w.Item(3125), LB_SETSEL, FALSE, 2);
    SetFocus(w.Item(3125));
    w.Key(VK_SPACE);  // the focused row (2) toggles back on
    w.Click(IDOK);
  });
  EXPECT_EQ(DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCE(3146), 0, SaveProc, 0), IDOK);
  EXPECT_EQ(chosen.rows, (std::vector<int>{0, 1, 2, 3, -7, -7}));
  // Three row clicks and the Space key. Changes made by LB_SETSEL, from the button or from the
  // test, send no notification.
  EXPECT_EQ(chosen.selchanges, 4);
  g_chosen = nullptr;
}

INT_PTR LongProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) {
    for (int i = 0; i < 20; ++i) SendDlgItemMessageA(dlg, 3200, LB_ADDSTRING, 0, (LPARAM)("row " + std::to_string(i)).c_str());
    std::string lines;
    // Each line ends in a break, so the text also has an empty eleventh line. The test therefore
    // accepts any nMax from 9 up.
    for (int i = 0; i < 10; ++i) lines += "line " + std::to_string(i) + "\r\n";
    SetDlgItemTextA(dlg, 3201, lines.c_str());
    return TRUE;
  }
  if (msg == WM_COMMAND && LOWORD(wp) == IDOK) EndDialog(dlg, IDOK);
  return FALSE;
}

TEST(ListBoxTest, ScrollBarsFollowTheRowsAndTheirArrowsScroll) {
  nimbra::test::ScratchMachine machine;
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnDialog(3147, [](Win& w) {
    HWND list = w.Item(3200), edit = w.Item(3201);
    plat::ui::PaintNow(w.hwnd);
    SCROLLINFO si{sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
    ASSERT_TRUE(GetScrollInfo(list, SB_VERT, &si));
    EXPECT_EQ(si.nMin, 0);
    // The range counts rows from 0, so 20 rows end at 19.
    EXPECT_EQ(si.nMax, 19);
    int page = (int)si.nPage;
    EXPECT_GT(page, 1);
    EXPECT_LT(page, 20);
    RECT wr, cr;
    GetWindowRect(list, &wr);
    GetClientRect(list, &cr);
    // One pixel of border on each side, plus 17 for the bar.
    EXPECT_EQ((wr.right - wr.left) - cr.right, 2 + 17);  // the bar takes its width from the client area
    ASSERT_TRUE(w.ClickScrollArrow(3200, true));
    EXPECT_EQ(SendMessageA(list, LB_GETTOPINDEX, 0, 0), 1);
    // Row 1 is the top row after the scroll. The click selects it and gives the list the focus
    // that the End key needs.
    ASSERT_TRUE(w.ClickListRow(3200, 1));
    w.Key(VK_END);  // the selection runs to the last row and the list follows
    EXPECT_EQ(w.ListSel(3200), 19);
    // The last row sits at the bottom of the page: with a page of 5, for example, rows 15 to 19
    // show and the top index is 15.
    EXPECT_EQ(SendMessageA(list, LB_GETTOPINDEX, 0, 0), 20 - page);
    // The top index is right at once, while the bar's position is read after a paint.
    plat::ui::PaintNow(w.hwnd);
    EXPECT_EQ(GetScrollPos(list, SB_VERT), 20 - page);
    // The read-only multi-line edit scrolls by lines.
    si = SCROLLINFO{sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
    ASSERT_TRUE(GetScrollInfo(edit, SB_VERT, &si));
    EXPECT_GE(si.nMax, 9);
    EXPECT_EQ(GetScrollPos(edit, SB_VERT), 0);
    ASSERT_TRUE(w.ClickScrollArrow(3201, true));
    ASSERT_TRUE(w.ClickScrollArrow(3201, true));
    plat::ui::PaintNow(w.hwnd);
    EXPECT_EQ(GetScrollPos(edit, SB_VERT), 2);
    ASSERT_TRUE(w.ClickScrollArrow(3201, false));
    plat::ui::PaintNow(w.hwnd);
    EXPECT_EQ(GetScrollPos(edit, SB_VERT), 1);
    // A control without a scroll bar gives false rather than a failure.
    EXPECT_FALSE(w.ClickScrollArrow(IDOK, true));
    if (const char* keep = std::getenv("PLAT_SNAPSHOT_DIR")) {
      EXPECT_TRUE(w.Snapshot(std::filesystem::path(keep) / "scrollbars.png"));
    }
    w.Click(IDOK);
  });
  EXPECT_EQ(DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCE(3147), 0, LongProc, 0), IDOK);
}

}  // namespace
