// Late binding of the utility and dialogs libraries on throwaway machines:
// absent, only on disk, already loaded, export missing.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>
#include <plat/module.h>
#include <plat/user.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "binding/binding.h"
#include "fake_calls.h"
#include "machine_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace certmng;

const char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";

class LateBinding : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir tmp;
  fs::path log = tmp.path() / "calls.log";

  void SetUp() override { setenv("NIMBRA_FAKE_LOG", log.c_str(), 1); }
  void TearDown() override {
    for (const char* v : {"NIMBRA_FAKE_LOG", "NIMBRA_FAKE_ZRQV_IsAcceptableCert", "NIMBRA_FAKE_ZRGUI_Get_PWD_Single",
                          "NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "NIMBRA_FAKE_ZRQV_VerifyTokenID"})
      unsetenv(v);
  }
  // Places a double in the ActiveX folder under the name of the real module.
  void Place(const char* fake, const char* as) {
    fs::path to = machine.Host(std::string(kActiveX) + as);
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / fake, to, fs::copy_options::overwrite_existing);
  }
  std::string Calls() { return nimbra::test::CallLog(log); }
  // The module the process runs from the ActiveX folder's file, by its path:
  // the program also runs the real libraries of these names from the build.
  static HMODULE Installed(const char* name) { return GetModuleHandleA((std::string(kActiveX) + name).c_str()); }
};

TEST_F(LateBinding, MissingLibrariesGiveEachWrappersFallback) {
  char text[1024] = "caller's text";
  int code = 77;
  EXPECT_EQ(qvCertMng_SetErrCodeMsg(CERTMNG_ERR_DELETE_FAILED, "x", &code, text), CERTMNG_ERR_DELETE_FAILED);
  EXPECT_EQ(code, 77);
  EXPECT_STREQ(text, "caller's text");
  EXPECT_EQ(qvCertMng_IsAcceptableCert(0, nullptr, "", nullptr, 0), 1);
  char drive[8] = "";
  EXPECT_EQ(qvCertMng_Get_RemovableDrive(2, drive), 0);
  EXPECT_EQ(qvCertMng_Get_RemovableDrive_PRI(2, drive), 0);
  EXPECT_EQ(qvCertMng_loadCacheData("s", "f", nullptr, nullptr), -1);
  EXPECT_EQ(qvCertMng_CheckPCSC(), -1);
  EXPECT_NE(qvCertMng_VerifyTokenID(nullptr), 0) << "a token must not pass a check that did not run";
  EXPECT_EQ(qvCertMng_GetCurrentProcessId(), 0u);
  char pid[16] = "as it was";
  EXPECT_EQ(qvCertMng_GetDecPidStr("xx", pid), 0);
  EXPECT_STREQ(pid, "as it was");
  char pin[24] = "";
  EXPECT_EQ(qvCertMng_Get_PWD_Single(1042, 0, 13, nullptr, pin, sizeof pin), 0);
  EXPECT_EQ(qvCertMng_Change_PWD(1042, 0, 12, 0, pin, pin), 0);
  EXPECT_EQ(qvCertMng_Get_PWD(1042, 0, 4, pin, sizeof pin), 0);
  EXPECT_EQ(qvCertMng_Import_Cert(1042, 0, 0, nullptr, 0, pin), 0);
  EXPECT_EQ(qvCertMng_Show_Info(1042, 0, "wait").hwnd(), 0u);
  char csp[256];
  EXPECT_EQ(qvCertMng_SelectCSP(0, csp, 0, ""), -1);
  EXPECT_EQ(qvCertMng_SelectPKCS11Prov(0, nullptr, nullptr), -1);
  int kind = 5;
  EXPECT_EQ(qvCertMng_Select_CertType(1042, 0, &kind), 0);
  EXPECT_EQ(Calls(), "");
}

TEST_F(LateBinding, ALibraryOnlyOnDiskIsLoadedForTheCallAndFreedAgain) {
  Place("libfake_NimbraUtil_QM.so", "libNimbraUtil_QM.so");
  Place("libfake_NimbraUI_QM.so", "libNimbraUI_QM.so");
  setenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert", "0", 1);
  EXPECT_EQ(qvCertMng_IsAcceptableCert(1, nullptr, "yessignCA", nullptr, 12), 0);
  EXPECT_EQ(Installed("NimbraUtil_QM.dll"), 0u);
  char text[1024] = "";
  int code = 0;
  EXPECT_EQ(qvCertMng_SetErrCodeMsg(CERTMNG_ERR_WRONG_PIN, "2", &code, text), CERTMNG_ERR_WRONG_PIN);
  EXPECT_EQ(code, CERTMNG_ERR_WRONG_PIN);
  EXPECT_STREQ(text, "text 107 2");
  EXPECT_EQ(qvCertMng_VerifyTokenID(nullptr), 0);
  setenv("NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1", 1);
  setenv("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "123456789012345678901234567890", 1);
  char pin[24];
  EXPECT_EQ(qvCertMng_Get_PWD_Single(1042, 0, 13, nullptr, pin, sizeof pin), 1);
  EXPECT_EQ(std::strlen(pin), 23u);  // the dialog's buffer size travels with the call
  EXPECT_EQ(Installed("NimbraUI_QM.dll"), 0u);
  EXPECT_EQ(qvCertMng_Get_RemovableDrive(4, pin), 0);
  EXPECT_EQ(Calls(),
            "ZRQV_IsAcceptableCert 1 yessignCA 12\n"
            "ZRQV_SetErrCodeMsg 107 2\n"
            "ZRQV_VerifyTokenID\n"
            "ZRGUI_Get_PWD_Single 1042 13 (null) 24\n"
            "ZRQV_Get_RemovableDrive 0 4\n");
}

TEST_F(LateBinding, AnAlreadyLoadedLibraryIsUsedAndStaysLoaded) {
  Place("libfake_NimbraUtil_QM.so", "libNimbraUtil_QM.so");
  HMODULE mine = LoadLibraryExA((std::string(kActiveX) + "NimbraUtil_QM.dll").c_str(), 0, 0);
  ASSERT_NE(mine, 0u);
  // Gone from disk: only the loaded module can answer.
  fs::remove(machine.Host(std::string(kActiveX) + "libNimbraUtil_QM.so"));
  EXPECT_EQ(qvCertMng_GetCurrentProcessId(), 4242u);
  EXPECT_EQ(qvCertMng_CheckPCSC(), 0);
  EXPECT_EQ(Installed("NimbraUtil_QM.dll"), mine);
  EXPECT_TRUE(FreeLibrary(mine));
  EXPECT_EQ(Installed("NimbraUtil_QM.dll"), 0u) << "the wrappers took no reference of their own";
}

TEST_F(LateBinding, AMissingExportGivesTheFallback) {
  // The dialogs double under the utility library's name has none of its exports.
  Place("libfake_NimbraUI_QM.so", "libNimbraUtil_QM.so");
  EXPECT_EQ(qvCertMng_IsAcceptableCert(0, nullptr, "", nullptr, 0), 1);
  EXPECT_NE(qvCertMng_VerifyTokenID(nullptr), 0);
  EXPECT_EQ(qvCertMng_CheckPCSC(), -1);
  EXPECT_EQ(Installed("NimbraUtil_QM.dll"), 0u);
  EXPECT_EQ(Calls(), "");
}

// The wait window runs the dialogs library's code: the copy loaded from the
// ActiveX folder for it stays while the window lives and goes when it closes.
TEST_F(LateBinding, TheWaitWindowKeepsItsLibraryUntilItIsDestroyed) {
  const fs::path to = machine.Host(std::string(kActiveX) + "libNimbraUI_QM.so");
  fs::create_directories(to.parent_path());
  fs::copy_file(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so", to);
  InfoWindow wait = qvCertMng_Show_Info(1033, 0, "Reading the card");
  const HWND hwnd = wait.hwnd();
  ASSERT_NE(hwnd, 0u);
  EXPECT_NE(Installed("NimbraUI_QM.dll"), 0u);
  InfoWindow kept = std::move(wait);
  EXPECT_EQ(wait.hwnd(), 0u);
  wait.Close();  // an emptied window closes nothing
  // Its procedure still answers: the code behind the window is there.
  SendMessageA(hwnd, WM_SETTEXT, 0, LPARAM("Still reading"));
  UpdateWindow(hwnd);
  char text[64] = "";
  GetWindowTextA(hwnd, text, sizeof text);
  EXPECT_STREQ(text, "Still reading");
  kept.Close();
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(Installed("NimbraUI_QM.dll"), 0u) << "the copy goes with its window";
}

}  // namespace
