// The window system driven by the operator: modal dialogs from templates,
// nested modals and message boxes, the stall detector, virtual timers,
// dialog navigation, subclassing, hooks and the controls.
#include <gtest/gtest.h>
#include <plat/hostio.h>
#include <plat/text.h>
#include <plat/module.h>
#include <plat/sync.h>
#include <plat/system.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstdlib>
#include <functional>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <thread>
#include <atomic>

#include "ansi_text.h"
#include "client_pixels.h"
#include "machine_fixture.h"
#include "scoped_env.h"

using plat::testop::Operator;
using plat::testop::Win;
using plat::ui::DialogControl;
using plat::ui::DialogTemplate;
using plat::ui::PaintNow;

namespace {

// A PIN dialog like the IC card library's: prompt, password edit, OK and Cancel.
const DialogControl kPin[] = {
    {"STATIC", "IC카드 암호를 입력하십시오.", 1100, SS_LEFT, 7, 9, 90, 16},
    {"EDIT", "", 1001, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 32, 89, 13},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 102, 12, 36, 16},
    {"BUTTON", "취소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 102, 31, 36, 16},
};
const DialogControl kChoice[] = {
    {"BUTTON", "A", 201, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 7, 7, 60, 10},
    {"BUTTON", "B", 202, BS_AUTORADIOBUTTON, 7, 20, 60, 10},
    {"BUTTON", "C", 203, BS_AUTORADIOBUTTON, 7, 33, 60, 10},
    {"BUTTON", "Check", 204, BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP, 7, 46, 60, 10},
    {"EDIT", "", 205, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 7, 60, 80, 12},
    {"LISTBOX", "", 206, LBS_NOTIFY | WS_BORDER | WS_TABSTOP, 100, 7, 80, 40},
    {"COMBOBOX", "", 207, CBS_DROPDOWNLIST | WS_TABSTOP, 100, 50, 80, 60},
    {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 100, 75, 40, 14},
    {"BUTTON", "Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 145, 75, 40, 14},
};
const DialogControl kDecor[] = {
    {"BUTTON", "", 3020, BS_OWNERDRAW | WS_TABSTOP, 7, 7, 30, 30},
    {"STATIC", "Note", 3045, SS_LEFT, 45, 7, 60, 10},
    {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 45, 25, 40, 14},
};
const DialogTemplate kTemplates[] = {
    {104, "Decor", WS_POPUP | WS_CAPTION | DS_MODALFRAME, 20, 20, 120, 50, "굴림", 9, kDecor},
    {101, "IC카드", WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER | DS_SYSMODAL, 0, 0, 145, 55, "굴림", 9, kPin},
    {102, "Choice", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 0, 0, 190, 95, "굴림", 9, kChoice},
};
PLAT_DIALOG_TEMPLATES(kTemplates);

HINSTANCE Self() { return GetModuleHandleA(nullptr); }

// What the PIN dialog saw, for the assertions.
struct PinLog {
  std::string pin;
  std::vector<UINT> messages;
  int nested = 0;
  bool end_in_init = false;
  int timer_ticks = 0;
};
PinLog* g_log = nullptr;

INT_PTR PinProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  if (g_log) g_log->messages.push_back(msg);
  switch (msg) {
    case WM_INITDIALOG:
      if (g_log && g_log->end_in_init) {
        EndDialog(dlg, 77);
        return TRUE;
      }
      return TRUE;
    case WM_TIMER:
      if (g_log) ++g_log->timer_ticks;
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK) {
        char buf[128] = {};
        GetDlgItemTextA(dlg, 1001, buf, sizeof buf);
        size_t n = std::strlen(buf);
        if (n == 0 || n > 8) {
          MessageBoxA(dlg, n == 0 ? A("암호를 입력하십시오.").c_str() : "Too long", A("IC카드").c_str(),
                      MB_OK | MB_ICONEXCLAMATION | MB_SYSTEMMODAL);
          SetFocus(GetDlgItem(dlg, 1001));
          return TRUE;
        }
        if (g_log) g_log->pin = buf;
        EndDialog(dlg, IDOK);
        return TRUE;
      }
      if (LOWORD(wp) == IDCANCEL) {
        EndDialog(dlg, IDCANCEL);
        return TRUE;
      }
      if (LOWORD(wp) == 500) {  // opens a nested modal dialog
        if (g_log) ++g_log->nested;
        INT_PTR r = DialogBoxParamA(Self(), MAKEINTRESOURCE(102), dlg, [](HWND d, UINT m, WPARAM w, LPARAM) -> INT_PTR {
          if (m == WM_COMMAND && (LOWORD(w) == IDOK || LOWORD(w) == IDCANCEL)) {
            if (LOWORD(w) == IDOK &&
                MessageBoxA(d, "Sure?", "Choice", MB_YESNO | MB_ICONQUESTION) != IDYES)
              return TRUE;
            EndDialog(d, LOWORD(w) == IDOK ? 1234 : 0);
            return TRUE;
          }
          return m == WM_INITDIALOG;
        }, 0);
        SetDlgItemInt(dlg, 1100, (UINT)r, FALSE);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

bool Saw(const PinLog& log, UINT msg) {
  for (UINT m : log.messages)
    if (m == msg) return true;
  return false;
}

class UserTest : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine;
  PinLog log;
  void SetUp() override { g_log = &log; }
  void TearDown() override { g_log = nullptr; }
};

TEST_F(UserTest, PasswordDialogTypedAndConfirmed) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  int activations = 0;
  op.OnDialog(101, [&](Win& w) {
    EXPECT_EQ(w.Caption(), A("IC카드"));
    EXPECT_EQ(w.Text(1100), A("IC카드 암호를 입력하십시오."));
    EXPECT_EQ(w.FocusId(), 1001);  // the first tab stop
    w.Type(1001, "1234");
    EXPECT_EQ(w.Text(1001), "1234");
    log.messages.clear();
    EXPECT_TRUE(w.Click(IDOK));
    for (UINT m : log.messages) activations += m == WM_MOUSEACTIVATE;
  });
  INT_PTR r = DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, PinProc, 0);
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(log.pin, "1234");
  EXPECT_EQ(activations, 1);  // a click activates first
  EXPECT_EQ(op.HandlersLeft(), 0);
}

TEST_F(UserTest, EnterPressesTheDefaultButtonWithoutMouseActivation) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnDialog(101, [&](Win& w) {
    w.Type(1001, "42");
    log.messages.clear();
    w.Key(VK_RETURN);
    EXPECT_FALSE(Saw(log, WM_MOUSEACTIVATE));
  });
  EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, PinProc, 0), IDOK);
  EXPECT_EQ(log.pin, "42");
}

TEST_F(UserTest, EscapeCancelsAndCloseSendsCancel) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnDialog(101, [](Win& w) { w.Key(VK_ESCAPE); });
  EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, PinProc, 0), IDCANCEL);
  op.OnDialog(101, [](Win& w) { w.Close(); });
  EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, PinProc, 0), IDCANCEL);
}

TEST_F(UserTest, MessageBoxInsideTheDialogThenRetry) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  // First attempt: OK with an empty edit shows a system-modal message box.
  op.OnDialog(101, [](Win& w) { w.Click(IDOK); });
  op.OnMessageBox(A("암호를 입력하십시오."), [](Win& box) {
    EXPECT_EQ(box.Caption(), A("IC카드"));
    EXPECT_TRUE(box.Click(IDOK));
  });
  // Second attempt: the dialog is still open and gets a PIN.
  op.OnDialog(101, [](Win& w) {
    EXPECT_EQ(w.FocusId(), 1001);  // the procedure put the focus back
    w.Type(1001, "9876");
    w.Key(VK_RETURN);
  });
  EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, PinProc, 0), IDOK);
  EXPECT_EQ(log.pin, "9876");
  ASSERT_EQ(op.MessageBoxes().size(), 1u);
  EXPECT_EQ(op.MessageBoxes()[0].result, IDOK);
  EXPECT_TRUE(op.MessageBoxes()[0].type & MB_SYSTEMMODAL);
}

TEST_F(UserTest, NestedModalWithMessageBoxInside) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  HWND outer = 0;
  op.OnDialog(101, [&](Win& w) {
    outer = w.hwnd;
    SendMessageA(w.hwnd, WM_COMMAND, 500, 0);  // opens dialog 102 modally
    EXPECT_EQ(w.Text(1100), "1234");
    EXPECT_TRUE(IsWindowEnabled(w.hwnd));  // enabled again after the nested modal
    w.Click(IDCANCEL);
  });
  op.OnDialog(102, [&](Win& w) {
    EXPECT_FALSE(IsWindowEnabled(outer));  // the owner is disabled while the nested modal runs
    w.Click(IDOK);                         // asks "Sure?" first
  });
  op.OnMessageBox("Sure?", [](Win& box) { box.Click(IDNO); });
  op.OnDialog(102, [](Win& w) { w.Click(IDOK); });
  op.OnMessageBox("Sure?", [](Win& box) { box.Key(VK_RETURN); });  // Yes is the default button
  EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, PinProc, 0), IDCANCEL);
  EXPECT_EQ(log.nested, 1);
  ASSERT_EQ(op.MessageBoxes().size(), 2u);
  EXPECT_EQ(op.MessageBoxes()[0].result, IDNO);
  EXPECT_EQ(op.MessageBoxes()[1].result, IDYES);
}

TEST_F(UserTest, AWaitingDialogFailsWithADumpInsteadOfHanging) {
  std::vector<std::string> failures;
  Operator op({.on_failure = [&](const std::string& d) { failures.push_back(d); }, .real_wait_ms = 30});
  INT_PTR r = DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, PinProc, 0);
  EXPECT_EQ(r, plat::testop::kStalled);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("template=101"), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("id=1001"), std::string::npos);
  EXPECT_TRUE(op.Failed());
  // Later modal loops end at once instead of waiting again.
  EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, PinProc, 0), plat::testop::kStalled);
}

TEST_F(UserTest, TimersFireOnlyWhenTheVirtualClockAdvances) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnDialog(101, [&](Win& w) {
    SetTimer(w.hwnd, 11026, 1000, nullptr);
    op.Pump();
    EXPECT_EQ(log.timer_ticks, 0);
    op.Advance(999);
    EXPECT_EQ(log.timer_ticks, 0);
    op.Advance(1);
    EXPECT_EQ(log.timer_ticks, 1);
    op.Advance(3000);
    EXPECT_EQ(log.timer_ticks, 4);
    KillTimer(w.hwnd, 11026);
    op.Advance(5000);
    EXPECT_EQ(log.timer_ticks, 4);
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, PinProc, 0), IDCANCEL);
}

TEST_F(UserTest, AnIdleLoopSkipsAheadToItsTimer) {
  // No handler matches while the timer is pending: the clock moves to it.
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  static int ticks;
  ticks = 0;
  INT_PTR r = DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, [](HWND d, UINT m, WPARAM, LPARAM) -> INT_PTR {
    if (m == WM_INITDIALOG) SetTimer(d, 1, 5000, nullptr);
    if (m == WM_TIMER && ++ticks == 2) EndDialog(d, 5);
    return m == WM_INITDIALOG;
  }, 0);
  EXPECT_EQ(r, 5);
  EXPECT_EQ(op.Now() >= 10000u, true);
}

TEST_F(UserTest, AnAlwaysHandlerThatChangesNothingStillEndsInAStall) {
  std::vector<std::string> failures;
  Operator op({.on_failure = [&](const std::string& d) { failures.push_back(d); }, .real_wait_ms = 20});
  int looks = 0;
  op.OnDialog(101, [&](Win&) { ++looks; }, 0);
  EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, PinProc, 0), plat::testop::kStalled);
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(failures.size(), 1u);
}

// A registration is an expectation: when the operator goes, one that
// answered fewer windows than it was registered for (an unlimited one: none)
// fails the test, naming its window; one marked Optional never does; the
// end-of-case check judges each registration once; after a stall only the
// stall is reported.
TEST_F(UserTest, AHandlerWhoseWindowNeverShowedFailsTheTest) {
  struct Case {
    const char* why;
    int times, dialogs;
    bool optional;
    size_t failures;
  } cases[] = {
      {"never shown", 1, 0, false, 1},         {"shown as registered", 1, 1, false, 0},
      {"shown once of twice", 2, 1, false, 1}, {"always, never shown", 0, 0, false, 1},
      {"always, shown once", 0, 1, false, 0},  {"optional, never shown", 1, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> failures;
    {
      Operator op({.on_failure = [&](const std::string& d) { failures.push_back(d); }});
      op.OnDialog(
          101, [](Win& w) { w.Click(IDCANCEL); }, c.times);
      if (c.optional) op.Optional("the case says so");
      for (int i = 0; i < c.dialogs; ++i)
        EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, PinProc, 0), IDCANCEL);
    }
    ASSERT_EQ(failures.size(), c.failures);
    if (!failures.empty()) {
      EXPECT_NE(failures[0].find("dialog 101"), std::string::npos) << failures[0];
    }
  }
  std::vector<std::string> failures;
  {
    Operator op({.on_failure = [&](const std::string& d) { failures.push_back(d); }, .real_wait_ms = 20});
    op.OnDialog(101, [](Win& w) { w.Click(IDCANCEL); });
    EXPECT_FALSE(op.ExpectHandlersRan());
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_TRUE(op.ExpectHandlersRan()) << "a registration is judged once";
    op.OnCaption("never", [](Win&) {});
    EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCE(102), 0, PinProc, 0), plat::testop::kStalled);
  }
  EXPECT_EQ(failures.size(), 2u) << "the stall, and nothing more for the unused caption";
}

// A catch-all answers any box, so what it answered is judged when the case
// ends: a box the case named, or read from the record after it showed, passes;
// any other (an error a user would see) fails the case.
TEST_F(UserTest, ABoxACatchAllAnsweredFailsTheCaseUnlessTheCaseLookedAtIt) {
  using Look = std::function<void(Operator&)>;
  const Look nothing = [](Operator&) {};
  struct Row {
    const char* name;
    Look before, after;  // around the box "b"
    size_t failures;
  };
  const Row rows[] = {
      {"unseen", nothing, nothing, 1},
      {"named before it showed", [](Operator& op) { op.ExpectBox("b"); }, nothing, 0},
      {"the record read after it showed", nothing,
       [](Operator& op) { EXPECT_EQ(op.MessageBoxes().back().text, "b"); }, 0},
      {"the record read only before it showed", [](Operator& op) { (void)op.MessageBoxes(); }, nothing, 1},
      {"another text named", [](Operator& op) { op.ExpectBox("c"); }, nothing, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> failures;
    {
      Operator op({.on_failure = [&](const std::string& d) { failures.push_back(d); },
                   .real_wait_ms = 20,
                   .unseen_boxes_fail = true});
      op.OnMessageBox("a", [](Win& w) { w.Click(IDOK); });  // answered by name: expected as such
      op.OnAnyBox([](Win& w) { w.Click(IDOK); });
      EXPECT_EQ(MessageBoxA(0, "a", "x", MB_OK), IDOK);
      r.before(op);
      EXPECT_EQ(MessageBoxA(0, "b", "x", MB_OK), IDOK);
      r.after(op);
    }
    ASSERT_EQ(failures.size(), r.failures);
    if (r.failures) EXPECT_NE(failures[0].find("\"b\""), std::string::npos) << failures[0];
  }
}

TEST_F(UserTest, WithoutAnOperatorAHeadlessModalEndsInsteadOfHanging) {
  nimbra::test::ScopedEnv timeout("NIMBRA_MODAL_TIMEOUT_MS", "50");
  EXPECT_EQ(MessageBoxA(0, "nobody reads this", "x", MB_OK), (int)plat::testop::kStalled);
}

TEST_F(UserTest, MessageBoxLayout) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  std::string text = A("인증서 암호가 올바르지 않습니다.\n다시 입력하십시오.");
  op.OnMessageBox(text, [](Win& box) {
    EXPECT_EQ(box.FocusId(), IDNO);  // MB_DEFBUTTON2
    EXPECT_EQ(box.Text(IDYES), A("예(&Y)"));
    RECT t, b;
    GetWindowRect(box.Item(0xFFFF), &t);
    GetWindowRect(box.Item(IDYES), &b);
    EXPECT_LT(t.bottom, b.top);  // the text sits above the buttons
    EXPECT_GE(t.left, 40);        // and right of the icon
    if (const char* keep = getenv("PLAT_SNAPSHOT_DIR")) box.Snapshot(std::filesystem::path(keep) / "msgbox.png");
    box.Key(VK_ESCAPE);           // no Cancel button: Escape does nothing
    EXPECT_TRUE(IsWindowVisible(box.hwnd));
    box.Key(VK_RETURN);
  });
  EXPECT_EQ(MessageBoxA(0, text.c_str(), A("알림").c_str(), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2), IDNO);
}

TEST_F(UserTest, EndDialogInsideInitDialog) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  log.end_in_init = true;
  EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, PinProc, 0), 77);
  EXPECT_FALSE(Saw(log, WM_SHOWWINDOW));  // never shown
}

TEST_F(UserTest, TemplateOfAnotherLibraryByModuleHandle) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  HMODULE lib = LoadLibraryA("PlatUserTestDlg.dll");
  ASSERT_NE(lib, 0u);
  auto own = reinterpret_cast<HMODULE (*)()>(GetProcAddress(lib, "TestDlgModule"));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own(), GetModuleHandleA("PlatUserTestDlg.dll"));
  op.OnDialog(3142, [](Win& w) {
    EXPECT_EQ(w.Caption(), A("진행 중..."));
    int ids[] = {3015, 3274, 3197, 303, 3198, 2};
    int n = 0;
    for (HWND c = GetWindow(w.hwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
      ASSERT_LT(n, 6);
      EXPECT_EQ(GetDlgCtrlID(c), ids[n++]);
    }
    EXPECT_EQ(n, 6);
    EXPECT_EQ(w.Text(3274), A("파일명"));
    SendDlgItemMessageA(w.hwnd, 303, PBM_SETPOS, 40, 0);
    EXPECT_EQ(w.Progress(303), 40);
    w.Click(2);
  });
  INT_PTR r = DialogBoxParamA(GetModuleHandleA("PlatUserTestDlg.dll"), MAKEINTRESOURCE(3142), 0,
                              [](HWND d, UINT m, WPARAM wp, LPARAM) -> INT_PTR {
                                if (m == WM_COMMAND && LOWORD(wp) == IDCANCEL) EndDialog(d, 3142);
                                return m == WM_INITDIALOG;
                              },
                              0);
  EXPECT_EQ(r, 3142);
  // Its strings too, and only its own.
  char text[16];
  EXPECT_EQ(LoadStringA(lib, 1148, text, sizeof text), (int)A("IC카드").size());
  EXPECT_EQ(std::string(text), A("IC카드"));
  EXPECT_EQ(LoadStringA(lib, 1148, text, 3), 2);  // cut to the buffer, terminated
  EXPECT_EQ(LoadStringA(lib, 4242, text, sizeof text), 0);
  EXPECT_EQ(LoadStringA(Self(), 1148, text, sizeof text), 0);
  // Not registered under this program: the lookup is per module.
  EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCE(3142), 0, PinProc, 0), -1);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_NAME_NOT_FOUND);
  FreeLibrary(lib);
}

// A library of the same file name loaded from another folder first (where a
// page or a download can put one) keeps its resources to itself: the
// installed module's strings, templates and bitmaps are its own alone.
TEST_F(UserTest, ResourcesBelongToTheFileAModuleWasLoadedFrom) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  const std::string other = "C:\\Other\\", installed = "C:\\Program Files\\Vendor\\";
  // The other folder's copy carries resources; the installed one has none.
  for (auto [from, dir] : {std::pair{"libPlatUserTestDlg.so", other}, {"libplat_testmod.so", installed}}) {
    const std::filesystem::path to = machine.Host(dir + "libdialogs.so");
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(nimbra::test::BuildLibDir() / from, to);
  }
  HMODULE planted = LoadLibraryA((other + "dialogs.dll").c_str());
  HMODULE mine = LoadLibraryA((installed + "dialogs.dll").c_str());
  ASSERT_NE(planted, 0u);
  ASSERT_NE(mine, 0u);
  char text[16] = "";
  EXPECT_EQ(LoadStringA(planted, 1148, text, sizeof text), (int)A("IC카드").size());
  EXPECT_EQ(LoadStringA(mine, 1148, text, sizeof text), 0);
  EXPECT_EQ(DialogBoxParamA(mine, MAKEINTRESOURCE(3142), 0, PinProc, 0), -1);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(LoadBitmapA(mine, MAKEINTRESOURCE(3161)), HBITMAP{0});
  EXPECT_TRUE(FreeLibrary(mine));
  EXPECT_TRUE(FreeLibrary(planted));
}

INT_PTR ChoiceProc(HWND d, UINT m, WPARAM wp, LPARAM) {
  if (m == WM_INITDIALOG) {
    for (const char* s : {"one", "two", "three"}) {
      SendDlgItemMessageA(d, 206, LB_ADDSTRING, 0, (LPARAM)s);
      SendDlgItemMessageA(d, 207, CB_ADDSTRING, 0, (LPARAM)s);
    }
    CheckRadioButton(d, 201, 203, 201);
    SendDlgItemMessageA(d, 205, EM_LIMITTEXT, 5, 0);
    return TRUE;
  }
  if (m == WM_COMMAND && g_log) g_log->messages.push_back(wp);
  if (m == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
    EndDialog(d, LOWORD(wp));
    return TRUE;
  }
  return FALSE;
}

TEST_F(UserTest, NavigationAndControls) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnDialog(102, [&](Win& w) {
    EXPECT_EQ(w.FocusId(), 201);
    // Arrow keys move inside the radio group and check the auto radio button.
    w.Key(VK_DOWN);
    EXPECT_EQ(w.FocusId(), 202);
    EXPECT_TRUE(w.Checked(202));
    EXPECT_FALSE(w.Checked(201));
    w.Key(VK_UP);
    w.Key(VK_UP);  // wraps inside the group
    EXPECT_EQ(w.FocusId(), 203);
    // Tab leaves the group; Shift+Tab comes back to its checked button.
    w.Key(VK_TAB);
    EXPECT_EQ(w.FocusId(), 204);
    w.Key(VK_SPACE);
    EXPECT_TRUE(w.Checked(204));
    w.Click(204);
    EXPECT_FALSE(w.Checked(204));
    w.Key(VK_TAB);
    EXPECT_EQ(w.FocusId(), 205);
    // The edit keeps its limit.
    w.Type(205, "abcdefgh");
    EXPECT_EQ(w.Text(205), "abcde");
    w.Clear(205);
    w.Type(205, A("한글"));
    EXPECT_EQ(w.Text(205), A("한글"));
    w.Key(VK_BACK);  // the typed character of a key press
    EXPECT_EQ(w.Text(205), A("한"));
    // Lists.
    log.messages.clear();
    w.Select(206, 1);
    EXPECT_EQ(w.ListSel(206), 1);
    EXPECT_EQ(w.ListText(206, 1), "two");
    EXPECT_TRUE(std::find(log.messages.begin(), log.messages.end(), MAKEWPARAM(206, LBN_SELCHANGE)) != log.messages.end());
    w.Select(207, 2);
    EXPECT_EQ(w.Text(207), "three");
    // Enter in an edit goes to the default button.
    SetFocus(w.Item(205));
    w.Key(VK_RETURN);
  });
  EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCE(102), 0, ChoiceProc, 0), IDOK);
}

// A radio button the keyboard reaches is chosen as a click chooses it, as on
// Windows: the automatic kind checks itself and tells its dialog BN_CLICKED,
// the plain kind tells it and leaves the check to the dialog. A radio already
// checked, one told not to (BM_SETDONTCLICK) and owner-drawn buttons are only
// focused; Tab lands on a group's checked radio; a mouse press is one click.
TEST_F(UserTest, ARadioTheKeyboardReachesIsClickedAsTheMouseClicksIt) {
  static const DialogControl controls[] = {
      {"BUTTON", "A1", 401, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 5, 5, 50, 10},
      {"BUTTON", "A2", 402, BS_AUTORADIOBUTTON | WS_TABSTOP, 5, 17, 50, 10},
      {"BUTTON", "P1", 411, BS_RADIOBUTTON | WS_GROUP | WS_TABSTOP, 60, 5, 50, 10},
      {"BUTTON", "P2", 412, BS_RADIOBUTTON, 60, 17, 50, 10},
      {"BUTTON", "D1", 421, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 115, 5, 50, 10},
      {"BUTTON", "D2", 422, BS_AUTORADIOBUTTON, 115, 17, 50, 10},
      {"BUTTON", "", 431, BS_OWNERDRAW | WS_GROUP | WS_TABSTOP, 170, 5, 20, 20},
      {"BUTTON", "", 432, BS_OWNERDRAW, 195, 5, 20, 20},
      {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 5, 40, 40, 14},
  };
  static const DialogTemplate t{901, "Radios", WS_POPUP | WS_CAPTION | DS_MODALFRAME, 10, 10, 230, 60, "굴림", 9,
                                controls};
  enum class Do { Key, Focus, Click };
  const struct {
    const char* why;
    int from;  // the control focused first
    Do what;
    int arg;   // the key, or the control focused or clicked
    int focused;
    std::vector<int> clicked;  // BN_CLICKED ids the dialog got
    std::vector<int> checked;  // radios checked after it
  } rows[] = {
      {"an arrow onto an automatic radio", 401, Do::Key, VK_DOWN, 402, {402}, {402, 411, 421}},
      {"an arrow onto a plain radio, which the dialog checks", 411, Do::Key, VK_DOWN, 412, {412}, {401, 411, 421}},
      {"an arrow onto an automatic radio told not to click", 421, Do::Key, VK_RIGHT, 422, {422}, {401, 411, 422}},
      {"the focus set on an unchecked automatic radio", IDOK, Do::Focus, 402, 402, {402}, {402, 411, 421}},
      {"the focus set on an unchecked plain radio", IDOK, Do::Focus, 412, 412, {412}, {401, 411, 421}},
      {"the focus set on a radio told not to click", IDOK, Do::Focus, 422, 422, {}, {401, 411, 421}},
      {"the focus set on a checked radio", IDOK, Do::Focus, 401, 401, {}, {401, 411, 421}},
      {"an arrow between owner-drawn buttons", 431, Do::Key, VK_RIGHT, 432, {}, {401, 411, 421}},
      {"Tab into a group, onto its checked radio", IDOK, Do::Key, VK_TAB, 401, {}, {401, 411, 421}},
      {"a mouse click on an unchecked radio", IDOK, Do::Click, 402, 402, {402}, {402, 411, 421}},
  };
  static std::vector<int>* clicks = nullptr;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    std::vector<int> got;
    Operator op({.on_failure = PLAT_GTEST_FAILURE});
    op.OnCaption("Radios", [&](Win& w) {
      SetFocus(w.Item(r.from));
      clicks = &got;
      if (r.what == Do::Key) w.Key(r.arg);
      else if (r.what == Do::Focus) SetFocus(w.Item(r.arg));
      else w.Click(r.arg);
      clicks = nullptr;
      EXPECT_EQ(w.FocusId(), r.focused);
      std::vector<int> checked;
      for (int id : {401, 402, 411, 412, 421, 422})
        if (w.Checked(id)) checked.push_back(id);
      EXPECT_EQ(checked, r.checked);
      EndDialog(w.hwnd, IDOK);
    });
    plat::ui::DialogBoxTemplate(0, t, 0, [](HWND d, UINT m, WPARAM wp, LPARAM) -> INT_PTR {
      if (m == WM_INITDIALOG) {
        CheckRadioButton(d, 401, 402, 401);
        CheckRadioButton(d, 411, 412, 411);
        CheckRadioButton(d, 421, 422, 421);
        SendDlgItemMessageA(d, 422, BM_SETDONTCLICK, TRUE, 0);
        SetFocus(GetDlgItem(d, IDOK));
        return FALSE;
      }
      if (m == WM_COMMAND && HIWORD(wp) == BN_CLICKED && clicks) clicks->push_back(LOWORD(wp));
      return FALSE;
    }, 0);
    EXPECT_EQ(got, r.clicked);
  }
}

// Enter does what the focused control shows: a focused push button or
// owner-drawn button is pressed itself, any other control presses the
// default button; while an owner-drawn button has the focus no push button
// looks the default. An owner-drawn button's face is laid before its owner
// draws, so a focus frame the owner drew goes with the focus.
TEST_F(UserTest, EnterPressesTheFocusedButtonAndAnOwnerDrawnFocusFrameGoesWithIt) {
  static const DialogControl controls[] = {
      {"EDIT", "", 801, WS_BORDER | WS_TABSTOP, 5, 5, 60, 12},
      {"BUTTON", "Other", 802, BS_PUSHBUTTON | WS_TABSTOP, 70, 5, 40, 14},
      {"BUTTON", "", 803, BS_OWNERDRAW | WS_TABSTOP, 115, 5, 20, 20},
      {"LISTBOX", "", 804, LBS_NOTIFY | WS_BORDER | WS_TABSTOP, 50, 30, 60, 20},
      {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 5, 30, 40, 14},
  };
  static const DialogTemplate t{904, "Pressing", WS_POPUP | WS_CAPTION | DS_MODALFRAME, 10, 10, 140, 55, "굴림", 9,
                                controls};
  static std::vector<int>* pressed = nullptr;
  auto proc = [](HWND, UINT m, WPARAM wp, LPARAM lp) -> INT_PTR {
    if (m == WM_DRAWITEM) {  // the owner draws only the focus, as a picture button's owner adds it
      auto* di = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
      if (di->itemState & ODS_FOCUS) {
        RECT r = di->rcItem;
        InflateRect(&r, -2, -2);
        DrawFocusRect(di->hDC, &r);
      }
      return TRUE;
    }
    if (m == WM_COMMAND && HIWORD(wp) == BN_CLICKED && pressed) pressed->push_back(LOWORD(wp));
    return m == WM_INITDIALOG;
  };
  const struct {
    int focus, key, pressed;
  } rows[] = {
      {801, VK_RETURN, IDOK}, {802, VK_RETURN, 802}, {803, VK_RETURN, 803}, {803, VK_SPACE, 803},
  };
  auto pixels = [](HWND dialog, HWND control) {
    PaintNow(dialog);
    return nimbra::test::ClientPixels(control);
  };
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnCaption("Pressing", [&](Win& w) {
    for (const auto& r : rows) {
      SCOPED_TRACE(testing::Message() << "focus " << r.focus << " key " << r.key);
      std::vector<int> got;
      SetFocus(w.Item(r.focus));
      pressed = &got;
      w.Key(r.key);
      pressed = nullptr;
      EXPECT_EQ(got, std::vector<int>{r.pressed});
    }
    auto looksDefault = [&] { return (GetWindowLongA(w.Item(IDOK), GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON; };
    // Each stop Tab reaches shows the focus (the empty list box too), and
    // looks as before once the focus has left it.
    SetFocus(w.Item(IDOK));
    const auto unfocused803 = pixels(w.hwnd, w.Item(803));
    for (int stop : {801, 802, 803, 804}) {
      SCOPED_TRACE(stop);
      SetFocus(w.Item(IDOK));
      const auto unfocused = pixels(w.hwnd, w.Item(stop));
      SetFocus(w.Item(stop - 1 == 800 ? IDOK : stop - 1));
      w.Key(VK_TAB);
      ASSERT_EQ(w.FocusId(), stop);
      EXPECT_TRUE(pixels(w.hwnd, w.Item(stop)) != unfocused) << "the stop shows no focus";
      EXPECT_EQ(looksDefault(), stop != 802 && stop != 803) << "OK looks the default while Enter presses another";
    }
    w.Key(VK_TAB);
    ASSERT_EQ(w.FocusId(), IDOK);
    EXPECT_TRUE(looksDefault());
    EXPECT_TRUE(pixels(w.hwnd, w.Item(803)) == unfocused803) << "the focus frame stayed after the focus left";
    EndDialog(w.hwnd, IDOK);
  });
  plat::ui::DialogBoxTemplate(0, t, 0, proc, 0);
}

// A dialog disabled under a modal one keeps the control that had the focus
// and gives the focus back to it when the modal one ends, as on Windows.
TEST_F(UserTest, TheFocusComesBackToTheControlThatOpenedAModalBox) {
  static const DialogControl controls[] = {
      {"EDIT", "", 601, WS_BORDER | WS_TABSTOP, 5, 5, 60, 12},
      {"BUTTON", "Ask", 602, BS_PUSHBUTTON | WS_TABSTOP, 70, 5, 40, 14},
  };
  static const DialogTemplate t{902, "Asking", WS_POPUP | WS_CAPTION | DS_MODALFRAME, 10, 10, 120, 30, "굴림", 9,
                                controls};
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnMessageBox("Asked", [](Win& box) { box.Click(IDOK); });
  op.OnCaption("Asking", [](Win& w) {
    EXPECT_EQ(w.FocusId(), 601);
    w.Click(602);
    EXPECT_EQ(w.FocusId(), 602);
    EndDialog(w.hwnd, IDOK);
  });
  plat::ui::DialogBoxTemplate(0, t, 0, [](HWND d, UINT m, WPARAM wp, LPARAM) -> INT_PTR {
    if (m == WM_COMMAND && LOWORD(wp) == 602) MessageBoxA(d, "Asked", "Asking", MB_OK);
    return m == WM_INITDIALOG;
  }, 0);
  EXPECT_EQ(op.MessageBoxes().size(), 1u);
}

// A disabled control draws its text (and its marks) grey, as Windows does:
// nothing in it is darker than the grey of disabled text, while the same
// control enabled draws black.
TEST_F(UserTest, ADisabledControlDrawsItsTextGrey) {
  static const DialogControl controls[] = {
      {"STATIC", "WWW", 701, SS_LEFT, 5, 5, 40, 10},
      {"BUTTON", "WWW", 702, BS_PUSHBUTTON, 50, 5, 40, 14},
      {"BUTTON", "WWW", 703, BS_AUTOCHECKBOX, 95, 5, 45, 10},
      {"BUTTON", "WWW", 704, BS_AUTORADIOBUTTON | WS_GROUP, 145, 5, 45, 10},
      {"BUTTON", "WWW", 705, BS_GROUPBOX | WS_GROUP, 5, 22, 60, 20},
      {"EDIT", "WWW", 706, ES_AUTOHSCROLL, 70, 22, 40, 12},
      {"COMBOBOX", "", 707, CBS_DROPDOWNLIST, 115, 22, 50, 40},
      {"LISTBOX", "", 708, 0, 170, 22, 40, 20},
  };
  static const DialogTemplate t{903, "Greyed", WS_POPUP | WS_CAPTION | DS_MODALFRAME, 10, 10, 220, 50, "굴림", 9,
                                controls};
  // The darkest channel value of the control's client area.
  auto darkest = [](HWND control) {
    RECT r;
    GetClientRect(control, &r);
    int dark = 255;
    for (int y = 0; y < r.bottom; ++y)
      for (int x = 0; x < r.right; ++x) {
        const COLORREF c = plat::testop::ClientPixel(control, x, y);
        dark = std::min({dark, int(GetRValue(c)), int(GetGValue(c)), int(GetBValue(c))});
      }
    return dark;
  };
  const int grey = GetRValue(GetSysColor(COLOR_GRAYTEXT));
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnCaption("Greyed", [&](Win& w) {
    SendDlgItemMessageA(w.hwnd, 703, BM_SETCHECK, BST_CHECKED, 0);
    SendDlgItemMessageA(w.hwnd, 704, BM_SETCHECK, BST_CHECKED, 0);
    SendDlgItemMessageA(w.hwnd, 707, CB_ADDSTRING, 0, LPARAM("WWW"));
    SendDlgItemMessageA(w.hwnd, 707, CB_SETCURSEL, 0, 0);
    SendDlgItemMessageA(w.hwnd, 708, LB_ADDSTRING, 0, LPARAM("WWW"));
    for (int id = 701; id <= 708; ++id) {
      SCOPED_TRACE(id);
      HWND control = w.Item(id);
      EnableWindow(control, TRUE);
      PaintNow(w.hwnd);
      EXPECT_LT(darkest(control), grey - 40) << "enabled, it draws black";
      EnableWindow(control, FALSE);
      PaintNow(w.hwnd);
      EXPECT_GE(darkest(control), grey - 10) << "disabled, nothing darker than grey";
    }
    EndDialog(w.hwnd, IDOK);
  });
  EXPECT_EQ(plat::ui::DialogBoxTemplate(
                0, t, 0, [](HWND, UINT m, WPARAM, LPARAM) -> INT_PTR { return m == WM_INITDIALOG; }, 0),
            IDOK);
}

TEST_F(UserTest, DisabledDefaultButtonIgnoresEnterAndClicks) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnDialog(101, [](Win& w) {
    EnableWindow(w.Item(IDOK), FALSE);
    w.Key(VK_RETURN);
    EXPECT_FALSE(w.Click(IDOK));
    EXPECT_TRUE(IsWindow(w.hwnd));
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, PinProc, 0), IDCANCEL);
}

TEST_F(UserTest, EditStyles) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  static const DialogControl controls[] = {
      {"EDIT", "fixed", 301, ES_READONLY | WS_BORDER | WS_TABSTOP, 5, 5, 80, 12},
      {"EDIT", "", 302, ES_MULTILINE | ES_WANTRETURN | WS_BORDER | WS_TABSTOP, 5, 20, 80, 30},
      {"EDIT", "", 303, ES_PASSWORD | ES_NUMBER | WS_BORDER | WS_TABSTOP, 5, 55, 80, 12},
      {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 90, 5, 40, 14},
  };
  static const DialogTemplate t{900, "Edits", WS_POPUP | WS_CAPTION | DS_MODALFRAME, 10, 10, 140, 75, "굴림", 9, controls};
  op.OnCaption("Edits", [](Win& w) {
    w.Type(301, "xyz");
    EXPECT_EQ(w.Text(301), "fixed");  // read-only ignores typing
    w.Type(302, "ab");
    w.Key(VK_RETURN);  // the multi-line edit asked for Enter
    w.Type(302, "c");
    EXPECT_EQ(w.Text(302), "ab\r\nc");
    EXPECT_EQ(SendDlgItemMessageA(w.hwnd, 302, EM_GETLINECOUNT, 0, 0), 2);
    w.Type(303, "12a3");
    EXPECT_EQ(w.Text(303), "123");  // digits only
    EXPECT_EQ(SendDlgItemMessageA(w.hwnd, 303, EM_GETPASSWORDCHAR, 0, 0), '*');
    char small[3];
    EXPECT_EQ(GetDlgItemTextA(w.hwnd, 303, small, sizeof small), 2u);  // truncated to the buffer
    EXPECT_STREQ(small, "12");
    w.Key(VK_TAB);  // from the last edit to OK
    EXPECT_EQ(w.FocusId(), IDOK);
    w.Key(VK_RETURN);
  });
  EXPECT_EQ(plat::ui::DialogBoxTemplate(0, t, 0, [](HWND d, UINT m, WPARAM wp, LPARAM) -> INT_PTR {
    if (m == WM_COMMAND && LOWORD(wp) == IDOK) EndDialog(d, 900);
    return m == WM_INITDIALOG;
  }, 0), 900);
}

// ---- subclassing, hooks, keyboard state ----
WNDPROC g_prev = nullptr;
int g_subclass_chars = 0;
int g_subclass_clicks = 0;
LRESULT SubclassProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_CHAR) ++g_subclass_chars;
  if (m == WM_LBUTTONDOWN) {
    ++g_subclass_clicks;
    return 1;  // consumed, as a keypad procedure does
  }
  return CallWindowProcA(g_prev, h, m, wp, lp);
}

TEST_F(UserTest, SubclassedEditSeesMessagesAndIsRestored) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  g_subclass_chars = g_subclass_clicks = 0;
  op.OnDialog(101, [](Win& w) {
    HWND edit = w.Item(1001);
    g_prev = (WNDPROC)SetWindowLongPtrA(edit, GWLP_WNDPROC, (LONG_PTR)SubclassProc);
    w.Type(1001, "12");
    EXPECT_TRUE(w.Click(1001));
    EXPECT_EQ(w.Text(1001), "12");
    SetWindowLongPtrA(edit, GWLP_WNDPROC, (LONG_PTR)g_prev);
    w.Type(1001, "3");
    w.Key(VK_RETURN);
  });
  EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, PinProc, 0), IDOK);
  EXPECT_EQ(g_subclass_chars, 2);
  EXPECT_EQ(g_subclass_clicks, 1);
  EXPECT_EQ(log.pin, "123");
}

std::vector<SHORT> g_caps_states;
HHOOK g_kbd = 0;
LRESULT KeyboardHook(int code, WPARAM vk, LPARAM lp) {
  if (code == HC_ACTION && vk == VK_CAPITAL) g_caps_states.push_back(GetKeyState(VK_CAPITAL));
  return CallNextHookEx(g_kbd, code, vk, lp);
}
std::vector<UINT> g_ret_messages;
HHOOK g_ret = 0;
LRESULT ReturnHook(int code, WPARAM wp, LPARAM lp) {
  auto* r = reinterpret_cast<CWPRETSTRUCT*>(lp);
  if (code == HC_ACTION && r->message == WM_MOVE) g_ret_messages.push_back(r->message);
  return CallNextHookEx(g_ret, code, wp, lp);
}

TEST_F(UserTest, ThreadHooksAndCapsLockState) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.SetToggled(VK_CAPITAL, false);
  g_caps_states.clear();
  g_ret_messages.clear();
  g_kbd = SetWindowsHookExA(WH_KEYBOARD, KeyboardHook, 0, GetCurrentThreadId());
  g_ret = SetWindowsHookExA(WH_CALLWNDPROCRET, ReturnHook, 0, GetCurrentThreadId());
  op.OnDialog(101, [&](Win& w) {
    w.Key(VK_CAPITAL);
    EXPECT_EQ(GetKeyState(VK_CAPITAL), 1);  // toggled on, not pressed
    w.Key(VK_CAPITAL);
    EXPECT_EQ(GetKeyState(VK_CAPITAL), 0);
    RECT r;
    GetWindowRect(w.hwnd, &r);
    MoveWindow(w.hwnd, r.left + 10, r.top, r.right - r.left, r.bottom - r.top, TRUE);
    w.Click(IDCANCEL);
  });
  DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, PinProc, 0);
  UnhookWindowsHookEx(g_kbd);
  UnhookWindowsHookEx(g_ret);
  // Down (pressed and toggled), up (toggled), down (pressed), up (neither).
  EXPECT_EQ(g_caps_states, (std::vector<SHORT>{(SHORT)0xFF81, 1, (SHORT)0xFF80, 0}));
  EXPECT_FALSE(g_ret_messages.empty());
}

// ---- plain windows: classes, messages, regions ----
LRESULT CountingProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_USER + 7) return (LRESULT)(wp * 2 + lp);
  return DefWindowProcA(h, m, wp, lp);
}

// Registers the class of CountingProc (48 extra bytes) and creates a popup of it.
HWND CountingWindow() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = CountingProc;
  wc.hInstance = Self();
  wc.lpszClassName = "CapslockClass";
  wc.style = CS_SAVEBITS | CS_DBLCLKS;
  wc.cbWndExtra = 48;
  if (!RegisterClassExA(&wc)) return 0;
  return CreateWindowExA(WS_EX_TOOLWINDOW, "CapslockClass", "balloon", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT,
                         CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, Self(), nullptr);
}

TEST_F(UserTest, AClassRegistersOnceAndItsWindowsKeepExtraBytes) {
  HWND w = CountingWindow();
  ASSERT_NE(w, 0u);
  WNDCLASSEXA again{};
  again.cbSize = sizeof again;
  again.lpfnWndProc = CountingProc;
  again.hInstance = Self();
  again.lpszClassName = "CapslockClass";
  EXPECT_EQ(RegisterClassExA(&again), 0);  // a second registration fails
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(SendMessageA(w, WM_USER + 7, 20, 2), 42);
  EXPECT_EQ(FindWindowA("capslockclass", "balloon"), w);
  SetWindowLongPtrA(w, 8, 0x1234);
  EXPECT_EQ(GetWindowLongPtrA(w, 8), 0x1234);
  DestroyWindow(w);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_TRUE(UnregisterClassA("CapslockClass", Self()));
}

TEST_F(UserTest, PostedAndThreadMessagesComeBackInOrder) {
  HWND w = CountingWindow();
  ASSERT_NE(w, 0u);
  // Any message number.
  PostMessageA(w, 11029, 1, 0);
  PostThreadMessageA(GetCurrentThreadId(), 1071, 5, 6);
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, 11029u);
  EXPECT_EQ(m.hwnd, w);
  ASSERT_TRUE(PeekMessageA(&m, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, 1071u);
  EXPECT_EQ(m.hwnd, 0u);
  DestroyWindow(w);
  EXPECT_TRUE(UnregisterClassA("CapslockClass", Self()));
}

TEST_F(UserTest, AWindowRegionShapesHitTesting) {
  HWND w = CountingWindow();
  ASSERT_NE(w, 0u);
  MoveWindow(w, 100, 100, 60, 40, FALSE);
  ShowWindow(w, SW_SHOWNOACTIVATE);
  EXPECT_NE(GetForegroundWindow(), w);
  SetWindowRgn(w, CreateRoundRectRgn(0, 0, 60, 40, 12, 12), TRUE);
  EXPECT_EQ(WindowFromPoint(POINT{130, 120}), w);
  EXPECT_NE(WindowFromPoint(POINT{100, 100}), w);  // the rounded corner
  DestroyWindow(w);
  EXPECT_TRUE(UnregisterClassA("CapslockClass", Self()));
}

// A window that fills its client area with the colour kept in its user data.
LRESULT CALLBACK FillProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m != WM_PAINT) return DefWindowProcA(h, m, wp, lp);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  RECT r;
  GetClientRect(h, &r);
  HBRUSH b = CreateSolidBrush((COLORREF)GetWindowLongPtrA(h, GWLP_USERDATA));
  FillRect(dc, &r, b);
  DeleteObject(b);
  EndPaint(h, &ps);
  return 0;
}

// A page that repaints itself over a hosted control (which clips its
// children) must leave the control's buttons on the screen.
TEST_F(UserTest, AGrandchildStaysDrawnWhenTheTopWindowRepaints) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = FillProc;
  wc.hInstance = Self();
  wc.lpszClassName = "FillClass";
  ASSERT_TRUE(RegisterClassA(&wc));
  HWND page = CreateWindowExA(0, "FillClass", "", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100, 0, 0, Self(), nullptr);
  HWND control = CreateWindowExA(0, "FillClass", "", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 10, 10, 150, 60, page, 0, Self(), nullptr);
  HWND button = CreateWindowExA(0, "FillClass", "", WS_CHILD | WS_VISIBLE, 100, 10, 40, 20, control, 0, Self(), nullptr);
  ASSERT_TRUE(page && control && button);
  SetWindowLongPtrA(page, GWLP_USERDATA, RGB(255, 255, 255));
  SetWindowLongPtrA(control, GWLP_USERDATA, RGB(128, 128, 128));
  SetWindowLongPtrA(button, GWLP_USERDATA, RGB(0, 160, 0));
  InvalidateRect(page, nullptr, FALSE);
  PaintNow(page);
  ASSERT_EQ(plat::testop::ClientPixel(button, 20, 10), RGB(0, 160, 0));
  for (HWND changed : {page, control}) {
    InvalidateRect(changed, nullptr, FALSE);
    PaintNow(page);
    EXPECT_EQ(plat::testop::ClientPixel(button, 20, 10), RGB(0, 160, 0)) << (changed == page ? "page" : "control");
    EXPECT_EQ(plat::testop::ClientPixel(control, 5, 5), RGB(128, 128, 128));
  }
  DestroyWindow(page);
  EXPECT_TRUE(UnregisterClassA("FillClass", Self()));
}

TEST_F(UserTest, CrossThreadSendAndPost) {
  HWND w = CreateWindowExA(0, "Static", "x", WS_POPUP, 0, 0, 10, 10, 0, 0, 0, nullptr);
  ASSERT_NE(w, 0u);
  DWORD main_tid = GetCurrentThreadId();
  LRESULT got = 0;
  HANDLE t = CreateThread(nullptr, 8192 * 8, [](LPVOID p) -> DWORD {
    auto* args = static_cast<std::pair<HWND, DWORD>*>(p);
    SetWindowTextA(args->first, "from worker");  // a sent message, run on the window's thread
    PostThreadMessageA(args->second, 1802, 7, 0);
    delete args;
    return 0;
  }, new std::pair<HWND, DWORD>(w, main_tid), 0, nullptr);
  MSG m;
  while (GetMessageA(&m, 0, 0, 0)) {
    if (m.message == 1802) {
      got = (LRESULT)m.wParam;
      break;
    }
    DispatchMessageA(&m);
  }
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  EXPECT_EQ(got, 7);
  char buf[32];
  GetWindowTextA(w, buf, sizeof buf);
  EXPECT_STREQ(buf, "from worker");
  DestroyWindow(w);
}

// Another thread (the test operator, the presenter) looks controls up while
// the dialog's own thread adds and removes them.
TEST_F(UserTest, ControlsAreLookedUpSafelyWhileTheirOwnerAddsAndRemovesThem) {
  HWND parent = CreateWindowExA(0, "Static", "p", WS_POPUP, 0, 0, 100, 100, 0, 0, 0, nullptr);
  ASSERT_NE(parent, 0u);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      GetDlgItem(parent, 7);
      GetWindow(parent, GW_CHILD);
      FindWindowExA(parent, 0, "Static", nullptr);
    }
  });
  for (int i = 0; i < 3000; ++i) {
    HWND c = CreateWindowExA(0, "Static", "c", WS_CHILD, 0, 0, 5, 5, parent, (HMENU)(INT_PTR)(i % 16), 0, nullptr);
    if (i % 3) DestroyWindow(c);
  }
  done = true;
  reader.join();
  EXPECT_NE(GetDlgItem(parent, 0), 0u);
  DestroyWindow(parent);
}

// Parents draw owner-drawn buttons and colour their statics; activation and
// showing come in Windows' order.
struct DecorLog {
  std::vector<UINT> order;
  RECT item{};
  UINT state = 0;
  HBITMAP picture = 0;
};
DecorLog* g_decor = nullptr;

INT_PTR DecorProc(HWND d, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_INITDIALOG || m == WM_SHOWWINDOW || m == WM_NCACTIVATE || m == WM_DESTROY) g_decor->order.push_back(m);
  switch (m) {
    case WM_INITDIALOG: return TRUE;
    case WM_DRAWITEM: {
      auto* di = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
      g_decor->item = di->rcItem;
      g_decor->state = di->itemState;
      HDC mem = CreateCompatibleDC(di->hDC);
      HGDIOBJ old = SelectObject(mem, g_decor->picture);
      int x = (di->rcItem.right - di->rcItem.left - 32) / 2, y = (di->rcItem.bottom - di->rcItem.top - 32) / 2;
      TransparentBlt(di->hDC, x, y, 32, 32, mem, 0, 0, 32, 32, RGB(255, 0, 0));
      SelectObject(mem, old);
      DeleteDC(mem);
      return TRUE;
    }
    case WM_CTLCOLORSTATIC:
      if (GetDlgCtrlID((HWND)lp) == 3045) {
        SetTextColor((HDC)wp, RGB(200, 0, 0));
        return (INT_PTR)GetStockObject(WHITE_BRUSH);
      }
      return FALSE;
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK) EndDialog(d, IDOK);
      return TRUE;
  }
  return FALSE;
}

TEST_F(UserTest, OwnerDrawColoursAndActivationOrder) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  HMODULE lib = LoadLibraryA("PlatUserTestDlg.dll");
  DecorLog decor;
  decor.picture = LoadBitmapA(lib, MAKEINTRESOURCE(3161));
  ASSERT_NE(decor.picture, 0u);
  g_decor = &decor;
  op.OnDialog(104, [&](Win& w) {
    HWND b = w.Item(3020);
    RECT r;
    GetClientRect(b, &r);
    PaintNow(w.hwnd);
    EXPECT_EQ(decor.item.right, r.right);
    EXPECT_EQ(plat::testop::ClientPixel(b, r.right / 2, r.bottom / 2), RGB(0, 160, 0));  // the picture
    EXPECT_EQ(plat::testop::ClientPixel(b, 0, 0), GetSysColor(COLOR_3DFACE));         // red left unpainted
    EXPECT_EQ(plat::testop::ClientPixel(w.Item(3045), 58, 2), RGB(255, 255, 255));     // the parent's brush
    w.Click(3020);
    PaintNow(w.hwnd);
    EXPECT_TRUE(decor.state & ODS_FOCUS);
    w.Click(IDOK);
  });
  EXPECT_EQ(DialogBoxParamA(Self(), MAKEINTRESOURCE(104), 0, DecorProc, 0), IDOK);
  ASSERT_GE(decor.order.size(), 4u);
  EXPECT_EQ(decor.order.front(), (UINT)WM_INITDIALOG);
  auto pos = [&](UINT m) { return std::find(decor.order.begin(), decor.order.end(), m) - decor.order.begin(); };
  EXPECT_LT(pos(WM_INITDIALOG), pos(WM_SHOWWINDOW));
  EXPECT_LT(pos(WM_SHOWWINDOW), pos(WM_NCACTIVATE));
  EXPECT_EQ(decor.order.back(), (UINT)WM_DESTROY);
  g_decor = nullptr;
  DeleteObject(decor.picture);
  FreeLibrary(lib);
}

// A modeless progress dialog of another library, stepped by a worker thread
// while the caller pumps its own loop.
TEST_F(UserTest, ModelessDialogDrivenByAWorker) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  HMODULE lib = LoadLibraryA("PlatUserTestDlg.dll");
  static bool done;
  done = false;
  HWND dlg = CreateDialogParamA(lib, MAKEINTRESOURCE(3142), 0, [](HWND d, UINT m, WPARAM wp, LPARAM) -> INT_PTR {
    if (m == 1801) SendDlgItemMessageA(d, 303, PBM_SETPOS, wp, 0);
    if (m == 1802) done = true;
    return m == WM_INITDIALOG;
  }, 0);
  ASSERT_NE(dlg, 0u);
  EXPECT_FALSE(IsWindowVisible(dlg));  // the template has no WS_VISIBLE
  ShowWindow(dlg, SW_SHOW);
  HANDLE t = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
    HWND d = (HWND)(uintptr_t)p;
    for (int i = 1; i <= 5; ++i) PostMessageA(d, 1801, i * 20, 0);
    PostMessageA(d, 1802, 0, 0);
    return 0;
  }, (LPVOID)(uintptr_t)dlg, 0, nullptr);
  MSG m;
  while (!done && GetMessageA(&m, 0, 0, 0))
    if (!IsDialogMessageA(dlg, &m)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  EXPECT_TRUE(done);
  EXPECT_EQ(SendDlgItemMessageA(dlg, 303, PBM_GETPOS, 0, 0), 100);
  // A polling loop also gives handlers their turn: the user cancels.
  static bool cancelled;
  cancelled = false;
  SetWindowLongPtrA(dlg, DWLP_DLGPROC, (LONG_PTR)+[](HWND, UINT m, WPARAM wp, LPARAM) -> INT_PTR {
    if (m == WM_COMMAND && LOWORD(wp) == IDCANCEL) cancelled = true;
    return FALSE;
  });
  op.OnDialog(3142, [](Win& w) { w.Click(2); });
  for (int i = 0; i < 100 && !cancelled; ++i)
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE))
      if (!IsDialogMessageA(dlg, &m)) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
      }
  EXPECT_TRUE(cancelled);
  DestroyWindow(dlg);
  FreeLibrary(lib);
}

// A balloon: an owned tool window of its own class with a region, its own
// frame, a hide timer and an animation bound by name.
struct Balloon {
  HRGN shape = 0;  // the copy kept for painting
  int hides = 0;
};
Balloon* g_balloon = nullptr;

LRESULT BalloonProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_NCCALCSIZE: {
      auto* r = reinterpret_cast<RECT*>(lp);
      InflateRect(r, -8, -8);
      r->top += 20;
      return 0;
    }
    case WM_NCPAINT: {
      HDC dc = GetWindowDC(h);
      HBRUSH bg = CreateSolidBrush(RGB(255, 255, 225)), frame = CreateSolidBrush(RGB(0, 0, 0));
      RECT r;
      GetWindowRect(h, &r);
      OffsetRect(&r, -r.left, -r.top);
      FillRect(dc, &r, bg);
      FrameRgn(dc, g_balloon->shape, frame, 1, 1);
      DeleteObject(bg);
      DeleteObject(frame);
      ReleaseDC(h, dc);
      return 0;
    }
    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(h, &r);
      HBRUSH bg = CreateSolidBrush(RGB(255, 255, 225));
      FillRect((HDC)wp, &r, bg);
      DeleteObject(bg);
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      SetBkMode(dc, TRANSPARENT);
      SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
      DrawIconEx(dc, 2, 0, LoadIconA(0, IDI_EXCLAMATION), 16, 16, 0, 0, DI_NORMAL);
      RECT tr{25, 0, 200, 16};
      std::string t = plat::Utf8ToAnsi("Caps Lock이 켜져 있습니다");
      DrawTextA(dc, t.c_str(), -1, &tr, DT_NOPREFIX);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_TIMER:
      KillTimer(h, wp);
      ShowWindow(h, SW_HIDE);
      ++g_balloon->hides;
      return 0;
  }
  return DefWindowProcA(h, m, wp, lp);
}

TEST_F(UserTest, BalloonWithRegionTimerAndAnimation) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  Balloon b;
  g_balloon = &b;
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_SAVEBITS | CS_DBLCLKS;
  wc.lpfnWndProc = BalloonProc;
  wc.hInstance = Self();
  wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
  wc.lpszClassName = "ToolTipInfoClassEX";
  ASSERT_NE(RegisterClassExA(&wc), 0);
  using Animate = BOOL (*)(HWND, DWORD, DWORD);
  auto animate = reinterpret_cast<Animate>(GetProcAddress(GetModuleHandleA("USER32.DLL"), "AnimateWindow"));
  ASSERT_NE(animate, nullptr);
  HWND bal = 0;
  op.OnDialog(101, [&](Win& w) {
    bal = CreateWindowExA(WS_EX_TOOLWINDOW, "ToolTipInfoClassEX", "", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, w.hwnd, 0, Self(), nullptr);
    ASSERT_NE(bal, 0u);
    RECT er;
    GetWindowRect(w.Item(1001), &er);
    MoveWindow(bal, er.left, er.bottom, 200, 60, FALSE);
    HRGN body = CreateRoundRectRgn(0, 20, 200, 60, 12, 12);
    POINT tail[3] = {{30, 21}, {30, 1}, {50, 21}};
    HRGN tip = CreatePolygonRgn(tail, 3, ALTERNATE);
    CombineRgn(body, body, tip, RGN_OR);
    DeleteObject(tip);
    b.shape = CreateRectRgn(0, 0, 0, 0);
    CombineRgn(b.shape, body, 0, RGN_COPY);
    SetWindowRgn(bal, body, TRUE);
    animate(bal, 300, AW_BLEND);
    EXPECT_TRUE(IsWindowVisible(bal));
    EXPECT_EQ(GetActiveWindow(), w.hwnd);  // shown without taking the activation
    SetTimer(bal, 11026, 5000, nullptr);
    if (const char* keep = getenv("PLAT_SNAPSHOT_DIR")) plat::testop::SnapshotScreenPng(std::filesystem::path(keep) / "balloon.png");
    EXPECT_EQ(plat::testop::WindowPixel(bal, 100, 40), RGB(255, 255, 225));
    EXPECT_EQ(plat::testop::WindowPixel(bal, 30, 10), RGB(0, 0, 0));  // the frame along the tail
    EXPECT_EQ(plat::testop::WindowPixel(bal, 0, 0), RGB(255, 255, 225));  // outside the region: not shown on screen
    EXPECT_NE(WindowFromPoint(POINT{er.left + 1, er.bottom + 1}), bal);
    op.Advance(4999);
    EXPECT_TRUE(IsWindowVisible(bal));
    op.Advance(1);
    EXPECT_FALSE(IsWindowVisible(bal));
    EXPECT_EQ(b.hides, 1);
    w.Click(IDCANCEL);
  });
  DialogBoxParamA(Self(), MAKEINTRESOURCE(101), 0, PinProc, 0);
  EXPECT_FALSE(IsWindow(bal));  // owned windows go with their owner
  DeleteObject(b.shape);
  UnregisterClassA("ToolTipInfoClassEX", Self());
  g_balloon = nullptr;
}

// A snapshot of an edit like `like` (its size, style without the password
// style, and font) showing text, on a window of its own.
bool RenderPlainEdit(HWND like, const char* text, const std::filesystem::path& png) {
  RECT r;
  GetWindowRect(like, &r);
  const int width = r.right - r.left, height = r.bottom - r.top;
  HWND host = CreateWindowExA(0, "STATIC", "", WS_POPUP | WS_VISIBLE, 0, 0, width + 20, height + 20, 0, 0, 0, nullptr);
  HWND plain = CreateWindowExA(GetWindowLongA(like, GWL_EXSTYLE), "EDIT", text,
                               (GetWindowLongA(like, GWL_STYLE) & ~ES_PASSWORD) | WS_CHILD | WS_VISIBLE, 10, 10, width,
                               height, host, 0, 0, nullptr);
  SendMessageA(plain, WM_SETFONT, SendMessageA(like, WM_GETFONT, 0, 0), FALSE);
  const bool ok = plain && plat::testop::SnapshotPng(plain, png);
  DestroyWindow(host);
  return ok;
}

// A dialog with Korean text, a bitmap from its library's resources and a
// focus rectangle, snapshot to PNG (kept in PLAT_SNAPSHOT_DIR when set).
TEST_F(UserTest, SnapshotOfABannerDialog) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  nimbra::test::TempDir tmp;
  const char* keep = getenv("PLAT_SNAPSHOT_DIR");
  std::filesystem::path png = (keep ? std::filesystem::path(keep) : tmp.path()) / "dialog103.png";
  const std::filesystem::path field = tmp.path() / "field.png", stars = tmp.path() / "stars.png",
                              clear = tmp.path() / "clear.png";
  HMODULE lib = LoadLibraryA("PlatUserTestDlg.dll");
  ASSERT_NE(lib, 0u);
  op.OnDialog(103, [&](Win& w) {
    EXPECT_EQ(w.FocusId(), 1001);
    w.Type(1001, "secret");
    w.Key(VK_TAB);  // to OK: a focused push button shows its focus rectangle
    EXPECT_EQ(w.FocusId(), IDOK);
    ASSERT_TRUE(w.Snapshot(png));
    // Repainting the whole dialog from scratch gives the same picture.
    std::filesystem::path again = png.parent_path() / "dialog103-again.png";
    RedrawWindow(w.hwnd, nullptr, 0, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME);
    ASSERT_TRUE(w.Snapshot(again));
    EXPECT_EQ(plat::testop::PngDifference(png, again), 0);
    // The bitmap: 3-D grey became the face colour, the frame the shadow colour, the bar stays blue.
    HWND banner = w.Item(1002);
    RECT br;
    GetClientRect(banner, &br);
    EXPECT_EQ(br.right, 64);  // a bitmap static takes the bitmap's size
    EXPECT_EQ(plat::testop::ClientPixel(banner, 0, 0), GetSysColor(COLOR_3DSHADOW));
    EXPECT_EQ(plat::testop::ClientPixel(banner, 3, 3), GetSysColor(COLOR_3DFACE));
    EXPECT_EQ(plat::testop::ClientPixel(banner, 20, 10), RGB(0, 0, 255));
    // The focus rectangle: every other pixel of its border is the inverted face colour.
    HWND ok = w.Item(IDOK);
    COLORREF face = GetSysColor(COLOR_3DFACE), dot = face ^ 0xFFFFFF;
    EXPECT_EQ(plat::testop::ClientPixel(ok, 4, 4), dot);
    EXPECT_EQ(plat::testop::ClientPixel(ok, 5, 4), face);
    EXPECT_EQ(plat::testop::ClientPixel(ok, 4, 6), dot);
    // The Korean prompt was drawn.
    HWND prompt = w.Item(1003);
    RECT pr;
    GetClientRect(prompt, &pr);
    int ink = 0;
    for (int y = 0; y < pr.bottom; ++y)
      for (int x = 0; x < pr.right; ++x) ink += plat::testop::ClientPixel(prompt, x, y) != face;
    EXPECT_GT(ink, 80);
    // The password shows as stars, never as its text: the field's pixels are
    // those of a plain edit of its size, style and font showing six stars,
    // and differ from that edit showing the text.
    EXPECT_EQ(w.Text(1001), "secret");
    ASSERT_TRUE(plat::testop::SnapshotPng(w.Item(1001), field));
    ASSERT_TRUE(RenderPlainEdit(w.Item(1001), "******", stars));
    ASSERT_TRUE(RenderPlainEdit(w.Item(1001), "secret", clear));
    w.Key(VK_RETURN);
  });
  INT_PTR r = DialogBoxParamA(GetModuleHandleA("PlatUserTestDlg.dll"), MAKEINTRESOURCE(103), 0,
                              [](HWND d, UINT m, WPARAM wp, LPARAM) -> INT_PTR {
                                if (m == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL))
                                  EndDialog(d, LOWORD(wp));
                                return m == WM_INITDIALOG;
                              },
                              0);
  EXPECT_EQ(r, IDOK);
  auto bytes = plat::ReadHostFile(png);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->substr(1, 3), "PNG");
  EXPECT_EQ(plat::testop::PngDifference(field, stars), 0) << "the password field shows six stars";
  EXPECT_GT(plat::testop::PngDifference(field, clear), 0) << "the password field shows its text";
  FreeLibrary(lib);
}

}  // namespace
