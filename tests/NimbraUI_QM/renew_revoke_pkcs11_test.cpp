// The renewal and revocation dialogs on a SoftHSM2 token (location 8): the
// certificate manager opens the default provider and logs in with the PIN
// its (double) prompt answers; OK takes no password and the record holds the
// token's certificate and its key's object id, never key bytes.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>

#include <algorithm>
#include <string>
#include <utility>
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

// The bool parameter picks the dialog, true for renewal and false for revocation, so each case
// below runs once against either one. A case registers its handler for dialog 3016 first and then
// calls Run, which blocks until that handler has closed the dialog.
class RenewRevokePkcs11 : public Pkcs11SoftHsm, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Pkcs11SoftHsm::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // rest would go on with a half-built token setup.
    if (HasFatalFailure()) return;
    nimui::test::UseSoftHsmWithPromptDoubles(machine_);
    ZRQV_SetLanguage(kEnglish);
    // SoftHSM is no approved token driver: the user accepts it.
    op_.On([](Win& w) { return w.IsMessageBox(); },
           [this](Win& w) {
             // The text is read before the click, since the click can close the box. A box without
             // a Yes button gets OK instead, so an error box is dismissed too and its text can
             // still appear in a failure message.
             boxes.push_back(w.MessageText());
             if (!w.Click(IDYES)) w.Click(IDOK);
           },
           0)
        .Optional("records every box for the cases to check");
    boxes.Expect("This security token driver is not approved. Continue?");
  }
  // The fixture owns the record, so it is released even when an ASSERT ends a case early.
  ~RenewRevokePkcs11() override { ZRQV_FreeCertKeyDerData(record); }

  int Run(KTO_PKCS11_CTX* ctx) {
    // Set again on every run because the dialog gets a pointer to it; the value checked afterwards
    // then belongs to this run.
    location = 8;
    if (GetParam())
      return ZRGUI_Select_Cert_RenewEx(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 3, 3, nullptr, 0, nullptr,
                                       &record, &location, 1, pin, csp, drive, 0, ctx, "", nullptr, 0);
    return ZRGUI_Select_Cert_RevokeEx(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 3, 3, nullptr, 0, nullptr,
                                      &record, &location, 1, pin, csp, drive, 0, ctx, "", nullptr);
  }

  nimbra::test::ScopedEnv pinPrompt_{"NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1"};
  nimbra::test::ScopedEnv pinText_{"NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "1234"};
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  ::nimbra::test::SeenTexts boxes;
  CertKeyDerData* record = nullptr;
  int location = 0;
  char pin[10] = "", csp[256] = "", drive[10] = "";
};

TEST_P(RenewRevokePkcs11, TheTokensCertificateAndKeyIdWithoutAPassword) {
  std::vector<std::string> users;
  op_.OnDialog(3016, [&](Win& w) {
    EXPECT_TRUE(w.Checked(3170));
    const auto list = w.ReadList(3024);
    // Stays -1 when no row matches; the ASSERT then leaves the handler before any row is clicked.
    int row = -1;
    for (size_t r = 0; r < list.rows.size(); ++r) {
      // Names are collected here and counted after Run, because a second "Signer" row would only
      // move the chosen row to the later one.
      users.push_back(list.rows[r].cells[2]);
      if (list.rows[r].cells[2] == "Signer") row = int(r);
    }
    ASSERT_GE(row, 0);
    w.ClickRow(3024, row);
    w.Click(1007);
  });
  KTO_PKCS11_CTX ctx{};
  ASSERT_EQ(Run(&ctx), 0) << (boxes.empty() ? "" : boxes.back());
  EXPECT_EQ(location, 8);
  EXPECT_EQ(std::count(users.begin(), users.end(), "Signer"), 1) << "the key-management pair is no row of its own";
  ASSERT_NE(record, nullptr);
  const std::string signer = ReadFile(g_pki->Path("s.der"));
  EXPECT_EQ(Bytes(record->pCert, record->pCert + record->nCertLen), Bytes(signer.begin(), signer.end()));
  EXPECT_EQ(Bytes(record->pSignKeyId, record->pSignKeyId + record->nSignKeyIdLen), Bytes{0x01});
  EXPECT_EQ(record->nKeyLen, 0) << "the key stays on the token";
  EXPECT_STREQ(pin, "") << "a token's PIN is no card PIN";
  ZRQV_ClosePKCS11(&ctx, nullptr, nullptr);
}

// After a renewal the token holds two certificates of one subject and CA:
// each row confirmed gives its own certificate and key, whichever the token
// lists first.
TEST_P(RenewRevokePkcs11, EachOfTwoCertificatesOfOneSubjectGivesItsOwnKey) {
  const std::string renewal = AddRenewalToToken(work_.path());
  ASSERT_FALSE(renewal.empty());
  const std::string old = ReadFile(g_pki->Path("s.der"));
  // Picking both in turn catches a lookup by subject and CA alone: it would return the same key
  // twice, while the rounds expect id 0x05 and then 0x01.
  for (const bool pickRenewal : {true, false}) {
    SCOPED_TRACE(pickRenewal ? "the renewal" : "the old certificate");
    op_.OnDialog(3016, [&](Win& w) {
      const int row = SignerRow(w.ReadList(3024), pickRenewal);
      ASSERT_GE(row, 0);
      w.ClickRow(3024, row);
      w.Click(1007);
    });
    // Frees the previous round's record. Without the reset to null, a failed run would leave a
    // dangling pointer that the destructor frees again.
    ZRQV_FreeCertKeyDerData(record);
    record = nullptr;
    KTO_PKCS11_CTX ctx{};
    ASSERT_EQ(Run(&ctx), 0) << (boxes.empty() ? "" : boxes.back());
    ASSERT_NE(record, nullptr);
    const std::string& want = pickRenewal ? renewal : old;
    EXPECT_EQ(Bytes(record->pCert, record->pCert + record->nCertLen), Bytes(want.begin(), want.end()));
    EXPECT_EQ(Bytes(record->pSignKeyId, record->pSignKeyId + record->nSignKeyIdLen),
              Bytes{uint8_t(pickRenewal ? 0x05 : 0x01)});
    ZRQV_ClosePKCS11(&ctx, nullptr, nullptr);
  }
}

// Cancel on the token keeps location 8 and hands nothing out.
TEST_P(RenewRevokePkcs11, CancelKeepsTheTokensLocation) {
  op_.OnDialog(3016, [&](Win& w) {
    EXPECT_TRUE(w.Checked(3170));
    w.Click(1017);
  });
  KTO_PKCS11_CTX ctx{};
  // Cancel is told from success by -1, and record must still hold the null it started with.
  EXPECT_EQ(Run(&ctx), -1);
  EXPECT_EQ(location, 8);
  EXPECT_EQ(record, nullptr);
  ZRQV_ClosePKCS11(&ctx, nullptr, nullptr);
}

// Bool() yields false and true, and the lambda turns them into the test name suffixes "revoke" and
// "renew".
INSTANTIATE_TEST_SUITE_P(BothDialogs, RenewRevokePkcs11, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "renew" : "revoke"); });

}  // namespace
