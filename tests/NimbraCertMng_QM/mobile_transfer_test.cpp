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
#include "phone_fixture.h"

namespace {

namespace fs = std::filesystem;

// Each test makes its own self-signed certificate in DER and an unencrypted PEM key, and hands
// both files to Holds. The subject carries CN=Phone because the reading test looks for that word
// in the DN the list returns.
class PhoneTransfer : public phonetest::PhoneMachine {
 protected:
  void SetUp() override {
    PhoneMachine::SetUp();
    fs::path key = tmp.path() / "k.pem", der = tmp.path() / "c.der";
    ASSERT_EQ(nimbra::test::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
                                        key.string(), "-subj", "/CN=Phone/O=Test/C=KR", "-days", "30", "-outform",
                                        "DER", "-out", der.string()}),
              0);
    Holds(der, key);
  }
};

// The same two calls run in three states: no library, a library that does not satisfy the binding,
// and the full double. The last state must succeed after two failed attempts, so a failed binding
// may not be remembered.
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
  // Unbinding has to bring back the state before the first init: both calls below must fail again,
  // and the empty call log shows that neither of them reached the double.
  ZRQV_UninitMobilePhone(9);
  EXPECT_EQ(ZRQV_GetCertKeysFromMobilePhone(list.get(), &code, text), -1);
  EXPECT_EQ(ZRQV_PutCertKeyToMobilePhone(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, &code, text), -1);
  EXPECT_EQ(Calls(), "");
}

TEST_F(PhoneTransfer, ReadingFillsTheNextElementFromTheSessionRow) {
  Install("libfake_ubikey.so");
  // A row is split at each ampersand; the second and third fields are what Tranx2PC receives, here
  // defA and defB. Row 0 below leaves both empty, so the transfer falls back to this row.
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
  // Only the second transfer is expected here, so asking for the log also has to empty it; the
  // defA lines were consumed by the check above.
  EXPECT_EQ(Calls(), "Tranx2PC rowA rowB\nGetCert 4096\nGetKey 4096\n");
  EXPECT_EQ(list->nCount, 2);
  // The second read of the same certificate goes to index 1, the old nCount. Nothing is merged, so
  // a repeated read uses up another element.
  EXPECT_EQ(list->nCertLen[1], list->nCertLen[0]);
}

TEST_F(PhoneTransfer, ReadFailuresReport502AndAnUnfinishedFilteredTransferGivesMinusTwo) {
  Install("libfake_ubikey.so");
  ASSERT_EQ(ZRQV_InitMobilePhone(9, &code, text), 0);
  auto list = std::make_unique<MobilePhoneCertList>();
  std::memset(list.get(), 0, sizeof *list);
  // One scripted result of the double, with the return values expected from the plain and the
  // filtered call. Only the transfer itself tells the two apart: the filtered call gives -2 there,
  // but -1 when the key is empty or too long.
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
    // The variable must be unset at the end of the round. A Tranx2PC failure left in place would
    // stop the next rounds before GetKey is reached, and they would pass or fail for the wrong
    // reason.
    setenv(c.var, c.value, 1);
    code = 0;
    EXPECT_EQ(ZRQV_GetCertKeysFromMobilePhone(list.get(), &code, text), c.plain) << c.var << c.value;
    EXPECT_EQ(code, CERTMNG_ERR_PHONE_READ);
    code = 0;
    EXPECT_EQ(ZRQV_GetAcceptableCertKeysFromMobilePhone(0, nullptr, "", list.get(), &code, text), c.filtered);
    unsetenv(c.var);
  }
  EXPECT_EQ(list->nCount, 0);
  // Four is the list's capacity. Setting the count by hand is enough to make it full, as the read
  // must check nCount before it fills an element.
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
  // A scripted 0 fails this transfer, while a scripted 1 fails Tranx2PC in the reading test, so
  // the two directions do not share one success value. The code must be the write error here.
  setenv("NIMBRA_FAKE_Tranx2Phone", "0", 1);
  code = 0;
  EXPECT_EQ(ZRQV_PutCertKeyToMobilePhone(cert, 3, key, 2, nullptr, 0, nullptr, 0, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_PHONE_WRITE);
}

}  // namespace
