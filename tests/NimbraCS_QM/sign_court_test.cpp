// QV_SignData4OEM's silent court-card path on a court card in a private
// pcscd with vpcd and our card emulator: the session manager holds the
// session's password, the card library asks the court PIN (answered through
// the test operator), and the card's key signs what openssl then verifies.
#include <gtest/gtest.h>
#include <QVSmartCard_QM.h>
#include <plat/test_operator.h>

#include <memory>
#include <string>

#include "cards.h"
#include "free_check.h"
#include "pcsc_rig.h"
#include "sign_fixture.h"

namespace signtest {
namespace {

using plat::testop::Win;

constexpr char kCardPassword[] = "court-Pass3";
constexpr char kCardPin[] = "2468";
constexpr int kCourtPinDialog = 101, kPinEdit = 1001;

class CourtCard : public SignFixture {
 protected:
  CourtCard() { zrsc_test::UsePrivatePcscd(); }
  void SetUp() override {
    SignFixture::SetUp();
    PlaceFakeDialogs();
    // The certificate manager's late-bound calls go to the utility's double.
    for (auto [from, as] :
         {std::pair{nimbra::test::BuildFakesDir() / "libfake_NimbraUtil_QM.so", "libNimbraUtil_QM.so"},
          {nimbra::test::BuildLibDir() / "libNimbraLangKR_QM.so", "libNimbraLangKR_QM.so"},
          {nimbra::test::BuildLibDir() / "libNimbraLangEN_QM.so", "libNimbraLangEN_QM.so"}}) {
      fs::path to = machine_.Host(std::string(kActiveX) + as);
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }
    // The emulated card counts no set whose key file holds a 1,024-bit key: a 512-bit one, SEED-encrypted.
    const fs::path pem = pki_ / "court.pem", p8 = pki_ / "court.p8";
    ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "genrsa", "-out", pem.string(), "512"}));
    ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "seed-cbc", "-provider", "legacy",
                                           "-provider", "default", "-in", pem.string(), "-passout",
                                           std::string("pass:") + kCardPassword, "-outform", "DER", "-out",
                                           p8.string()}));
    nimbra::test::IssueOptions o;
    o.key = pem;
    court_ = ca_->Issue("/C=KR/O=Sign Test/OU=court/CN=court signer", o);
    ASSERT_FALSE(court_.der.empty()) << ca_->error();
    cardKey_ = nimbra::test::ReadBytes(p8);
    const fs::path rsa = pki_ / "court.rsa";
    ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "rsa", "-in", pem.string(), "-traditional", "-outform", "DER",
                                           "-out", rsa.string()}));
    plainKey_ = ReadWhole(rsa);
    // The session manager holds the session's password; 0x40 and 0x20 let it be used silently.
    ASSERT_EQ(0, qvcs::getSessionInfo(s_.get(), ("SEARCH_ENC\nSESSIONINFO=" + gate_ + ":" + pid_ + "\n").c_str(),
                                      gate_.c_str()));
    SessionPassword(kCardPassword);
    s_->nSecContext = 0x40 | 0x20;
  }
  void TearDown() override {
    Disconnect();
    SignFixture::TearDown();
  }
  void SessionPassword(const char* password) {
    ASSERT_EQ(0, qvcs::SetSessionInfo(s_.get(), gate_.c_str(), "", "", 2, password));
  }
  void Disconnect() {
    ZRSC_DisconnectCard();
    ZRSC_SetPassword("");
  }
  bool StartCard(const std::string& pin) {
    zrsc_test::PkiCard card;
    card.npki = false;
    card.court = true;
    card.court_cert = court_.der;
    card.court_key = cardKey_;
    card.court_random = zrsc_test::Bytes(20, 0x5A);
    card.pin = pin;
    rig_ = std::make_unique<zrsc_test::PcscRig>();
    return rig_->Start(card.Config(), 1);
  }
  int Sign(blocktest::Out& out) {
    return QV_SignData4OEM(s_.get(), gate_.c_str(), "", "", 0, "court order", "", 0x2 | 0x100, "", 3, nullptr,
                           nullptr, &out.p, &out.n, 1);
  }

  nimbra::test::IssuedCert court_;
  std::vector<uint8_t> cardKey_;
  std::string plainKey_;  // the card's key as the reader opens it
  std::unique_ptr<zrsc_test::PcscRig> rig_;
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
};

// Each answer of the court PIN ends the call with its code and no sign
// dialog; with no card in the reader the sign dialog takes over (its own "no
// card" here); the right PIN signs silently with the card's key, and the PIN
// is then the session's.
TEST_F(CourtCard, TheSilentReadsAnswersEndTheCallOrSignWithoutADialog) {
  struct Case {
    const char* name;
    const char* cardPin;
    const char* typed;  // null: the PIN dialog is cancelled
    int code;
  } cases[] = {
      {"the PIN dialog cancelled", kCardPin, nullptr, -1201},
      {"a wrong PIN", kCardPin, "1357", 107},
      {"the card still holds its factory PIN", "737373", "737373", 145},
  };
  auto answerPin = [&](const char* typed) {
    op_.OnDialog(kCourtPinDialog, [typed](Win& w) {
      if (!typed) {
        w.Click(IDCANCEL);
        return;
      }
      w.Type(kPinEdit, typed);
      w.Click(IDOK);
    });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    ASSERT_TRUE(StartCard(c.cardPin)) << rig_->dir();
    answerPin(c.typed);
    blocktest::Out out;
    EXPECT_EQ(-1, Sign(out));
    EXPECT_EQ(c.code, LastCode()) << ErrMsg();
    EXPECT_EQ(0, op_.HandlersLeft());
    EXPECT_TRUE(Logged("ZRGUI_Select_Cert_SignEx4Court").empty()) << "the sign dialog was shown";
    EXPECT_EQ(nullptr, out.p);
    Disconnect();
  }

  ASSERT_TRUE(StartCard(kCardPin)) << rig_->dir();
  {
    SCOPED_TRACE("no card in the reader");
    fs::remove(log_);
    ASSERT_TRUE(rig_->Pull(0));
    Env("NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx4Court", "-4");
    blocktest::Out out;
    EXPECT_EQ(-1, Sign(out));
    EXPECT_EQ(-706, LastCode()) << ErrMsg();
    EXPECT_EQ(1u, Logged("ZRGUI_Select_Cert_SignEx4Court").size());
    Disconnect();
    ASSERT_TRUE(rig_->Insert(0));
  }
  {
    SCOPED_TRACE("the right PIN");
    fs::remove(log_);
    answerPin(kCardPin);
    blocktest::Out out;
    ASSERT_EQ(0, Sign(out)) << ErrMsg();
    EXPECT_EQ(0, op_.HandlersLeft());
    EXPECT_TRUE(Logged("ZRGUI_Select_Cert_SignEx4Court").empty()) << "the sign dialog was shown";
    EXPECT_EQ(2, s_->nLocation);
    EXPECT_EQ("court order", CmsVerify(Unbase64(std::string(out.p, size_t(out.n)), dir_.path())));
    Disconnect();
  }

  // The PIN is the session's now: no PIN dialog, and a key the session's
  // password no longer opens brings the sign dialog instead (cancelled here).
  blocktest::Out again;
  ASSERT_EQ(0, Sign(again)) << ErrMsg();
  EXPECT_EQ("court order", CmsVerify(Unbase64(std::string(again.p, size_t(again.n)), dir_.path())));
  Disconnect();
  SessionPassword("not-the-card-password");
  Env("NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx4Court", "-1");
  fs::remove(log_);
  blocktest::Out none;
  EXPECT_EQ(-1, Sign(none));
  EXPECT_EQ(-1201, LastCode());
  EXPECT_EQ(1u, Logged("ZRGUI_Select_Cert_SignEx4Court").size());
}

// Neither the session's password nor the card's opened key is freed
// unwiped by a silent court signature.
TEST_F(CourtCard, NoPasswordOrCardKeyIsFreedUnwiped) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  ASSERT_TRUE(StartCard(kCardPin)) << rig_->dir();
  op_.OnDialog(kCourtPinDialog, [](Win& w) {
    w.Type(kPinEdit, kCardPin);
    w.Click(IDOK);
  });
  const std::string keyPart = plainKey_.substr(plainKey_.size() / 2, 32);
  for (std::string_view secret : {std::string_view(kCardPassword), std::string_view(keyPart)}) {
    SCOPED_TRACE(secret.size());
    nimbra::test::FreeChecker check(secret);
    {
      blocktest::Out out;
      EXPECT_EQ(0, Sign(out)) << ErrMsg();
    }
    EXPECT_EQ(0u, check.hits()) << "block of " << check.first_hit_size();
    Disconnect();
  }
}

}  // namespace
}  // namespace signtest
