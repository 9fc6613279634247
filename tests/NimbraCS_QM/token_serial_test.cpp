// Token serials through the USB-token driver doubles: the serial handed out,
// and the comparison with the one a page names.
#include <NimbraCS_QM.h>
#include <tarvok/mem.h>

#include <cstring>
#include <memory>
#include <string>

#include "bank_fixture.h"

namespace {

// Checks the serial lookup and comparison against two fake tokens. SetUp builds the machine first,
// then zeroes the session and puts both drivers in place, so each call finds its token there. The
// memory token reports the scripted serial KB77, which the comparison is then tested with.
class TokenSerials : public usbtest::BankMachine {
 protected:
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();
  void SetUp() override {
    usbtest::BankMachine::SetUp();
    memset(s_.get(), 0, sizeof *s_);
    PlaceDriver();
    MakeTokenWithOpenssl(*this, tmp.path(), usbtest::kTokenPin, usbtest::UserCert(0).der,
                         usbtest::PatternBytes(200, 'K'));
    Script("KOOKUSB_SERIAL", "KB77");
    InstallFake("libfake_nstp11.so", "nstkiuppkcs#11");
  }
  std::string Serial(int kind) {
    char* out = nullptr;
    if (QV_GetUSBTokenSerial(s_.get(), kind, &out) != 0 || !out) return "<none>";
    std::string serial = out;
    KTO_free(out);
    return serial;
  }
};

TEST_F(TokenSerials, SerialByKindAndTheComparison) {
  EXPECT_EQ("KB77", Serial(3));  // the memory token
  EXPECT_EQ(16u, Serial(2).size()) << "the bank token's PKCS#11 serial";

  EXPECT_EQ(0, QV_VerifySerialForToken(s_.get(), "kb77", 3)) << "compared without regard to case";
  // One character off (KB78 against KB77) fails and leaves -1705 as the session's last error.
  EXPECT_EQ(-1, QV_VerifySerialForToken(s_.get(), "KB78", 3));
  EXPECT_EQ(-1705, QV_LastErrCode(s_.get()));
  EXPECT_EQ(-1, QV_VerifySerialForToken(s_.get(), nullptr, 3));
}

}  // namespace
