// What the presenter relies on, headless: raw mouse and keys become messages
// on the window's thread (mouse activation first, caption drags, the US
// layout, code-page characters), the listener hears about changes, surface
// copies match the window, and a modal loop on screen waits for its person.
#include <gtest/gtest.h>
#include <plat/system.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/user.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "client_pixels.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "seam/plat_present_seam.h"

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;
using plat::ui::seam::Mouse;
using plat::ui::seam::PresenterSeam;

namespace {

const DialogControl kControls[] = {
    {"EDIT", "", 1001, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 7, 7, 100, 12},
    {"EDIT", "", 1002, WS_BORDER | WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL, 7, 24, 100, 12},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 115, 7, 40, 14},
};
const DialogTemplate kTemplates[] = {
    {1300, "암호 입력", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE, 10, 10, 165, 45, "굴림", 9, kControls},
};
PLAT_DIALOG_TEMPLATES(kTemplates);

std::vector<std::string>* g_log = nullptr;

INT_PTR Proc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_MOUSEACTIVATE && g_log) g_log->push_back("activate");
  if (msg == WM_COMMAND && LOWORD(wp) == IDOK) {
    if (g_log) g_log->push_back("ok");
    EndDialog(dlg, IDOK);
  }
  if (msg == WM_COMMAND && LOWORD(wp) == IDCANCEL && g_log) g_log->push_back("cancel");
  return msg == WM_INITDIALOG;
}

void Pump(HWND dlg) {
  MSG m;
  while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE))
    if (!IsDialogMessageA(dlg, &m)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
}

POINT ScreenCentre(HWND h) {
  RECT r;
  GetWindowRect(h, &r);
  return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// The seam only tries the window system's lock and refuses an item while a
// window's thread holds it (the presenter's thread never waits): as the
// presenter does, hand the item again until it is taken.
void Deliver(const std::function<bool()>& item) { ASSERT_TRUE(nimbra::test::WaitUntil(item)); }

void MouseAt(HWND top, Mouse what, POINT at) {
  Deliver([&] { return PresenterSeam().mouse(top, what, at); });
}

void Key(HWND top, UINT vk, bool down) {
  Deliver([&] { return PresenterSeam().key(top, vk, down, false); });
}

void Click(HWND top, POINT at) {
  MouseAt(top, Mouse::LeftDown, at);
  MouseAt(top, Mouse::LeftUp, at);
}

// Keys as a keyboard gives them: Shift pressed around the shifted ones.
void TypeKeys(HWND top, const std::string& text) {
  for (char c : text) {
    UINT vk = 0;
    bool shift = false;
    if (c >= 'a' && c <= 'z') vk = (UINT)(c - 32);
    else if (c >= 'A' && c <= 'Z') vk = (UINT)c, shift = true;
    else if (c >= '0' && c <= '9') vk = (UINT)c;
    else if (c == '!') vk = '1', shift = true;
    ASSERT_NE(vk, 0u) << c;
    if (shift) Key(top, VK_SHIFT, true);
    Key(top, vk, true);
    Key(top, vk, false);
    if (shift) Key(top, VK_SHIFT, false);
  }
}

class PresentSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dlg_ = CreateDialogParamA(0, MAKEINTRESOURCE(1300), 0, Proc, 0);
    ASSERT_NE(dlg_, (HWND)0);
    Pump(dlg_);
  }
  void TearDown() override {
    g_log = nullptr;
    if (IsWindow(dlg_)) DestroyWindow(dlg_);
  }
  std::string Text(int id) {
    char buf[64] = {};
    GetDlgItemTextA(dlg_, id, buf, sizeof buf);
    return buf;
  }
  nimbra::test::ScratchMachine machine_;
  HWND dlg_ = 0;
};

TEST_F(PresentSeamTest, AClickActivatesFirstThenPressesTheButton) {
  std::vector<std::string> log;
  g_log = &log;
  Click(dlg_, ScreenCentre(GetDlgItem(dlg_, IDOK)));
  Pump(dlg_);
  EXPECT_EQ(log, (std::vector<std::string>{"activate", "ok"}));
}

TEST_F(PresentSeamTest, AClickOnTheCaptionsCloseBoxClosesLikeCancel) {
  std::vector<std::string> log;
  g_log = &log;
  RECT r;
  GetWindowRect(dlg_, &r);
  POINT box{r.right - 13, r.top + 13};  // inside the 3-pixel frame, the 16-pixel box at the caption's right end
  ASSERT_EQ(SendMessageA(dlg_, WM_NCHITTEST, 0, MAKELPARAM(box.x, box.y)), HTCLOSE);
  Click(dlg_, box);
  Pump(dlg_);
  EXPECT_EQ(log, (std::vector<std::string>{"activate", "cancel"}));
}

TEST_F(PresentSeamTest, AClickOnAnEditFocusesItAndKeysTypeThroughTheUsLayout) {
  Click(dlg_, ScreenCentre(GetDlgItem(dlg_, 1002)));
  Pump(dlg_);
  EXPECT_EQ(GetFocus(), GetDlgItem(dlg_, 1002));
  TypeKeys(dlg_, "Pw!1");
  Pump(dlg_);
  EXPECT_EQ(Text(1002), "Pw!1");
  EXPECT_EQ(PresenterSeam().focus_is_password(GetCurrentThreadId()), std::optional<bool>(true));
}

TEST_F(PresentSeamTest, CommittedTextArrivesAsCodePageCharacters) {
  Click(dlg_, ScreenCentre(GetDlgItem(dlg_, 1001)));
  Pump(dlg_);
  EXPECT_EQ(PresenterSeam().focus_is_password(GetCurrentThreadId()), std::optional<bool>(false));
  std::string korean = plat::Utf8ToAnsi("한글a");
  ASSERT_EQ(korean.size(), 5u);
  Deliver([&] { return PresenterSeam().chars(dlg_, korean); });
  Pump(dlg_);
  EXPECT_EQ(Text(1001), korean);
}

TEST_F(PresentSeamTest, DraggingTheCaptionMovesTheWindowAndReleasingStops) {
  RECT before;
  GetWindowRect(dlg_, &before);
  POINT grip{before.left + 40, before.top + 8};
  ASSERT_EQ(SendMessageA(dlg_, WM_NCHITTEST, 0, MAKELPARAM(grip.x, grip.y)), HTCAPTION);
  MouseAt(dlg_, Mouse::LeftDown, grip);
  MouseAt(dlg_, Mouse::Move, POINT{grip.x + 30, grip.y + 20});
  MouseAt(dlg_, Mouse::LeftUp, POINT{grip.x + 30, grip.y + 20});
  MouseAt(dlg_, Mouse::Move, POINT{grip.x + 90, grip.y + 90});
  Pump(dlg_);
  RECT after;
  GetWindowRect(dlg_, &after);
  EXPECT_EQ(after.left - before.left, 30);
  EXPECT_EQ(after.top - before.top, 20);
}

TEST_F(PresentSeamTest, TheListenerHearsPaintsAndTheCopyMatchesTheWindow) {
  static std::atomic<int> heard{0};
  heard = 0;
  PresenterSeam().set_listener([] { ++heard; });
  SetDlgItemTextA(dlg_, 1001, "abc");
  plat::ui::PaintNow(dlg_);
  PresenterSeam().set_listener(nullptr);
  EXPECT_GT(heard.load(), 0);

  auto shown = PresenterSeam().windows();
  ASSERT_TRUE(shown);
  ASSERT_FALSE(shown->empty());
  EXPECT_EQ(shown->front().h, dlg_);
  EXPECT_EQ(shown->front().title_utf8, "암호 입력");
  auto copy = PresenterSeam().copy_surface(dlg_);
  ASSERT_TRUE(copy && *copy);
  RECT r;
  GetWindowRect(dlg_, &r);
  ASSERT_EQ(cairo_image_surface_get_width(*copy), r.right - r.left);
  int differ = 0;
  for (int y = 0; y < r.bottom - r.top; y += 3)
    for (int x = 0; x < r.right - r.left; x += 3)
      if (plat::gdi::SurfacePixel(*copy, x, y) != plat::testop::WindowPixel(dlg_, x, y)) ++differ;
  cairo_surface_destroy(*copy);
  EXPECT_EQ(differ, 0);
}

// A dialog a person sees is never ended for want of an answer: the headless
// limit (50 ms here) is lifted while a presenter listens.
TEST(PresentSeamModalTest, AModalLoopOnScreenOutlastsTheHeadlessLimit) {
  nimbra::test::ScratchMachine machine;
  nimbra::test::ScopedEnv timeout("NIMBRA_MODAL_TIMEOUT_MS", "50");
  PresenterSeam().set_listener([] {});
  std::thread person([] {
    HWND box = 0;
    ASSERT_TRUE(nimbra::test::WaitUntil([&] { return (box = FindWindowA(nullptr, "presented")) != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well past the limit
    HWND ok = GetDlgItem(box, IDOK);
    ASSERT_NE(ok, (HWND)0);
    RECT r;
    GetWindowRect(ok, &r);
    POINT at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    Click(box, at);
    // A click never taken must not leave the box waiting for ever.
    if (::testing::Test::HasFatalFailure()) PostMessageA(box, WM_CLOSE, 0, 0);
  });
  int r = MessageBoxA(0, "answer me", "presented", MB_OK);
  person.join();
  PresenterSeam().set_listener(nullptr);
  EXPECT_EQ(r, IDOK);
}

}  // namespace

namespace {

// A group box framing a radio, as the certificate dialogs frame their media.
const DialogControl kFramed[] = {
    {"BUTTON", "위치", 1010, BS_GROUPBOX, 4, 4, 150, 40},
    {"BUTTON", "하드 디스크", 1011, BS_AUTORADIOBUTTON | WS_TABSTOP | WS_GROUP, 10, 16, 60, 10},
    {"BUTTON", "이동식 디스크", 1012, BS_AUTORADIOBUTTON | WS_TABSTOP, 80, 16, 60, 10},
};
const DialogTemplate kFramedTemplates[] = {
    {1301, "매체", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE, 10, 10, 160, 50, "굴림", 9, kFramed},
};
PLAT_DIALOG_TEMPLATES(kFramedTemplates);

TEST(PresentSeamFramedTest, APressOnARadioInsideAGroupBoxReachesTheRadio) {
  nimbra::test::ScratchMachine machine;
  HWND dlg = CreateDialogParamA(0, MAKEINTRESOURCE(1301), 0, Proc, 0);
  ASSERT_NE(dlg, (HWND)0);
  Pump(dlg);
  for (int radio : {1012, 1011}) {
    Click(dlg, ScreenCentre(GetDlgItem(dlg, radio)));
    Pump(dlg);
    EXPECT_EQ(IsDlgButtonChecked(dlg, radio), BST_CHECKED) << radio;
  }
  // The group box's own frame and title take nothing.
  RECT box;
  GetWindowRect(GetDlgItem(dlg, 1010), &box);
  EXPECT_EQ(WindowFromPoint(POINT{box.left + 2, box.bottom - 3}), dlg);
  DestroyWindow(dlg);
}

using nimbra::test::ClientPixels;

// On Windows a template's texts are UTF-16: they show as written on a machine
// whose ANSI code page cannot carry them, while the A calls read them through
// that code page.
TEST(PresentSeamCodePageTest, TemplateTextsShowAsWrittenOnAnEnglishMachine) {
  std::vector<COLORREF> korean, english;
  std::string title, read;
  for (UINT cp : {949u, 1252u}) {
    auto cfg = nimbra::test::ScratchMachine::ConfigFor({.language = LANGID(cp == 949 ? 1042 : 1033)});
    cfg.codepage = cp;
    nimbra::test::ScratchMachine machine(cfg);
    HWND dlg = CreateDialogParamA(0, MAKEINTRESOURCE(1301), 0, Proc, 0);
    ASSERT_NE(dlg, (HWND)0);
    Pump(dlg);
    UpdateWindow(dlg);
    std::vector<COLORREF> px;
    for (int id : {1010, 1011, 1012})
      for (COLORREF c : ClientPixels(GetDlgItem(dlg, id))) px.push_back(c);
    (cp == 949 ? korean : english) = px;
    if (cp == 1252) {
      auto shown = PresenterSeam().windows();
      ASSERT_TRUE(shown.has_value());
      for (const auto& s : *shown)
        if (s.h == dlg) title = s.title_utf8;
      char buf[64] = "";
      GetDlgItemTextA(dlg, 1011, buf, sizeof buf);
      read = buf;
      // A text set later through the code page replaces the template's.
      const std::vector<COLORREF> before = ClientPixels(GetDlgItem(dlg, 1011));
      SetDlgItemTextA(dlg, 1011, "Hard disk");
      Pump(dlg);
      EXPECT_NE(ClientPixels(GetDlgItem(dlg, 1011)), before);
    }
    DestroyWindow(dlg);
  }
  EXPECT_EQ(english, korean) << "the template's texts drawn differently on the English machine";
  EXPECT_EQ(title, "매체");
  EXPECT_EQ(read.find_first_not_of("? "), std::string::npos) << read;  // through code page 1252
}

}  // namespace
