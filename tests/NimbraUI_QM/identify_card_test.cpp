// The identification and recovery dialogs on the IC card, read through a
// private pcscd from our card emulator: the VID check over the card's own
// random value, and the recovery's change of the card key's password, which
// must succeed before the dialog hands anything out.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device_keys.h"
#include "iccard_fixture.h"
#include "languages.h"
#include "recover_dialog.h"
#include "vid_certs.h"
#include "seen_texts.h"

namespace {

namespace fs = std::filesystem;
using iccard_test::List;
using plat::testop::Win;
using zrsc_test::Blob;

using nimbra::test::kEnglish;
constexpr char kOld[] = "Card-Pass1", kNew[] = "Fresh-pass12", kIdn[] = "8001011234567";
constexpr int kSelect = 3016, kCardPin = 101;

struct CardPki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  Blob cert, plainKey, key, random;
  Blob renewal;  // the same subject, key and CA: another certificate of the card user's names
  std::string dn, issuerDn, error;
};

// A 768-bit key (its encrypted form fits the card's key file) certified with
// the VID of kIdn and the card's random value.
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
    for (int i = 0; i < 20; ++i) p->random.push_back(uint8_t(0x61 + i));
    nimbra::test::IssueOptions o = nimui::test::VidOptions(kIdn, p->random);
    o.key = pem;
    const auto c = p->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=card user", o);
    p->cert = c.der;
    nimbra::test::IssueOptions later = o;
    later.enddate = "301231000000Z";  // its row shows another date
    p->renewal = p->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=card user", later).der;
    p->plainKey = nimbra::test::ReadBytes(der);
    p->key = nimui::test::EncryptedPkcs8(p->plainKey, kOld, nullptr);
    auto info = std::make_unique<KTO_CERT_INFO>();
    if (c.der.empty() || p->renewal.empty() || p->renewal == c.der || p->key.empty() ||
        KTO_ExtractCertInfo(0, nullptr, c.der.data(), int(c.der.size()), 1, info.get()) != 0)
      return p->error = "the card certificate could not be made", p;
    p->dn = info->subjectDN;
    p->issuerDn = info->issuerDN;
    return p;
  }();
  return *pki;
}

class CardDialogs : public iccard_test::IcCardTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetCardPki().error, "");
    ZRQV_SetLanguage(kEnglish);
    const CardPki& p = GetCardPki();
    zrsc_test::PkiCard card;
    card.cert = p.cert;
    card.key = p.key;
    card.random = p.random;
    Rig(card.Config());
    op_.On([](Win& w) { return w.IsMessageBox(); },
           [this](Win& w) {
             boxes.push_back(w.MessageText());
             w.Click(GetDlgItem(w.hwnd, IDYES) ? IDYES : IDOK);  // a question is answered Yes
           },
           0)
        .Optional("records every box for the cases to check");
    op_.OnDialog(kCardPin, [](Win& w) {
      w.Type(1001, "1234");
      w.Click(IDOK);
    }, 0);
  }

  // Whether the card's key opens under the password now.
  int OpensWith(const char* password) {
    List list;
    if (ListCard(list) != 0 || list->nCount < 1) return -100;
    CertKeyDerData* r = nullptr;
    const int rc = GetCertKeyDerData_ICCARD("card user", "yessignCA", nullptr, password, list.get(), &r, &code_, msg_);
    ZRQV_FreeCertKeyDerData(r);
    return rc;
  }

  // The stored key of every entry the card lists, in its order.
  std::vector<Blob> CardKeys() {
    List list;
    std::vector<Blob> keys;
    if (ListCard(list) != 0) return keys;
    for (int k = 0; k < std::min<int>(list->nCount, 12); ++k)
      keys.emplace_back(list->keyDER[k], list->keyDER[k] + std::max(list->nKeyLen[k], 0));
    return keys;
  }

  ::nimbra::test::SeenTexts boxes;
};

TEST_F(CardDialogs, IdentifyChecksTheVidOverTheCardsRandomValue) {
  const CardPki& p = GetCardPki();
  op_.OnDialog(kSelect, [&](Win& w) {
    EXPECT_TRUE(w.Checked(3050));
    ASSERT_EQ(w.ReadList(3024).rows.size(), 1u);
    w.Type(3013, kOld);
    w.Click(1007);
  });
  char passwordOut[1024] = "", idNumber[1024] = "", csp[256] = "";
  std::strcpy(idNumber, kIdn);
  CertKeyDerData* record = nullptr;
  void* r4vid = nullptr;
  int length = 0, location = 2;
  ASSERT_EQ(ZRGUI_Select_Cert_IdentifyEx(kEnglish, 0, "", passwordOut, idNumber, "", "", 0, 3, 3, 0, nullptr, nullptr,
                                         nullptr, csp, &record, &r4vid, &length, nullptr, &location, 0, 0, "", nullptr,
                                         nullptr, nullptr, 1),
            0)
      << (boxes.empty() ? "" : boxes[0]);
  ASSERT_NE(r4vid, nullptr);
  EXPECT_EQ(Blob(static_cast<uint8_t*>(r4vid), static_cast<uint8_t*>(r4vid) + length), p.random);
  EXPECT_EQ(location, 2);
  ZRQV_Free(r4vid);
  ZRQV_FreeCertKeyDerData(record);
}

// The card target: the card key takes the new password, which the caller
// gets with the card's PIN; a change the card refuses keeps the dialog open
// and hands nothing out.
TEST_F(CardDialogs, RecoveryChangesTheCardKeysPasswordBeforeItEnds) {
  const CardPki& p = GetCardPki();
  KTO_BIN cert{uint32_t(p.cert.size()), const_cast<uint8_t*>(p.cert.data())};
  KTO_BIN key{uint32_t(p.plainKey.size()), const_cast<uint8_t*>(p.plainKey.data())};
  RecoveredCertNode node{&cert, &key, nullptr};
  struct Case {
    const char* old;
    bool changes;
  } cases[] = {{"Wrong-pass9", false}, {kOld, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old);
    boxes.clear();
    op_.OnDialog(nimui::kRecoverDialog, [&](Win& w) {
      w.Click(IDOK);
      if (!c.changes) {
        EXPECT_EQ(boxes.size(), 1u) << "the card's refusal is shown";
        w.Click(IDCANCEL);
      }
    });
    op_.OnDialog(nimui::kRecoverPasswordDialog, [&](Win& w) {
      w.Type(nimui::kRecoverOld, c.old);
      w.Type(nimui::kRecoverNew, kNew);
      w.Type(nimui::kRecoverRepeat, kNew);
      w.Click(IDOK);
    });
    KTO_BIN certOut{}, keyOut{};
    char password[128] = "", drive[16] = "", pin[16] = "";
    int target = 2;
    const int rc =
        ZRGUI_Select_Cert_Recover(kEnglish, 0, 0, &target, 0, "", &node, &certOut, &keyOut, password, drive, pin);
    EXPECT_EQ(target, 2);
    if (c.changes) {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(boxes.empty()) << boxes[0];
      EXPECT_STREQ(password, kNew);
      EXPECT_STREQ(pin, "1234");
      EXPECT_EQ(Blob(certOut.data, certOut.data + certOut.length), p.cert);
      EXPECT_GE(OpensWith(kNew), 0) << msg_;
      EXPECT_EQ(OpensWith(kOld), -2);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(password, "");
      EXPECT_STREQ(pin, "");
      EXPECT_EQ(certOut.data, nullptr);
      EXPECT_GE(OpensWith(kOld), 0) << msg_;
    }
    KTO_BIN_Reset(&certOut);
    KTO_BIN_Reset(&keyOut);
  }
}

}  // namespace

namespace {

// The card key changed is the one of the row's own certificate: a card that
// holds only another certificate of the row's names, or the row's beside
// another of its DN (the change finds its entry by the DN), is refused with
// the card untouched and nothing handed out.
TEST_F(CardDialogs, RecoveryChangesOnlyTheKeyOfTheRowsOwnCertificate) {
  const CardPki& p = GetCardPki();
  struct Case {
    const char* name;
    const Blob& recovered;
    bool renewalOnCard;  // the renewal in the card's second set too
  } cases[] = {
      {"the card holds another certificate of the row's names", p.renewal, false},
      {"the row's certificate beside another of its DN", p.cert, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.renewalOnCard) {
      zrsc_test::PkiCard card;
      card.cert = p.cert;
      card.key = p.key;
      card.random = p.random;
      card.gpki = true;
      card.gcert = p.renewal;
      card.gkey = p.key;
      card.grandom = p.random;
      Rig(card.Config());
    }
    boxes.clear();
    const std::vector<Blob> before = CardKeys();
    ASSERT_EQ(before.size(), c.renewalOnCard ? 2u : 1u);
    KTO_BIN cert{uint32_t(c.recovered.size()), const_cast<uint8_t*>(c.recovered.data())};
    KTO_BIN key{uint32_t(p.plainKey.size()), const_cast<uint8_t*>(p.plainKey.data())};
    RecoveredCertNode node{&cert, &key, nullptr};
    bool asked = false;
    op_.OnDialog(nimui::kRecoverDialog, [&](Win& w) {
      w.Click(IDOK);
      EXPECT_EQ(boxes.size(), 1u) << "the refusal is shown";
      w.Click(IDCANCEL);
    });
    op_.OnDialog(nimui::kRecoverPasswordDialog, [&](Win& w) {
      asked = true;
      w.Type(nimui::kRecoverOld, kOld);
      w.Type(nimui::kRecoverNew, kNew);
      w.Type(nimui::kRecoverRepeat, kNew);
      w.Click(IDOK);
    }).Optional("it must not open: the card holds no key to change for the row");
    KTO_BIN certOut{}, keyOut{};
    char password[128] = "", drive[16] = "", pin[16] = "";
    int target = 2;
    EXPECT_EQ(ZRGUI_Select_Cert_Recover(kEnglish, 0, 0, &target, 0, "", &node, &certOut, &keyOut, password, drive,
                                        pin),
              -1);
    EXPECT_FALSE(asked);
    EXPECT_STREQ(password, "");
    EXPECT_EQ(certOut.data, nullptr);
    EXPECT_EQ(CardKeys(), before) << "no key on the card was changed";
    KTO_BIN_Reset(&certOut);
    KTO_BIN_Reset(&keyOut);
  }
}

}  // namespace

namespace {

// The card finds the set it deletes by the subject DN: with the row's
// certificate and another of its DN on the card, the delete button deletes
// neither (it would take whichever set the DN names first).
TEST_F(CardDialogs, TheDeleteButtonLeavesACardWithAnotherEntryOfTheRowsDnWhole) {
  const CardPki& p = GetCardPki();
  zrsc_test::PkiCard card;
  card.cert = p.cert;
  card.key = p.key;
  card.random = p.random;
  card.gpki = true;
  card.gcert = p.renewal;
  card.gkey = p.key;
  card.grandom = p.random;
  Rig(card.Config());
  const std::vector<Blob> before = CardKeys();
  ASSERT_EQ(before.size(), 2u);
  op_.OnDialog(kSelect, [&](Win& w) {
    const auto list = w.ReadList(3024);
    ASSERT_EQ(list.rows.size(), 2u);
    int renewal = -1;  // the row of the later end date
    for (size_t r = 0; r < list.rows.size(); ++r)
      if (list.rows[r].cells[3].rfind("2030", 0) == 0) renewal = int(r);
    ASSERT_GE(renewal, 0);
    w.ClickRow(3024, renewal);
    w.Click(3223);
    EXPECT_EQ(w.ReadList(3024).rows.size(), 2u) << "both rows stay";
    w.Click(1017);
  });
  char passwordOut[1024] = "", idNumber[1024] = "", csp[256] = "";
  std::strcpy(idNumber, kIdn);
  CertKeyDerData* record = nullptr;
  void* r4vid = nullptr;
  int length = 0, location = 2;
  EXPECT_EQ(ZRGUI_Select_Cert_IdentifyEx(kEnglish, 0, "", passwordOut, idNumber, "", "", 0, 3, 3, 0, nullptr, nullptr,
                                         nullptr, csp, &record, &r4vid, &length, nullptr, &location, 0, 0, "", nullptr,
                                         nullptr, nullptr, 1),
            -1);
  ZRQV_Free(r4vid);
  ZRQV_FreeCertKeyDerData(record);
  ASSERT_EQ(boxes.size(), 2u) << "the question and the refusal";
  EXPECT_EQ(CardKeys().size(), 2u) << "both sets are still on the card";
}

}  // namespace
