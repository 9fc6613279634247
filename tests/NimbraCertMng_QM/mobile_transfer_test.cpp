// The phone-transfer library bound from the system folder of a throwaway
// machine (its double scripted through the environment): binding, reading a
// certificate and key from the phone, writing them to it, the session row used.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <qvUACWrapper_QM.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "machine_fixture.h"

namespace {

namespace fs = std::filesystem;

class PhoneTransfer : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir tmp;
  fs::path log = tmp.path() / "calls.log";
  int code = 0;
  char text[1024] = "";

  void SetUp() override {
    ClearMPhoneData(nullptr, 9);
    setenv("NIMBRA_FAKE_LOG", log.c_str(), 1);
    fs::path key = tmp.path() / "k.pem", der = tmp.path() / "c.der";
    ASSERT_EQ(nimbra::test::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
                                        key.string(), "-subj", "/CN=Phone/O=Test/C=KR", "-days", "30", "-outform",
                                        "DER", "-out", der.string()}),
              0);
    setenv("NIMBRA_FAKE_PHONE_CERT", der.c_str(), 1);
    setenv("NIMBRA_FAKE_PHONE_KEY", key.c_str(), 1);
    // The utility library's double carries the reports.
    fs::path util = machine.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUtil_QM.so");
    fs::create_directories(util.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUtil_QM.so", util);
  }
  void TearDown() override {
    ZRQV_UninitMobilePhone(9);
    for (const char* v : {"NIMBRA_FAKE_LOG", "NIMBRA_FAKE_PHONE_CERT", "NIMBRA_FAKE_PHONE_KEY", "NIMBRA_FAKE_Tranx2PC",
                          "NIMBRA_FAKE_Tranx2Phone", "NIMBRA_FAKE_GetKey"})
      unsetenv(v);
  }
  void Install(const char* fake) {
    char system[MAX_PATH] = {0};
    ASSERT_TRUE(qvSHGetFolderPath(0, CSIDL_SYSTEM, 0, 0, system));
    fs::path to = machine.Host(std::string(system) + "\\libUbiKeyWin32.so");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / fake, to, fs::copy_options::overwrite_existing);
  }
  // The phone library's calls (the utility library's left out).
  std::string Calls() {
    std::ifstream f(log);
    std::string all, line;
    while (std::getline(f, line))
      if (line.rfind("ZRQV_", 0) != 0) all += line + "\n";
    fs::remove(log);
    return all;
  }
};

TEST_F(PhoneTransfer, BindingNeedsTheLibraryAndAllSixEntryPoints) {
  EXPECT_EQ(ZRQV_IsMobilePhoneAvailable(9), 0);
  EXPECT_EQ(ZRQV_InitMobilePhone(9, &code, text), -1);
  Install("libfake_ubikey_partial.so");
  EXPECT_EQ(ZRQV_IsMobilePhoneAvailable(9), 0);
  EXPECT_EQ(ZRQV_InitMobilePhone(9, &code, text), -1);
  Install("libfake_ubikey.so");
  EXPECT_EQ(ZRQV_IsMobilePhoneAvailable(9), 1);
  EXPECT_EQ(ZRQV_InitMobilePhone(9, &code, text), 0);
  EXPECT_EQ(ZRQV_InitMobilePhone(3, &code, text), 0) << "other kinds bind nothing";
}

TEST_F(PhoneTransfer, UnboundEntryPointsAreNeverCalled) {
  Install("libfake_ubikey.so");
  auto list = std::make_unique<MobilePhoneCertList>();
  std::memset(list.get(), 0, sizeof *list);
  code = 0;
  EXPECT_EQ(ZRQV_GetCertKeysFromMobilePhone(list.get(), &code, text), -1);
  ASSERT_EQ(ZRQV_InitMobilePhone(9, &code, text), 0);
  ZRQV_UninitMobilePhone(9);
  EXPECT_EQ(ZRQV_GetCertKeysFromMobilePhone(list.get(), &code, text), -1);
  EXPECT_EQ(ZRQV_PutCertKeyToMobilePhone(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, &code, text), -1);
  EXPECT_EQ(Calls(), "");
}

TEST_F(PhoneTransfer, ReadingFillsTheNextElementFromTheSessionRow) {
  Install("libfake_ubikey.so");
  ASSERT_EQ(SetMPhoneDataEx("x&defA&defB", 0x11), 0);
  ASSERT_EQ(SetMPhoneDataEx("h:1:2:3&&&c&m", 0x10), 0);  // row 0 without dataA and dataB
  ASSERT_EQ(ZRQV_InitMobilePhone(9, &code, text), 0);
  auto list = std::make_unique<MobilePhoneCertList>();
  std::memset(list.get(), 0, sizeof *list);
  ASSERT_EQ(ZRQV_GetCertKeysFromMobilePhone(list.get(), &code, text), 0);
  EXPECT_EQ(Calls(), "Tranx2PC defA defB\nGetCert 4096\nGetKey 4096\n") << "the default row when row 0 is empty";
  EXPECT_EQ(list->nCount, 1);
  EXPECT_NE(std::string(list->szSubjectDN[0]).find("Phone"), std::string::npos);
  EXPECT_GT(list->nCertLen[0], 0);
  EXPECT_GT(list->nKeyLen[0], 0);
  EXPECT_EQ(std::strlen(list->szExpireDate[0]), 10u);

  ASSERT_EQ(SetMPhoneDataEx("h:1:2:3&rowA&rowB", 0x10), 0);
  ASSERT_EQ(ZRQV_GetCertKeysFromMobilePhone(list.get(), &code, text), 0);
  EXPECT_EQ(Calls(), "Tranx2PC rowA rowB\nGetCert 4096\nGetKey 4096\n");
  EXPECT_EQ(list->nCount, 2);
  EXPECT_EQ(list->nCertLen[1], list->nCertLen[0]);
}

TEST_F(PhoneTransfer, ReadFailuresReport502AndAnUnfinishedFilteredTransferGivesMinusTwo) {
  Install("libfake_ubikey.so");
  ASSERT_EQ(ZRQV_InitMobilePhone(9, &code, text), 0);
  auto list = std::make_unique<MobilePhoneCertList>();
  std::memset(list.get(), 0, sizeof *list);
  struct Case {
    const char* var;
    const char* value;
    int plain;
    int filtered;
  } cases[] = {
      {"NIMBRA_FAKE_Tranx2PC", "1", -1, -2},
      {"NIMBRA_FAKE_GetKey", "0", -1, -1},
      {"NIMBRA_FAKE_GetKey", "3000", -1, -1},  // more than the list's key column
  };
  for (const Case& c : cases) {
    setenv(c.var, c.value, 1);
    code = 0;
    EXPECT_EQ(ZRQV_GetCertKeysFromMobilePhone(list.get(), &code, text), c.plain) << c.var << c.value;
    EXPECT_EQ(code, 502);
    code = 0;
    EXPECT_EQ(ZRQV_GetAcceptableCertKeysFromMobilePhone(0, nullptr, "", list.get(), &code, text), c.filtered);
    unsetenv(c.var);
  }
  EXPECT_EQ(list->nCount, 0);
  list->nCount = 4;
  EXPECT_EQ(ZRQV_GetCertKeysFromMobilePhone(list.get(), &code, text), -1) << "a full list takes nothing more";
}

TEST_F(PhoneTransfer, WritingStagesCertificateAndKeyThenTransfers) {
  Install("libfake_ubikey.so");
  ASSERT_EQ(SetMPhoneDataEx("h:1:2:3&a&b", 0x10), 0);
  ASSERT_EQ(ZRQV_InitMobilePhone(9, &code, text), 0);
  const unsigned char cert[3] = {1, 2, 3}, key[2] = {4, 5};
  EXPECT_EQ(ZRQV_PutCertKeyToMobilePhone(cert, 3, key, 2, nullptr, 0, nullptr, 0, &code, text), 0);
  EXPECT_EQ(Calls(), "SetCert 3\nSetKey 2\nTranx2Phone a b 1\n");
  setenv("NIMBRA_FAKE_Tranx2Phone", "0", 1);
  code = 0;
  EXPECT_EQ(ZRQV_PutCertKeyToMobilePhone(cert, 3, key, 2, nullptr, 0, nullptr, 0, &code, text), -1);
  EXPECT_EQ(code, 503);
}

}  // namespace
