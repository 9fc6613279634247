// The on-screen keyboards: what an option selects, each vendor's start and
// password read against its fake, the version check and the install prompt
// (Yes opens the recorded browser window, No gives up quietly).
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/module.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <OskelPKIX_QM.h>

#include "guard_page.h"
#include "util_fixture.h"
#include "keyboard/virtual_keyboard.h"

namespace {

using plat::testop::Operator;
using plat::testop::Win;
using util::VKeyOption;
namespace fs = std::filesystem;

// Every row is parsed against the same `before`, so a url, width or height that the option leaves
// out must come back as 300, 200 and the old address. In the folder name ":" and "," turn into
// "_", so "host:443:a,b" gives "host_443_a_b", while a site part with ".." or a backslash gives no
// folder at all.
TEST(VKeyOptions, EachOptionSelectsItsKeyboardAndKeepsWhatItLeavesOut) {
  VKeyOption before;
  before.url = "https://old.example/install";
  before.width = 300;
  before.height = 200;
  struct {
    const char* option;
    int vendor, multi;
    const char* folder;
    const char* url;
    int width, height;
    const char* version;
  } cases[] = {
      {"QV_VKEY_TRANSKEY&SINGLE&host:443:a,b", 1, 0, "host_443_a_b", "https://old.example/install", 300, 200, "1.0.0.1"},
      {"qv_vkey_transkey&multi&host:443", 1, 1, "host_443", "https://old.example/install", 300, 200, "1.0.0.1"},
      {"QV_VKEY_TRANSKEY&single", 1, 0, "", "https://old.example/install", 300, 200, "1.0.0.1"},
      {"QV_VKEY_TRANSKEY", 1, 1, "", "https://old.example/install", 300, 200, "1.0.0.1"},
      {"QV_VKEY_TRANSKEY&SINGLE&..:443:x", 1, 0, "", "https://old.example/install", 300, 200, "1.0.0.1"},
      {"QV_VKEY_TRANSKEY&SINGLE&a\\b:1", 1, 0, "", "https://old.example/install", 300, 200, "1.0.0.1"},
      {"QV_VKEY_USAFEON&&", 2, 1, "", "https://old.example/install", 300, 200, "1.0.0.1"},
      {"QV_VKEY_USAFEON&https://new.example/i|640,480&2.1.0.3", 2, 1, "", "https://new.example/i", 640, 480,
       "2.1.0.3"},
      {"QV_VKEY_USAFEON&https://new.example/i", 2, 1, "", "https://new.example/i", 300, 200, "1.0.0.1"},
      {"QV_VKEY_NO_USE", 0, 1, "", "https://old.example/install", 300, 200, "1.0.0.1"},
      {"OTHER&x", 0, 1, "", "https://old.example/install", 300, 200, "1.0.0.1"},
      {"", 0, 1, "", "https://old.example/install", 300, 200, "1.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    VKeyOption o = util::ParseVKeyOption(c.option, before);
    EXPECT_EQ(o.vendor, c.vendor);
    EXPECT_EQ(o.multi_input, c.multi);
    EXPECT_EQ(o.image_folder, c.folder);
    EXPECT_EQ(o.url, c.url);
    EXPECT_EQ(o.width, c.width);
    EXPECT_EQ(o.height, c.height);
    EXPECT_EQ(o.version, c.version);
  }
  // Only the first 511 characters count; fields keep their widths.
  std::string long_url = "QV_VKEY_USAFEON&https://" + std::string(400, 'u') + "&" + std::string(40, '9');
  // The option is 465 characters long, under the 511 limit, so both cuts come from the field
  // widths: the 408-character address is cut to 255 and the 40 nines to 31.
  VKeyOption o = util::ParseVKeyOption(long_url, before);
  EXPECT_EQ(o.url.size(), 255u);
  EXPECT_EQ(o.version.size(), 31u);
  // The prefix takes 24 characters and the h's 486, so the colon is the 511th and "443" falls
  // beyond the limit. The folder is then the h's alone, with no trailing "_".
  EXPECT_EQ(util::ParseVKeyOption("QV_VKEY_TRANSKEY&SINGLE&" + std::string(486, 'h') + ":443", before).image_folder,
            std::string(486, 'h'));
}

// Fixture for the keyboard tests. OnMachine is a base and so is built before this constructor runs
// and torn down after this destructor, which means the scratch machine exists whenever a fake is
// placed or a keyboard is closed.
class VKey : public ::testing::Test, public utiltest::OnMachine {
 protected:
  VKey() {
    char sys[MAX_PATH] = {0};
    GetSystemDirectoryA(sys, sizeof sys);
    system_dir_ = sys;
    owner_ = CreateWindowExA(0, "STATIC", "owner", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, 0, 0, 0, nullptr);
    // The control id 1001 is what the TransKey fake writes in its call log, so the expected log
    // line depends on it.
    edit_ = CreateWindowExA(0, "EDIT", "typed", WS_CHILD | ES_PASSWORD, 10, 10, 100, 20, owner_, (HMENU)1001, 0,
                            nullptr);
    // The copy must come before the load: the file placed as libieframe.so is the one that
    // LoadLibraryA is to find under the name ieframe.dll.
    Place("libfake_ieframe.so", system_dir_ + "\\libieframe.so");
    browser_ = LoadLibraryA((system_dir_ + "\\ieframe.dll").c_str());  // in place of the system's browser module
    // The platform maps the system name to its own HTML view where that is
    // built; only the double records what it was asked to open.
    recording_browser_ = browser_ && GetProcAddress(browser_, "FakeBrowserDouble");
  }
  // SetVKeyOpt takes no handle, so the selected keyboard belongs to the library and not to the
  // fixture; it is reset here to keep one test's choice out of the next. Destroying the owner
  // window also destroys its child edit control.
  ~VKey() override {
    FinalVirKeyBrd();
    SetVKeyOpt("QV_VKEY_NO_USE");
    if (browser_) FreeLibrary(browser_);
    DestroyWindow(owner_);
  }
  // copy_file creates no directories, so the target folder must already exist on the machine.
  void Place(const char* fake, const std::string& winpath) {
    fs::copy_file(nimbra::test::BuildFakesDir() / fake, machine.Host(winpath), fs::copy_options::overwrite_existing);
  }
  void PlaceSafeOn(const char* fake) { Place(fake, system_dir_ + "\\libLaunchSafeOn.so"); }
  // Answers the install prompt and records its text.
  void AnswerPrompt(int button) {
    // Register the answer before calling Start(), because the message box holds that call until a
    // button is clicked.
    op_.On([](Win& w) { return w.IsMessageBox(); }, [button](Win& w) { w.Click(button); });
  }
  // The 5 set here is the second number in the fake's TET_StartKeyboard log line. The control is
  // the same one that the tests later pass to GetPwdFromVirKey.
  int Start() {
    VirKeyBrdRequest r{};
    r.control = edit_;
    r.option = 5;
    return StartVirKeyBrd(&r);
  }
  std::string Text() {
    char buf[64] = {0};
    GetWindowTextA(edit_, buf, sizeof buf);
    return buf;
  }

  std::string system_dir_;
  HWND owner_ = 0, edit_ = 0;
  HMODULE browser_ = 0;
  bool recording_browser_ = false;
  Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(VKey, TransKeyStartsWithTheSitesImagesAndHandsBackTheTypedPassword) {
  Place("libfake_TransKeyCS.so", std::string(utiltest::kActiveX) + "libTransKeyCS.so");
  // The last folder is the image folder parsed from the option set below, so the two must be
  // changed together. Only the background image is put there.
  const std::string site = "C:\\Users\\user\\AppData\\LocalLow\\Brenmoor\\TarvokWeb\\ActiveX\\Download\\host_443_a_b\\";
  machine.PutFile(site + "nimbra_vkey_bg.png", "png");

  SetVKeyOpt("QV_VKEY_TRANSKEY&SINGLE&host:443:a,b");
  EXPECT_EQ(GetAvailableVKey(), 1);
  // A variable named after the function sets the fake's return value, and the same name with _OUT
  // sets the text it hands back. Start() passes the vendor's 7 through unchanged.
  Script("NIMBRA_FAKE_TET_StartKeyboard", "7");
  EXPECT_EQ(Start(), 7);
  // The placeholder image is missing: its path goes empty.
  EXPECT_NE(Calls().find("TET_StartKeyboard 1001 5 [" + site + "nimbra_vkey_bg.png] [] 0"), std::string::npos)
      << Calls();

  Script("NIMBRA_FAKE_TET_GetData_OUT", "secret");
  char pwd[256] = {0};
  EXPECT_EQ(GetPwdFromVirKey(edit_, pwd, 255), 0);
  EXPECT_STREQ(pwd, "secret");
  // The limit is on the size argument itself: 255 is accepted, but 256 is refused with -102 even
  // though the buffer has that much room.
  EXPECT_EQ(GetPwdFromVirKey(edit_, pwd, 256), -102);
  EXPECT_EQ(GetPwdFromVirKey(edit_, pwd, -1), -102);
  const std::string calls = Calls();
  // The log has one line per vendor call, here the start and the one accepted read.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2) << "the oversized reads never reach the vendor";

  // After the keyboard is closed a read gives -101, the code that Start() gives when there is no
  // keyboard to use.
  FinalVirKeyBrd();
  EXPECT_EQ(GetPwdFromVirKey(edit_, pwd, 255), -101);
}

// TransKey is not told the caller's size; a password longer than the
// dialogs' 128-byte buffer must not reach past it, nor arrive cut.
TEST_F(VKey, ATransKeyPasswordLongerThanTheBufferIsRefusedWithinIt) {
  Place("libfake_TransKeyCS.so", std::string(utiltest::kActiveX) + "libTransKeyCS.so");
  SetVKeyOpt("QV_VKEY_TRANSKEY&SINGLE&host:443");
  ASSERT_EQ(GetAvailableVKey(), 1);
  ASSERT_EQ(Start(), 0);
  nimbra::test::GuardedBuffer pwd(128);
  ASSERT_NE(pwd.data(), nullptr);
  // 200 characters cannot fit in 128 bytes, so the read fails and leaves an empty string instead
  // of the first part of the password.
  Script("NIMBRA_FAKE_TET_GetData_OUT", std::string(200, 'p').c_str());
  EXPECT_EQ(GetPwdFromVirKey(edit_, pwd.data(), 128), -102);
  EXPECT_STREQ(pwd.data(), "");
  // The longest password that fits: 127 characters and the terminator fill the 128 bytes exactly.
  Script("NIMBRA_FAKE_TET_GetData_OUT", std::string(127, 'p').c_str());
  EXPECT_EQ(GetPwdFromVirKey(edit_, pwd.data(), 128), 0);
  EXPECT_EQ(std::string(pwd.data()), std::string(127, 'p'));
}

// A missing TransKey module gives -101 with no message box, whereas a missing UsafeOn leads to the
// install prompt.
TEST_F(VKey, WithoutItsModuleTransKeyGivesUpAndNoneIsSelectedGivesUpToo) {
  SetVKeyOpt("QV_VKEY_TRANSKEY&SINGLE&host:443");
  EXPECT_EQ(Start(), -101);
  SetVKeyOpt("QV_VKEY_NO_USE");
  EXPECT_EQ(GetAvailableVKey(), 0);
  EXPECT_EQ(Start(), -101);
  EXPECT_EQ(StartVirKeyBrd(nullptr), -101);
  EXPECT_TRUE(op_.MessageBoxes().empty());
}

TEST_F(VKey, UsafeOnOfTheRequiredVersionStartsAndSetsTheControlsText) {
  PlaceSafeOn("libfake_LaunchSafeOn_1001.so");
  SetVKeyOpt("QV_VKEY_USAFEON&https://install.example/safeon|640,480&1.0.0.1");
  EXPECT_EQ(GetAvailableVKey(), 2);
  // The text the vendor hands out at the start replaces the control's "typed"; the password itself
  // is read separately through GetPwdFromVirKey.
  Script("NIMBRA_FAKE_SafeOnStartActiveX_OUT", "****");
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(Text(), "****");
  Script("NIMBRA_FAKE_SafeOnGetDecryptString_OUT", "pw");
  char pwd[64] = {0};
  EXPECT_EQ(GetPwdFromVirKey(edit_, pwd, sizeof pwd), 0);
  EXPECT_STREQ(pwd, "pw");
  EXPECT_TRUE(op_.MessageBoxes().empty());
}

// With an old or missing module, No gives 0 and Yes gives -107. When the module is there but its
// start fails, both answers give -107.
TEST_F(VKey, AnOldOrMissingOrFailingUsafeOnOffersTheInstallPage) {
  struct {
    const char* fake;  // nullptr: none installed
    const char* start_answer;
    int button, result;
    bool browser;
  } cases[] = {
      {"libfake_LaunchSafeOn.so", nullptr, IDNO, 0, false},  // 1.0.0.0 below the required 1.0.0.1
      {"libfake_LaunchSafeOn.so", nullptr, IDYES, -107, true},
      {nullptr, nullptr, IDNO, 0, false},
      {nullptr, nullptr, IDYES, -107, true},
      {"libfake_LaunchSafeOn_1001.so", "-1", IDNO, -107, false},  // a failed start asks, and says so whatever the answer
      {"libfake_LaunchSafeOn_1001.so", "-1", IDYES, -107, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.fake ? c.fake : "none") << " button " << c.button);
    // The rows share one machine, so the previous row's module has to go before a row that expects
    // none installed.
    fs::remove(machine.Host(system_dir_ + "\\libLaunchSafeOn.so"));
    if (c.fake) PlaceSafeOn(c.fake);
    if (c.start_answer) Script("NIMBRA_FAKE_SafeOnStartActiveX", c.start_answer);
    // Clearing the log keeps a browser call of an earlier row from counting for this one.
    fs::remove(log);
    SetVKeyOpt("QV_VKEY_USAFEON&https://install.example/safeon|640,0&");
    AnswerPrompt(c.button);
    // The operator's list of boxes grows across the rows, so the check is that this start adds
    // exactly one.
    size_t before = op_.MessageBoxes().size();
    EXPECT_EQ(Start(), c.result);
    ASSERT_EQ(op_.MessageBoxes().size(), before + 1);
    const auto& box = op_.MessageBoxes().back();
    char caption[256] = {0}, format[1024] = {0};
    // The expected texts are loaded from the library's own string table in the current language,
    // so the comparison does not depend on which language is set. The format takes the product
    // name twice.
    ZRQV_LoadString(ZRQV_GetLanguage(), 0, 1278, 0, caption, sizeof caption);
    ZRQV_LoadString(ZRQV_GetLanguage(), 0, 10267, 0, format, sizeof format);
    char want[1200];
    std::snprintf(want, sizeof want, format, "UsafeOn", "UsafeOn");
    EXPECT_EQ(box.caption, caption);
    EXPECT_EQ(box.text, want);
    // The low four bits of a message box type hold its button set; the mask drops the icon and
    // other flags.
    EXPECT_EQ(box.type & 0xF, static_cast<UINT>(MB_YESNO));
    // The page opens at (10, 10), a size that is not positive taking 450.
    if (recording_browser_) {
      // Comparing with c.browser checks both directions: the call must be logged after Yes and
      // must be absent after No.
      EXPECT_EQ(Calls().find("PlatHtmlOpenBrowser https://install.example/safeon 10 10 640 450") != std::string::npos,
                c.browser)
          << Calls();
    }
    FinalVirKeyBrd();
    // A scripted answer otherwise lasts until the fixture is destroyed and would make the start
    // fail in any row that follows.
    unsetenv("NIMBRA_FAKE_SafeOnStartActiveX");
  }
}

// No UsafeOn module is placed, so each start reaches the install prompt. Yes still returns -107,
// as it does for a web address, but no browser call may be logged for a file address, a bare path
// or a script.
TEST_F(VKey, AnInstallPageThatIsNoWebAddressIsNeverOpened) {
  for (const char* url : {"file:///C:/Windows/System32/calc.exe", "C:\\Windows\\notepad.exe", "javascript:x"}) {
    SCOPED_TRACE(url);
    fs::remove(log);
    SetVKeyOpt((std::string("QV_VKEY_USAFEON&") + url + "|100,100&").c_str());
    AnswerPrompt(IDYES);
    EXPECT_EQ(Start(), -107);  // the prompt was answered; the user retries
    EXPECT_EQ(Calls().find("PlatHtmlOpenBrowser"), std::string::npos) << Calls();
  }
}

}  // namespace
