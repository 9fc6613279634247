// The password dialogs' protected entry against the vendor doubles: option 4
// made the default, its fields read through the vendor and registered again
// after a refusal and at the end of each OK press; the on-screen keyboard of
// the new-password dialog, its buttons' focus, its start failure and the
// entries it marks.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client_pixels.h"
#include "fake_calls.h"
#include "languages.h"
#include "machine_fixture.h"
#include "password_dialogs.h"

namespace fs = std::filesystem;
using plat::testop::Operator;
using plat::testop::Win;

namespace {

constexpr char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";
using nimbra::test::kEnglish;

std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

class Protected : public ::testing::Test {
 protected:
  Protected() : machine(Spec()) {
    ZRQV_SetLanguage(kEnglish);
    setenv("NIMBRA_FAKE_LOG", log.string().c_str(), 1);
    EnableSecKeyStroke(nullptr, -1);  // nothing selected
  }
  ~Protected() override {
    ReleaseSecKeyStroke();
    EnableSecKeyStroke(nullptr, -1);
    SetVKeyOpt("QV_VKEY_NO_USE");
    for (const char* v : {"NIMBRA_FAKE_LOG", "NIMBRA_FAKE_GetClientCertPassword_OUT", "NIMBRA_FAKE_TET_StartKeyboard",
                          "NIMBRA_FAKE_TET_GetData_OUT"})
      unsetenv(v);
  }
  static nimbra::test::MachineSpec Spec() {
    nimbra::test::MachineSpec s;
    s.os = nimbra::test::MachineSpec::Os::WinXP;  // lets the doubles lie in the product folder
    s.language = kEnglish;
    return s;
  }
  void Place(const char* fake, const char* as) {
    fs::path to = machine.Host(std::string(kActiveX) + as);
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / fake, to, fs::copy_options::overwrite_existing);
  }
  std::string Calls() const { return nimbra::test::CallLog(log); }

  nimbra::test::TempDir tmp;
  fs::path log = tmp.path() / "calls.log";
  nimbra::test::ScratchMachine machine;
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(Protected, OptionFourIsMadeTheDefaultReadThroughTheVendorAndRegisteredAgain) {
  Place("libfake_jrsoftcp.so", "libjrsoftcp.so");
  setenv("NIMBRA_FAKE_GetClientCertPassword_OUT", "ab1", 1);
  op.OnAnyBox([](Win& w) { w.Click(IDOK); });
  op.OnDialog(nimui::kNewPasswordDialog, [&](Win& w) {
    EXPECT_EQ(GetSecKeyStrokeOpt(), 4);
    EXPECT_EQ(w.FocusId(), nimui::kNewEntry);
    w.Type(3013, "ab1");
    w.Type(3014, "ab1");
    w.Click(IDOK);
    ASSERT_EQ(op.MessageBoxes().size(), 1u);
    EXPECT_EQ(op.MessageBoxes()[0].text, T(10067));
    EXPECT_EQ(w.Text(3013), "");
    EXPECT_EQ(w.Text(3014), "");
    EXPECT_EQ(w.FocusId(), nimui::kNewEntry);
    setenv("NIMBRA_FAKE_GetClientCertPassword_OUT", "abcd1234", 1);
    w.Click(IDOK);  // the vendor hands out what was typed into it, whatever the controls show
  });
  char out[64] = "";
  EXPECT_EQ(ZRGUI_Get_PWD(kEnglish, 0, 0, out, sizeof out), 1);
  EXPECT_STREQ(out, "abcd1234");
  // At start-up, after the refusal, at the end of each of the two presses.
  EXPECT_EQ(Count(Calls(), "RegisterWithCertClientProtector"), 4u) << Calls();
}

TEST_F(Protected, TheOnScreenKeyboardMarksItsEntriesAndReportsAFailedStart) {
  Place("libfake_TransKeyCS.so", "libTransKeyCS.so");
  SetVKeyOpt("QV_VKEY_TRANSKEY&SINGLE&host:443");
  ASSERT_EQ(GetAvailableVKey(), 1);
  op.OnAnyBox([](Win& w) { w.Click(IDOK); });
  op.OnDialog(nimui::kNewPasswordDialog, [&](Win& w) {
    EXPECT_TRUE(w.Visible(1016));
    EXPECT_TRUE(w.Enabled(1017));
    EXPECT_TRUE(IsZRNullKey()) << "the keyboard takes the place of protection";
    // Each keyboard button shows the focus it takes; Enter on the first
    // starts the keyboard as its click does (here the start fails).
    auto shown = [&](int id) {
      plat::ui::PaintNow(w.hwnd);
      return nimbra::test::ClientPixels(w.Item(id));
    };
    for (int button : {1017, 1016}) {
      const std::vector<COLORREF> before = shown(button);
      SetFocus(w.Item(button));
      EXPECT_TRUE(shown(button) != before) << button << " holds the focus and shows nothing of it";
    }
    setenv("NIMBRA_FAKE_TET_StartKeyboard", "-5", 1);
    w.Key(VK_RETURN);
    ASSERT_EQ(op.MessageBoxes().size(), 1u);
    EXPECT_EQ(op.MessageBoxes()[0].text, T(20362));
    EXPECT_EQ(op.MessageBoxes()[0].caption, T(1424));
    setenv("NIMBRA_FAKE_TET_StartKeyboard", "1", 1);
    w.Click(1016);
    w.Click(1017);
    setenv("NIMBRA_FAKE_TET_GetData_OUT", "a1b2c3d4", 1);
    w.Click(IDOK);
  });
  char out[64] = "";
  EXPECT_EQ(ZRGUI_Get_PWD(kEnglish, 0, 0, out, sizeof out), 1);
  EXPECT_STREQ(out, "a1b2c3d4");
  EXPECT_EQ(Count(Calls(), "TET_GetData"), 2u) << Calls();
}

}  // namespace
