// The rich edit of the security sheet: loaded as RICHED32.DLL, it shows
// multi-line text read-only.
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/module.h>
#include <plat/test_operator.h>

#include <string>

#include "machine_fixture.h"

using plat::testop::Operator;
using plat::testop::Win;
using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

namespace {

// The ids tie the parts together: the test reads and types into control 3117 and clicks IDOK,
// which is the one thing that closes the dialog.
const DialogControl kHeader[] = {
    {"RICHEDIT", "", 3117, ES_MULTILINE | ES_READONLY | WS_BORDER | WS_TABSTOP, 7, 7, 200, 60},
    {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 160, 72, 47, 14},
};
const DialogTemplate kRichEditTemplates[] = {
    {3109, "In detail", WS_POPUP | WS_CAPTION | DS_MODALFRAME, 10, 10, 214, 92, "굴림", 9, kHeader},
};
PLAT_DIALOG_TEMPLATES(kRichEditTemplates);

// Two CRLF breaks make three lines, the number that EM_GETLINECOUNT must give and that the ink
// check walks through.
const char kHeaderText[] = "From: a@b.kr\r\nTo: c@d.kr\r\nSubject: test";

TEST(RichEditTest, LoadedByItsLibraryNameItShowsReadOnlyLines) {
  nimbra::test::ScratchMachine machine;
  // The library registers the RICHEDIT window class, so it has to be loaded before the dialog is
  // made and freed only after it has closed.
  HMODULE lib = LoadLibraryA("RICHED32.DLL");
  ASSERT_NE(lib, 0u);
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  // Registered before DialogBoxParamA, because that call does not return until the dialog ends.
  op.OnDialog(3109, [](Win& w) {
    EXPECT_EQ(w.Text(3117), kHeaderText);
    w.Type(3117, "xyz");  // read-only: typing changes nothing
    EXPECT_EQ(w.Text(3117), kHeaderText);
    EXPECT_EQ(SendMessageA(w.Item(3117), EM_GETLINECOUNT, 0, 0), 3);
    // All three lines were drawn: ink in the top, middle and bottom bands of the text.
    HWND edit = w.Item(3117);
    plat::ui::PaintNow(w.hwnd);
    // Each band is 13 pixels high below a 2 pixel margin: rows 2 to 14, 15 to 27 and 28 to 40. A
    // pixel counts as ink when it has neither of the two background colours.
    for (int band = 0; band < 3; ++band) {
      int ink = 0;
      for (int y = 2 + band * 13; y < 2 + (band + 1) * 13; ++y)
        for (int x = 0; x < 120; ++x) ink += plat::testop::ClientPixel(edit, x, y) != GetSysColor(COLOR_3DFACE) &&
                                             plat::testop::ClientPixel(edit, x, y) != GetSysColor(COLOR_WINDOW);
      EXPECT_GT(ink, 20) << "line " << band;
    }
    w.Click(IDOK);
  });
  INT_PTR r = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCE(3109), 0,
                              [](HWND d, UINT m, WPARAM wp, LPARAM) -> INT_PTR {
                                if (m == WM_INITDIALOG) SetDlgItemTextA(d, 3117, kHeaderText);
                                if (m == WM_COMMAND && LOWORD(wp) == IDOK) EndDialog(d, IDOK);
                                return m == WM_INITDIALOG;
                              },
                              0);
  EXPECT_EQ(r, IDOK);
  FreeLibrary(lib);
}

}  // namespace
