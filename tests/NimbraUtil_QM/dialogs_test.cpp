// The late-bound dialog calls: absent, only on disk, loaded by the host,
// export missing; and the arguments the forwarders insert.
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/module.h>

#include <functional>
#include <string>
#include <vector>

#include "zrqv_util/dialogs.h"
#include "util_fixture.h"

namespace {

using namespace util;
using utiltest::OnMachine;

struct Forwarder {
  const char* export_name;
  int fallback;
  std::function<int()> call;
};

// Every forwarder with plain arguments; "s" is the subject of the fetches.
std::vector<Forwarder> All() {
  static char text[1024];
  return {
      {"ZRGUI_Get_PWD_Single", 0, [] { return qvUtil_Get_PWD_Single(1042, 0, 8, "", text, 256); }},
      {"ZRGUI_Select_RemovableDrv", 0,
       [] {
         char* d = qvUtil_Select_RemovableDrv(1042, 0, 2, "E:\\,F:\\");
         ZRQV_Free(d);
         return d ? 1 : 0;
       }},
      {"ZRGUI_Select_Cert_SignEx", -1,
       [] {
         return qvUtil_Select_Cert_SignEx(1042, 0, nullptr, "dn", "", "", 1, 2, 3, 4, 11, 12, "", text, nullptr,
                                          text, nullptr, 18, 19, 20, 21, "", "host:443", nullptr, 25, 26, 27, 28,
                                          29, 30, 31);
       }},
      {"ZRGUI_Select_Cert_SignEx4Court", -1,
       [] {
         return qvUtil_Select_Cert_SignEx4Court(1042, 0, nullptr, "dn", "", "", 7, 0, 3, 0, 0, "", text, nullptr,
                                                text, nullptr, 17, 0, 0, 0, "", "host:443", nullptr, 24, 0, 0, 27);
       }},
      {"ZRGUI_FileSignVerify", -1, [] { return qvUtil_FileSignVerify(nullptr, nullptr, 3, 0, nullptr, text); }},
      {"ZRGUI_FileSign_Info", -1,
       [] { return qvUtil_FileSign_Info(1042, 0, "a.txt", 4, 5, 6, "", 8, nullptr, nullptr, 1, 0, 3); }},
      {"GetCertKeyDerData_HARD", -1,
       [] {
         return qvUtil_GetCertKeyDerData_HARD("s", "i", "dn", "", nullptr, nullptr, nullptr, nullptr, nullptr, text);
       }},
      {"GetCertKeyDerData_FILE", -1,
       [] {
         return qvUtil_GetCertKeyDerData_FILE("s", "i", "dn", "", nullptr, nullptr, nullptr, nullptr, nullptr, text);
       }},
      {"GetCertKeyDerData_ICCARD", -1,
       [] { return qvUtil_GetCertKeyDerData_ICCARD("s", "i", "dn", "", nullptr, nullptr, nullptr, text); }},
      {"GetCertKeyDerData_USBToken", -1,
       [] { return qvUtil_GetCertKeyDerData_USBToken("s", "i", "dn", "", nullptr, nullptr, nullptr, text); }},
      {"GetCertKeyDerData_MobilePhone", -1,
       [] { return qvUtil_GetCertKeyDerData_MPHONE("s", "i", "dn", "", nullptr, nullptr, nullptr, text); }},
  };
}

TEST(LateBoundDialogs, WithoutTheLibraryEachGivesItsFallback) {
  OnMachine m;
  for (const auto& f : All()) EXPECT_EQ(f.call(), f.fallback) << f.export_name;
  EXPECT_EQ(m.Calls(), "");
}

TEST(LateBoundDialogs, ALibraryOnDiskAnswersEachCallAndIsFreedAfter) {
  OnMachine m;
  m.PlaceDialogs();
  m.Script("NIMBRA_FAKE_ZRGUI_Select_RemovableDrv_OUT", "F:\\");
  for (const auto& f : All()) {
    m.Script(std::string("NIMBRA_FAKE_") + f.export_name, "5");
    EXPECT_EQ(f.call(), f.export_name == std::string("ZRGUI_Select_RemovableDrv") ? 1 : 5) << f.export_name;
    EXPECT_EQ(GetModuleHandleA("NimbraUI_QM.dll"), 0u) << f.export_name;
  }
  // The 32-argument choice gets 0 as its 29th argument, the caller's last three
  // after it; the drive fetch gets the store flag 2 as its fifth.
  EXPECT_EQ(m.Calls(),
            "ZRGUI_Get_PWD_Single 1042 8  256\n"
            "ZRGUI_Select_RemovableDrv 1042 0 2 E:\\,F:\\\n"
            "ZRGUI_Select_Cert_SignEx 1042 0 1 2 3 4 11 12 18 19 20 21 25 26 27 28 0 29 30 31 dn host:443\n"
            "ZRGUI_Select_Cert_SignEx4Court 1042 7 17 24 27 host:443\n"
            "ZRGUI_FileSignVerify 3 0\n"
            "ZRGUI_FileSign_Info 1042 4 5 6 8 1 0 3 a.txt\n"
            "GetCertKeyDerData_HARD s\n"
            "GetCertKeyDerData_FILE s 2\n"
            "GetCertKeyDerData_ICCARD s\n"
            "GetCertKeyDerData_USBToken s\n"
            "GetCertKeyDerData_MobilePhone s\n");
}

TEST(LateBoundDialogs, ALibraryTheHostLoadedIsUsedAndLeftLoaded) {
  OnMachine m;
  m.PlaceDialogs();
  HMODULE mine = LoadLibraryExA((std::string(utiltest::kActiveX) + "NimbraUI_QM.dll").c_str(), 0, 0);
  ASSERT_NE(mine, 0u);
  std::filesystem::remove(m.machine.Host(std::string(utiltest::kActiveX) + "libNimbraUI_QM.so"));
  m.Script("NIMBRA_FAKE_GetCertKeyDerData_HARD", "3");
  EXPECT_EQ(All()[6].call(), 3);
  EXPECT_EQ(GetModuleHandleA("NimbraUI_QM.dll"), mine);
  EXPECT_TRUE(FreeLibrary(mine));
  EXPECT_EQ(GetModuleHandleA("NimbraUI_QM.dll"), 0u) << "the forwarder took no reference of its own";
}

TEST(LateBoundDialogs, AMissingExportGivesTheFallbackAndFreesTheLibrary) {
  OnMachine m;
  m.PlaceDialogs("libfake_NimbraUtil_QM.so");  // a module without any dialog export
  for (const auto& f : All()) EXPECT_EQ(f.call(), f.fallback) << f.export_name;
  EXPECT_EQ(GetModuleHandleA("NimbraUI_QM.dll"), 0u);
}

TEST(LateBoundDialogs, TheLibraryIsLookedForUnderTheProgramFilesFolder) {
  OnMachine m;
  m.machine.config().environment["ProgramFiles"] = "C:\\Apps";
  m.machine.Apply();
  m.PlaceDialogs();  // under C:\Program Files: not where this machine looks
  EXPECT_EQ(qvUtil_load_library("NimbraUI_QM.dll"), 0u);
  auto to = m.machine.Host("C:\\Apps\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(std::filesystem::path(NIMBRA_FAKES_DIR) / "libfake_NimbraUI_QM.so", to);
  HMODULE mod = qvUtil_load_library("NimbraUI_QM.dll");
  ASSERT_NE(mod, 0u);
  EXPECT_TRUE(FreeLibrary(mod));
}

}  // namespace
