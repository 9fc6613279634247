// The caret of a focused edit, drawn steadily where the next character goes,
// and TranslateMessage for a US layout with Shift, Caps Lock and the keypad.
#include <gtest/gtest.h>
#include <plat/module.h>
#include <plat/system.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <string>

#include "machine_fixture.h"

using plat::testop::ClientPixel;
using plat::testop::Operator;
using plat::testop::Win;
using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

namespace {

const DialogControl kFields[] = {
    {"EDIT", "", 1001, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 7, 7, 100, 12},
    {"EDIT", "", 1002, WS_BORDER | WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL, 7, 24, 100, 12},
    {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 115, 7, 40, 14},
};
const DialogTemplate kCaretTemplates[] = {
    {1200, "Caret", WS_POPUP | WS_CAPTION | DS_MODALFRAME, 10, 10, 165, 45, "굴림", 9, kFields},
};
PLAT_DIALOG_TEMPLATES(kCaretTemplates);

INT_PTR Proc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_COMMAND && LOWORD(wp) == IDOK) EndDialog(dlg, IDOK);
  return msg == WM_INITDIALOG;
}

// The caret column: dark pixels from top to bottom of a text line at x.
int DarkRows(HWND edit, int x) {
  int n = 0;
  for (int y = 0; y < 20; ++y)
    if (ClientPixel(edit, x, y) == RGB(0, 0, 0)) ++n;
  return n;
}

TEST(CaretTest, AFocusedEditShowsItsCaretWhereTheNextCharacterGoes) {
  nimbra::test::ScratchMachine machine;
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnDialog(1200, [](Win& w) {
    HWND edit = w.Item(1001);
    ASSERT_TRUE(w.Type(1001, "ab"));
    POINT after{};
    ASSERT_TRUE(GetCaretPos(&after));
    EXPECT_GT(after.x, 8);
    plat::ui::PaintNow(w.hwnd);
    EXPECT_GE(DarkRows(edit, after.x), 10);  // a steady caret, as tall as the text
    w.Key(VK_HOME);
    POINT home{};
    GetCaretPos(&home);
    EXPECT_EQ(home.x, 1);
    plat::ui::PaintNow(w.hwnd);
    EXPECT_EQ(DarkRows(edit, after.x), 0);  // moved away: its old place repainted
    // The password field: the caret stands after the mask characters.
    ASSERT_TRUE(w.Type(1002, "pw"));
    POINT pw{};
    GetCaretPos(&pw);
    EXPECT_GT(pw.x, 1);
    w.Key(VK_TAB);  // to OK: the edit lost focus, and its caret with it
    EXPECT_FALSE(GetCaretPos(&pw));
    plat::ui::PaintNow(w.hwnd);
    EXPECT_EQ(DarkRows(w.Item(1002), pw.x), 0);
    w.Click(IDOK);
  });
  EXPECT_EQ(DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCE(1200), 0, Proc, 0), IDOK);
}

TEST(CaretTest, CaretCallsCountShowsAndHides) {
  nimbra::test::ScratchMachine machine;
  HWND h = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 50, 20, 0, 0, 0, nullptr);
  EXPECT_FALSE(ShowCaret(h));  // no caret yet
  ASSERT_TRUE(CreateCaret(h, 0, 2, 10));
  EXPECT_TRUE(ShowCaret(h));
  EXPECT_FALSE(ShowCaret(h));  // already shown
  EXPECT_TRUE(HideCaret(h));
  EXPECT_TRUE(HideCaret(0));
  EXPECT_TRUE(ShowCaret(0));
  ASSERT_TRUE(SetCaretPos(5, 6));
  POINT p{};
  ASSERT_TRUE(GetCaretPos(&p));
  EXPECT_EQ(p.x, 5);
  EXPECT_EQ(p.y, 6);
  EXPECT_TRUE(DestroyCaret());
  EXPECT_FALSE(DestroyCaret());
  DestroyWindow(h);
}

TEST(KeysTest, TranslateMessageFollowsAUsLayout) {
  nimbra::test::ScratchMachine machine;
  HWND h = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 50, 20, 0, 0, 0, nullptr);
  struct Case {
    UINT vk;
    bool shift, caps, numlock;
    int ch;  // 0: no character
    bool ctrl = false, alt = false;
  };
  const Case cases[] = {
      {'A', false, false, false, 'a'},       {'A', true, false, false, 'A'},      {'A', false, true, false, 'A'},
      {'A', true, true, false, 'a'},         {'1', false, false, false, '1'},     {'1', true, false, false, '!'},
      {'2', true, true, false, '@'},         {'0', true, false, false, ')'},      {'9', true, false, false, '('},
      {VK_OEM_1, false, false, false, ';'},  {VK_OEM_1, true, false, false, ':'}, {VK_OEM_7, true, false, false, '"'},
      {VK_OEM_5, false, false, false, '\\'}, {VK_OEM_2, true, true, false, '?'},  {VK_OEM_MINUS, true, false, false, '_'},
      {VK_NUMPAD7, false, false, true, '7'}, {VK_NUMPAD7, false, false, false, 0}, {VK_MULTIPLY, true, false, false, '*'},
      {VK_DECIMAL, false, false, true, '.'}, {VK_RETURN, false, false, false, '\r'}, {VK_F1, false, false, false, 0},
      // Control gives control characters, not the key's letter; with Alt (AltGr) nothing.
      {'A', false, false, false, 0x01, true}, {'Z', true, true, false, 0x1A, true},
      {VK_OEM_4, false, false, false, 0x1B, true}, {VK_RETURN, false, false, false, '\n', true},
      {VK_BACK, false, false, false, 0x7F, true}, {'1', false, false, false, 0, true},
      {'A', false, false, false, 0, true, true},
  };
  for (const auto& c : cases) {
    BYTE keys[256] = {};
    if (c.shift) keys[VK_SHIFT] = 0x80;
    if (c.caps) keys[VK_CAPITAL] = 0x01;
    if (c.numlock) keys[VK_NUMLOCK] = 0x01;
    if (c.ctrl) keys[VK_CONTROL] = 0x80;
    if (c.alt) keys[VK_MENU] = 0x80;
    SetKeyboardState(keys);
    MSG m{h, WM_KEYDOWN, c.vk, 1, 0, {}};
    EXPECT_EQ(TranslateMessage(&m) != 0, c.ch != 0) << "vk " << c.vk;
    MSG out{};
    bool got = PeekMessageA(&out, h, WM_CHAR, WM_CHAR, PM_REMOVE);
    EXPECT_EQ(got ? (int)out.wParam : 0, c.ch)
        << "vk " << c.vk << " shift " << c.shift << " caps " << c.caps << " ctrl " << c.ctrl << " alt " << c.alt;
  }
  BYTE none[256] = {};
  SetKeyboardState(none);
  DestroyWindow(h);
}

}  // namespace
