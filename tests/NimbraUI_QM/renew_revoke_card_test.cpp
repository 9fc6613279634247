// The renewal and revocation dialogs on an IC card read through a private
// pcscd from our card emulator: the card's PIN asked once while listing, the
// row's key decrypted under the typed password, and the PIN handed out
// within its field.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <tarvok/certinfo.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device_keys.h"
#include "iccard_fixture.h"
#include "languages.h"
#include "seen_texts.h"

namespace {

namespace fs = std::filesystem;
using plat::testop::Win;
using zrsc_test::Blob;

using nimbra::test::kEnglish;
constexpr char kPass[] = "Card-Pass1";
constexpr char kCardPinText[] = "87654321";  // the longest PIN the card's dialog takes
constexpr int kCardPinDialog = 101;

struct CardPki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  Blob cert, plainKey, key;
  std::string error;
};

// A 768-bit key, so that its encrypted form fits the card's key file.
const CardPki& GetCardPki() {
  static const CardPki* pki = [] {
    auto* p = new CardPki;
    const fs::path d = p->tmp.path();
    p->ca = std::make_unique<nimbra::test::TestCa>(d / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA");
    const fs::path pem = d / "small.pem", der = d / "small.der";
    if (!p->ca->ok() ||
        nimbra::test::RunProgram({"openssl", "genrsa", "-traditional", "-out", pem.string(), "768"}) != 0 ||
        nimbra::test::RunProgram(
            {"openssl", "rsa", "-in", pem.string(), "-traditional", "-outform", "DER", "-out", der.string()}) != 0)
      return p->error = "openssl could not make the key", p;
    const auto c = p->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=card renewer", {.key = pem});
    p->cert = c.der;
    p->plainKey = nimbra::test::ReadBytes(der);
    p->key = nimui::test::EncryptedPkcs8(p->plainKey, kPass, nullptr);
    if (p->cert.empty() || p->key.empty()) p->error = "the card certificate could not be made";
    return p;
  }();
  return *pki;
}

class RenewRevokeCard : public iccard_test::IcCardTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    const CardPki& p = GetCardPki();
    ASSERT_EQ(p.error, "");
    ZRQV_SetLanguage(kEnglish);
    zrsc_test::PkiCard card;
    card.pin = kCardPinText;
    card.cert = p.cert;
    card.key = p.key;
    Rig(card.Config());
    op_.On([](Win& w) { return w.IsMessageBox(); },
           [this](Win& w) {
             boxes.push_back(w.MessageText());
             w.Click(IDOK);
           },
           0)
        .Optional("records every box for the cases to check");
    op_.OnDialog(kCardPinDialog, [this](Win& w) {
      ++pinAsked;
      w.Type(1001, kCardPinText);
      w.Click(IDOK);
    }, 0);
  }
  ~RenewRevokeCard() override { ZRQV_FreeCertKeyDerData(record); }

  bool Renew() const { return GetParam(); }
  int Run() {
    location = 2;
    // Only the IC card is offered.
    if (Renew())
      return ZRGUI_Select_Cert_RenewEx(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 3, 3, nullptr, 0, nullptr,
                                       &record, &location, 1, pin, csp, drive, 0x40, nullptr, "", nullptr, 0);
    return ZRGUI_Select_Cert_RevokeEx(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 3, 3, nullptr, 0, nullptr,
                                      &record, &location, 1, pin, csp, drive, 0x40, nullptr, "", nullptr);
  }

  ::nimbra::test::SeenTexts boxes;
  int pinAsked = 0;
  CertKeyDerData* record = nullptr;
  int location = 0;
  char pin[10] = {}, csp[256] = "", drive[10] = "unchanged";
};

TEST_P(RenewRevokeCard, TheCardsKeyUnderThePasswordAndItsPinBounded) {
  const CardPki& p = GetCardPki();
  // A wrong password first: the card keeps the dialog open with the field emptied.
  op_.OnDialog(3016, [&](Win& w) {
    EXPECT_TRUE(w.Checked(3050));
    const auto list = w.ReadList(3024);
    ASSERT_EQ(list.rows.size(), 1u);
    EXPECT_EQ(list.rows[0].cells[2], "card renewer");
    ASSERT_TRUE(w.ClickRow(3024, 0));
    w.Type(3013, "Wrong-pass9");
    w.Click(1007);
    EXPECT_EQ(w.Text(3013), "");
    EXPECT_EQ(boxes.size(), 1u) << "the wrong password is shown";
    w.Type(3013, kPass);
    w.Click(1007);
  });
  std::memset(pin, 'x', sizeof pin);
  ASSERT_EQ(Run(), 0) << (boxes.empty() ? "" : boxes.back());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Blob(record->pCert, record->pCert + record->nCertLen), p.cert);
  EXPECT_EQ(Blob(record->pKey, record->pKey + record->nKeyLen), p.plainKey);
  EXPECT_EQ(location, 2);
  EXPECT_EQ(pinAsked, 1) << "the listing's PIN serves the fetch";
  EXPECT_EQ(std::string(pin, strnlen(pin, sizeof pin)), kCardPinText);
  EXPECT_STREQ(drive, "unchanged");
}

// Cancel hands nothing out: no PIN, no record, the card's location back.
TEST_P(RenewRevokeCard, CancelAfterTheListingHandsOutNoPin) {
  op_.OnDialog(3016, [&](Win& w) {
    EXPECT_EQ(w.ReadList(3024).rows.size(), 1u);
    w.Click(1017);
  });
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(location, 2);
  EXPECT_STREQ(pin, "");
}

INSTANTIATE_TEST_SUITE_P(BothDialogs, RenewRevokeCard, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "renew" : "revoke"); });

}  // namespace
