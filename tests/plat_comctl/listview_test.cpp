// The report list view driven through the operator, filled the way the
// certificate dialogs fill it: hidden columns carry the row, the sort
// rewrites the row texts, notifications reach the dialog.
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/module.h>
#include <plat/system.h>
#include <plat/test_operator.h>
#include <plat/text.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ansi_text.h"
#include "client_pixels.h"
#include "machine_fixture.h"

using plat::testop::Operator;
using plat::testop::Win;
using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

namespace {

const DialogControl kSelect[] = {
    {"SysListView32", "", 3024, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 7, 7, 250, 80},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 150, 92, 50, 14},
    {"BUTTON", "취소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 207, 92, 50, 14},
};
const DialogTemplate kTemplates[] = {
    {3012, "인증서 선택", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 10, 10, 264, 112, "굴림", 9, kSelect},
};
PLAT_DIALOG_TEMPLATES(kTemplates);

// What the dialog saw.
struct Seen {
  std::vector<int> column_clicks;
  std::vector<int> clicks;      // NM_CLICK rows
  std::vector<int> activated;   // LVN_ITEMACTIVATE rows
  std::vector<std::pair<UINT, UINT>> changes;  // LVN_ITEMCHANGED old, new state
  int delete_all = 0;
  int context_menus = 0;
  int rows = 4;
  bool destroy_on_click = false;
  int sort_state[8] = {16, 16, 16, 16, 16, 16, 16, 16};
};
Seen* g_seen = nullptr;

void AddColumn(HWND list, int index, const char* text, int width, int fmt = LVCFMT_LEFT) {
  LVCOLUMNA c{};
  c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
  std::string t = text;
  c.pszText = t.data();
  c.cx = width;
  c.fmt = fmt;
  SendMessageA(list, LVM_INSERTCOLUMNA, index, (LPARAM)&c);
}

void SetCell(HWND list, int row, int col, const std::string& text) {
  LVITEMA it{};
  it.iSubItem = col;
  std::string t = text;
  it.pszText = t.data();
  SendMessageA(list, LVM_SETITEMTEXTA, row, (LPARAM)&it);
}
std::string Cell(HWND list, int row, int col) {
  char buf[4200] = {};
  LVITEMA it{};
  it.iSubItem = col;
  it.pszText = buf;
  it.cchTextMax = sizeof buf;
  SendMessageA(list, LVM_GETITEMTEXTA, row, (LPARAM)&it);
  return buf;
}

// Rows as the certificate lists insert them: text and image only, the rest in columns 1 to 7.
void Fill(HWND list, int n) {
  SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
  const char* users[] = {"홍길동", "김철수", "이영희", "박민수"};
  const char* dates[] = {"2027-03-01", "2025-01-01", "2029-12-31", "2026-06-15"};
  for (int i = 0; i < n; ++i) {
    LVITEMA it{};
    it.mask = LVIF_TEXT | LVIF_IMAGE;
    it.iItem = i;
    std::string kind = A("개인") + std::to_string(i);
    it.pszText = kind.data();
    it.iImage = i % 3;
    SendMessageA(list, LVM_INSERTITEMA, 0, (LPARAM)&it);
    SetCell(list, i, 1, i % 3 == 1 ? "expired" : "valid");
    SetCell(list, i, 2, A(users[i % 4]) + (i >= 4 ? std::to_string(i) : ""));
    SetCell(list, i, 3, dates[i % 4]);
    SetCell(list, i, 4, A("금융결제원"));
    SetCell(list, i, 5, "yessignCA");
    SetCell(list, i, 6, "cn=user" + std::to_string(i) + ",ou=personal4IB,o=yessign,c=kr");
    SetCell(list, i, 7, std::to_string(100 + i));
  }
}

// The column-click sort of the certificate lists: texts rewritten, the image stays with the row.
void Sort(HWND list, int col) {
  int n = (int)SendMessageA(list, LVM_GETITEMCOUNT, 0, 0);
  std::vector<std::vector<std::string>> rows(n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < 8; ++c) rows[r].push_back(Cell(list, r, c));
  if (g_seen->sort_state[col] == 16)
    std::stable_sort(rows.begin(), rows.end(), [&](auto& a, auto& b) { return a[col] < b[col]; });
  else
    std::reverse(rows.begin(), rows.end());
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < 8; ++c) SetCell(list, r, c, rows[r][c]);
  for (int c = 0; c < 8; ++c) g_seen->sort_state[c] = c == col ? 17 : 16;
}

INT_PTR SelectProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      HWND list = GetDlgItem(dlg, 3024);
      const int widths[8] = {95, 0, 130, 75, 80, 0, 0, 0};
      const char* heads[8] = {"구분", "State", "사용자", "만료일", "발급자", "Issuer", "DN", "etc."};
      for (int c = 0; c < 8; ++c) AddColumn(list, c, A(heads[c]).c_str(), widths[c], c == 3 ? LVCFMT_CENTER : LVCFMT_LEFT);
      HIMAGELIST il = ImageList_LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCE(3063), 20, 2, CLR_DEFAULT,
                                           IMAGE_BITMAP, LR_LOADMAP3DCOLORS | LR_LOADTRANSPARENT);
      SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, (LPARAM)il);
      SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
      Fill(list, g_seen->rows);
      LVITEMA st{};
      st.state = LVIS_SELECTED | LVIS_FOCUSED;
      st.stateMask = 15;
      SendMessageA(list, LVM_SETITEMSTATE, 0, (LPARAM)&st);
      SetFocus(list);
      return FALSE;
    }
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lp);
      if (hdr->idFrom != 3024) return FALSE;
      auto* nm = reinterpret_cast<NMLISTVIEW*>(lp);
      switch (hdr->code) {
        case LVN_COLUMNCLICK:
          g_seen->column_clicks.push_back(nm->iSubItem);
          Sort(hdr->hwndFrom, nm->iSubItem);
          break;
        case NM_CLICK: g_seen->clicks.push_back(reinterpret_cast<NMITEMACTIVATE*>(lp)->iItem); break;
        case LVN_ITEMACTIVATE: g_seen->activated.push_back(reinterpret_cast<NMITEMACTIVATE*>(lp)->iItem); break;
        case LVN_ITEMCHANGED:
          if (nm->uChanged & LVIF_STATE) g_seen->changes.push_back({nm->uOldState, nm->uNewState});
          if (g_seen->destroy_on_click && nm->iItem == 0) DestroyWindow(hdr->hwndFrom);
          break;
        case LVN_DELETEALLITEMS: ++g_seen->delete_all; break;
      }
      return FALSE;
    }
    case WM_CONTEXTMENU: ++g_seen->context_menus; return TRUE;
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) EndDialog(dlg, LOWORD(wp));
      return TRUE;
  }
  return FALSE;
}

class ListViewTest : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine;
  Seen seen;
  void SetUp() override {
    InitCommonControls();
    g_seen = &seen;
  }
  void TearDown() override { g_seen = nullptr; }
  INT_PTR Run() { return DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCE(3012), 0, SelectProc, 0); }
};

std::vector<std::string> Column(const Win::ListData& d, int col) {
  std::vector<std::string> v;
  for (auto& r : d.rows) v.push_back(r.cells[col]);
  return v;
}

TEST_F(ListViewTest, HiddenColumnsKeepTheirTextsAndHeaderClicksSortByRewritingRows) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnDialog(3012, [&](Win& w) {
    auto d = w.ReadList(3024);
    ASSERT_EQ(d.headers.size(), 8u);
    EXPECT_EQ(d.widths, (std::vector<int>{95, 0, 130, 75, 80, 0, 0, 0}));
    EXPECT_EQ(d.headers[7], "etc.");
    ASSERT_EQ(d.rows.size(), 4u);
    EXPECT_EQ(d.rows[1].cells[1], "expired");
    EXPECT_EQ(d.rows[1].image, 1);
    EXPECT_EQ(d.rows[2].cells[6], "cn=user2,ou=personal4IB,o=yessign,c=kr");
    EXPECT_EQ(d.rows[3].cells[7], "103");
    EXPECT_EQ(d.rows[0].state, (UINT)(LVIS_SELECTED | LVIS_FOCUSED));
    EXPECT_EQ(d.selected, 0);

    // Three clicks on the valid-to header: ascending, descending, ascending; the images stay with the rows.
    ASSERT_TRUE(w.ClickHeader(3024, 3));
    EXPECT_EQ(Column(w.ReadList(3024), 3),
              (std::vector<std::string>{"2025-01-01", "2026-06-15", "2027-03-01", "2029-12-31"}));
    ASSERT_TRUE(w.ClickHeader(3024, 3));
    EXPECT_EQ(Column(w.ReadList(3024), 3),
              (std::vector<std::string>{"2029-12-31", "2027-03-01", "2026-06-15", "2025-01-01"}));
    ASSERT_TRUE(w.ClickHeader(3024, 3));
    d = w.ReadList(3024);
    EXPECT_EQ(Column(d, 3), (std::vector<std::string>{"2025-01-01", "2026-06-15", "2027-03-01", "2029-12-31"}));
    EXPECT_EQ(Column(d, 7), (std::vector<std::string>{"101", "103", "100", "102"}));
    EXPECT_EQ(d.rows[0].image, 0);
    EXPECT_FALSE(w.ClickHeader(3024, 1));  // a hidden column has no header to click
    w.Click(IDOK);
  });
  EXPECT_EQ(Run(), IDOK);
  EXPECT_EQ(seen.column_clicks, (std::vector<int>{3, 3, 3}));
}

TEST_F(ListViewTest, ClicksSelectRowsAndDoubleClickOrEnterActivate) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnDialog(3012, [&](Win& w) {
    HWND list = w.Item(3024);
    seen.changes.clear();
    ASSERT_TRUE(w.ClickRow(3024, 2));
    auto d = w.ReadList(3024);
    EXPECT_EQ(d.selected, 2);
    EXPECT_EQ(d.rows[0].state, 0u);
    EXPECT_EQ(SendMessageA(list, LVM_GETITEMSTATE, 2, 15), LVIS_SELECTED | LVIS_FOCUSED);
    EXPECT_EQ(SendMessageA(list, LVM_GETSELECTEDCOUNT, 0, 0), 1);
    // Row 0 lost selection and focus, row 2 gained both: old and new states in each notification.
    ASSERT_FALSE(seen.changes.empty());
    EXPECT_TRUE(std::find(seen.changes.begin(), seen.changes.end(), std::make_pair(0u, (UINT)(LVIS_SELECTED | LVIS_FOCUSED))) !=
                seen.changes.end());
    EXPECT_EQ(seen.clicks.back(), 2);

    // Empty space below the rows: NM_CLICK with -1, and the single selection is cleared.
    RECT client;
    GetClientRect(list, &client);
    ASSERT_TRUE(w.ClickAt(3024, POINT{20, client.bottom - 3}));
    EXPECT_EQ(seen.clicks.back(), -1);
    EXPECT_EQ(w.ReadList(3024).selected, -1);

    ASSERT_TRUE(w.DoubleClickRow(3024, 1));
    EXPECT_EQ(seen.activated, (std::vector<int>{1}));
    w.Key(VK_DOWN);  // arrows move selection and focus
    EXPECT_EQ(w.ReadList(3024).selected, 2);
    w.Key(VK_RETURN);  // Enter activates the focused row instead of pressing OK
    EXPECT_EQ(seen.activated, (std::vector<int>{1, 2}));
    ASSERT_TRUE(w.RightClickRow(3024, 3));
    EXPECT_EQ(w.ReadList(3024).selected, 3);
    EXPECT_EQ(seen.context_menus, 1);

    // A row's rectangle: full row below the header, one row height apart.
    RECT r0{LVIR_BOUNDS, 0, 0, 0}, r1{LVIR_BOUNDS, 0, 0, 0};
    ASSERT_TRUE(SendMessageA(list, LVM_GETITEMRECT, 0, (LPARAM)&r0));
    ASSERT_TRUE(SendMessageA(list, LVM_GETITEMRECT, 1, (LPARAM)&r1));
    EXPECT_GT(r0.top, 0);
    EXPECT_EQ(r1.top, r0.bottom);
    EXPECT_EQ(r0.right, 95 + 130 + 75 + 80);
    EXPECT_GE(r0.bottom - r0.top, 21);  // room for the 20-pixel images
    EXPECT_FALSE(SendMessageA(list, LVM_GETITEMRECT, 9, (LPARAM)&r0));

    // Texts copied out stop at the caller's size, terminated.
    char small[6];
    std::fill(std::begin(small), std::end(small), 'x');
    LVITEMA it{};
    it.iSubItem = 6;
    it.pszText = small;
    it.cchTextMax = 4;
    EXPECT_EQ(SendMessageA(list, LVM_GETITEMTEXTA, 2, (LPARAM)&it), 3);
    EXPECT_STREQ(small, "cn=");
    EXPECT_EQ(small[4], 'x');
    // A 4,096-character cell survives whole.
    std::string long_dn(4095, 'd');
    SetCell(list, 0, 6, long_dn);
    EXPECT_EQ(Cell(list, 0, 6), long_dn);

    SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
    EXPECT_EQ(w.ReadList(3024).rows.size(), 0u);
    w.Key(VK_ESCAPE);
  });
  EXPECT_EQ(Run(), IDCANCEL);
  EXPECT_EQ(seen.delete_all, 2);  // the fill and the test's own
}

HHOOK g_hook = 0;
std::vector<int>* g_scrolls = nullptr;
LRESULT CALLBACK_CallWnd(int code, WPARAM wp, LPARAM lp) {
  auto* cwp = reinterpret_cast<CWPSTRUCT*>(lp);
  if (code == HC_ACTION && cwp->message == WM_VSCROLL && GetDlgCtrlID(cwp->hwnd) == 3024)
    g_scrolls->push_back(LOWORD(cwp->wParam));
  return CallNextHookEx(g_hook, code, wp, lp);
}

TEST_F(ListViewTest, ScrollingGoesThroughWmVscrollToTheListItself) {
  seen.rows = 30;
  std::vector<int> scrolls;
  g_scrolls = &scrolls;
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnDialog(3012, [&](Win& w) {
    HWND list = w.Item(3024);
    g_hook = SetWindowsHookExA(WH_CALLWNDPROC, CALLBACK_CallWnd, 0, GetCurrentThreadId());
    int page = (int)SendMessageA(list, LVM_GETCOUNTPERPAGE, 0, 0);
    EXPECT_LT(page, 30);
    EXPECT_FALSE(w.ClickRow(3024, 29));  // out of view
    w.Key(VK_END);
    EXPECT_EQ(w.ReadList(3024).selected, 29);
    EXPECT_EQ(SendMessageA(list, LVM_GETTOPINDEX, 0, 0), 30 - page);
    EXPECT_FALSE(scrolls.empty());
    EXPECT_TRUE(w.ClickRow(3024, 29));
    // The drawn scroll bar's top arrow scrolls one row up.
    scrolls.clear();
    RECT client;
    GetClientRect(list, &client);
    RECT r0{LVIR_BOUNDS, 0, 0, 0};
    SendMessageA(list, LVM_GETITEMRECT, 30 - page, (LPARAM)&r0);
    ASSERT_TRUE(w.ClickAt(3024, POINT{client.right - 4, r0.top + 4}));
    EXPECT_EQ(scrolls, (std::vector<int>{SB_LINEUP}));
    EXPECT_EQ(SendMessageA(list, LVM_GETTOPINDEX, 0, 0), 29 - page);
    SendMessageA(list, LVM_ENSUREVISIBLE, 0, FALSE);
    EXPECT_EQ(SendMessageA(list, LVM_GETTOPINDEX, 0, 0), 0);
    UnhookWindowsHookEx(g_hook);
    w.Click(IDOK);
  });
  EXPECT_EQ(Run(), IDOK);
  g_scrolls = nullptr;
}

TEST_F(ListViewTest, AParentMayDestroyTheListInsideItsNotification) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnDialog(3012, [&](Win& w) {
    HWND list = w.Item(3024);
    seen.destroy_on_click = true;  // row 0 losing its selection takes the list with it
    ASSERT_TRUE(w.ClickRow(3024, 1));
    EXPECT_FALSE(IsWindow(list));
    w.Click(IDOK);
  });
  EXPECT_EQ(Run(), IDOK);
  EXPECT_TRUE(seen.clicks.empty());  // the list was gone before the button came up
}

// A disabled list draws its rows' text grey, as Windows does (the first row,
// selected, too).
TEST_F(ListViewTest, ADisabledListDrawsItsRowsGrey) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  const int grey = GetRValue(GetSysColor(COLOR_GRAYTEXT));
  op.OnDialog(3012, [&](Win& w) {
    HWND list = w.Item(3024);
    RECT row{LVIR_LABEL, 0, 0, 0};
    SendMessageA(list, LVM_GETITEMRECT, 0, (LPARAM)&row);
    auto darkest = [&] {
      plat::ui::PaintNow(w.hwnd);
      int dark = 255;
      for (int y = row.top; y < row.bottom; ++y)
        for (int x = row.left; x < row.right; ++x) {
          const COLORREF c = plat::testop::ClientPixel(list, x, y);
          dark = std::min({dark, int(GetRValue(c)), int(GetGValue(c)), int(GetBValue(c))});
        }
      return dark;
    };
    EXPECT_LT(darkest(), grey - 40) << "enabled, its text is black";
    EnableWindow(list, FALSE);
    EXPECT_GE(darkest(), grey - 10) << "disabled, nothing darker than grey";
    w.Click(IDOK);
  });
  EXPECT_EQ(Run(), IDOK);
}

// The chosen row still reads as chosen once the focus has gone to OK (the
// list shows its selection always): its band stands clearly apart from the
// white rows, and its text from the band. A list holding the focus with no
// focused row (none at all, or every row taken away) shows the focus where
// its first row lies.
TEST_F(ListViewTest, TheChosenRowReadsAsChosenWithoutTheFocusAndAnEmptyListShowsItsFocus) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  auto brightness = [](COLORREF c) { return (GetRValue(c) + GetGValue(c) + GetBValue(c)) / 3; };
  op.OnDialog(3012, [&](Win& w) {
    HWND list = w.Item(3024);
    RECT chosen{LVIR_BOUNDS, 0, 0, 0}, other{LVIR_BOUNDS, 0, 0, 0};
    SendMessageA(list, LVM_GETITEMRECT, 0, (LPARAM)&chosen);
    SendMessageA(list, LVM_GETITEMRECT, 1, (LPARAM)&other);
    SetFocus(w.Item(IDOK));
    plat::ui::PaintNow(w.hwnd);
    const int x = chosen.right - 3;  // beyond every text
    const int band = brightness(plat::testop::ClientPixel(list, x, chosen.top + 2));
    const int white = brightness(plat::testop::ClientPixel(list, x, other.top + 2));
    EXPECT_GE(white - band, 40) << "the chosen row's band is hardly told from a white row";
    int darkest = 255;
    for (int y = chosen.top; y < chosen.bottom; ++y)
      for (int px = chosen.left; px < chosen.right; ++px)
        darkest = std::min(darkest, brightness(plat::testop::ClientPixel(list, px, y)));
    EXPECT_LE(darkest, band - 120) << "the chosen row's text does not read on its band";

    // No row at all, then rows with none focused: the focus shows all the same.
    for (bool rows : {false, true}) {
      SCOPED_TRACE(rows ? "rows, none focused" : "no row");
      Fill(list, rows ? 3 : 0);
      auto pixels = [&] {
        plat::ui::PaintNow(w.hwnd);
        return nimbra::test::ClientPixels(list);
      };
      SetFocus(w.Item(IDOK));
      const auto unfocused = pixels();
      SetFocus(list);
      EXPECT_TRUE(pixels() != unfocused) << "the list holds the focus and shows nothing of it";
    }
    w.Click(IDOK);
  });
  EXPECT_EQ(Run(), IDOK);
}

TEST_F(ListViewTest, SnapshotOfAListWithIcons) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  nimbra::test::TempDir tmp;
  const char* keep = getenv("PLAT_SNAPSHOT_DIR");
  std::filesystem::path png = (keep ? std::filesystem::path(keep) : tmp.path()) / "listview.png";
  op.OnDialog(3012, [&](Win& w) {
    HWND list = w.Item(3024);
    ASSERT_TRUE(w.ClickRow(3024, 1));
    ASSERT_TRUE(w.Snapshot(png));
    // Row 1 is selected with the highlight colour across the full row; row 2's image shows its blue triangle.
    RECT r1{LVIR_BOUNDS, 0, 0, 0}, r2{LVIR_BOUNDS, 0, 0, 0};
    SendMessageA(list, LVM_GETITEMRECT, 1, (LPARAM)&r1);
    SendMessageA(list, LVM_GETITEMRECT, 2, (LPARAM)&r2);
    EXPECT_EQ(plat::testop::ClientPixel(list, 300, r1.top + 2), GetSysColor(COLOR_HIGHLIGHT));
    EXPECT_EQ(plat::testop::ClientPixel(list, 300, r2.top + 2), GetSysColor(COLOR_WINDOW));
    EXPECT_EQ(plat::testop::ClientPixel(list, 1 + 10, r2.top + 17), RGB(0, 0, 255));
    EXPECT_EQ(plat::testop::ClientPixel(list, 1 + 1, r2.top + 17), GetSysColor(COLOR_WINDOW));
    w.Click(IDOK);
  });
  EXPECT_EQ(Run(), IDOK);
  EXPECT_TRUE(std::filesystem::exists(png));
}

}  // namespace

namespace {

// The header's pixels as the window system holds them.
std::vector<COLORREF> HeaderPixels(HWND list) {
  HWND header = HWND(SendMessageA(list, LVM_GETHEADER, 0, 0));
  RECT r;
  GetClientRect(header, &r);
  UpdateWindow(header);
  HDC dc = GetDC(header);
  std::vector<COLORREF> px;
  for (int y = 0; y < r.bottom; ++y)
    for (int x = 0; x < 120; ++x) px.push_back(GetPixel(dc, x, y));
  ReleaseDC(header, dc);
  return px;
}

// A header inserted as UTF-16 reads as written on a machine whose code page
// cannot carry it (the A calls read it through that code page), as a header
// given in the code page does on a Korean machine.
TEST(ListViewHeaderText, AUtf16HeaderDrawsAsWrittenOnAnEnglishMachine) {
  InitCommonControls();
  std::vector<COLORREF> drawn[2];
  std::string read;
  for (UINT cp : {949u, 1252u}) {
    auto cfg = nimbra::test::ScratchMachine::ConfigFor({.language = LANGID(cp == 949 ? 1042 : 1033)});
    cfg.codepage = cp;
    nimbra::test::ScratchMachine machine(cfg);
    HWND list = CreateWindowExA(0, WC_LISTVIEWA, "", WS_POPUP | WS_VISIBLE | LVS_REPORT, 0, 0, 200, 100, 0, 0, 0, nullptr);
    ASSERT_TRUE(list);
    std::u16string name = u"이름";
    std::string ansi = plat::Utf8ToAnsi("이름");
    LVCOLUMNW w{};
    LVCOLUMNA a{};
    w.mask = a.mask = LVCF_TEXT | LVCF_WIDTH;
    w.cx = a.cx = 100;
    w.pszText = name.data();
    a.pszText = ansi.data();
    if (cp == 949) SendMessageA(list, LVM_INSERTCOLUMNA, 0, LPARAM(&a));
    else SendMessageA(list, LVM_INSERTCOLUMNW, 0, LPARAM(&w));
    drawn[cp == 949 ? 0 : 1] = HeaderPixels(list);
    if (cp == 1252) {
      char buf[32] = "";
      LVCOLUMNA back{};
      back.mask = LVCF_TEXT;
      back.pszText = buf;
      back.cchTextMax = sizeof buf;
      SendMessageA(list, LVM_GETCOLUMNA, 0, LPARAM(&back));
      read = buf;
    }
    DestroyWindow(list);
  }
  EXPECT_EQ(drawn[1], drawn[0]);
  EXPECT_FALSE(read.empty());
  EXPECT_EQ(read.find_first_not_of('?'), std::string::npos) << read;
}

}  // namespace
