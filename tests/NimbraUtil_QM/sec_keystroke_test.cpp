// Secure keystroke: which rows count as installed and where, each bound row
// against its vendor fake (calls in order, text read through the vendor), the
// failure rules, and the bounds on counts and buffers.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/secure.h>
#include <plat/user.h>

#include <cstring>
#include <string>

#include "free_check.h"
#include "util_fixture.h"

namespace {

namespace fs = std::filesystem;

class SecKey : public ::testing::Test, public utiltest::OnMachine {
 protected:
  // An NT 5 machine lets the test register the vendors' install paths.
  SecKey() : OnMachine(nimbra::test::MachineSpec::Os::WinXP) {
    char sys[MAX_PATH] = {0};
    GetSystemDirectoryA(sys, sizeof sys);
    system_dir_ = std::string(sys) + "\\";
    dialog_ = CreateWindowExA(0, "STATIC", "dialog", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, 0, 0, 0, nullptr);
    edit_ = CreateWindowExA(0, "EDIT", "typed", WS_CHILD | ES_PASSWORD, 10, 10, 100, 20, dialog_, (HMENU)1001, 0, nullptr);
    plain_ = CreateWindowExA(0, "EDIT", "plain", WS_CHILD, 10, 40, 100, 20, dialog_, (HMENU)1002, 0, nullptr);
  }
  ~SecKey() override {
    ReleaseSecKeyStroke();
    EnableSecKeyStroke(nullptr, -1);
    SetKeyPadTitles(0);
    DestroyWindow(dialog_);
  }
  // The fake `fake` as the module `name` ("kdfapi") in the Windows folder `folder`.
  void Place(const char* fake, const char* name, const std::string& folder) {
    fs::path to = machine.Host(folder + "lib" + name + ".so");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / (std::string("libfake_") + fake + ".so"), to,
                  fs::copy_options::overwrite_existing);
  }
  void SetInstallPath(const char* key_name, const char* path) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, key_name, &key), 0);
    ASSERT_EQ(RegSetValueExA(key, "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), DWORD(strlen(path) + 1)), 0);
    RegCloseKey(key);
  }
  std::string Text(HWND h) {
    char buf[64] = {0};
    GetWindowTextA(h, buf, sizeof buf);
    return buf;
  }
  void ClearCalls() { fs::remove(log); }

  std::string system_dir_;
  HWND dialog_ = 0, edit_ = 0, plain_ = 0;
};

TEST_F(SecKey, EachRowCountsAsInstalledWhereItsVendorPutsIt) {
  Place("kdfapi", "kdfapi", system_dir_);                 // on the search path
  Place("SCSKAppLink", "SCSKAppLink", utiltest::kActiveX);  // in the install folder
  Place("npkfxsdk", "npkfxsdk", system_dir_);
  SetInstallPath("SOFTWARE\\Ahnlab\\ASP\\MyKeyDefense 2.5", "C:\\Vendor\\MKD25");
  struct {
    const char* name;
    int index, result;
  } cases[] = {
      {"qv_sks_kings_driver", 0, 2}, {nullptr, 1, 1},   {"QV_SKS_AHNLAB_AOS", 3, 7}, {nullptr, 8, 8},
      {nullptr, 3, -1},  // npkcrypt is nowhere
      {nullptr, 5, -1},  // no 2.0 install path
      {"QV_SKS_NONE", 2, -1}, {"", 9, -1},  {nullptr, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.name ? c.name : "(null)") << " " << c.index);
    ASSERT_EQ(EnableSecKeyStroke(nullptr, 6), 6);
    EXPECT_EQ(EnableSecKeyStroke(c.name, c.index), c.result);
    EXPECT_EQ(GetSecKeyStrokeOpt(), c.result);
    EXPECT_EQ(IsSecKeyAvailable(), c.result >= 0 ? 1 : 0);
    EXPECT_EQ(IsZRNullKey(), 0);
  }
  for (unsigned i = 0; i < 11; ++i) EXPECT_EQ(IsKeyStrokeAvailable(i), i < 9 && i != 6 ? 1 : 0) << i;
}

TEST_F(SecKey, NoProtectionRowTouchesNeitherVendorNorControls) {
  EXPECT_EQ(EnableSecKeyStroke("QV_SKS_ZRVIRTUAL_DRIVER", 0), 6);
  EXPECT_EQ(IsZRNullKey(), 1);
  EXPECT_EQ(InitSecKeyStroke(dialog_, 1, 1001), 0);
  char buf[8] = "x";
  EXPECT_EQ(GetSecPassword(edit_, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "x");
  EXPECT_EQ(Calls(), "");
}

TEST_F(SecKey, DriversRegisterEachControlReadThroughTheVendorAndClose) {
  struct {
    int option;
    const char* fake;
    std::string folder;
    const char* reg_ok;
  } cases[] = {{3, "npkcrypt", utiltest::kActiveX, "1"}, {8, "npkfxsdk", "", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    Place(c.fake, c.fake, c.folder.empty() ? system_dir_ : c.folder);
    Script("NIMBRA_FAKE_NPKRegCryptMsg", c.reg_ok);
    Script("NIMBRA_FAKE_NPKGetWindowText_OUT", "secret-pw");
    ClearCalls();
    ASSERT_EQ(EnableSecKeyStroke(nullptr, c.option), c.option);
    ASSERT_EQ(InitSecKeyStroke(dialog_, 2, 1001, 1002), 0);
    // The read stops at size: the bytes past it stay as they were.
    char buf[12];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(GetSecPassword(edit_, buf, 7), 0);
    EXPECT_STREQ(buf, "secret");
    EXPECT_EQ(std::string(buf + 7, 5), "#####");
    ReleaseSecKeyStroke();
    EXPECT_EQ(Calls(),
              "NPKOpenDriver\nNPKRegCryptMsg 7 1001 2118\nNPKSetSecOpt 7 1001 2\nNPKRegCryptMsg 7 1002 2118\n"
              "NPKSetSecOpt 7 1002 0\nNPKGetWindowText 1001 7\nNPKCloseDriver 7\n");
    // A registration answered the other generation's way fails and deselects.
    Script("NIMBRA_FAKE_NPKRegCryptMsg", std::string(c.reg_ok) == "1" ? "0" : "1");
    EXPECT_EQ(InitSecKeyStroke(dialog_, 1, 1001), -1);
    EXPECT_EQ(GetSecKeyStrokeOpt(), -1);
    EXPECT_EQ(IsSecKeyAvailable(), 0);
  }
}

// Row 8's driver subclasses the control with a Unicode procedure and hands
// its text back as UTF-16: the caller reads UTF-8, cut after a whole
// character where its buffer ends; a lone surrogate reads as nothing.
TEST_F(SecKey, Row8ReadsAUnicodeControlAsUtf8) {
  Place("npkfxsdk", "npkfxsdk", system_dir_);
  Script("NIMBRA_FAKE_NPKRegCryptMsg", "0");
  Script("NIMBRA_FAKE_NPK_UNICODE", "1");
  Script("NIMBRA_FAKE_NPKGetWindowText_OUT", "\xeb\xb9\x84\xeb\xb0\x80pw1");  // "비밀pw1" in UTF-8
  ASSERT_EQ(EnableSecKeyStroke(nullptr, 8), 8);
  ASSERT_FALSE(IsWindowUnicode(edit_));
  ASSERT_EQ(InitSecKeyStroke(dialog_, 1, 1001), 0);
  ASSERT_TRUE(IsWindowUnicode(edit_));
  alignas(char16_t) char buf[32];
  EXPECT_EQ(GetSecPassword(edit_, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "\xeb\xb9\x84\xeb\xb0\x80pw1");
  // Six bytes hold three UTF-16 units ("비밀" and the end) but five bytes of UTF-8: "비" alone.
  alignas(char16_t) char small[6];
  EXPECT_EQ(GetSecPassword(edit_, small, sizeof small), 0);
  EXPECT_STREQ(small, "\xeb\xb9\x84");
  // A text that fills the buffer to its last byte, without an end: the last
  // character ("\u0436", its high byte in that last byte) is read whole.
  Script("NIMBRA_FAKE_NPK_FILL_ALL", "1");
  Script("NIMBRA_FAKE_NPKGetWindowText_OUT", "abcdefg\xd0\xb6");
  alignas(char16_t) char full[16];
  EXPECT_EQ(GetSecPassword(edit_, full, sizeof full), 0);
  EXPECT_STREQ(full, "abcdefg\xd0\xb6");
  Script("NIMBRA_FAKE_NPK_LONE_SURROGATE", "1");
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(GetSecPassword(edit_, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

TEST_F(SecKey, EditAndDialogHookVendorsReadThroughTheirEntries) {
  Place("SCSKAppLink", "SCSKAppLink", utiltest::kActiveX);
  Place("kdfapi", "kdfapi", system_dir_);  // not in the install folder: the system folder is next
  struct {
    int option;
    const char* out_var;
    const char* calls;
  } cases[] = {
      {1, "NIMBRA_FAKE_GetEditTextSCSK_OUT", "LoadSCSK\nInitEditSCSK 1001\nGetEditTextSCSK 1001 16\nUnloadEditSCSK 1001\n"},
      {2, "NIMBRA_FAKE_kdfGetPassword_OUT",
       "kdfInitialize\nkdfAddEditCtrl 1001\nkdfNCActivate 1\nkdfGetPassword 1001 16\nkdfFree\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    Script(c.out_var, "from-vendor");
    ClearCalls();
    ASSERT_EQ(EnableSecKeyStroke(nullptr, c.option), c.option);
    ASSERT_EQ(InitSecKeyStroke(dialog_, 1, 1001), 0);
    if (c.option == 2) SendMessageA(dialog_, WM_NCACTIVATE, 1, 0);
    char buf[16] = {0};
    EXPECT_EQ(GetSecPassword(edit_, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "from-vendor");
    ReleaseSecKeyStroke();
    EXPECT_EQ(Calls(), c.calls);
  }
  // A library without the row's entry points fails the set-up but stays selected.
  Place("kdfapi", "npkcrypt", utiltest::kActiveX);
  ASSERT_EQ(EnableSecKeyStroke(nullptr, 3), 3);
  EXPECT_EQ(InitSecKeyStroke(dialog_, 1, 1001), -1);
  EXPECT_EQ(GetSecKeyStrokeOpt(), 3);
  char buf[16] = {0};
  EXPECT_EQ(GetSecPassword(edit_, buf, sizeof buf), 5) << "read directly";
  EXPECT_STREQ(buf, "typed");
}

TEST_F(SecKey, AFailedDriverReadEmptiesTheControlAndOnlyALapseKeepsTheVendor) {
  Place("npkcrypt", "npkcrypt", utiltest::kActiveX);
  struct {
    const char* err;
    int option_after;
    const char* last_call;
  } cases[] = {{"E0010004", 3, "NPKSetSecOpt 7 1001 0\n"}, {"5", -1, "NPKCloseDriver 7\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Script("NIMBRA_FAKE_NPKGetWindowText_ERR", c.err);
    SetWindowTextA(edit_, "typed");
    ASSERT_EQ(EnableSecKeyStroke(nullptr, 3), 3);
    ASSERT_EQ(InitSecKeyStroke(dialog_, 1, 1001), 0);
    ClearCalls();
    char buf[16] = "leftover";
    EXPECT_EQ(GetSecPassword(edit_, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
    EXPECT_EQ(Text(edit_), "");
    EXPECT_EQ(GetSecKeyStrokeOpt(), c.option_after);
    std::string calls = Calls();
    EXPECT_EQ(calls.substr(calls.size() - strlen(c.last_call)), c.last_call);
    ReleaseSecKeyStroke();
  }
}

TEST_F(SecKey, ACountOutsideTheTableIsRefusedBeforeAnythingIsLoaded) {
  Place("npkcrypt", "npkcrypt", utiltest::kActiveX);
  ASSERT_EQ(EnableSecKeyStroke(nullptr, 3), 3);
  EXPECT_EQ(InitSecKeyStroke(dialog_, 257, 1001), -1);
  EXPECT_EQ(InitSecKeyStroke(dialog_, -1), -1);
  EXPECT_EQ(SetKeyPadTitles(257, "t"), -1);
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(GetSecKeyStrokeOpt(), 3) << "a refused call leaves the selection";
}

TEST_F(SecKey, TheKeypadOpensOnFocusWithTheControlsTitleOrTheDefaultText) {
  Place("SCSKSCKeyLink", "SCSKSCKeyLink", utiltest::kActiveX);
  Script("NIMBRA_FAKE_SCSK_Create_OUT", "from-pad");
  ASSERT_EQ(EnableSecKeyStroke(nullptr, 0), 0);
  SetKeyPadTitles(2, "", "Plain title");
  ASSERT_EQ(InitSecKeyStroke(dialog_, 2, 1001, 1002), 0);
  EXPECT_EQ(SendMessageA(edit_, WM_SETFOCUS, 0, 0), 1);
  EXPECT_EQ(Text(edit_), "from-pad");
  EXPECT_EQ(SendMessageA(plain_, WM_LBUTTONDOWN, 0, 0), 1);
  char fallback[256] = {0};
  ZRQV_LoadString(ZRQV_GetLanguage(), 0, 10171, 0, fallback, sizeof fallback);
  ASSERT_NE(fallback[0], 0);
  EXPECT_EQ(Calls(), std::string("SCSK_Create ") + fallback + " -1 0 1 had=typed\nSCSK_Create Plain title -1 0 1 had=plain\n");
  ReleaseSecKeyStroke();
  ClearCalls();
  SendMessageA(edit_, WM_SETFOCUS, 0, 0);
  EXPECT_EQ(Calls(), "") << "released controls have their own procedure back";
}

TEST_F(SecKey, CapturedTextIsFetchedOnceAndHandedOutPerControl) {
  Place("jrsoftcp", "jrsoftcp", utiltest::kActiveX);
  Script("NIMBRA_FAKE_GetClientCertPassword_OUT", "captured");
  ASSERT_EQ(EnableSecKeyStroke(nullptr, 4), 4);
  ASSERT_EQ(InitSecKeyStroke(dialog_, 1, 1001), 0);
  char buf[5] = {0};
  EXPECT_EQ(GetSecPassword(edit_, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "capt");
  char whole[32] = {0};
  EXPECT_EQ(GetSecPassword(edit_, whole, sizeof whole), 0);
  EXPECT_STREQ(whole, "captured");
  EXPECT_EQ(GetSecPassword(plain_, whole, sizeof whole), 5) << "a control without a capture is read directly";
  ReleaseSecKeyStroke();
  EXPECT_EQ(Calls(), "RegisterWithCertClientProtector 36 1 1001\nGetClientCertPassword\n");
}

TEST_F(SecKey, NoCopyOfACapturedOrKeypadPasswordIsFreedUnwiped) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator owns free()";
  static const char kSecret[] = "pw-secret-4";
  Place("jrsoftcp", "jrsoftcp", utiltest::kActiveX);
  Place("SCSKSCKeyLink", "SCSKSCKeyLink", utiltest::kActiveX);
  Script("NIMBRA_FAKE_GetClientCertPassword_OUT", kSecret);
  Script("NIMBRA_FAKE_SCSK_Create_OUT", kSecret);
  nimbra::test::FreeChecker check(kSecret);
  for (int option : {4, 0}) {
    ASSERT_EQ(EnableSecKeyStroke(nullptr, option), option);
    ASSERT_EQ(InitSecKeyStroke(dialog_, 1, 1001), 0);
    SendMessageA(edit_, WM_SETFOCUS, 0, 0);
    char buf[32] = {0};
    GetSecPassword(edit_, buf, sizeof buf);
    EXPECT_STREQ(buf, kSecret);
    plat::Wipe(buf, sizeof buf);
    ReleaseSecKeyStroke();
    SetWindowTextA(edit_, "");
  }
  EXPECT_EQ(check.hits(), 0u) << "first block of " << check.first_hit_size() << " bytes";
}

TEST_F(SecKey, TheObjectVendorProtectsOnlyPasswordControls) {
  Place("mkd20sdk", "Mkd20Sdk", "C:\\Vendor\\MKD20\\");
  SetInstallPath("SOFTWARE\\Ahnlab\\ASP\\MyKeyDefense 2.0", "C:\\Vendor\\MKD20");
  ASSERT_EQ(EnableSecKeyStroke(nullptr, 5), 5);
  ASSERT_EQ(InitSecKeyStroke(dialog_, 1, 1002), 0);
  char buf[16] = {0};
  EXPECT_EQ(GetSecPassword(plain_, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "plain");
  ReleaseSecKeyStroke();
  EXPECT_EQ(Calls(), "Mkd20Sdk_GetObject\nstart C:\\Vendor\\MKD20\\ 0 1 0\nstop\n");
}

}  // namespace

namespace {

// A library of the vendor's name in a folder the user or a page can fill (the
// current folder, here the user's temp folder), or already loaded from there,
// never stands in for the vendor: the row counts as installed only where the
// vendor installs, and the library is loaded from there by its full path.
TEST_F(SecKey, ALibraryOfTheVendorsNameOutsideItsFoldersNeverRuns) {
  const std::string temp = "C:\\Documents and Settings\\user\\Local Settings\\Temp\\";
  Place("kdfapi", "npkcrypt", temp);  // the planted one: no driver entries at all
  char before[MAX_PATH] = {0};
  ASSERT_GT(GetCurrentDirectoryA(sizeof before, before), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(temp.c_str()));
  struct Restore {
    const char* dir;
    ~Restore() { EXPECT_TRUE(SetCurrentDirectoryA(dir)); }
  } restore{before};

  EXPECT_EQ(EnableSecKeyStroke(nullptr, 3), -1) << "only the current folder holds it";

  Place("npkcrypt", "npkcrypt", utiltest::kActiveX);
  Script("NIMBRA_FAKE_NPKRegCryptMsg", "1");
  struct {
    const char* name;
    bool preload;
  } cases[] = {{"the planted library in the current folder", false},
               {"the planted library already loaded", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HMODULE planted = c.preload ? LoadLibraryExA((temp + "npkcrypt.dll").c_str(), 0, 0) : 0;
    if (c.preload) {
      ASSERT_NE(planted, HMODULE{0});
    }
    ClearCalls();
    ASSERT_EQ(EnableSecKeyStroke(nullptr, 3), 3);
    EXPECT_EQ(InitSecKeyStroke(dialog_, 1, 1001), 0);
    ReleaseSecKeyStroke();
    EXPECT_EQ(Calls(), "NPKOpenDriver\nNPKRegCryptMsg 7 1001 2118\nNPKSetSecOpt 7 1001 2\nNPKCloseDriver 7\n");
    if (planted) {
      EXPECT_TRUE(FreeLibrary(planted));
    }
  }
}

}  // namespace
