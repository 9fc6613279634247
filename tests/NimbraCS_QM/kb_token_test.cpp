// The KB bank token from a page: its serial appended to a GET's form text,
// and the PIN change and initialisation with the dialog's password rule
// raised meanwhile, through the token's driver and dialog doubles.
#include <gtest/gtest.h>

#include <NimbraCS_QM.h>
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <tarvok/mem.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "block_enc/worker.h"
#include "free_check.h"
#include "block_fixture.h"
#include "token_fixture.h"

namespace {

constexpr char kPin[] = "pin-7f3a9c2e";

// Each test gets a fresh machine with the driver and dialog doubles in place. The token itself
// waits for MakeToken, so a test can set its scene first.
class KbToken : public usbtest::TokenMachine {
 protected:
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();
  int code_ = 0;
  char text_[1024] = "";

  void SetUp() override {
    TokenMachine::SetUp();
    PlaceDriver();
    PlaceDoubles();
    // The record is used without PerformObjectConstructor here, so zero bytes are its whole
    // starting state.
    memset(s_.get(), 0, sizeof *s_);
  }
  void MakeToken(const std::string& pin = kPin) {
    usbtest::MakeTokenWithOpenssl(*this, tmp.path(), pin, usbtest::UserCert(0).der, usbtest::PatternBytes(300, 0x31));
  }
  // True needs both a zero return and exactly one certificate listed, so false covers a refused
  // PIN as well as a token that holds no certificate.
  bool Opens(const char* pin) {
    auto list = std::make_unique<USBTokenCertList>();
    memset(list.get(), 0, sizeof *list);
    // At most 128 characters are copied into 129 zeroed bytes, so the text stays terminated
    // however long the PIN is.
    char p[129] = {};
    strncpy(p, pin, sizeof p - 1);
    return ZRQV_GetCertKeysFromUSBToken(list.get(), 0, p, 6, &code_, text_) == 0 && list->nCount == 1;
  }
};

TEST_F(KbToken, SerialIsAppendedToAGetOnly) {
  MakeToken();
  Script("KOOKUSB_SERIAL", "KB0012345678");
  // The serial needs GET, storage 0x400 or 0x410 and location 6 together; the last three rows each
  // break one of these. The "&" joins only onto existing text, so null and "" both give the bare
  // pair.
  struct Case {
    const char* method;
    int storage, location;
    const char* before;
    const char* after;
  } cases[] = {
      {"GET", 0x400, 6, "a=1", "a=1&usb_serial_kb=KB0012345678"},
      {"GET", 0x410, 6, nullptr, "usb_serial_kb=KB0012345678"},
      {"GET", 0x400, 6, "", "usb_serial_kb=KB0012345678"},
      {"POST", 0x400, 6, "a=1", "a=1"},
      {"GET", 0x200, 6, "a=1", "a=1"},
      {"GET", 0x400, 5, "a=1", "a=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.before ? c.before : "(none)"));
    char* plain = nullptr;
    if (c.before) {
      // The text comes from the KTO allocator because the call may put a longer block in its
      // place, and whichever block is left goes to KTO_free below.
      plain = static_cast<char*>(KTO_calloc(1, strlen(c.before) + 1));
      strcpy(plain, c.before);
    }
    qvcs::AppenUSBTokenSerial(c.method, c.storage, c.location, &plain);
    EXPECT_STREQ(c.after, plain ? plain : "");
    KTO_free(plain);
  }
}

TEST_F(KbToken, PinChangeAndInitialisationKeepThePasswordRule) {
  MakeToken();
  // Level 2 is set beforehand and read back after each operation, so a level left raised by the
  // dialog would show.
  set_ENVNUM("passwd_level", 2);
  EXPECT_EQ(0, QV_ChangePinNum(s_.get(), 1, kPin, "new-pin-55", 0, 3));
  EXPECT_TRUE(Opens("new-pin-55"));
  // The old PIN has to stop working too, or the change would only have added a second one.
  EXPECT_FALSE(Opens(kPin));
  int level = 0;
  get_ENVNUM("passwd_level", &level);
  EXPECT_EQ(2, level);

  // A wrong old PIN: the token's refusal, the token unchanged.
  EXPECT_NE(0, QV_ChangePinNum(s_.get(), 1, "wrong-pin", "other-pin-1", 0, 1));
  EXPECT_TRUE(Opens("new-pin-55"));

  // Mode 1, and the initialisation export, empty the token under the new PIN.
  EXPECT_EQ(0, QV_ChangePinNum(s_.get(), 1, "", "init-pin-77", 1, 0));
  EXPECT_FALSE(Opens("new-pin-55"));
  EXPECT_EQ(0, QV_InitUSBToken(s_.get(), 1, "init-pin-88", 0));
  get_ENVNUM("passwd_level", &level);
  EXPECT_EQ(2, level);
}

TEST_F(KbToken, NoFreedBlockKeepsThePins) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  MakeToken();
  static const char kNew[] = "free-pin-91";
  // The checker looks for kNew, which is the PIN of both calls below, so one checker covers the
  // change and the initialisation.
  nimbra::test::FreeChecker check(kNew);
  EXPECT_EQ(0, QV_ChangePinNum(s_.get(), 1, kPin, kNew, 0, 3));
  EXPECT_EQ(0, QV_InitUSBToken(s_.get(), 1, kNew, 0));
  EXPECT_EQ(0u, check.hits()) << "block of " << check.first_hit_size();
}

}  // namespace
