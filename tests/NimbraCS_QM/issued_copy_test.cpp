// The device copy to the bank token, in a program of its own: the copy's
// password rule goes through the dialogs library the process links, while
// the token writes of the other programs need that library's double.
#include <gtest/gtest.h>

#include <plat/test_operator.h>
#include <plat/user.h>

#include <string>

#include "bank_fixture.h"
#include "hard_store.h"
#include "issued_store/store_step.h"
#include "qv_common/errors.h"

namespace {

using plat::testop::Win;

class IssuedCopyToToken : public usbtest::BankMachine {
 protected:
  void SetUp() override {
    BankMachine::SetUp();
    ASSERT_EQ("", nimui::test::GetHardPki().error);
    InstallSoftHsm("nstkiuppkcs#11");
    // The offer is answered Yes.
    op_.OnAnyBox([](Win& w) { w.Click(IDYES); })
        .Optional("closes any notice; a case may show none");
  }
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
};

// The device copy to the bank token asks the token's new PIN (dialog kind
// 3), resets the token with it and writes the pair under it.
TEST_F(IssuedCopyToToken, TheDeviceCopyResetsTheBankTokenWithTheAskedPinAndWritesThePair) {
  // SoftHSM refuses C_InitPIN without a log-in: the vendor library's double
  // takes the reset.
  InstallFake("libfake_SecureKeyEx.so", "SecureKeyEx");
  Script("LOCATION", "7");
  Script("ZRGUI_Get_PWD", "1");
  Script("ZRGUI_Get_PWD_OUT", usbtest::kTokenPin);
  const auto& p = nimui::test::GetHardPki();
  const usbtest::Bytes key = usbtest::PatternBytes(300, 'D');
  char text[1024] = {};
  int code = 0;
  EXPECT_EQ(0, RequestCertificateForDevice(0, 1, 1, 0x10 | 0x200, "", "", p.dn.c_str(), p.hong.der.data(),
                                           int(p.hong.der.size()), key.data(), int(key.size()), nullptr, 0, nullptr, 0,
                                           nullptr, 0, nullptr, 0, nimui::test::kHardPass, text, &code))
      << code << " " << text;
  const std::string calls = Calls();
  EXPECT_NE(std::string::npos, calls.find("ZRGUI_Get_PWD 1033 3 128")) << calls;
  EXPECT_NE(std::string::npos, calls.find(std::string("D_InitPIN ") + usbtest::kTokenPin)) << calls;
  EXPECT_EQ(p.hong.der, ReadObject("cert", "yessignSignCert"));
  EXPECT_EQ(key, ReadObject("data", "yessignSignPri"));
  // The copy offer, answered Yes, and nothing else.
  ASSERT_EQ(1u, op_.MessageBoxes().size());
  EXPECT_EQ(qvcs::TextOf(10227), op_.MessageBoxes()[0].text);
  EXPECT_EQ(IDYES, op_.MessageBoxes()[0].result);
}

}  // namespace
