// The signing dialog on a SoftHSM2 token: the certificate manager logs in
// with the PIN its (double) prompt answers, the token's random value for the
// key comes back, and a choice of kind 16 is never cached. The log-on dialog
// joins it where both must take the row picked.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <tarvok/asn1.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "languages.h"
#include "scoped_env.h"
#include "softhsm_dialogs.h"
#include "softhsm_support.h"
#include "seen_texts.h"

namespace {

using plat::testop::Win;
using Bytes = std::vector<uint8_t>;
using nimbra::test::kEnglish;
constexpr char kServer[] = "127.0.0.1:8080";

// The caller's option block: the option word at 4,108, the cache-location mask at 4,112.
struct OptionBlock {
  unsigned char bytes[4116] = {};
  OptionBlock(uint32_t option, uint32_t mask) {
    std::memcpy(bytes + 4108, &option, 4);
    std::memcpy(bytes + 4112, &mask, 4);
  }
};

class SignPkcs11 : public Pkcs11SoftHsm {
 protected:
  void SetUp() override {
    Pkcs11SoftHsm::SetUp();
    if (HasFatalFailure()) return;
    nimui::test::UseSoftHsmWithPromptDoubles(machine_);
    ZRQV_SetLanguage(kEnglish);
    // SoftHSM is no approved token driver: the user accepts it. Other boxes are kept.
    op_.On([](Win& w) { return w.IsMessageBox(); }, [this](Win& w) {
      if (GetDlgItem(w.hwnd, IDYES)) return void(w.Click(IDYES));
      boxes_.push_back(w.MessageText());
      w.Click(IDOK);
    }, 0);
  }
  void TearDown() override {
    ZRQV_FreeCertKeyDerData(record_);
    ZRQV_ClosePKCS11(&ctx_, nullptr, nullptr);
    Pkcs11SoftHsm::TearDown();
  }

  // The signer's row picked on the PKCS#11 medium and confirmed.
  void PickSigner() {
    op_.OnDialog(3016, [&](Win& w) {
      EXPECT_TRUE(w.Checked(3170));
      const auto list = w.ReadList(3024);
      int row = -1;
      for (size_t r = 0; r < list.rows.size() && row < 0; ++r)
        if (list.rows[r].cells[2] == "Signer") row = int(r);
      ASSERT_GE(row, 0);
      w.ClickRow(3024, row);
      w.Click(1007);
    });
  }

  int Run(int kind, int needRandom, void* optionBlock = nullptr) {
    ZRQV_FreeCertKeyDerData(record_);
    record_ = nullptr;
    return ZRGUI_Select_Cert_SignEx(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, needRandom, 3, 3, nullptr, nullptr,
                                    nullptr, csp_, &record_, nullptr, &location_, kind, nullptr, 0, nullptr, nullptr,
                                    kServer, &ctx_, optionBlock, nullptr, nullptr, 1, nullptr, 1, 1, 1);
  }

  int RunSign() { return Run(0, 0); }
  // The log-on dialog on the same token, offering the signer's CA.
  int RunLogOn() {
    ZRQV_FreeCertKeyDerData(record_);
    record_ = nullptr;
    location_ = 8;
    const Bytes signer = SignerCert();
    KTO_BIN in{uint32_t(signer.size()), const_cast<uint8_t*>(signer.data())};
    void* decoded = nullptr;
    if (KTO_ASN_DecodePDU(&decoded, &in, 177) != 0) return -100;
    const KTO_BIN& issuer = static_cast<KTO_Certificate*>(decoded)->issuer->der;
    Bytes ca(issuer.data, issuer.data + issuer.length);
    KTO_ASN_FreePDU(decoded, 177);
    KTO_BIN caName{uint32_t(ca.size()), ca.data()};
    CANameNode node{&caName, nullptr};
    return ZRGUI_Select_Cert_LogOnEx(kEnglish, 0, &node, 3, 3, nullptr, nullptr, nullptr, csp_, &record_, nullptr,
                                     &location_, 0, 0, 0, nullptr, nullptr, "", "", &ctx_, 0, nullptr, nullptr, 0, 0);
  }

  // The token's random value for the signer's key (id 01).
  Bytes PutRandom() {
    Bytes random(20);
    for (size_t i = 0; i < random.size(); ++i) random[i] = uint8_t(0x41 + 5 * i);
    const unsigned char id[] = {0x01};
    EXPECT_EQ(KTO_PKCS11_PutRandom(&OpenAndLogin(), id, 1, random.data(), int(random.size())), 0);
    return random;
  }

  Bytes Cert() const { return record_ ? Bytes(record_->pCert, record_->pCert + record_->nCertLen) : Bytes(); }
  Bytes Random() const {
    return record_ && record_->pRandom ? Bytes(record_->pRandom, record_->pRandom + record_->nRandomLen) : Bytes();
  }
  static Bytes SignerCert() {
    const std::string der = ReadFile(g_pki->dir / "s.der");
    return Bytes(der.begin(), der.end());
  }

  // The installed utility (its double) refuses SoftHSM, as the real check does.
  nimbra::test::ScopedEnv unapproved_{"NIMBRA_FAKE_ZRQV_VerifyTokenID", "5010"};
  nimbra::test::ScopedEnv pin_{"NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1"};
  nimbra::test::ScopedEnv pinText_{"NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "1234"};
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  ::nimbra::test::SeenTexts boxes_;
  KTO_PKCS11_CTX ctx_{};
  CertKeyDerData* record_ = nullptr;
  int location_ = 8;
  char csp_[256] = "";
};

TEST_F(SignPkcs11, ThePinLogsInAndTheTokensRandomValueComesBackWhenAsked) {
  const Bytes random = PutRandom();
  for (int needRandom : {1, 0}) {
    SCOPED_TRACE(needRandom);
    PickSigner();
    ASSERT_EQ(Run(0, needRandom), 0);
    EXPECT_EQ(location_, 8);
    ASSERT_NE(record_, nullptr);
    EXPECT_EQ(Cert(), SignerCert());
    EXPECT_GT(record_->nSignKeyIdLen, 0) << "the key is found on the token by its identifier";
    EXPECT_EQ(Random(), needRandom ? random : Bytes());
    EXPECT_EQ(record_->szPassword[0], 0);
  }
  EXPECT_TRUE(boxes_.empty());
}

// After a renewal the token holds two certificates of one subject and CA:
// each row confirmed gives its own certificate and key, whichever the token
// lists first, in the signing and in the log-on dialog.
TEST_F(SignPkcs11, EachOfTwoCertificatesOfOneSubjectGivesItsOwnKey) {
  const std::string renewal = AddRenewalToToken(work_.path());
  ASSERT_FALSE(renewal.empty());
  const Bytes renewed(renewal.begin(), renewal.end());
  struct Dialog {
    const char* name;
    std::function<int()> run;
  };
  const Dialog dialogs[] = {{"signing", [this] { return RunSign(); }}, {"log-on", [this] { return RunLogOn(); }}};
  for (const Dialog& d : dialogs) {
    for (const bool pickRenewal : {true, false}) {
      SCOPED_TRACE(std::string(d.name) + (pickRenewal ? ": the renewal" : ": the old certificate"));
      op_.OnDialog(3016, [&](Win& w) {
        const int row = SignerRow(w.ReadList(3024), pickRenewal);
        ASSERT_GE(row, 0);
        w.ClickRow(3024, row);
        w.Click(1007);
      });
      ASSERT_EQ(d.run(), 0) << (boxes_.empty() ? "" : boxes_.back());
      ASSERT_NE(record_, nullptr);
      EXPECT_EQ(Cert(), pickRenewal ? renewed : SignerCert());
      EXPECT_EQ(Bytes(record_->pSignKeyId, record_->pSignKeyId + record_->nSignKeyIdLen),
                Bytes{uint8_t(pickRenewal ? 0x05 : 0x01)});
    }
  }
  EXPECT_TRUE(boxes_.empty());
}

// Deleting the renewal's row deletes the renewal alone: the old certificate
// stays on the token and in the list, and its row still gives its own
// certificate and key in the same dialog and in the next.
TEST_F(SignPkcs11, DeletingOneOfTwoCertificatesOfOneSubjectLeavesTheOtherWithItsRow) {
  ASSERT_FALSE(AddRenewalToToken(work_.path()).empty());
  op_.OnDialog(3016, [&](Win& w) {
    const int renewal = SignerRow(w.ReadList(3024), true);
    ASSERT_GE(renewal, 0);
    w.ClickRow(3024, renewal);
    w.Click(3223);  // delete, confirmed with Yes
    const int left = SignerRow(w.ReadList(3024), false);
    ASSERT_GE(left, 0);
    EXPECT_EQ(SignerRow(w.ReadList(3024), true), left) << "one signer row is left";
    w.ClickRow(3024, left);
    w.Click(1007);
  });
  ASSERT_EQ(Run(0, 0), 0) << (boxes_.empty() ? "" : boxes_.back());
  EXPECT_EQ(Cert(), SignerCert());
  EXPECT_EQ(Bytes(record_->pSignKeyId, record_->pSignKeyId + record_->nSignKeyIdLen), Bytes{0x01});
  EXPECT_EQ(boxes_.size(), 1u) << "only the delete's own report";
  PickSigner();
  ASSERT_EQ(Run(0, 0), 0) << (boxes_.empty() ? "" : boxes_.back());
  EXPECT_EQ(Cert(), SignerCert()) << "the token keeps the old certificate";
}

TEST_F(SignPkcs11, APinRefusedByTheTokenKeepsTheDialogOpen) {
  nimbra::test::ScopedEnv wrong{"NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "9999"};
  int shown = 0;
  op_.OnDialog(3016, [&](Win& w) {
    ++shown;
    const auto list = w.ReadList(3024);
    ASSERT_FALSE(list.rows.empty());
    w.ClickRow(3024, 0);
    w.Click(1007);
    EXPECT_TRUE(IsWindow(w.hwnd)) << "a refused PIN must not end the dialog";
    w.Click(1017);
  });
  EXPECT_EQ(Run(0, 0), -1);
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(boxes_.empty()) << "the refusal is told";
  EXPECT_EQ(record_, nullptr);
  EXPECT_EQ(ctx_.szPin[0], 0) << "the refused PIN is wiped from the context";
}

// A PIN choice is cached and comes back without a window, its random value
// read from the token again; a choice of kind 16 leaves no cache behind.
TEST_F(SignPkcs11, KindSixteenIsNotCachedWhileAPinChoiceIs) {
  const Bytes random = PutRandom();
  OptionBlock block{SECOPT_SIGN_CACHE_CERT, 0x10u << 8};

  PickSigner();
  ASSERT_EQ(Run(16, 0, block.bytes), 0);
  EXPECT_EQ(Cert(), SignerCert());
  int cached = 0, code = 0;
  char text[1024] = "";
  CertKeyDerData* fromCache = nullptr;
  EXPECT_NE(GetCacheInfoPID(kServer, "", &ctx_, &cached, &fromCache, 1, &code, text), 0)
      << "kind 16 was cached";
  ZRQV_FreeCertKeyDerData(fromCache);

  PickSigner();
  ASSERT_EQ(Run(0, 1, block.bytes), 0);
  EXPECT_EQ(Random(), random);

  // No handler for the dialog now: a window would fail the test.
  op_.OnDialog(3016,
               [](Win& w) {
                 ADD_FAILURE() << "the cached choice opened the dialog";
                 w.Click(1017);
               })
      .Optional("it must not open: its handler fails the case");
  location_ = 0;
  ASSERT_EQ(Run(0, 1, block.bytes), 0);
  EXPECT_EQ(location_, 8);
  EXPECT_EQ(Cert(), SignerCert());
  EXPECT_EQ(Random(), random);
}

}  // namespace
