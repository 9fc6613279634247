// Revocation and recovery on an IC card in a private pcscd with vpcd and our
// card emulator, through the real dialogs library answered by the operator:
// the revoked pair is deleted from the card, a recovered pair lands in the
// card's key-management set; the card is read back after each.
#include <NimbraCS_QM.h>
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/module.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/certinfo.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_support.h"
#include "cmp_mock.h"
#include "cmp_test_ca.h"
#include "device_keys.h"
#include "iccard_fixture.h"
#include "seen_texts.h"

namespace iccard_test {
namespace {

namespace fs = std::filesystem;
using plat::testop::Win;
using zrsc_test::PkiCard;

constexpr char kPass[] = "Card-Pass1";
constexpr char kNewPass[] = "Rec0very-Pass!";
constexpr int kSelectDialog = 3016, kCertList = 3024, kPasswordField = 3013, kSelectOk = 1007, kCardRadio = 3050,
              kRecoverDialog = 5025, kRecoverPasswordDialog = 5027, kRecoverOld = 4072, kRecoverNew = 3021,
              kRecoverRepeat = 3023, kCertificateKindDialog = 3181, kNationalKind = 3229,
              kCardPinField = 1001;

// The mock's PKI, and a user of its CA whose key is small enough that its
// encrypted form fits the card's key file.
struct CardPki {
  nimbra::test::TempDir dir;
  std::unique_ptr<nimbra::test::CmpPki> cmp;
  nimbra::test::IssuedCert user;
  Blob plainKey, key;  // traditional DER; PKCS #8 under kPass
  fs::path otherPem;   // another small key, and it as PKCS #8 under kPass
  Blob otherKey;
  std::string dn, error;
};

const CardPki& GetCardPki() {
  static const CardPki* pki = [] {
    auto* p = new CardPki;
    p->cmp = std::make_unique<nimbra::test::CmpPki>(p->dir.path());
    if (!p->cmp->ok()) return p->error = p->cmp->error, p;
    const fs::path pem = p->dir.path() / "small.pem", der = p->dir.path() / "small.der";
    if (nimbra::test::RunProgram({"openssl", "genrsa", "-traditional", "-out", pem.string(), "1024"}) != 0 ||
        nimbra::test::RunProgram(
            {"openssl", "rsa", "-in", pem.string(), "-traditional", "-outform", "DER", "-out", der.string()}) != 0)
      return p->error = "openssl could not make the key", p;
    p->otherPem = p->dir.path() / "other.pem";
    const fs::path otherDer = p->dir.path() / "other.der";
    if (nimbra::test::RunProgram({"openssl", "genrsa", "-traditional", "-out", p->otherPem.string(), "1024"}) != 0 ||
        nimbra::test::RunProgram({"openssl", "rsa", "-in", p->otherPem.string(), "-traditional", "-outform", "DER",
                                  "-out", otherDer.string()}) != 0)
      return p->error = "openssl could not make the other key", p;
    p->otherKey = nimui::test::EncryptedPkcs8(nimbra::test::ReadBytes(otherDer), kPass, nullptr);
    p->user = p->cmp->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=card holder", {.key = pem});
    p->plainKey = nimbra::test::ReadBytes(der);
    p->key = nimui::test::EncryptedPkcs8(p->plainKey, kPass, nullptr);
    auto info = std::make_unique<KTO_CERT_INFO>();
    if (p->user.der.empty() || p->key.empty() ||
        KTO_ExtractCertInfo(0, nullptr, p->user.der.data(), int(p->user.der.size()), 1, info.get()) != 0)
      return p->error = "the card holder's certificate could not be made", p;
    p->dn = info->subjectDN;
    // The mock revokes only the certificate it hands out.
    p->cmp->user = p->user;
    return p;
  }();
  return *pki;
}

class CardRevokeRecover : public IcCardTest {
 protected:
  void SetUp() override {
    const CardPki& p = GetCardPki();
    ASSERT_EQ("", p.error);
    ZRQV_SetLanguage(1033);
    UseDialogsLibraryAnsweringPin("1234");
    // The page holds the dialogs library for its life; so does the case.
    ui_ = LoadLibraryA("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\NimbraUI_QM.dll");
    ASSERT_NE(0u, ui_);
    // The CA's answers are checked against the trusted roots.
    const auto& ca = p.cmp->ca->cert().der;
    machine_.PutFile("C:\\Program Files\\Brenmoor\\CertStorage\\root\\testca\\cert.der",
                     std::string(ca.begin(), ca.end()));
    op_.On([](Win& w) { return w.IsMessageBox(); },
           [this](Win& w) {
             boxes_.push_back(w.MessageText());
             w.Click(boxAnswer_);
           },
           0)
        .Optional("records every box for the cases to check");
    std::memset(s_.get(), 0, sizeof *s_);
  }
  void TearDown() override {
    if (ui_) FreeLibrary(ui_);
  }
  std::string Err() {
    char text[1024] = {};
    QV_LastErrMsg(s_.get(), text, sizeof text);
    return std::to_string(QV_LastErrCode(s_.get())) + " " + text;
  }

  // The card with the user's pair and an empty key-management set, and the
  // test CA that holds the user's key-management pair in escrow.
  // kmCert, kmKey: a pair the key-management set holds already (none: empty).
  std::unique_ptr<nimbra::test::CmpTestCa> CardWithAnArchivedPair(const CardPki& p, const Blob& kmCert = {},
                                                                   const Blob& kmKey = {},
                                                                   const std::vector<std::string>& extra = {}) {
    PkiCard card;
    card.cert = p.user.der;
    card.key = p.key;
    card.npki_km = true;
    card.km_cert = kmCert;
    card.km_key = kmKey;
    card.extra = extra;
    Rig(card.Config());
    auto ca = std::make_unique<nimbra::test::CmpTestCa>(p.cmp->ca->cert().cert_pem, p.cmp->ca->cert().key_pem,
                                                        "ref-1", "1234-5678");
    ca->SetKeyArchive(nimbra::test::KeyArchive{{{p.user.der, p.user.key_pem}}, "ref-1", "1234-5678"});
    return ca;
  }
  // The page's recovery of that pair, every medium offered.
  int Recover(int port) {
    s_->nAvailableStorage = 0xFFFF;
    std::string host = "127.0.0.1", ref = "ref-1", auth = "1234-5678";
    char banner[] = "";
    return QV_RecoverCertificate(s_.get(), banner, port, host.data(), ref.data(), auth.data(), 3, 0, 5);
  }
  // The card keeps its signing pair, and its key-management set holds the
  // recovered pair: openssl opens the key under the new password, and it is
  // the user's.
  // The public key of a card's PKCS #8 key under the password, as openssl
  // prints it; empty when it does not open.
  std::string PublicOf(const Blob& key, const char* password) {
    const fs::path file = tmp_.path() / "key.p8";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), std::streamsize(key.size()));
    std::string out;
    nimbra::test::RunProgram({"openssl", "pkey", "-provider", "legacy", "-provider", "default", "-inform", "DER", "-in",
                              file.string(), "-passin", std::string("pass:") + password, "-pubout"},
                             &out);
    fs::remove(file);
    return out;
  }
  void ExpectRecoveredPairOnCard(const CardPki& p) {
    List list;
    ASSERT_EQ(0, ListCard(list)) << msg_;
    ASSERT_EQ(1, list->nCount);
    EXPECT_EQ(p.user.der, list.Cert(0)) << "the card's signing pair stays";
    EXPECT_FALSE(list.Key(0).empty());
    EXPECT_EQ(p.user.der, list.KmCert(0));
    // openssl opens the card's key-management key under the new password.
    const Blob kmKey = list.KmKey(0);
    ASSERT_FALSE(kmKey.empty());
    const fs::path file = tmp_.path() / "km.p8";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(kmKey.data()), std::streamsize(kmKey.size()));
    std::string stored, user;
    nimbra::test::RunProgram({"openssl", "pkey", "-provider", "legacy", "-provider", "default", "-inform", "DER", "-in",
                              file.string(), "-passin", std::string("pass:") + kNewPass, "-pubout"},
                             &stored);
    nimbra::test::RunProgram({"openssl", "pkey", "-in", p.user.key_pem.string(), "-pubout"}, &user);
    EXPECT_NE("", user);
    EXPECT_EQ(user, stored);
  }

  HMODULE ui_ = 0;
  int boxAnswer_ = IDOK;  // the button every message box gets
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();
  ::nimbra::test::SeenTexts boxes_;
};

TEST_F(CardRevokeRecover, TheRevokedPairLeavesTheCardUnlessItIsOnlyHeld) {
  const CardPki& p = GetCardPki();
  nimbra::test::CmpMock mock(*p.cmp, tmp_.path());
  ASSERT_TRUE(mock.ok());
  for (int reason : {6, 1}) {
    SCOPED_TRACE(reason);
    PkiCard card;
    card.cert = p.user.der;
    card.key = p.key;
    Rig(card.Config());
    op_.OnDialog(kSelectDialog, [&](Win& w) {
      w.Click(kCardRadio);
      const auto list = w.ReadList(kCertList);
      ASSERT_EQ(1u, list.rows.size());
      ASSERT_TRUE(w.ClickRow(kCertList, 0));
      w.Type(kPasswordField, kPass);
      w.Click(kSelectOk);
    });
    std::string address = "127.0.0.1";
    char serial[] = "";
    ASSERT_EQ(0, QV_RevokeCertificate(s_.get(), mock.port(), address.data(), serial, 0, 0, 0, reason, 3, 5)) << Err();
    List list;
    ListCard(list);
    EXPECT_EQ(reason == 6 ? 1 : 0, list->nCount) << msg_;
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  }
}

// The card target: the dialog takes the card's PIN and moves the card's key
// to the new password; the recovered pair lands in the card's key-management
// set under that password.
TEST_F(CardRevokeRecover, ARecoveredPairLandsOnTheCardUnderTheNewPassword) {
  const CardPki& p = GetCardPki();
  // Before Windows Vista the recovery runs in this process.
  auto& c = machine_.config();
  c.major = 5, c.minor = 1, c.build = 2600, c.profile.clear();
  machine_.Apply();
  auto ca = CardWithAnArchivedPair(p);
  ASSERT_TRUE(ca->ok());
  op_.OnDialog(kRecoverDialog, [&](Win& w) {
    ASSERT_EQ(1u, w.ReadList(kCertList).rows.size());
    w.ClickRow(kCertList, 0);
    w.Click(kCardRadio);
    w.Click(IDOK);
  });
  // The test CA is no known issuer: the user names the kind, in the dialog
  // and again for the card's write.
  op_.OnDialog(kCertificateKindDialog, [](Win& w) { w.Click(kNationalKind); }, 2);
  op_.OnDialog(kRecoverPasswordDialog, [&](Win& w) {
    w.Type(kRecoverOld, kPass);
    w.Type(kRecoverNew, kNewPass);
    w.Type(kRecoverRepeat, kNewPass);
    w.Click(IDOK);
  });
  ASSERT_EQ(0, Recover(ca->port())) << Err();
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  ExpectRecoveredPairOnCard(p);
}

// The card's key-management set holds the current pair (mail sent to its
// certificate opens only with its key): the recovery asks before it replaces
// that pair. No answers -1201 and the card keeps its current pair and its
// signing certificate; Yes stores the recovered pair beside the signing pair.
TEST_F(CardRevokeRecover, ARecoveryOverTheCardsKeyManagementPairAsksFirstAndNoKeepsIt) {
  const CardPki& p = GetCardPki();
  auto& c = machine_.config();
  c.major = 5, c.minor = 1, c.build = 2600, c.profile.clear();
  machine_.Apply();
  const Blob currentCert = p.cmp->ca->cert().der;
  std::string currentPublic;
  nimbra::test::RunProgram({"openssl", "pkey", "-in", p.otherPem.string(), "-pubout"}, &currentPublic);
  ASSERT_NE("", currentPublic);
  for (int answer : {IDNO, IDYES}) {
    SCOPED_TRACE(answer == IDYES ? "Yes" : "No");
    boxes_.clear();
    boxAnswer_ = answer;
    auto ca = CardWithAnArchivedPair(p, currentCert, p.otherKey);
    ASSERT_TRUE(ca->ok());
    op_.OnDialog(kRecoverDialog, [&](Win& w) {
      w.ClickRow(kCertList, 0);
      w.Click(kCardRadio);
      w.Click(IDOK);
    });
    op_.OnDialog(kCertificateKindDialog, [](Win& w) { w.Click(kNationalKind); }, 2);
    op_.OnDialog(kRecoverPasswordDialog, [&](Win& w) {
      w.Type(kRecoverOld, kPass);
      w.Type(kRecoverNew, kNewPass);
      w.Type(kRecoverRepeat, kNewPass);
      w.Click(IDOK);
    });
    const int rc = Recover(ca->port());
    EXPECT_EQ(std::vector<std::string>{"The card holds a certificate. Replace it?"}, boxes_.All());
    if (answer == IDYES) {
      ASSERT_EQ(0, rc) << Err();
      ExpectRecoveredPairOnCard(p);
      continue;
    }
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(-1201, QV_LastErrCode(s_.get()));
    List list;
    ASSERT_EQ(0, ListCard(list)) << msg_;
    ASSERT_EQ(1, list->nCount);
    EXPECT_EQ(p.user.der, list.Cert(0));
    EXPECT_EQ(currentCert, list.KmCert(0)) << "the current key-management pair was not kept";
    // The dialog moved the card's keys to the new password before the write.
    EXPECT_EQ(currentPublic, PublicOf(list.KmKey(0), kNewPass)) << "the current key-management key was not kept";
  }
}

// A current key-management pair the card holds but cannot read (its
// certificate file refuses the first reads: the dialog's, the password
// move's and the recovery write's own look at the set) is neither asked
// about nor written over: the recovery fails and the card keeps that pair.
TEST_F(CardRevokeRecover, ARecoveryOverAKeyManagementPairTheCardCannotReadLeavesIt) {
  const CardPki& p = GetCardPki();
  auto& c = machine_.config();
  c.major = 5, c.minor = 1, c.build = 2600, c.profile.clear();
  machine_.Apply();
  const Blob currentCert = p.cmp->ca->cert().der;
  auto ca = CardWithAnArchivedPair(p, currentCert, p.otherKey, {"refuse_read F404 5"});
  ASSERT_TRUE(ca->ok());
  op_.OnDialog(kRecoverDialog, [&](Win& w) {
    w.ClickRow(kCertList, 0);
    w.Click(kCardRadio);
    w.Click(IDOK);
  });
  op_.OnDialog(kCertificateKindDialog, [](Win& w) { w.Click(kNationalKind); }, 2);
  op_.OnDialog(kRecoverPasswordDialog, [&](Win& w) {
    w.Type(kRecoverOld, kPass);
    w.Type(kRecoverNew, kNewPass);
    w.Type(kRecoverRepeat, kNewPass);
    w.Click(IDOK);
  });
  EXPECT_EQ(-1, Recover(ca->port()));
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  // Each listing uses up one refused read, until the pair reads again.
  List list;
  for (int tries = 0; tries < 5 && list.KmCert(0).empty(); ++tries) ASSERT_EQ(0, ListCard(list)) << msg_;
  ASSERT_EQ(1, list->nCount);
  EXPECT_EQ(p.user.der, list.Cert(0));
  EXPECT_EQ(currentCert, list.KmCert(0)) << "the current key-management pair was written over";
  EXPECT_EQ(p.otherKey, list.KmKey(0));
}

// A vendor card: its driver's put writes a signing pair under the name with
// every key-management pair. The recovery's write keeps the card's signing
// certificate, its key (moved to the new password) and its random value,
// and the recovered pair lands beside them.
TEST_F(CardRevokeRecover, OnAVendorCardTheRecoveryKeepsTheSigningPairWhole) {
  const CardPki& p = GetCardPki();
  auto& c = machine_.config();
  c.major = 5, c.minor = 1, c.build = 2600, c.profile.clear();
  machine_.Apply();
  const std::string random = "the card's random value";
  VendorCard("full", {VendorSet(p.dn, Text(p.user.der), Text(p.key), random)});
  nimbra::test::CmpTestCa ca(p.cmp->ca->cert().cert_pem, p.cmp->ca->cert().key_pem, "ref-1", "1234-5678");
  ca.SetKeyArchive(nimbra::test::KeyArchive{{{p.user.der, p.user.key_pem}}, "ref-1", "1234-5678"});
  ASSERT_TRUE(ca.ok());
  op_.OnDialog(kRecoverDialog, [&](Win& w) {
    ASSERT_EQ(1u, w.ReadList(kCertList).rows.size());
    w.ClickRow(kCertList, 0);
    w.Click(kCardRadio);
    w.Click(IDOK);
  });
  op_.OnDialog(kCertificateKindDialog, [](Win& w) { w.Click(kNationalKind); }).Optional("the vendor write asks none");
  op_.OnDialog(kRecoverPasswordDialog, [&](Win& w) {
    w.Type(kRecoverOld, kPass);
    w.Type(kRecoverNew, kNewPass);
    w.Type(kRecoverRepeat, kNewPass);
    w.Click(IDOK);
  });
  boxAnswer_ = IDYES;
  ASSERT_EQ(0, Recover(ca.port())) << Err();
  EXPECT_EQ(std::vector<std::string>{"The same certificate is stored. Replace it?"}, boxes_.All());
  // The fake driver's card: "DN|cert|key|random|kmcert|kmkey", hex fields.
  const std::vector<std::string> sets = VendorSets();
  ASSERT_EQ(1u, sets.size());
  std::vector<Blob> f;
  for (size_t at = sets[0].find('|'); at != std::string::npos;) {
    const size_t next = sets[0].find('|', at + 1);
    const std::string hex = sets[0].substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    Blob b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    f.push_back(b);
    at = next;
  }
  ASSERT_EQ(5u, f.size());
  std::string user;
  nimbra::test::RunProgram({"openssl", "pkey", "-in", p.user.key_pem.string(), "-pubout"}, &user);
  ASSERT_NE("", user);
  EXPECT_EQ(p.user.der, f[0]) << "the signing certificate";
  EXPECT_EQ(user, PublicOf(f[1], kNewPass)) << "the signing key";
  EXPECT_EQ(BlobOf(random), f[2]) << "the random value";
  EXPECT_EQ(p.user.der, f[3]);
  EXPECT_EQ(user, PublicOf(f[4], kNewPass)) << "the recovered key";
}

// On Windows 7 at medium integrity the recovery runs in the real broker,
// which reaches the same private pcscd: its dialogs, answered over the window
// bus, pick the card, name the certificate kind and move the card's key to
// the new password; the card keeps its signing pair and its key-management
// set holds the recovered pair under that password.
TEST_F(CardRevokeRecover, ThroughTheBrokerARecoveredPairLandsOnTheCard) {
  constexpr uint32_t kLookMs = 200;  // how often the answering thread looks whether the call has returned
  const CardPki& p = GetCardPki();
  auto ca = CardWithAnArchivedPair(p);
  ASSERT_TRUE(ca->ok());
  brokertest::BrokerAtMediumIntegrity(machine_, {"libNimbraCS_QM.so", "libNimbraUI_QM.so"});
  plat::testop::OfferDialogsOnBus(true);
  struct Off {
    ~Off() {
      plat::testop::OfferDialogsOnBus(false);
      while (GetpIUAC()) qvUACUnInitialize();
    }
  } off;
  // The broker's dialogs by caption: the first (preselected) pair onto the
  // card, the card's PIN, the certificate kind, the card password moved to
  // the new one.
  std::vector<std::string> unexpected;
  int kinds = 0;
  bool chosen = false, password = false;
  std::atomic<bool> returned{false};
  std::thread answer([&] {
    // Until the call has returned: a dialog still to come keeps the broker from returning.
    while (!returned) {
      std::optional<plat::testop::RemoteDialog> d = brokertest::NextBrokerDialog(kLookMs);
      if (!d) continue;
      const std::string& caption = d->Caption();
      if (caption == "Recover a certificate" && !chosen) {
        chosen = true;
        d->Click(kCardRadio);
        d->Click(IDOK);
      } else if (caption == "IC card") {
        d->Type(kCardPinField, "1234");
        d->Click(IDOK);
      } else if (caption == "Certificate kind") {
        ++kinds;
        d->Click(kNationalKind);
      } else if (caption == "Change the IC card certificate password" && !password) {
        password = true;
        d->Type(kRecoverOld, kPass);
        d->Type(kRecoverNew, kNewPass);
        d->Type(kRecoverRepeat, kNewPass);
        d->Click(IDOK);
      } else {
        unexpected.push_back(caption);
        d->Click(IDOK);
      }
    }
  });
  const int rc = Recover(ca->port());
  returned = true;
  answer.join();
  ASSERT_EQ(0, rc) << Err();
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_TRUE(chosen && password) << "the broker's recovery and password dialogs were answered";
  EXPECT_EQ(2, kinds) << "the kind is asked in the dialog and again for the card's write";
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(nullptr, GetpIUAC());
  ExpectRecoveredPairOnCard(p);
}

}  // namespace
}  // namespace iccard_test
