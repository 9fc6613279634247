// The sign core's silent use of the session's IC card (location 2): the
// session manager hands the session's password and card PIN, the card in a
// private pcscd with our emulator gives the key, and openssl checks the
// signature; a failed read falls back to the sign dialog (its double)
// without the secrets.
#include <QVSmartCard_QM.h>

#include "cards.h"
#include "pcsc_rig.h"
#include "session_answer.h"
#include "sign_fixture.h"

namespace {

using namespace signtest;

constexpr char kCardPassword[] = "card-pass1";
constexpr char kCardPin[] = "1234";

class CardCache : public SignFixture {
 protected:
  CardCache() { zrsc_test::UsePrivatePcscd(); }
  ~CardCache() override {
    ZRSC_DisconnectCard();
    ZRSC_SetPassword("");
  }
  void SetUp() override {
    SignFixture::SetUp();
    ZRQV_SetLanguage(1033);
    PlaceFakeDialogs();
    // The certificate manager's own late-bound calls (issuer filter) go to the utility's double.
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUtil_QM.so",
                  machine_.Host(std::string(kActiveX) + "libNimbraUtil_QM.so"), fs::copy_options::overwrite_existing);
    // An issuer the card library knows as national, and a key small enough
    // for the emulated card's key file.
    cardCa_ = std::make_unique<nimbra::test::TestCa>(pki_ / "card", "/C=kr/O=yessign/OU=AccreditedCA/CN=yessignCA");
    ASSERT_TRUE(cardCa_->ok()) << cardCa_->error();
    const fs::path key = pki_ / "card.key";
    ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                           "rsa_keygen_bits:512", "-out", key.string()}));
    ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "seed-cbc", "-provider", "legacy",
                                           "-provider", "default", "-in", key.string(), "-passout",
                                           std::string("pass:") + kCardPassword, "-outform", "DER", "-out",
                                           key.string() + ".p8"}));
    user_ = cardCa_->Issue("/C=KR/O=TestOrg/OU=people/CN=card user", {.key = key});
    ASSERT_FALSE(user_.der.empty()) << cardCa_->error();
    zrsc_test::PkiCard card;
    card.cert = user_.der;
    const std::string p8 = ReadText(key.string() + ".p8");
    card.key.assign(p8.begin(), p8.end());
    card.random = zrsc_test::Blob(20, 0x3C);
    rig_ = std::make_unique<zrsc_test::PcscRig>();
    ASSERT_TRUE(rig_->Start(card.Config(), 1)) << rig_->dir();
  }
  // The session manager holds the session's card choice with these secrets.
  void SessionWith(const std::string& password, const std::string& pin) {
    const blocktest::Keys keys(0x2c);
    StartTvn({{"SEARCH_ENC", SearchAnswer(keys, "LOCATION=2\nENCPWD=" + SealForSession(keys, password) +
                                                    "\nENCICCARDPWD=" + SealForSession(keys, pin) + "\n")}});
  }
  // openssl cms -verify; the card's 512-bit key needs the lowest security level.
  std::string Verify(const std::string& der) {
    WriteBytes(dir_.path() / "card.der", der);
    const fs::path content = dir_.path() / "card.out";
    int rc = nimbra::test::RunProgram({"openssl", "cms", "-verify", "-inform", "DER", "-in",
                                       (dir_.path() / "card.der").string(), "-CAfile",
                                       cardCa_->cert().cert_pem.string(), "-purpose", "any", "-auth_level", "0",
                                       "-out", content.string()});
    return rc == 0 ? ReadText(content) : std::string("<verify failed>");
  }

  std::unique_ptr<nimbra::test::TestCa> cardCa_;
  nimbra::test::IssuedCert user_;
  std::unique_ptr<zrsc_test::PcscRig> rig_;
};

TEST_F(CardCache, TheSessionsCardSignsSilentlyAndAFailedReadFallsBackToTheDialog) {
  struct Case {
    const char* name;
    const char* password;
    const char* pin;
    bool silent;
  } cases[] = {
      {"the session's password and PIN", kCardPassword, kCardPin, true},
      {"a key password that does not open the key", "not-the-pass1", kCardPin, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWith(c.password, c.pin);
    fs::remove(log_);
    Choose(-1);  // the dialog, when shown, is cancelled
    s_->nSecContext = 0x40 | 0x20;
    blocktest::Out out;
    const int rc = QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "card text", "", 0x2 | 0x100, "", 3, nullptr,
                               &out.p, &out.n);
    const auto dialogs = Logged("ZRGUI_Select_Cert_SignEx");
    ASSERT_TRUE(tvn_->WaitFor({{"channel", "window"}, {"msg", "1099"}}));
    if (c.silent) {
      ASSERT_EQ(0, rc) << LastCode() << " " << ErrMsg();
      EXPECT_EQ("card text", Verify(Unbase64(std::string(out.p, size_t(out.n)), dir_.path())));
      EXPECT_TRUE(dialogs.empty());
      EXPECT_EQ(2, s_->nLocation);
      // The reader's own prompt bracket, then the call's.
      ASSERT_TRUE(tvn_->WaitForCount({{"channel", "window"}, {"msg", "1099"}}, 2));
      EXPECT_EQ((std::vector<std::string>{"1098", "1099", "1098", "1099"}), Notices());
    } else {
      EXPECT_EQ(-1, rc);
      EXPECT_EQ(-1201, LastCode()) << ErrMsg();
      ASSERT_EQ(1u, dialogs.size());
      EXPECT_EQ("(null)", dialogs[0][19]) << "no session password for the dialog after a miss";
      EXPECT_EQ("0", dialogs[0][21]) << "nor the card PIN (logged as a pointer)";
    }
    ZRSC_DisconnectCard();
    ZRSC_SetPassword("");
  }
}

}  // namespace
