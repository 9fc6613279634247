// Tooltips as the selection dialogs set them up: one tooltip window, tools
// by window with subclassing and text on request, shown after the delay.
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/module.h>
#include <plat/test_operator.h>
#include <plat/text.h>

#include <cstring>
#include <string>

#include "ansi_text.h"
#include "machine_fixture.h"

using plat::testop::Operator;
using plat::testop::ShownTooltip;
using plat::testop::Win;
using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

namespace {

const DialogControl kButtons[] = {
    {"BUTTON", "HDD", 3020, BS_PUSHBUTTON | WS_TABSTOP, 7, 7, 40, 14},
    {"BUTTON", "USB", 3021, BS_PUSHBUTTON | WS_TABSTOP, 50, 7, 40, 14},
    {"BUTTON", "Long", 3022, BS_PUSHBUTTON | WS_TABSTOP, 93, 7, 40, 14},
    {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 93, 30, 40, 14},
};
const DialogTemplate kTooltipTemplates[] = {
    {3016, "Tips", WS_POPUP | WS_CAPTION | DS_MODALFRAME, 10, 10, 140, 50, "굴림", 9, kButtons},
};
PLAT_DIALOG_TEMPLATES(kTooltipTemplates);

std::string g_hdd;  // the owner's own buffer for one answer

INT_PTR TipsProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      InitCommonControls();
      HWND tip = CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, dlg, 0,
                                 GetModuleHandleA(nullptr), nullptr);
      SetWindowPos(tip, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
      for (int id : {3020, 3021, 3022}) {
        TOOLINFOA ti{};
        ti.cbSize = sizeof ti;
        ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        ti.hwnd = dlg;
        ti.uId = (UINT_PTR)GetDlgItem(dlg, id);
        ti.hinst = GetModuleHandleA(nullptr);
        ti.lpszText = LPSTR_TEXTCALLBACKA;
        SendMessageA(tip, TTM_ADDTOOLA, 0, (LPARAM)&ti);
      }
      SetWindowLongPtrA(dlg, DWLP_USER, tip);
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* di = reinterpret_cast<NMTTDISPINFOA*>(lp);
      if (di->hdr.code != TTN_GETDISPINFO) return FALSE;
      int id = GetDlgCtrlID((HWND)di->hdr.idFrom);
      if (id == 3020) di->lpszText = g_hdd.data();
      if (id == 3021) std::strcpy(di->szText, A("보안토큰").c_str());
      if (id == 3022) std::memset(di->szText, 'x', sizeof di->szText);  // fills the buffer with no terminator
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK) EndDialog(dlg, IDOK);
      return TRUE;
  }
  return FALSE;
}

TEST(TooltipTest, TextOnRequestShowsAfterTheHoverDelay) {
  nimbra::test::ScratchMachine machine;
  g_hdd = A("하드디스크");
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnDialog(3016, [&](Win& w) {
    HWND tip = (HWND)GetWindowLongPtrA(w.hwnd, DWLP_USER);
    EXPECT_EQ(SendMessageA(tip, TTM_GETTOOLCOUNT, 0, 0), 3);
    w.Hover(3020);
    EXPECT_EQ(ShownTooltip(), "");
    op.Advance(499);
    EXPECT_EQ(ShownTooltip(), "");
    op.Advance(1);
    EXPECT_EQ(ShownTooltip(), A("하드디스크"));
    // Moving to another tool shows its text after the short reshow delay.
    w.Hover(3021);
    op.Advance(100);
    EXPECT_EQ(ShownTooltip(), A("보안토큰"));
    w.Click(3021);  // a press ends the tip
    EXPECT_EQ(ShownTooltip(), "");
    // An answer that fills the 80-byte buffer with no terminator is read to its end and no further.
    w.Hover(3022);
    op.Advance(500);
    EXPECT_EQ(ShownTooltip(), std::string(80, 'x'));
    op.Advance(5000);  // and it goes away by itself
    EXPECT_EQ(ShownTooltip(), "");
    // TTM_GETTEXT copies at most the caller's size, terminated.
    char buf[8];
    TOOLINFOA ti{};
    ti.cbSize = sizeof ti;
    ti.hwnd = w.hwnd;
    ti.uId = (UINT_PTR)w.Item(3020);
    ti.lpszText = buf;
    EXPECT_EQ(SendMessageA(tip, TTM_GETTEXTA, sizeof buf, (LPARAM)&ti), 7);
    EXPECT_EQ(std::string(buf), A("하드디스크").substr(0, 7));
    w.Click(IDOK);
  });
  EXPECT_EQ(DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCE(3016), 0, TipsProc, 0), IDOK);
}

}  // namespace
