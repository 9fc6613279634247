// The small choice dialogs through the test operator: each answer reaches the
// caller only through its out-parameters, the CSP choice takes the card's or
// the configured provider before it asks, names are allowed in exact case, and
// a typed identification number leaves no freed copy behind.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "choice_dialogs.h"
#include "languages.h"
#include "password_dialogs.h"
#include "free_check.h"
#include "golden.h"
#include "machine_fixture.h"

using plat::testop::Operator;
using plat::testop::Win;

namespace {

using nimbra::test::kEnglish;
constexpr char kBase[] = "Microsoft Base Cryptographic Provider v1.0";
constexpr char kEnhanced[] = "Microsoft Enhanced Cryptographic Provider v1.0";
constexpr char kKeycorp[] = "Keycorp CSP";

// Reads the expected text from the string table by id, in English whatever language a test has
// set, so the checks show that a dialog uses the right string id, not how the string is worded.
std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

// Each test gets a fresh scratch machine and a fresh operator, so files written and handlers left
// by one test do not reach the next.
class ChoiceDialogs : public ::testing::Test {
 protected:
  // The members are constructed before this body runs, so the language is set with the scratch
  // machine already in place.
  ChoiceDialogs() { ZRQV_SetLanguage(kEnglish); }
  // Writes the provider settings that ZRGUI_SelectCSP is expected to pick up. The file stays for
  // the rest of the test, so cases that need no configured provider must run before this call.
  void ConfigureDefaultCsp(const std::string& name) {
    machine.PutFile("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\conf\\Torvane.cfg",
                    "DefaultCSP 1\nProviderName " + name + "\n");
  }
  // Declared before the operator so that it is destroyed after it.
  nimbra::test::ScratchMachine machine;
  // ADD_FAILURE is not fatal: the test is marked as failed and goes on with the operator's dump in
  // its output.
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(ChoiceDialogs, CertificateKindIsTheButtonPressed) {
  for (int button : {nimui::kNationalButton, nimui::kGovernmentButton}) {
    op.OnDialog(nimui::kCertTypeDialog, [&](Win& w) {
      EXPECT_EQ(w.Caption(), T(1209));
      EXPECT_EQ(w.Text(button), T(button == nimui::kNationalButton ? 1211 : 1212));
      w.Close();  // no system menu: only an answer ends it
      ASSERT_TRUE(IsWindow(w.hwnd));
      w.Click(button);
    });
    // Neither button answers -5, so an out-parameter that was never written shows up below.
    int kind = -5;
    EXPECT_EQ(ZRGUI_Select_CertType(kEnglish, 0, &kind), 0);
    EXPECT_EQ(kind, button == nimui::kNationalButton ? 1 : 2);
  }
}

TEST_F(ChoiceDialogs, RemovableKindShowsTheIncomingAnswersAndWritesBackOnOk) {
  struct Case {
    const char* name;
    int kind;           // incoming
    // -2 is this table's own marker: the call then gets a null pointer and the local flag stays
    // -2, which is why outFlag is -2 in that row.
    int flag;           // incoming; -2: null pointer
    bool privateShown, checked, enabled;
    int click;          // 0: none
    int outKind, outFlag;
  } cases[] = {
      {"defaults", 0, 0, false, false, true, 0, 0, 0},
      {"private, checked", 1, 1, true, true, true, 0, 1, 1},
      {"switch to private and tick", 0, 0, false, false, true, nimui::kPrivateRadio, 1, 1},
      {"null flag: box disabled", 1, -2, true, false, false, nimui::kPublicRadio, 0, -2},
      {"flag -1: box disabled", 0, -1, false, false, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    op.OnDialog(nimui::kRemovableTypeDialog, [&](Win& w) {
      EXPECT_EQ(w.Checked(nimui::kPrivateRadio), c.privateShown);
      EXPECT_EQ(w.Checked(nimui::kPublicRadio), !c.privateShown);
      EXPECT_EQ(w.Checked(nimui::kDoNotAskCheck), c.checked);
      EXPECT_EQ(w.Enabled(nimui::kDoNotAskCheck), c.enabled);
      if (c.click) w.Click(c.click);
      // The row that clicks the private radio starts with the box clear, so this one click ticks
      // it and the flag goes from 0 to 1.
      if (c.click == nimui::kPrivateRadio) w.Click(nimui::kDoNotAskCheck);
      w.Click(IDOK);
    });
    int kind = c.kind, flag = c.flag;
    EXPECT_EQ(ZRGUI_RemovableType(kEnglish, 0, &kind, c.flag == -2 ? nullptr : &flag), 0);
    EXPECT_EQ(kind, c.outKind);
    EXPECT_EQ(flag, c.outFlag);
  }
}

// The kind by the keyboard: the arrow keys go round the two radios alone,
// checking each, and Enter answers with the one reached.
TEST_F(ChoiceDialogs, RemovableKindTakesTheArrowKeys) {
  op.OnDialog(nimui::kRemovableTypeDialog, [&](Win& w) {
    // Starting on the public radio, three steps right go private, public, private. The second step
    // proves the wrap-around, and the odd number ends on a kind that differs from the incoming 0.
    SetFocus(w.Item(nimui::kPublicRadio));
    for (int next : {nimui::kPrivateRadio, nimui::kPublicRadio, nimui::kPrivateRadio}) {
      w.Key(VK_RIGHT);
      EXPECT_EQ(w.FocusId(), next);
      EXPECT_TRUE(w.Checked(next));
    }
    // The focus is still on a radio here, so Enter has to answer the dialog without OK being
    // clicked or focused.
    w.Key(VK_RETURN);
  });
  int kind = 0, flag = 0;
  EXPECT_EQ(ZRGUI_RemovableType(kEnglish, 0, &kind, &flag), 0);
  EXPECT_EQ(kind, 1);
}

TEST_F(ChoiceDialogs, IdNumberRefusesEmptyAcceptsAnyTextAndCancelLeavesTheBuffer) {
  // Answers the message box that the empty number raises inside the dialog's own handler; it must
  // be registered before the dialog opens.
  op.OnAnyBox([](Win& w) { w.Click(IDOK); });
  op.OnDialog(nimui::kIdNumberDialog, [&](Win& w) {
    EXPECT_EQ(w.Caption(), T(1306));
    EXPECT_EQ(w.FocusId(), 3099);
    w.Click(IDOK);
    ASSERT_TRUE(IsWindow(w.hwnd)) << "an empty number stays";
    // Checked with ASSERT because back() on an empty list is undefined. A failing ASSERT leaves
    // just this handler, not the test.
    ASSERT_EQ(op.MessageBoxes().size(), 1u);
    EXPECT_EQ(op.MessageBoxes().back().text, T(10094));
    EXPECT_EQ(op.MessageBoxes().back().caption, T(1369));
    EXPECT_EQ(op.MessageBoxes().back().type, UINT(MB_OK | MB_SYSTEMMODAL));
    w.Type(3099, "800101-1234567");
    w.Click(IDOK);
  });
  char out[256];
  // Filled without a terminator, so the string comparison below holds only if the call writes its
  // own.
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(ZRGUI_Get_IDNum(kEnglish, 0, out, sizeof out), 1);
  EXPECT_STREQ(out, "800101-1234567");

  // At most size - 1 characters reach the caller.
  op.OnDialog(nimui::kIdNumberDialog, [&](Win& w) {
    w.Type(3099, "1234567890");
    w.Click(IDOK);
  });
  // Six bytes hold five characters and the terminator, so ten typed digits come back as "12345".
  char small[6];
  EXPECT_EQ(ZRGUI_Get_IDNum(kEnglish, 0, small, sizeof small), 1);
  EXPECT_STREQ(small, "12345");

  op.OnDialog(nimui::kIdNumberDialog, [&](Win& w) {
    w.Type(3099, "999");
    w.Click(IDCANCEL);
  });
  // The typed 999 must not get here: a cancelled dialog returns 0 and leaves the earlier content.
  std::strcpy(out, "kept");
  EXPECT_EQ(ZRGUI_Get_IDNum(kEnglish, 0, out, sizeof out), 0);
  EXPECT_STREQ(out, "kept");
}

TEST_F(ChoiceDialogs, IdNumberLeavesNoFreedCopy) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator owns free()";
  static const char kNumber[] = "7912249876543";
  char out[256] = "";
  // Declared outside the block because the checker ends with it; the count is copied out while the
  // checker still exists.
  size_t hits = 0;
  {
    nimbra::test::FreeChecker check(kNumber);
    op.OnDialog(nimui::kIdNumberDialog, [&](Win& w) {
      w.Type(3099, kNumber);
      w.Click(IDOK);
    });
    // The answer goes to an array on the stack, so the caller's own copy is not a freed block and
    // cannot count as a hit.
    EXPECT_EQ(ZRGUI_Get_IDNum(kEnglish, 0, out, sizeof out), 1);
    hits = check.hits();
  }
  EXPECT_STREQ(out, kNumber);
  EXPECT_EQ(hits, 0u);
}

// 0 means allowed and -1 refused. A null or empty list allows the name, a name in other case or a
// mere prefix such as "Keycorp" does not match, and a null name is refused by a list that has
// entries.
TEST(ProviderAllowed, ComparesWholeNamesInExactCase) {
  struct Case {
    const char* list;
    const char* name;
    int result;
  } cases[] = {
      {nullptr, "Keycorp CSP", 0},
      {"", "Keycorp CSP", 0},
      {"Keycorp CSP", "Keycorp CSP", 0},
      {"A,Keycorp CSP,B", "Keycorp CSP", 0},
      {"keycorp csp", "Keycorp CSP", -1},
      {"Keycorp", "Keycorp CSP", -1},
      {"Keycorp CSP", nullptr, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nimui::IsProviderAllowed(c.list, c.name), c.result) << (c.list ? c.list : "(null)");
}

TEST_F(ChoiceDialogs, CspChoiceTakesTheOnlyAllowedOrTheConfiguredProviderWithoutAsking) {
  nimui::CspProviderTable table;
  // With a null allow list nothing is filtered out, so both name lists must be equal.
  ASSERT_EQ(nimui::EnumRsaFullProviders(nullptr, table), 0);
  EXPECT_EQ(table.allowed, table.names);
  EXPECT_GE(table.names.size(), 3u);

  char provider[256];
  // One allowed provider: no dialog (an unhandled dialog would fail the test).
  std::memset(provider, 0, sizeof provider);
  // Two names are listed but no installed provider is called "Nobody CSP", which leaves one
  // candidate. The temporary string lives until the call has returned.
  EXPECT_EQ(ZRGUI_SelectCSP(0, provider, 0, (std::string("Nobody CSP,") + kKeycorp).c_str()), 0);
  EXPECT_STREQ(provider, kKeycorp);

  // Mode 2 without a configured provider: the buffer as it was.
  std::strcpy(provider, "untouched");
  EXPECT_EQ(ZRGUI_SelectCSP(0, provider, 2, nullptr), 0);
  EXPECT_STREQ(provider, "untouched");

  // From here on a provider is configured. No dialog handler is registered, so both modes have to
  // return without asking.
  ConfigureDefaultCsp(kEnhanced);
  for (int mode : {0, 2}) {
    std::memset(provider, 0, sizeof provider);
    EXPECT_EQ(ZRGUI_SelectCSP(0, provider, mode, nullptr), 0);
    EXPECT_STREQ(provider, kEnhanced) << "mode " << mode;
  }
  // A configured provider the page does not allow is cleared; mode 2 stops there.
  std::strcpy(provider, "stale");
  // kBase is the single allowed name, yet mode 2 does not fall back to it as mode 0 did with
  // Keycorp above: the buffer ends up empty.
  EXPECT_EQ(ZRGUI_SelectCSP(0, provider, 2, kBase), 0);
  EXPECT_STREQ(provider, "");
}

TEST_F(ChoiceDialogs, CspDialogListsAllowedNamesAndOkNeedsARow) {
  const std::string allow = std::string(kBase) + "," + kKeycorp + ",keycorp csp";
  op.OnDialog(nimui::kSelectCspDialog, [&](Win& w) {
    EXPECT_EQ(w.Caption(), T(1338));
    auto rows = w.ReadList(nimui::kCspList);
    ASSERT_EQ(rows.rows.size(), 2u) << "the lower-case entry names nothing";
    EXPECT_EQ(rows.rows[0].cells[0], kBase);
    EXPECT_EQ(rows.rows[1].cells[0], kKeycorp);
    w.Click(IDOK);
    ASSERT_TRUE(IsWindow(w.hwnd)) << "no row chosen";
    EXPECT_EQ(w.Text(nimui::kCspStatus), T(20128));
    // Rows count from 0, so this is the Keycorp row.
    w.ClickRow(nimui::kCspList, 1);
    w.Click(IDOK);
  });
  char provider[256] = "";
  EXPECT_EQ(ZRGUI_SelectCSP(0, provider, 1, allow.c_str()), 0);
  EXPECT_STREQ(provider, kKeycorp);

  // Nothing allowed: an empty list, and Cancel leaves the buffer.
  op.OnDialog(nimui::kSelectCspDialog, [&](Win& w) {
    EXPECT_EQ(w.ReadList(nimui::kCspList).rows.size(), 0u);
    w.Click(IDOK);
    EXPECT_EQ(w.Text(nimui::kCspStatus), T(20128));
    w.Click(IDCANCEL);
  });
  std::strcpy(provider, "as before");
  // The return value is 0 after Cancel as after OK, so a caller can tell them apart only by the
  // unchanged buffer.
  EXPECT_EQ(ZRGUI_SelectCSP(0, provider, 1, "microsoft base cryptographic provider v1.0"), 0);
  EXPECT_STREQ(provider, "as before");
}

TEST_F(ChoiceDialogs, RemovableDriveIsTheChosenEntryOfTheCallersList) {
  char drives[] = "E:\\,F:\\";
  op.OnDialog(nimui::kRemovableDrvDialog, [&](Win& w) {
    EXPECT_EQ(w.Caption(), T(1319));
    EXPECT_EQ(w.ListCount(nimui::kDriveCombo), 2);
    EXPECT_EQ(w.ListSel(nimui::kDriveCombo), 0);
    w.Select(nimui::kDriveCombo, 1);
    w.Click(IDOK);
  });
  // The returned string belongs to the caller and is released with free().
  char* chosen = ZRGUI_Select_RemovableDrv(kEnglish, 0, 2, drives);
  ASSERT_NE(chosen, nullptr);
  EXPECT_STREQ(chosen, "F:\\");
  std::free(chosen);

  // One drive: the dialog ends on its own with it.
  chosen = ZRGUI_Select_RemovableDrv(kEnglish, 0, 1, drives);
  ASSERT_NE(chosen, nullptr);
  EXPECT_STREQ(chosen, "E:\\");
  std::free(chosen);

  // A count of zero or a null list gives null without a dialog.
  EXPECT_EQ(ZRGUI_Select_RemovableDrv(kEnglish, 0, 0, drives), nullptr);
  EXPECT_EQ(ZRGUI_Select_RemovableDrv(kEnglish, 0, 2, nullptr), nullptr);
}

// Each choice dialog as a Korean user sees it, then closed.
TEST_F(ChoiceDialogs, EachDialogLooksAsKeptInKorean) {
  constexpr WORD kKorean = 1042;
  // Replaces the English that the fixture's constructor set.
  ZRQV_SetLanguage(kKorean);
  nimbra::test::TempDir scratch;
  char drives[] = "E:\\,F:\\";
  const std::string allow = std::string(kBase) + "," + kKeycorp;
  struct Case {
    int dialog;
    const char* golden;
    // Each entry opens its dialog with out-parameters of its own; their values are not checked,
    // since the handler cancels every dialog.
    std::function<void()> open;
  } cases[] = {
      {nimui::kCertTypeDialog, "choice_3181.png", [] { int kind = 0; ZRGUI_Select_CertType(kKorean, 0, &kind); }},
      {nimui::kRemovableTypeDialog, "choice_3093.png",
       [] {
         int kind = 0, flag = 0;
         ZRGUI_RemovableType(kKorean, 0, &kind, &flag);
       }},
      {nimui::kIdNumberDialog, "choice_3100.png",
       [] {
         char out[64] = "";
         ZRGUI_Get_IDNum(kKorean, 0, out, sizeof out);
       }},
      {nimui::kSelectCspDialog, "choice_3127.png",
       [&] {
         char provider[256] = "";
         ZRGUI_SelectCSP(0, provider, 1, allow.c_str());
       }},
      {nimui::kRemovableDrvDialog, "choice_3083.png",
       [&] { std::free(ZRGUI_Select_RemovableDrv(kKorean, 0, 2, drives)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    // Without this flag a dialog that never opened would pass, because the picture is compared
    // inside the handler.
    bool shown = false;
    op.OnDialog(c.dialog, [&](Win& w) {
      shown = true;
      nimui::test::ExpectLooksAsKept(w, scratch.path(), c.golden);
      EndDialog(w.hwnd, IDCANCEL);  // 3181 has no cancel button
    });
    c.open();
    EXPECT_TRUE(shown);
  }
}

}  // namespace
