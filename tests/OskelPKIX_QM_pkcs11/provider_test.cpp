// The provider list of npki_pkcs11.cnf and the context's provider and PIN fields.
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/system.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "p11_test_support.h"

namespace {

using nimbra::test::ScratchMachine;
using p11test::Provider;

// Copies every record out of the linked list before the list is freed, so the tests can go on
// reading them. The return code goes out through rc, and a null list gives an empty vector.
std::vector<KTO_PKCS11_PROVIDER_INFO> List(int* rc) {
  KTO_PKCS11_PROVIDER* list = nullptr;
  *rc = KTO_PKCS11_EnumProvider(&list);
  std::vector<KTO_PKCS11_PROVIDER_INFO> out;
  for (KTO_PKCS11_PROVIDER* p = list; p; p = p->next) out.push_back(*p->info);
  KTO_PKCS11_FreeProvider(list);
  return out;
}

TEST(Pkcs11Providers, AreListedInTheOrderOfDriverWithTheirFields) {
  ScratchMachine m;
  // Two blanks between names make no empty provider; a section without Name is still listed.
  p11test::WriteConfig(m, "Soft  NoModule Fake",
                       {{"Soft", "Soft token", "C:\\Program Files\\Soft\\softhsm2.dll", ""},
                        {"NoModule", "Nothing", "", ""},
                        {"Fake", "Fake token", "C:\\Fake\\fake.dll", ""}});
  int rc = -1;
  auto list = List(&rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_STREQ(list[0].szSection, "Soft");
  EXPECT_STREQ(list[0].szInfo, "Soft token");
  EXPECT_STREQ(list[0].szName, "C:\\Program Files\\Soft\\softhsm2.dll");
  EXPECT_STREQ(list[1].szSection, "NoModule");
  EXPECT_STREQ(list[1].szName, "");
  EXPECT_STREQ(list[2].szSection, "Fake");
  EXPECT_EQ(KTO_PKCS11_IsAvailable(), 0);

  // The zeroed context has no module name to fall back on and the NoModule record brings none, so
  // the call is refused. Such a provider can be listed but not chosen.
  KTO_PKCS11_CTX ctx{};
  EXPECT_EQ(KTO_PKCS11_SetProvider(&ctx, &list[1]), -1);
  EXPECT_EQ(ctx.nLastError, 1001);
}

TEST(Pkcs11Providers, TakesTheFirst256Names) {
  ScratchMachine m;
  std::string driver;
  // Writes "a b c ... z a b ...", 300 names from only 26 different ones. Repeated names count as
  // separate entries, and none of them has a section in the file.
  for (int i = 0; i < 300; ++i) driver += (i ? " " : "") + std::string(1, char('a' + i % 26));
  p11test::WriteConfig(m, driver, {});
  int rc = -1;
  auto list = List(&rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(list.size(), 256u);
  // The last entry kept is index 255: 255 % 26 is 21, so its name is "v".
  EXPECT_STREQ(list[255].szSection, std::string(1, char('a' + 255 % 26)).c_str());
}

TEST(Pkcs11Providers, FailuresGiveTheirCodes) {
  ScratchMachine m;
  int rc = 0;
  // No npki_pkcs11.cnf has been written yet, which gives 1002. A file whose Driver is empty or
  // only blanks gives 1003 instead.
  EXPECT_TRUE(List(&rc).empty());
  EXPECT_EQ(rc, 1002);
  EXPECT_EQ(KTO_PKCS11_IsAvailable(), -1);
  p11test::WriteConfig(m, "", {});
  List(&rc);
  EXPECT_EQ(rc, 1003);
  p11test::WriteConfig(m, "   ", {});
  List(&rc);
  EXPECT_EQ(rc, 1003);
  EXPECT_EQ(KTO_PKCS11_EnumProvider(nullptr), 1001);
}

TEST(Pkcs11Providers, TheEnvironmentVariableNamesTheFolder) {
  ScratchMachine m;
  // Both folders hold a configuration with a different provider name, so the name listed tells
  // which folder was read.
  p11test::WriteConfig(m, "InSystem", {});
  m.PutFile("C:\\Conf\\npki_pkcs11.cnf", "[PKCS#11.Driver]\r\nDriver=Elsewhere\r\n");
  ASSERT_TRUE(SetEnvironmentVariableA("WINDOWS\\system32", "C:\\Conf"));
  int rc = -1;
  auto list = List(&rc);
  // Cleared before the first assertion: a failed ASSERT leaves the test at once, and the variable
  // would stay set for later tests of the process.
  SetEnvironmentVariableA("WINDOWS\\system32", nullptr);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0].szSection, "Elsewhere");
}

TEST(Pkcs11Context, SetProviderKeepsFieldsTheRecordLeavesEmpty) {
  KTO_PKCS11_CTX ctx{};
  KTO_PKCS11_PROVIDER_INFO a{}, b{};
  strcpy(a.szSection, "A");
  strcpy(a.szInfo, "First");
  strcpy(a.szName, "C:\\a.dll");
  strcpy(a.szPrograms, "C:\\x.exe");
  a.bVerified = 1;
  strcpy(a.szInitData, "not copied");
  ASSERT_EQ(KTO_PKCS11_SetProvider(&ctx, &a), 0);
  // This record carries a module name and nothing else. Empty text fields leave the context's
  // earlier ones alone, but bVerified is taken over even as 0, so the 1 set for the first module
  // does not pass to the second.
  strcpy(b.szName, "C:\\b.dll");
  ASSERT_EQ(KTO_PKCS11_SetProvider(&ctx, &b), 0);
  EXPECT_STREQ(ctx.szName, "C:\\b.dll");
  EXPECT_STREQ(ctx.szInfo, "First");
  EXPECT_STREQ(ctx.szSection, "A");
  EXPECT_STREQ(ctx.szPrograms, "C:\\x.exe");
  EXPECT_EQ(ctx.bVerified, 0);
  EXPECT_STREQ(ctx.szInitData, "");

  EXPECT_EQ(KTO_PKCS11_SetProvider(nullptr, &a), -1);
  EXPECT_EQ(KTO_PKCS11_SetProvider(&ctx, nullptr), -1);
  EXPECT_EQ(ctx.nLastError, 1001);
}

TEST(Pkcs11Context, SetPinRefusesEmptyAndOverlongPins) {
  KTO_PKCS11_CTX ctx{};
  EXPECT_EQ(KTO_PKCS11_SetPin(&ctx, "123456"), 0);
  EXPECT_STREQ(ctx.szPin, "123456");
  EXPECT_EQ(KTO_PKCS11_SetPin(&ctx, "99"), 0);
  EXPECT_STREQ(ctx.szPin, "99");
  // After "99" the bytes that held "3456" must be zero too; 2 + 126 covers the first 128 bytes of
  // the field.
  EXPECT_EQ(0, memcmp(ctx.szPin + 2, std::string(126, '\0').data(), 126)) << "the longer PIN before is wiped";
  // Reset so that the 1001 below can only come from the empty PIN.
  ctx.nLastError = 0;
  EXPECT_EQ(KTO_PKCS11_SetPin(&ctx, ""), -1);
  EXPECT_EQ(ctx.nLastError, 1001);
  EXPECT_EQ(KTO_PKCS11_SetPin(&ctx, nullptr), -1);
  // 128 characters are one too many and 127 are accepted. The refused call leaves "99" in place.
  std::string longPin(128, '7');
  EXPECT_EQ(KTO_PKCS11_SetPin(&ctx, longPin.c_str()), -1);
  EXPECT_STREQ(ctx.szPin, "99");
  EXPECT_EQ(KTO_PKCS11_SetPin(&ctx, longPin.substr(0, 127).c_str()), 0);
  EXPECT_EQ(KTO_PKCS11_SetPin(nullptr, "1"), -1);
}

}  // namespace
