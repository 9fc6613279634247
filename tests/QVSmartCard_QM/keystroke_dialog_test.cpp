// Keystroke protection of the PIN dialogs with fake vendor libraries: each
// row loaded from its place, its calls in order, the PIN taken from the
// vendor; absent libraries and failing set-ups leave the typed text.
#include <QVSmartCard_QM.h>
#include <plat/fs.h>
#include <plat/registry.h>

#include <cstring>

#include "dialog_fixture.h"
#include "free_check.h"
#include "pin.h"
#include "seckey/seckey.h"

using namespace zrsc_test;
using plat::testop::Win;

namespace {

// Ends in a backslash because PlaceFake appends the file name directly to the folder.
std::string SystemFolder() {
  char sys[MAX_PATH] = {};
  GetSystemDirectoryA(sys, sizeof sys);
  return std::string(sys) + "\\";
}

void SetInstallPath(const char* key_name, const char* path) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, key_name, &key), 0);
  // The size counts the terminating zero, which a REG_SZ value is expected to include.
  ASSERT_EQ(RegSetValueExA(key, "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), DWORD(strlen(path) + 1)), 0);
  RegCloseKey(key);
}

// Calls without the activation notices (their number follows the window system).
std::string Without(const std::string& calls, const std::string& name) {
  std::string out;
  size_t i = 0;
  while (i < calls.size()) {
    size_t j = calls.find('\n', i);
    std::string line = calls.substr(i, j - i + 1);
    // Lines are compared by their beginning, so a name also drops its lines that carry arguments,
    // such as "kdfNCActivate 1". Kept lines retain their newline and their order.
    if (line.compare(0, name.size(), name) != 0) out += line;
    i = j + 1;
  }
  return out;
}

class KeystrokeTest : public DialogTest {
 protected:
  // The library asks this utility for the option that selects the vendor row, so each test needs
  // it in place before a dialog opens.
  KeystrokeTest() { PlaceFake("fake_NimbraUtil_QM", "NimbraUtil_QM"); }
  // Clears the password the library was left with, so no test starts with the PIN of the one
  // before.
  void TearDown() override { ZRSC_SetPassword(""); }
  // The option reaches the library as the scripted answer of the utility fake, not through a
  // direct call.
  void Option(int option) { Script("GetSecKeyStrokeOpt", std::to_string(option)); }
  // Runs dialog 101 typing `typed` into the edit; answers the PIN it gave.
  std::string RunDialog(const std::string& typed, int* focus_at_start = nullptr) {
    op_.OnDialog(101, [&](Win& w) {
      // The focus is read before anything is typed, as typing or clicking could move it.
      if (focus_at_start) *focus_at_start = w.FocusId();
      w.Type(1001, typed);
      w.Click(IDOK);
    });
    char out[16] = {};
    EXPECT_EQ(ZRSC_GetPassword2(1042, out), 0);
    return out;
  }
};

TEST_F(KeystrokeTest, EachRowReadsThePinThroughItsVendor) {
  struct Case {
    const char* what;
    int option;
    const char* fake;
    const char* as;
    // An empty folder stands for the system folder, which is asked from the machine when the case
    // runs.
    std::string folder;
    // Variables for the fake without their NIMBRA_FAKE_ prefix. The one whose name contains _OUT
    // also gives the PIN the case expects.
    std::vector<std::pair<std::string, std::string>> script;
    // The vendor's calls only; the GetSecKeyStrokeOpt line that opens each log is added at the
    // comparison.
    std::string calls;
  } cases[] = {
      {"row 1 from the ActiveX folder", 1, "fake_SCSKAppLink", "SCSKAppLink", kActiveX, {{"GetEditTextSCSK_OUT", "v-1"}},
       "LoadSCSK\nInitEditSCSK 1001\nGetEditTextSCSK 1001 128\nUnloadEditSCSK 1001\n"},
      {"row 2", 2, "fake_kdfapi", "kdfapi", kActiveX, {{"kdfGetPassword_OUT", "v-2"}},
       "kdfInitialize\nkdfAddEditCtrl 1001\nkdfGetPassword 1001 128\nkdfFree\n"},
      {"row 3", 3, "fake_npkcrypt", "npkcrypt", kActiveX, {{"NPKGetWindowText_OUT", "v-3"}},
       "NPKOpenDriver\nNPKRegCryptMsg 7 1001 2118\nNPKSetSecOpt 7 1001 2\nNPKGetWindowText 1001 128\nNPKCloseDriver 7\n"},
      {"row 8 from the system folder, success the other way round", 8, "fake_npkcrypt", "npkfxsdk", "",
       {{"NPKGetWindowText_OUT", "v-8"}, {"NPKRegCryptMsg", "0"}},
       "NPKOpenDriver\nNPKRegCryptMsg 7 1001 2118\nNPKSetSecOpt 7 1001 2\nNPKGetWindowText 1001 128\nNPKCloseDriver 7\n"},
      {"row 4 converts the UTF-16 text to CP949", 4, "fake_jrsoftcp", "jrsoftcp", kActiveX,
       {{"GetClientCertPassword_OUT", "한글-4"}},
       "RegisterWithCertClientProtector 36 1 1001\nGetClientCertPassword\n"},
      {"row 5 from the vendor's install path", 5, "fake_mkd20sdk", "mkd20sdk", "C:\\Vendor\\MKD20\\", {{"Mkd20_read_OUT", "v-5"}},
       "Mkd20Sdk_GetObject\nstart C:\\Vendor\\MKD20\\ 0 1 0\nprotect 1001\nread 1001 128\nstop\n"},
      {"row 7", 7, "fake_mkd25sdk", "mkd25sdk", "C:\\Vendor\\MKD25\\", {{"Mkd25_read_OUT", "v-7"}},
       "Mkd25Sdk_GetObjectA\nstart 1 1\nprotect 1001\nread 1001 128\nstop\n"},
  };
  // One path is stored without a closing backslash and the other with one. Both must lead to the
  // library, and row 5 also shows the missing backslash being added before the path is handed to
  // the vendor.
  SetInstallPath("SOFTWARE\\Ahnlab\\ASP\\MyKeyDefense 2.0", "C:\\Vendor\\MKD20");
  SetInstallPath("SOFTWARE\\Ahnlab\\ASP\\MyKeyDefense 2.5", "C:\\Vendor\\MKD25\\");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fakes append to one log, so it is removed to let each case compare its own calls from
    // the first line.
    std::filesystem::remove(log_);
    Option(c.option);
    PlaceFake(c.fake, c.as, c.folder.empty() ? SystemFolder() : c.folder);
    std::string expected;
    for (const auto& [var, value] : c.script) {
      Script(var, value);
      if (var.find("_OUT") != std::string::npos) expected = value;
    }
    int focus = 0;
    // The typed text differs from each vendor's answer, so getting "typed" back would show that
    // the vendor was bypassed.
    std::string pin = RunDialog("typed", &focus);
    // Row 4's vendor delivers UTF-16 and the library hands out CP949, so only that expectation is
    // converted from the UTF-8 of this source.
    EXPECT_EQ(pin, c.option == 4 ? Cp949(expected) : expected);
    EXPECT_EQ(Without(Calls(), "kdfNCActivate"), "GetSecKeyStrokeOpt\n" + c.calls);
    EXPECT_EQ(focus, 1001) << "protected with a driver, the edit still takes the focus when shown";
    if (c.option == 2) {
      EXPECT_NE(Calls().find("kdfNCActivate 1"), std::string::npos) << "activation reaches the vendor";
    }
    // A scripted value must not reach the next case: an NPKRegCryptMsg of 0 means success for row
    // 8 but a refusal for row 3.
    for (const auto& [var, value] : c.script) unsetenv(("NIMBRA_FAKE_" + var).c_str());
  }
}

TEST_F(KeystrokeTest, MissingOrFailingProtectionLeavesTheTypedText) {
  struct Case {
    const char* what;
    int option;
    const char* fake;  // nullptr: nothing placed
    const char* as;
    // An empty variable name means that the fake keeps its default answers.
    std::pair<std::string, std::string> script;
  } cases[] = {
      {"no utility library: option 0, keypad absent", -100, nullptr, nullptr, {}},
      {"a negative option", -1, nullptr, nullptr, {}},
      {"option 9", 9, nullptr, nullptr, {}},
      {"row 6 loads nothing", 6, nullptr, nullptr, {}},
      {"row 1 absent", 1, nullptr, nullptr, {}},
      {"row 1 not ready", 1, "fake_SCSKAppLink", "SCSKAppLink", {"LoadSCSK", "0"}},
      {"row 2 refuses the dialog", 2, "fake_kdfapi", "kdfapi", {"kdfInitialize", "0"}},
      {"row 3 without a driver", 3, "fake_npkcrypt", "npkcrypt", {"NPKOpenDriver", "0"}},
      {"row 3 library missing entry points", 3, "fake_kdfapi", "npkcrypt", {}},
      {"row 8 refuses the control", 8, "fake_npkcrypt", "npkfxsdk", {"NPKRegCryptMsg", "1"}},
      {"row 4 refuses the registration", 4, "fake_jrsoftcp", "jrsoftcp", {"RegisterWithCertClientProtector", "0"}},
      {"row 5 without InstallPath loads nothing", 5, nullptr, nullptr, {}},
      {"row 7 does not start", 7, "fake_mkd25sdk", "mkd25sdk", {"Mkd25_start", "1"}},
  };
  // Only the 2.5 path is registered; the row 5 case depends on the 2.0 key being absent.
  SetInstallPath("SOFTWARE\\Ahnlab\\ASP\\MyKeyDefense 2.5", "C:\\Vendor\\MKD25");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // -100 is a marker of this table and is never scripted: the utility library itself is taken
    // away, so there is nobody to ask for an option.
    if (c.option == -100) std::filesystem::remove(machine_.Host(std::string(kActiveX) + "libNimbraUtil_QM.so"));
    else Option(c.option);
    if (c.fake) {
      std::string folder = c.option == 8 ? SystemFolder() : c.option == 7 ? "C:\\Vendor\\MKD25\\" : kActiveX;
      PlaceFake(c.fake, c.as, folder);
    }
    if (!c.script.first.empty()) Script(c.script.first, c.script.second);
    int focus = 0;
    // Whatever part of the protection fails, the user still gets a working dialog, and the PIN is
    // exactly what was typed.
    EXPECT_EQ(RunDialog("typed", &focus), "typed");
    EXPECT_EQ(focus, 1001);
    if (!c.script.first.empty()) unsetenv(("NIMBRA_FAKE_" + c.script.first).c_str());
    // The later cases need the utility again to receive their option.
    if (c.option == -100) PlaceFake("fake_NimbraUtil_QM", "NimbraUtil_QM");
  }
}

// A library of the vendor's name in the current folder (the user's temp
// folder, which a page can fill) never stands in for the one installed in the
// ActiveX folder: the vendor is loaded there by its full path.
TEST_F(KeystrokeTest, AVendorsNameInTheCurrentFolderNeverRuns) {
  const std::string temp = "C:\\Documents and Settings\\user\\Local Settings\\Temp\\";
  PlaceFake("fake_kdfapi", "npkcrypt", temp);  // no driver entries at all
  // The result tells which library was loaded: only this one has the entry points that deliver
  // "v-3", while the one in the temp folder would leave "typed".
  PlaceFake("fake_npkcrypt", "npkcrypt");
  char before[MAX_PATH] = {};
  // The current folder belongs to the whole process, so it is kept here and restored at the end
  // for the tests that follow.
  ASSERT_GT(GetCurrentDirectoryA(sizeof before, before), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(temp.c_str()));
  Option(3);
  Script("NPKGetWindowText_OUT", "v-3");
  EXPECT_EQ(RunDialog("typed"), "v-3");
  unsetenv("NIMBRA_FAKE_NPKGetWindowText_OUT");
  EXPECT_TRUE(SetCurrentDirectoryA(before));
}

TEST_F(KeystrokeTest, TheKeypadOpensOnTheEditAndItsTextIsThePin) {
  Option(0);
  PlaceFake("fake_SCSKSCKeyLink", "SCSKSCKeyLink");
  Script("SCSK_Create_OUT", "pad-0");
  int focus = 0;
  op_.OnDialog(101, [&](Win& w) {
    // Taken before the click, so this is the focus the dialog opened with.
    focus = w.FocusId();
    w.Click(1001);  // the keypad opens instead of the edit
    EXPECT_EQ(w.Text(1001), "pad-0");
    w.Click(IDOK);
  });
  char out[16] = {};
  ASSERT_EQ(ZRSC_GetPassword2(1042, out), 0);
  EXPECT_STREQ(out, "pad-0");
  EXPECT_EQ(focus, IDOK) << "the keypad row leaves the focus on OK";
  // The whole log is compared, so opening the keypad a second time, for instance on OK, would fail
  // here.
  EXPECT_EQ(Calls(), "GetSecKeyStrokeOpt\nSCSK_Create Enter the password -1 0 1 had=\n");
}

TEST_F(KeystrokeTest, ALapsedDriverControlIsEmptiedAndAFailedOneEndsTheProtection) {
  Option(3);
  PlaceFake("fake_npkcrypt", "npkcrypt");
  // This code marks a lapsed control. Any other one, such as the 5 used below, counts as a real
  // failure.
  Script("NPKGetWindowText_ERR", "E0010004");
  op_.OnMessageBox("Enter the password.", [](Win& b) { b.Click(IDOK); }, 0);
  op_.OnDialog(101, [&](Win& w) {
    w.Type(1001, "typed");
    w.Click(IDOK);  // lapsed: emptied, protection kept with option 0 for the control
    EXPECT_EQ(w.Text(1001), "");
    // The fake's answer can be changed while the dialog is open, so one dialog goes through both
    // failures in turn.
    Script("NPKGetWindowText_ERR", "5");
    w.Type(1001, "again");
    w.Click(IDOK);  // another failure: released
    unsetenv("NIMBRA_FAKE_NPKGetWindowText_ERR");
    w.Type(1001, "plain");
    w.Click(IDOK);
  });
  char out[16] = {};
  ASSERT_EQ(ZRSC_GetPassword2(1033, out), 0);
  EXPECT_STREQ(out, "plain") << "after the release the window text is read";
  // The first read lapses and is followed by NPKSetSecOpt with option 0, the second fails and
  // closes the driver. The third OK adds no line at all, as the PIN then comes from the window.
  EXPECT_EQ(Calls(),
            "GetSecKeyStrokeOpt\nNPKOpenDriver\nNPKRegCryptMsg 7 1001 2118\nNPKSetSecOpt 7 1001 2\n"
            "NPKGetWindowText 1001 128\nNPKSetSecOpt 7 1001 0\nNPKGetWindowText 1001 128\nNPKCloseDriver 7\n");
}

TEST_F(KeystrokeTest, RowFourStartsAfreshAfterARefusedPin) {
  Option(4);
  PlaceFake("fake_jrsoftcp", "jrsoftcp");
  // Nine characters are one more than the dialog accepts, so the first OK is refused although the
  // vendor delivered a text.
  Script("GetClientCertPassword_OUT", "123456789");
  op_.OnMessageBox("The password has at most 8 characters.", [](Win& b) { b.Click(IDOK); });
  op_.OnDialog(101, [&](Win& w) {
    w.Type(1001, "x");
    w.Click(IDOK);
    EXPECT_EQ(w.Text(1001), "") << "the edit is emptied for the new set-up";
    Script("GetClientCertPassword_OUT", "4321");
    // Nothing is typed this time: the edit is empty, and the PIN comes from the vendor alone.
    w.Click(IDOK);
  });
  char out[16] = {};
  ASSERT_EQ(ZRSC_GetPassword2(1033, out), 0);
  EXPECT_STREQ(out, "4321");
  // The registration appears twice because the refused PIN used up the first one; each read is
  // preceded by its own set-up.
  EXPECT_EQ(Calls(),
            "GetSecKeyStrokeOpt\nRegisterWithCertClientProtector 36 1 1001\nGetClientCertPassword\n"
            "RegisterWithCertClientProtector 36 1 1001\nGetClientCertPassword\n");
}

TEST_F(KeystrokeTest, NoFreedBlockHoldsAPinReadThroughAVendor) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator owns free()";
  // Eight characters, the longest PIN the dialog accepts, and distinctive enough not to turn up in
  // a freed block by chance.
  static const char kSecret[] = "Zq7#pN2x";
  struct Case {
    int option;
    const char *fake, *as, *var;
  } cases[] = {
      {4, "fake_jrsoftcp", "jrsoftcp", "GetClientCertPassword_OUT"},
      {0, "fake_SCSKSCKeyLink", "SCSKSCKeyLink", "SCSK_Create_OUT"},
      {1, "fake_SCSKAppLink", "SCSKAppLink", "GetEditTextSCSK_OUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.as);
    Option(c.option);
    PlaceFake(c.fake, c.as);
    Script(c.var, kSecret);
    // Watching starts after the secret has been scripted, so blocks freed while setting the
    // environment are not counted.
    nimbra::test::FreeChecker check(kSecret);
    op_.OnDialog(101, [&](Win& w) {
      // The keypad row gets its text only when the edit is clicked; the other vendors are read on
      // OK.
      if (c.option == 0) w.Click(1001);
      w.Click(IDOK);
    });
    char out[16] = {};
    ASSERT_EQ(ZRSC_GetPassword2(1033, out), 0);
    // Shows that the secret really passed through the library; without it, a count of zero hits
    // would prove nothing.
    EXPECT_STREQ(out, kSecret);
    // Makes the library drop its own copy before the hits are counted, so the release of that copy
    // is covered too.
    ZRSC_SetPassword("");
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(check.hits(), 0u) << "a freed block of " << check.first_hit_size() << " bytes held the PIN";
    unsetenv(("NIMBRA_FAKE_" + std::string(c.var)).c_str());
  }
}

}  // namespace

namespace {

INT_PTR PlainProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// An edit without the password style is left to its window text by the rows
// that protect password controls only.
TEST_F(KeystrokeTest, RowsForPasswordControlsLeaveAPlainEditAlone) {
  // The style lacks ES_PASSWORD, which is what the rows under test look for.
  static const plat::ui::DialogControl kPlain[] = {{"EDIT", "visible text", 1001, ES_AUTOHSCROLL | WS_BORDER, 7, 7, 80, 13}};
  static const plat::ui::DialogTemplate kDialog = {900, "plain", WS_POPUP | WS_CAPTION, 0, 0, 100, 40, "굴림", 9, kPlain};
  SetInstallPath("SOFTWARE\\Ahnlab\\ASP\\MyKeyDefense 2.0", "C:\\Vendor\\MKD20");
  PlaceFake("fake_jrsoftcp", "jrsoftcp");
  PlaceFake("fake_mkd20sdk", "mkd20sdk", "C:\\Vendor\\MKD20\\");
  // Both vendors would answer "vendor", so reading through either one would show in the text
  // below.
  Script("GetClientCertPassword_OUT", "vendor");
  Script("Mkd20_read_OUT", "vendor");
  HWND dlg = plat::ui::CreateDialogTemplate(0, kDialog, 0, &PlainProc, 0);
  ASSERT_NE(dlg, 0u);
  for (int option : {4, 5}) {
    SCOPED_TRACE(option);
    // Without a log from the previous option, the empty expectation for row 4 can hold.
    std::filesystem::remove(log_);
    zrsc::CSecKeyStroke ks;
    // Init still reports success, although the control it was given ends up unprotected.
    ASSERT_EQ(ks.Init(option, dlg, {1001}), 0);
    char out[128] = {};
    EXPECT_EQ(ks.GetPassword(GetDlgItem(dlg, 1001), out, sizeof out), 12) << "the window text's length";
    EXPECT_STREQ(out, "visible text");
    ks.Release();
    // Row 4 makes no vendor call at all. Row 5 still starts and stops its vendor, but with no
    // protect or read line between the two.
    EXPECT_EQ(Calls(), option == 4 ? "" : "Mkd20Sdk_GetObject\nstart C:\\Vendor\\MKD20\\ 0 1 0\nstop\n");
  }
  DestroyWindow(dlg);
}

}  // namespace
