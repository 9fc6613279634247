// The password, PIN and ID dialogs through the test operator: texts by kind
// and level, each refusal's box and which fields it clears, what reaches the
// caller, Cancel leaving the caller's buffers alone, and typed secrets wiped
// before their memory is freed. Snapshots of the Korean templates at the end.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "free_check.h"
#include "golden.h"
#include "languages.h"
#include "machine_fixture.h"
#include "password_dialogs.h"
#include "templates.h"

namespace fs = std::filesystem;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;
using plat::testop::Operator;
using plat::testop::Win;

namespace {

using nimbra::test::kEnglish;

// The band colour of each banner picture (as the build draws them); 0 none.
COLORREF BannerColour(int id) {
  switch (id) {
    case 3157: return RGB(0x60, 0x60, 0xA0);
    case 3160: return RGB(0x30, 0x60, 0xC0);
    case 3164: return RGB(0x30, 0x80, 0x90);
    case 3166: return RGB(0x70, 0x90, 0x30);
    case 3167: return RGB(0x90, 0x50, 0x90);
    case 3168: return RGB(0xA0, 0x60, 0x30);
    // CLR_INVALID is 0xFFFFFFFF, a value RGB cannot give, so an id missing from this table matches
    // no drawn colour and the comparison fails.
    default: return CLR_INVALID;
  }
}

// Expected texts are looked up by id when the test runs, so the cases tie a dialog to a string id
// and not to a wording.
std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

// One press of OK with these entries, and the box it should bring (text 0:
// none, the dialog ends or stays silently).
struct Press {
  using Typed = std::vector<std::pair<int, std::string>>;
  // The defaults let a case leave out the trailing parts: a press with entries alone means text 0,
  // so no box is expected and no entry is checked afterwards.
  Press(Typed t, int x = 0, int c = 0, std::vector<int> clr = {}, std::vector<int> kp = {})
      : typed(std::move(t)), text(x), caption(c), cleared(std::move(clr)), kept(std::move(kp)) {}
  // Pairs of control id and text, entered in this order. An empty text just clears the control,
  // and a control not listed stays as the last press left it.
  Typed typed;
  int text, caption;
  std::vector<int> cleared;  // entries empty after the box
  std::vector<int> kept;     // entries that keep their text
};

// The dialog functions block until their dialog ends, so a test first arms the operator, with
// Drive or OnDialog, and then makes the call; the handler's checks run inside that call. The
// password level is a stored setting that outlives a single dialog, so it is saved before each
// test and put back after it.
class PasswordDialogs : public ::testing::Test {
 protected:
  PasswordDialogs() : machine(Spec()) {
    ZRQV_SetLanguage(kEnglish);
    // The old level must be read before SetLevel(2) overwrites it, or the destructor would put
    // back the test's own value. Cases that set no level themselves run at 2.
    get_ENVNUM("passwd_level", &savedLevel);
    SetLevel(2);
  }
  ~PasswordDialogs() override { SetLevel(savedLevel); }
  static MachineSpec Spec() {
    MachineSpec s;
    s.language = kEnglish;
    return s;
  }
  static void SetLevel(int level) { set_ENVNUM("passwd_level", level); }

  // Answers every message box with OK.
  void AnswerBoxes() {
    op.OnAnyBox([](Win& w) { w.Click(IDOK); })
        .Optional("closes any notice; a case may show none");
  }
  // Runs the presses in one dialog; after the last the dialog must have ended
  // (accepted) or is cancelled here.
  void Drive(int templateId, const std::vector<Press>& presses, bool cancelAtEnd = false) {
    AnswerBoxes();
    // This just arms the handler, which runs later, inside the dialog call. The presses are copied
    // into it because the caller's braced list is gone by then.
    op.OnDialog(templateId, [&, presses, cancelAtEnd](Win& w) {
      for (const auto& p : presses) {
        // The operator's list of boxes grows over the whole test, so the count taken before the
        // press is what separates this press's box from earlier ones.
        size_t before = op.MessageBoxes().size();
        for (const auto& [id, text] : p.typed) {
          // Some refusals keep the entries, and typing adds to what is there: without the clear, a
          // kept "123" followed by "123456789" would be read as "123123456789".
          w.Clear(id);
          if (!text.empty()) w.Type(id, text);
        }
        w.Click(IDOK);
        // An accepted press destroys the dialog, so its controls must not be read after this
        // point.
        if (!IsWindow(w.hwnd)) return;
        if (p.text) {
          // This has to be an ASSERT: with no box at all, back() below would read from an empty
          // list.
          ASSERT_EQ(op.MessageBoxes().size(), before + 1) << "no box for " << T(p.text);
          EXPECT_EQ(op.MessageBoxes().back().text, T(p.text));
          EXPECT_EQ(op.MessageBoxes().back().caption, T(p.caption));
          EXPECT_EQ(op.MessageBoxes().back().type, UINT(MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL));
        } else {
          EXPECT_EQ(op.MessageBoxes().size(), before) << "a box where none belongs";
        }
        for (int id : p.cleared) EXPECT_EQ(w.Text(id), "") << "entry " << id;
        for (int id : p.kept) EXPECT_NE(w.Text(id), "") << "entry " << id;
      }
      if (cancelAtEnd) w.Click(IDCANCEL);
    });
  }

  ScratchMachine machine;
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  int savedLevel = 2;
};

TEST_F(PasswordDialogs, NewPasswordTextsByKindAndLevel) {
  // The prompt depends on the kind and the level together: kind 0 shows 10095 at level 2, 10096 at
  // level 3 and 10271 at level 11. Kinds 3 and 4 differ further, with their own title, a first
  // label that ends in " :" and banner 3157.
  struct Row {
    int kind, level, prompt, title;
    std::string label1, label2;
    int banner;
  } rows[] = {
      {0, 2, 10095, 1298, T(1186), T(1232), 3160},  {0, 11, 10271, 1298, T(1186), T(1232), 3160},
      {0, 3, 10096, 1298, T(1186), T(1232), 3160},  {1, 0, 10097, 1298, T(1186), T(1232), 3160},
      {1, 10, 10098, 1298, T(1186), T(1232), 3160}, {1, 11, 10272, 1298, T(1186), T(1232), 3160},
      {2, 2, 10101, 1298, T(1186), T(1232), 3160},  {5, 11, 10273, 1298, T(1186), T(1232), 3160},
      {7, 4, 10102, 1298, T(1186), T(1232), 3160},  {3, 11, 10099, 430, T(430) + " :", T(1369), 3157},
      {4, 2, 10100, 1202, T(1234) + " :", T(1369), 3157},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << r.kind << " level " << r.level);
    SetLevel(r.level);
    op.OnDialog(nimui::kNewPasswordDialog, [&](Win& w) {
      EXPECT_EQ(w.Text(3015), T(r.prompt));
      EXPECT_EQ(w.Caption(), T(r.title));
      EXPECT_EQ(w.Text(1001), T(1298));
      EXPECT_EQ(w.Text(3046), r.label1);
      EXPECT_EQ(w.Text(3047), r.label2);
      EXPECT_EQ(w.Text(IDOK), T(1107));
      EXPECT_EQ(w.Text(IDCANCEL), T(1108));
      // One pixel inside the banner's band is enough to tell which picture was drawn, since each
      // id in BannerColour has a colour of its own.
      EXPECT_EQ(plat::testop::ClientPixel(w.hwnd, 165, 35), BannerColour(r.banner)) << "banner " << r.banner;
      // no on-screen keyboard on this machine: its buttons are gone
      EXPECT_FALSE(w.Visible(1016));
      EXPECT_FALSE(w.Enabled(1017));
      // Something is typed before Cancel, so the untouched buffer below shows that an entry was
      // discarded and not that there was none.
      w.Type(3013, "typed1234");
      w.Click(IDCANCEL);
    });
    char out[16];
    // All 16 bytes are filled, with no terminator, and compared by length. Even a single zero
    // written to out[0] on Cancel would show.
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(ZRGUI_Get_PWD(kEnglish, 0, r.kind, out, sizeof out), 0);
    EXPECT_EQ(std::string(out, sizeof out), std::string(16, 'Z')) << "Cancel touched the caller's buffer";
  }
}

TEST_F(PasswordDialogs, NewPasswordRefusalsInOrderThenAcceptance) {
  // The presses of a row run in one open dialog, in order, and the last one must be accepted. Its
  // text is what the caller's buffer must then hold.
  struct Row {
    int kind, level;
    std::vector<Press> presses;
    std::string accepted;
  };
  const Press empty{{{3013, ""}, {3014, ""}}, 10062, 1369};
  // The order of the checks shows in entries that break two rules: 58 characters against "x" bring
  // the length box 10067, not the mismatch box 10064. A text can pass at one level and fail at
  // another: "abcd1234" is accepted for kind 0 at level 2, but brings 10269 for kind 2 at level
  // 11. Kind 4 has message ids of its own, such as 10066 for the length and 10071 for the
  // mismatch.
  std::vector<Row> rows = {
      {0, 2,
       {empty,
        {{{3013, "ab1"}, {3014, "ab1"}}, 10067, 1216, {3013, 3014}},
        {{{3013, std::string(57, 'a') + "1"}, {3014, "x"}}, 10067, 1216, {3013, 3014}},
        {{{3013, "abcdefgh"}, {3014, "abcdefgh"}}, 10070, 1216, {3013, 3014}},
        {{{3013, "abcd1234"}, {3014, "abcd1235"}}, 10064, 1424, {3013, 3014}},
        {{{3013, "abcd1234"}, {3014, "abcd1234"}}}},
       "abcd1234"},
      {1, 0,
       {{{{3013, "x1234y5z6w"}, {3014, "x1234y5z6w"}}, 10063, 1216},
        {{{3013, "abcd12345"}, {3014, "abcd12345"}}, 10245, 1216},
        {{{3013, "a1b3c5d7e9"}, {3014, "a1b3c5d7e9"}}}},
       "a1b3c5d7e9"},
      {2, 11,
       {{{{3013, "abcd1234"}, {3014, "abcd1234"}}, 10269, 1216},
        {{{3013, "abcde1234"}, {3014, "abcde1234"}}, 10270, 1216},
        {{{3013, "abcd!1234"}, {3014, "abcd!1234"}}}},
       "abcd!1234"},
      {4, 3,
       {{{{3013, ""}, {3014, ""}}, 10065, 1369},
        {{{3013, "ab1"}, {3014, "ab1"}}, 10066, 1216},
        {{{3013, "aaaab1c2"}, {3014, "aaaab1c2"}}, 10069, 1216},
        {{{3013, "abcdefgh"}, {3014, "abcdefgh"}}, 10068, 1216},
        {{{3013, "a1b3c5d7"}, {3014, "a1b3c5d8"}}, 10071, 1424},
        {{{3013, "a1b3c5d7"}, {3014, "a1b3c5d7"}}}},
       "a1b3c5d7"},
      // PINs: 4 to 8 characters, no rule, entries kept (option 4 is not active)
      {3, 2,
       {{{{3013, ""}, {3014, ""}}, 10160, 1369},
        {{{3013, "123"}, {3014, "123"}}, 10161, 1216, {}, {3013, 3014}},
        {{{3013, "123456789"}, {3014, "1"}}, 10161, 1216, {}, {3013, 3014}},
        {{{3013, "1234"}, {3014, "1235"}}, 10162, 1424, {}, {3013, 3014}},
        {{{3013, "1111"}, {3014, "1111"}}}},
       "1111"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << r.kind << " level " << r.level);
    // The level has to be set before the call that opens the dialog, because it decides which
    // rules the presses meet.
    SetLevel(r.level);
    Drive(nimui::kNewPasswordDialog, r.presses);
    char out[64] = "";
    EXPECT_EQ(ZRGUI_Get_PWD(kEnglish, 0, r.kind, out, sizeof out), 1);
    EXPECT_STREQ(out, r.accepted.c_str());
  }
}

TEST_F(PasswordDialogs, EntriesAreReadUpToTheCallersSizeAndASizeBelowOneOpensNothing) {
  char out[6] = "";
  // Sizes 0 and -1 leave no room even for a terminator. No handler is armed for these two calls,
  // which must return 0 by themselves.
  EXPECT_EQ(ZRGUI_Get_PWD(kEnglish, 0, 3, out, 0), 0);
  EXPECT_EQ(ZRGUI_Get_PWD_Single(kEnglish, 0, 6, nullptr, out, -1), 0);
  // With a six-byte buffer each entry is read as five characters and a terminator. "12345678" is
  // therefore read as "12345", equals the second entry and is accepted; read whole, the two would
  // differ and bring the mismatch box.
  Drive(nimui::kNewPasswordDialog, {{{{3013, "12345678"}, {3014, "12345"}}}});
  EXPECT_EQ(ZRGUI_Get_PWD(kEnglish, 0, 3, out, sizeof out), 1);
  EXPECT_STREQ(out, "12345");
}

TEST_F(PasswordDialogs, CourtNewPasswordKeepsItsEntriesAndNamesEachRuleResult) {
  SetLevel(10);
  op.OnDialog(nimui::kCourtNewPasswordDialog, [&](Win& w) {
    EXPECT_EQ(w.Text(3015), T(10249));
    EXPECT_EQ(w.Caption(), T(1317));
    EXPECT_EQ(w.Text(3046), T(1236));
    EXPECT_EQ(w.Text(3047), T(1318));
    w.Click(IDCANCEL);
  });
  // A null buffer gives 0, the same result as the cancelled dialog of the next call.
  EXPECT_EQ(ZRGUI_Get_PWD4Court(kEnglish, 0, 1, nullptr, 8), 0);
  char out[128] = "";
  EXPECT_EQ(ZRGUI_Get_PWD4Court(kEnglish, 0, 1, out, sizeof out), 0);
  SetLevel(2);
  // Unlike kind 0 of ZRGUI_Get_PWD, this dialog leaves both entries in place after a refusal,
  // hence the empty cleared lists and the filled kept ones. The first press types into 3013 alone,
  // as 3014 is still empty in a fresh dialog.
  Drive(nimui::kCourtNewPasswordDialog,
        {{{{3013, ""}}, 10062, 1369},
         {{{3013, "ab1"}, {3014, "ab1"}}, 10244, 1216, {}, {3013, 3014}},
         {{{3013, "abcdefgh"}, {3014, "abcdefgh"}}, 10243, 1216, {}, {3013, 3014}},
         {{{3013, "abcd1234"}, {3014, "abcd9999"}}, 10064, 1424, {}, {3013, 3014}},
         {{{3013, "abcd1234"}, {3014, "abcd1234"}}}});
  EXPECT_EQ(ZRGUI_Get_PWD4Court(kEnglish, 0, 0, out, sizeof out), 1);
  EXPECT_STREQ(out, "abcd1234");
}

TEST_F(PasswordDialogs, SingleTextsByKind) {
  const std::string callers = "Enter the PIN of card 7.";
  // The caller's prompt is passed for every kind but expected for kind 2 alone, so the other rows
  // also show that it is ignored there. Kinds 12 and -1 stand for values without texts of their
  // own: they get 1426 as prompt and title, and no banner.
  struct Row {
    int kind;
    std::string prompt, title, label;
    int banner;
  } rows[] = {
      {0, T(10104), T(1426), T(1186), 3164},          {1, T(10103), T(1426), T(1186), 3164},
      {2, callers, T(1426), T(1186), 3164},           {4, T(10106), T(1426), T(1186), 3164},
      {6, T(10108), T(1426), T(1186), 3164},          {7, T(10109), T(1235), T(1235) + " :", 3167},
      {9, T(10110), T(1236), T(1236) + " :", 3166},   {10, T(10111), T(1233), T(1233) + " :", 3168},
      {13, T(10065), T(1234), T(1234) + " :", 3168},  {12, T(1426), T(1426), T(1186), 0},
      {-1, T(1426), T(1426), T(1186), 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << r.kind);
    op.OnDialog(nimui::kSinglePasswordDialog, [&](Win& w) {
      EXPECT_EQ(w.Text(3015), r.prompt);
      EXPECT_EQ(w.Caption(), r.title);
      EXPECT_EQ(w.Text(3046), r.label);
      COLORREF at = plat::testop::ClientPixel(w.hwnd, 165, 25);
      if (r.banner) {
        EXPECT_EQ(at, BannerColour(r.banner)) << "banner " << r.banner;
      } else {
        // With no picture drawn, the pixel shows the dialog's own face colour, so a stray banner
        // would be noticed.
        EXPECT_EQ(at, GetSysColor(COLOR_BTNFACE)) << "no banner";
      }
      w.Click(IDCANCEL);
    });
    char out[8] = "keep";
    EXPECT_EQ(ZRGUI_Get_PWD_Single(kEnglish, 0, r.kind, callers.c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, "keep");
  }
}

TEST_F(PasswordDialogs, SingleLongPromptIsCutAtACharacterBoundary) {
  // 1,022 ASCII bytes and a two-byte character: the character does not fit.
  std::string prompt = std::string(1022, 'p') + plat::Utf8ToAnsi("가") + "tail";
  op.OnDialog(nimui::kSinglePasswordDialog, [&](Win& w) {
    EXPECT_EQ(w.Text(3015), std::string(1022, 'p'));
    w.Click(IDCANCEL);
  });
  char out[8];
  // Kind 2 is the one that shows the caller's text. The buffer needs no start value, since the
  // dialog is cancelled and nothing reads it.
  EXPECT_EQ(ZRGUI_Get_PWD_Single(kEnglish, 0, 2, prompt.c_str(), out, sizeof out), 0);
}

TEST_F(PasswordDialogs, SingleAcceptsByKind) {
  // The kinds differ in what they refuse. Kind 6 takes a single character but answers an empty
  // entry with a box; kinds 7 and 13 ignore an empty entry, so that press expects no box and a
  // dialog still open for the next one; kind 10 wants 4 to 8 characters, so "123" and "123456789"
  // both bring 10161.
  struct Row {
    int kind;
    std::vector<Press> presses;
    std::string accepted;
  } rows[] = {
      {6, {{{{3013, ""}}, 10062, 1369}, {{{3013, "x"}}}}, "x"},
      {7, {{{{3013, ""}}}, {{{3013, "1"}}}}, "1"},  // an empty PIN is ignored silently
      {13, {{{{3013, ""}}}, {{{3013, "pin"}}}}, "pin"},
      {10,
       {{{{3013, ""}}, 10160, 1369}, {{{3013, "123"}}, 10161, 1216}, {{{3013, "123456789"}}, 10161, 1216},
        {{{3013, "1234"}}}},
       "1234"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << r.kind);
    Drive(nimui::kSinglePasswordDialog, r.presses);
    char out[32] = "";
    EXPECT_EQ(ZRGUI_Get_PWD_Single(kEnglish, 0, r.kind, nullptr, out, sizeof out), 1);
    EXPECT_STREQ(out, r.accepted.c_str());
  }
}

TEST_F(PasswordDialogs, ChangeTextsByKind) {
  const std::string callers = "Change the password of this certificate.";
  // Level 11 changes the prompt of kind 11 from 10051 to 10274 and leaves its labels alone. Kind
  // 12 has a title and labels of its own, kind 2 shows the caller's text, and kind 0 falls back to
  // its title as the prompt.
  struct Row {
    int kind, level;
    std::string prompt;
    int title, old, fresh, again;
  } rows[] = {
      {11, 2, T(10051), 1198, 1205, 1206, 1207}, {11, 11, T(10274), 1198, 1205, 1206, 1207},
      {12, 2, T(10061), 1200, 1201, 1202, 1203}, {2, 2, callers, 1198, 1205, 1206, 1207},
      {0, 2, T(1198), 1198, 1205, 1206, 1207},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << r.kind << " level " << r.level);
    SetLevel(r.level);
    op.OnDialog(nimui::kChangePasswordDialog, [&](Win& w) {
      EXPECT_EQ(w.Text(3015), r.prompt);
      EXPECT_EQ(w.Caption(), T(r.title));
      EXPECT_EQ(w.Text(3228), T(r.old));
      EXPECT_EQ(w.Text(3046), T(r.fresh));
      EXPECT_EQ(w.Text(3047), T(r.again));
      w.Click(IDCANCEL);
    });
    // Both buffers start with text, so a Cancel that emptied or filled either of them would fail
    // the comparisons below.
    char oldPw[128] = "old", newPw[128] = "new";
    EXPECT_EQ(ZRGUI_Change_PWD(kEnglish, 0, r.kind, callers.c_str(), oldPw, newPw), 0);
    EXPECT_STREQ(oldPw, "old");
    EXPECT_STREQ(newPw, "new");
  }
}

TEST_F(PasswordDialogs, ChangeRefusalsClearTheNewFieldsOnly) {
  SetLevel(0);
  // Fills the three entries in the order old (4072), new (3021), new again (3023), so each press
  // below states the whole dialog.
  auto all = [](const char* o, const char* n, const char* a) {
    return std::vector<std::pair<int, std::string>>{{4072, o}, {3021, n}, {3023, a}};
  };
  // Level 0 refuses more than level 2: "zz9876yx1q" has letters, digits and ten characters and
  // still brings 10063. After each refusal the old password must still be there, so the user has
  // to retype just the new one.
  Drive(nimui::kChangePasswordDialog,
        {{all("old-pass1", "", ""), 10062, 1369, {}, {4072}},
         {all("old-pass1", "ab1", "ab1"), 10067, 1216, {3021, 3023}, {4072}},
         {all("old-pass1", "abcdefghij", "abcdefghij"), 10070, 1216, {3021, 3023}, {4072}},
         {all("old-pass1", "zz9876yx1q", "zz9876yx1q"), 10063, 1216, {3021, 3023}, {4072}},
         {all("old-pass1", "a1b3c5d7e9", "a1b3c5d7e8"), 10064, 1424, {3021, 3023}, {4072}},
         {all("old-pass1", "a1b3c5d7e9", "a1b3c5d7e9")}});
  char oldPw[128] = "", newPw[128] = "";
  EXPECT_EQ(ZRGUI_Change_PWD(kEnglish, 0, 11, nullptr, oldPw, newPw), 1);
  EXPECT_STREQ(oldPw, "old-pass1");
  EXPECT_STREQ(newPw, "a1b3c5d7e9");

  SetLevel(2);
  // The rules apply to the new password alone: "0000" passes as the old one, though it is short
  // and has no letter. The first press also shows that an empty new password is reported before
  // the mismatch with "x".
  Drive(nimui::kChangePasswordDialog, {{all("0000", "", "x"), 10065, 1369},
                                       {all("0000", "ab1", "ab1"), 10066, 1216},
                                       {all("0000", "abcdefgh", "abcdefgh"), 10068, 1216},
                                       {all("0000", "abcd1234", "abcd4321"), 10071, 1424},
                                       {all("0000", "abcd1234", "abcd1234")}});
  EXPECT_EQ(ZRGUI_Change_PWD(kEnglish, 0, 12, nullptr, oldPw, newPw), 1);
  EXPECT_STREQ(newPw, "abcd1234");
}

TEST_F(PasswordDialogs, CourtChangeAndItsRuleTexts) {
  auto all = [](const char* o, const char* n, const char* a) {
    return std::vector<std::pair<int, std::string>>{{4072, o}, {3021, n}, {3023, a}};
  };
  // The first dialog is just read and cancelled; the second, armed by Drive further down, goes
  // through the refusals.
  op.OnDialog(nimui::kCourtChangePasswordDialog, [&](Win& w) {
    EXPECT_EQ(w.Caption(), T(1204));
    EXPECT_EQ(w.Text(3015), T(1208));
    w.Click(IDCANCEL);
  });
  char oldPw[128] = "o", newPw[128] = "n";
  EXPECT_EQ(nimui::ChangePasswordForCourt(kEnglish, 0, oldPw, newPw), 0);
  EXPECT_STREQ(oldPw, "o");
  // An empty old password is reported first: the new entry "x" would be too short as well, yet the
  // box is 10062. The rule refusals carry caption 1424 here, while the court's new-password dialog
  // uses 1216 for the same texts 10244 and 10243.
  Drive(nimui::kCourtChangePasswordDialog, {{all("", "x", "x"), 10062, 1369},
                                            {all("old", "ab1", "ab1"), 10244, 1424, {3021, 3023}, {4072}},
                                            {all("old", "abcdefgh", "abcdefgh"), 10243, 1424, {3021, 3023}},
                                            {all("old", "abcd1234", "abcd12345"), 10064, 1424, {3021, 3023}},
                                            {all("old", "abcd1234", "abcd1234")}});
  EXPECT_EQ(nimui::ChangePasswordForCourt(kEnglish, 0, oldPw, newPw), 1);
  EXPECT_STREQ(oldPw, "old");
  EXPECT_STREQ(newPw, "abcd1234");
}

TEST_F(PasswordDialogs, VirtualCardIdAtZeroAndPasswordAt128) {
  op.OnDialog(nimui::kVirtualCardDialog, [&](Win& w) {
    EXPECT_EQ(w.Text(3015), T(10122));
    EXPECT_EQ(w.Caption(), T(1350));
    EXPECT_EQ(w.Text(3279), T(1351));
    EXPECT_EQ(w.Text(3046), T(1352));
    w.Click(IDCANCEL);
  });
  // The function takes no size, so the caller must supply the whole layout: the ID from offset 0
  // and the password from offset 128, both ended by a zero.
  char out[256];
  std::memset(out, 'Z', sizeof out);
  EXPECT_EQ(ZRGUI_Get_VSC_ID(kEnglish, 0, 1, out), 0);
  EXPECT_EQ(out[0], 'Z');
  // Either entry left empty brings the same box, 10062. When the password is the missing one, the
  // ID already typed must stay.
  Drive(nimui::kVirtualCardDialog, {{{{3090, "card-user"}, {3091, ""}}, 10062, 1369, {}, {3090}},
                                    {{{3090, ""}, {3091, "pw"}}, 10062, 1369},
                                    {{{3090, "card-user"}, {3091, "s3cret"}}}});
  EXPECT_EQ(ZRGUI_Get_VSC_ID(kEnglish, 0, 0, out), 1);
  EXPECT_STREQ(out, "card-user");
  EXPECT_STREQ(out + 128, "s3cret");
}

// What was typed is wiped before any block that held it is freed: the
// dialog's buffers, the refusals' message boxes and the cleared edits.
TEST_F(PasswordDialogs, TypedSecretsAreWipedBeforeTheirMemoryIsFreed) {
  static const char kSecret[] = "Wipe9Me8Now7";
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "free() is the sanitizer's";
  // The secret is typed from the static array only: a string holding it
  // would itself be a block freed unwiped.
  auto typeInto = [&](int templateId, std::vector<int> ids, bool mismatchFirst) {
    AnswerBoxes();
    op.OnDialog(templateId, [ids, mismatchFirst](Win& w) {
      if (mismatchFirst) {
        // This refusal puts the secret through the paths an accepted entry skips: the message box,
        // and the clearing of the edits while they hold it.
        w.Type(ids[0], kSecret);
        w.Type(ids[1], "other1234");
        w.Click(IDOK);
      }
      for (int id : ids) {
        w.Clear(id);
        // The secret goes into 4072, 3091, 3013 and 3014. The ID gets "id", and the new password
        // fields 3021 and 3023 get "abcd1234", which passes the rules at level 2.
        w.Type(id, id == 3090 ? "id" : id == 4072 || id == 3091 || id == 3013 || id == 3014 ? kSecret : "abcd1234");
      }
      w.Click(IDOK);
    });
  };
  // The checker has to exist before the first dialog opens, so that it covers every block the four
  // calls free. The result buffers below are arrays on the stack and are not freed, so the secret
  // they end up holding does not count as a hit.
  nimbra::test::FreeChecker check(kSecret);
  char out[64] = "", o[128] = "", n[128] = "", vsc[256] = "";
  typeInto(nimui::kNewPasswordDialog, {3013, 3014}, true);
  EXPECT_EQ(ZRGUI_Get_PWD(kEnglish, 0, 0, out, sizeof out), 1);
  typeInto(nimui::kSinglePasswordDialog, {3013}, false);
  EXPECT_EQ(ZRGUI_Get_PWD_Single(kEnglish, 0, 6, nullptr, out, sizeof out), 1);
  typeInto(nimui::kChangePasswordDialog, {4072, 3021, 3023}, false);
  EXPECT_EQ(ZRGUI_Change_PWD(kEnglish, 0, 0, nullptr, o, n), 1);
  typeInto(nimui::kVirtualCardDialog, {3090, 3091}, false);
  EXPECT_EQ(ZRGUI_Get_VSC_ID(kEnglish, 0, 0, vsc), 1);
  // The secret must really have gone through the dialog; otherwise having no hits would prove
  // nothing.
  EXPECT_STREQ(o, kSecret);
  std::vector<std::string> shown;
  // The operator's list covers the four dialogs together, so one entry means that the mismatch was
  // the sole refusal and the accepted entries brought no box.
  for (const auto& b : op.MessageBoxes()) shown.push_back(b.text);
  EXPECT_EQ(shown, std::vector<std::string>{"The two passwords differ."}) << "the mismatch, and nothing else";
  EXPECT_EQ(check.hits(), 0u) << "first block of " << check.first_hit_size() << " bytes";
}

// Snapshots compared with the images kept in golden/: on a Korean machine,
// and on an English one (code page 1252) in English, where every label must
// read whole too.
void ExpectTheTemplatesLookAsKept(LANGID language, const std::string& suffix) {
  plat::MachineConfig config = ScratchMachine::ConfigFor(nimbra::test::MachineSpec{.language = language});
  // The code page must be set before the machine is built from the config: 949 for language 1042,
  // 1252 for any other.
  config.codepage = language == 1042 ? 949 : 1252;
  ScratchMachine machine{config};
  nimbra::test::TempDir tmp;
  Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
  // Arms the picture for the dialog call on the next line, so the two must stay in pairs. The name
  // is copied into the handler because the string made for the parameter is gone when shoot
  // returns.
  auto shoot = [&](int id, const std::string& name) {
    op.OnDialog(id, [&, name](Win& w) {
      SetFocus(w.Item(IDCANCEL));  // no caret in the picture
      nimui::test::ExpectLooksAsKept(w, tmp.path(), name + suffix + ".png");
      w.Click(IDCANCEL);
    });
  };
  char out[256];
  shoot(nimui::kNewPasswordDialog, "password_3011");
  ZRGUI_Get_PWD(language, 0, 0, out, 128);
  // The same template is taken again with kind 3, whose title, labels and banner differ from those
  // of kind 0; the single dialog below is likewise taken for kinds 6 and 7.
  shoot(nimui::kNewPasswordDialog, "password_3011_pin");
  ZRGUI_Get_PWD(language, 0, 3, out, 128);
  shoot(nimui::kSinglePasswordDialog, "password_3041");
  ZRGUI_Get_PWD_Single(language, 0, 6, nullptr, out, 128);
  shoot(nimui::kSinglePasswordDialog, "password_3041_token");
  ZRGUI_Get_PWD_Single(language, 0, 7, nullptr, out, 128);
  shoot(nimui::kChangePasswordDialog, "password_3078");
  // The two halves of the 256-byte buffer serve as the old and the new password, 128 bytes each,
  // so they do not overlap.
  ZRGUI_Change_PWD(language, 0, 11, nullptr, out, out + 128);
  shoot(nimui::kCourtChangePasswordDialog, "password_5038");
  nimui::ChangePasswordForCourt(language, 0, out, out + 128);
  shoot(nimui::kCourtNewPasswordDialog, "password_5040");
  ZRGUI_Get_PWD4Court(language, 0, 0, out, 128);
  shoot(nimui::kVirtualCardDialog, "password_3096");
  ZRGUI_Get_VSC_ID(language, 0, 0, out);
}

TEST(PasswordDialogsLook, OnAKoreanMachine) { ExpectTheTemplatesLookAsKept(1042, ""); }

TEST(PasswordDialogsLook, OnAnEnglishMachine) { ExpectTheTemplatesLookAsKept(kEnglish, "_en"); }

}  // namespace
