// The court IC-card request and renewal (CA types 203 and 204) in a private
// pcscd with vpcd and our card emulator: the card on the reader must be of
// the CA type's kind (corporate for 203, personal for 204; an empty card
// passes), the new password is asked by the real court dialog before the CMP
// test CA is reached, and the issued pair ends on the card, its key opened by
// openssl under the court password; a card that refuses the write leaves the
// pair on the hard disk.
#include <NimbraCS_QM.h>
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/com.h>
#include <plat/module.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <uac/interfaces.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker_dialog.h"
#include "cmp_mock.h"
#include "cmp_test_ca.h"
#include "device_keys.h"
#include "iccard_fixture.h"
#include "qv_common/errors.h"
#include "installer.h"
#include "seen_texts.h"

namespace iccard_test {
namespace {

namespace fs = std::filesystem;
using plat::testop::Win;
using zrsc_test::PkiCard;

constexpr int kCourtPasswordDialog = 5040, kNewEntry = 3013, kRepeatEntry = 3014;
constexpr int kCourtPersonalDialog = 5034, kCourtCorporateDialog = 5036, kCourtPassword = 3217;
constexpr char kNewPass[] = "Court-Pass1", kOldPass[] = "Court-Old1";

const nimbra::test::CmpPki& CmpPkiOnce() {
  static nimbra::test::TempDir dir;
  static nimbra::test::CmpPki pki(dir.path());
  return pki;
}

// One attribute of the subject directory attributes: OID 2.5.4.n, a UTF8String.
std::string Attribute(uint8_t n, const std::string& value) {
  auto tlv = [](uint8_t tag, const std::string& content) {
    return std::string(1, char(tag)) + char(content.size()) + content;
  };
  return tlv(0x30, tlv(0x06, std::string("\x55\x04", 2) + char(n)) + tlv(0x31, tlv(0x0C, value)));
}

// The extension line that makes a certificate a corporate one (registration
// number, representative and corporation in its directory attributes).
std::string CorporateAttributes() {
  const std::string all =
      Attribute(5, "1101110012345") + Attribute(41, "Kim Rep") + Attribute(12, "CEO") + Attribute(10, "Court Corp");
  std::string hex;
  for (unsigned char ch : std::string(1, '\x30') + char(all.size()) + all) {
    static const char d[] = "0123456789ABCDEF";
    hex += {d[ch >> 4], d[ch & 15]};
  }
  return "2.5.29.9 = DER:" + hex;
}

// A corporate court certificate and a personal one (no attributes) of
// another CA, for the kind check; and a pair of each kind issued by the CMP
// test CA, whose 1,024-bit keys the card holds under kOldPass, for renewals.
struct CourtCerts {
  nimbra::test::TempDir dir;
  std::unique_ptr<nimbra::test::TestCa> ca;
  Blob corporate, personal;
  Blob renewCorporate, renewPersonal, renewKey;
  std::string error;
};
const CourtCerts& Court() {
  static const CourtCerts* c = [] {
    auto* p = new CourtCerts;
    p->ca = std::make_unique<nimbra::test::TestCa>(p->dir.path(), "/C=KR/O=Court/CN=Court CA");
    if (!p->ca->ok()) return p->error = p->ca->error(), p;
    nimbra::test::IssueOptions o;
    o.extensions = {CorporateAttributes()};
    p->corporate = p->ca->Issue("/C=KR/O=Court/CN=Court Corp", o).der;
    p->personal = p->ca->Issue("/C=KR/O=Court/CN=hong").der;
    const fs::path pem = p->dir.path() / "old.pem", der = p->dir.path() / "old.der";
    if (nimbra::test::RunProgram({"openssl", "genrsa", "-out", pem.string(), "1024"}) != 0 ||
        nimbra::test::RunProgram({"openssl", "rsa", "-in", pem.string(), "-outform", "DER", "-traditional", "-out",
                                  der.string()}) != 0)
      return p->error = "openssl could not make the old court key", p;
    if (!CmpPkiOnce().ok()) return p->error = CmpPkiOnce().error, p;
    nimbra::test::IssueOptions personal;
    o.key = personal.key = pem;
    p->renewCorporate = CmpPkiOnce().ca->Issue("/C=KR/O=Court/CN=Renewing Corp", o).der;
    p->renewPersonal = CmpPkiOnce().ca->Issue("/C=KR/O=Court/CN=renewing", personal).der;
    p->renewKey = nimui::test::EncryptedPkcs8(nimbra::test::ReadBytes(der), kOldPass, nullptr);
    if (p->corporate.empty() || p->personal.empty() || p->renewCorporate.empty() || p->renewPersonal.empty() ||
        p->renewKey.empty())
      p->error = "openssl could not issue the court certificates";
    return p;
  }();
  return *c;
}

// A DER element without the padding of the card file it was read from.
Blob Element(const unsigned char* p, int n) {
  if (n < 2 || p[0] != 0x30) return {};
  size_t len = p[1], head = 2;
  if (len & 0x80) {
    const size_t k = len & 0x7F;
    if (k == 0 || k > 2 || size_t(n) < 2 + k) return {};
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | p[2 + i];
    head += k;
  }
  return head + len <= size_t(n) ? Blob(p, p + head + len) : Blob{};
}

// What the card's court applet holds, read with the card's PIN.
struct CardPair {
  Blob cert, key;  // DER; the key encrypted under the court password
};

class CourtRequest : public IcCardTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CmpPkiOnce().ok()) << CmpPkiOnce().error;
    ASSERT_EQ("", Court().error);
    ZRQV_SetLanguage(1033);
    UseDialogsLibraryAnsweringPin("1234");
    ui_ = LoadLibraryA("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\NimbraUI_QM.dll");
    ASSERT_NE(0u, ui_);
    machine_.PutFile("C:\\Program Files\\Brenmoor\\CertStorage\\root\\testca\\cert.der",
                     std::string(CmpPkiOnce().ca->cert().der.begin(), CmpPkiOnce().ca->cert().der.end()));
    ca_ = std::make_unique<nimbra::test::CmpTestCa>(CmpPkiOnce().ca->cert().cert_pem,
                                                    CmpPkiOnce().ca->cert().key_pem, "mock", "1234-5678");
    ASSERT_TRUE(ca_->ok());
    ca_->IssueUnderOrganisation("yessign");
    std::memset(s_.get(), 0, sizeof *s_);
    op_.On([](Win& w) { return w.IsMessageBox(); },
           [this](Win& w) {
             boxes_.push_back(w.MessageText());
             w.Click(IDOK);
           },
           0)
        .Optional("records every box for the cases to check");
  }
  void TearDown() override {
    ca_.reset();
    if (ui_) FreeLibrary(ui_);
  }
  void EnterCourtPassword() {
    op_.OnDialog(kCourtPasswordDialog, [](Win& w) {
      w.Type(kNewEntry, kNewPass);
      w.Type(kRepeatEntry, kNewPass);
      w.Click(IDOK);
    });
  }
  int Request(int caType) {
    char address[] = "127.0.0.1", ref[] = "mock", auth[] = "1234-5678";
    return QV_RequestCertificate(s_.get(), ca_->port(), address, ref, auth, caType, 0, nullptr, nullptr, 0);
  }
  std::string ErrMsg() {
    char msg[4096] = {};
    QV_LastErrMsg(s_.get(), msg, sizeof msg - 1);
    return msg;
  }
  // The court applet's pairs, listed with the card's PIN.
  std::vector<CardPair> CourtPairsOnCard() {
    auto list = std::make_unique<SmartCardCertList>();
    std::memset(list.get(), 0, sizeof *list);
    std::strcpy(list->szCardPIN, "1234");
    std::vector<CardPair> out;
    if (ZRQV_GetCertKeysFromICCard4Court(list.get(), &code_, msg_) < 0) return out;
    for (int i = 0; i < list->nCount; ++i)
      out.push_back({Element(list->certDER[i], list->nCertLen[i]), Element(list->keyDER[i], list->nKeyLen[i])});
    return out;
  }
  // The public key openssl reads from a certificate, or from an encrypted
  // private key it opens under the password; empty when it cannot.
  std::string PublicKeyOfCert(const Blob& der) {
    const fs::path file = Write("cert.der", der);
    std::string out;
    nimbra::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", file.string(), "-noout", "-pubkey"}, &out);
    return out.find("PUBLIC KEY") != std::string::npos ? out : std::string();
  }
  std::string PublicKeyOfKey(const Blob& encrypted, const char* password) {
    const fs::path file = Write("key.der", encrypted);
    std::string out;
    if (nimbra::test::RunProgram({"openssl", "pkey", "-provider", "legacy", "-provider", "default", "-inform", "DER",
                                  "-in", file.string(), "-passin", std::string("pass:") + password, "-pubout"},
                                 &out) != 0)
      return "";
    return out.find("PUBLIC KEY") != std::string::npos ? out : std::string();
  }
  // The end of the validity text ("from~to") the request left in the message.
  std::string ValidityEnd() {
    const std::string msg = ErrMsg();
    const size_t tilde = msg.find('~');
    return tilde == std::string::npos ? "" : msg.substr(tilde + 1);
  }
  // The not-after text openssl reads, as the validity text shows it.
  std::string NotAfter(const Blob& der) {
    const fs::path file = Write("cert.der", der);
    std::string out;
    nimbra::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", file.string(), "-noout", "-enddate",
                              "-dateopt", "iso_8601"},
                             &out);
    const size_t at = out.find('=');
    return at == std::string::npos ? "" : out.substr(at + 1, 19);
  }
  int KeyBits(const Blob& encrypted, const char* password) {
    const fs::path file = Write("key.der", encrypted);
    std::string out;
    nimbra::test::RunProgram({"openssl", "pkey", "-provider", "legacy", "-provider", "default", "-inform", "DER",
                              "-in", file.string(), "-passin", std::string("pass:") + password, "-noout", "-text"},
                             &out);
    const size_t at = out.find("Private-Key: (");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 14);
  }
  // The certificate and key (a 1,024-bit key, opened by openssl under the
  // court password) are one pair.
  void ExpectPair(const Blob& cert, const Blob& key, const char* password) {
    const std::string fromCert = PublicKeyOfCert(cert);
    ASSERT_NE("", fromCert);
    EXPECT_EQ(fromCert, PublicKeyOfKey(key, password)) << "the key opens under the password and is the certificate's";
    EXPECT_EQ(1024, KeyBits(key, password));
  }
  // Every signCert.der the hard-disk stores of the machine hold.
  std::vector<fs::path> HardDiskCerts() {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(machine_.root()))
      if (e.path().filename() == "signCert.der") out.push_back(e.path());
    return out;
  }
  fs::path Write(const std::string& name, const Blob& b) {
    const fs::path p = tmp_.path() / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), b.size());
    return p;
  }
  void CourtCard(const Blob* cert, const Blob& key, std::vector<std::string> extra = {}) {
    rig_.reset();
    PkiCard card;
    card.npki = false;
    card.court = true;
    if (cert) {
      card.court_cert = *cert;
      card.court_key = key;
    }
    card.extra = std::move(extra);
    Rig(card.Config());
  }

  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();
  std::unique_ptr<nimbra::test::CmpTestCa> ca_;
  HMODULE ui_ = 0;
  ::nimbra::test::SeenTexts boxes_;
};

// A card of the type's kind, or an empty one, passes the kind check: the
// request asks the court dialog's password, reaches the authority, and the
// issued certificate and its key (of the size the card's key file holds)
// replace what the card held, the key opening under the new password.
TEST_F(CourtRequest, ACardOfTheTypesKindTakesTheIssuedPair) {
  struct Case {
    const char* name;
    const Blob* onCard;  // null: an empty card
    int caType;
  };
  const Case cases[] = {
      {"an empty card for a corporate request", nullptr, 203},
      {"a corporate card for a corporate request", &Court().corporate, 203},
      {"a personal card for a personal request", &Court().personal, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CourtCard(c.onCard, zrsc_test::Der(300, 1));
    boxes_.clear();
    const size_t reached = ca_->Requests().size();
    EnterCourtPassword();
    EXPECT_EQ(0, Request(c.caType)) << QV_LastErrCode(s_.get()) << " " << ErrMsg();
    EXPECT_EQ(0, op_.HandlersLeft()) << "the court password was asked";
    EXPECT_GT(ca_->Requests().size(), reached) << "the authority was reached";
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
    const auto pairs = CourtPairsOnCard();
    ASSERT_EQ(1u, pairs.size());
    if (c.onCard) {
      EXPECT_NE(*c.onCard, pairs[0].cert) << "the issued certificate replaced the old one";
    }
    ExpectPair(pairs[0].cert, pairs[0].key, kNewPass);
    EXPECT_EQ(NotAfter(pairs[0].cert), ValidityEnd()) << "the validity text";
    EXPECT_TRUE(HardDiskCerts().empty()) << "nothing on the hard disk";
  }
}

// A card that refuses the write keeps nothing of it; after the court card's
// notice the issued pair is filed on the hard disk, where the key opens
// under the court password, and the request succeeds.
TEST_F(CourtRequest, ACardThatRefusesTheWriteLeavesTheIssuedPairOnTheHardDisk) {
  CourtCard(nullptr, {}, {"refuse_update FA04 0", "refuse_append FA04"});
  EnterCourtPassword();
  EXPECT_EQ(0, Request(203)) << QV_LastErrCode(s_.get()) << " " << ErrMsg();
  EXPECT_EQ((std::vector<std::string>{qvcs::TextOf(20345)}), boxes_);
  EXPECT_TRUE(CourtPairsOnCard().empty()) << "nothing half-written stays on the card";
  const auto certs = HardDiskCerts();
  ASSERT_EQ(1u, certs.size());
  const Blob cert = nimbra::test::ReadBytes(certs[0]);
  ExpectPair(cert, nimbra::test::ReadBytes(certs[0].parent_path() / "signPri.key"), kNewPass);
  EXPECT_EQ(NotAfter(cert), ValidityEnd()) << "the flow goes on as after a fallback";
}

// The court renewal: the court dialog of the card's kind opens the held key
// under its password, the key update is signed with it, and the new pair
// replaces the old one on the card under the new password.
TEST_F(CourtRequest, ACourtRenewalPutsTheNewPairBackOnTheCard) {
  nimbra::test::CmpTestCa signedCa(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, "", "");
  ASSERT_TRUE(signedCa.ok());
  signedCa.IssueUnderOrganisation("yessign");
  struct Case {
    const char* name;
    const Blob* onCard;
    int caType, dialog;
  };
  const Case cases[] = {
      {"a corporate renewal", &Court().renewCorporate, 203, kCourtCorporateDialog},
      {"a personal renewal", &Court().renewPersonal, 204, kCourtPersonalDialog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CourtCard(c.onCard, Court().renewKey);
    ASSERT_EQ(1u, CourtPairsOnCard().size());
    boxes_.clear();
    const size_t reached = signedCa.Requests().size();
    op_.OnDialog(c.dialog, [](Win& w) {
      w.Type(kCourtPassword, kOldPass);
      w.Click(IDOK);
    });
    EnterCourtPassword();
    char address[] = "127.0.0.1;CMP Test CA";
    EXPECT_EQ(0, QV_RenewCertificate(s_.get(), signedCa.port(), address, nullptr, 0, 0, c.caType, 3))
        << QV_LastErrCode(s_.get()) << " " << ErrMsg();
    EXPECT_EQ(0, op_.HandlersLeft()) << "the court dialog and the new password were asked";
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
    const auto requests = signedCa.Requests();
    ASSERT_GT(requests.size(), reached) << "the authority was reached";
    const auto pairs = CourtPairsOnCard();
    ASSERT_EQ(1u, pairs.size());
    EXPECT_NE(*c.onCard, pairs[0].cert);
    EXPECT_NE(PublicKeyOfCert(*c.onCard), PublicKeyOfCert(pairs[0].cert)) << "a new key";
    ExpectPair(pairs[0].cert, pairs[0].key, kNewPass);
    EXPECT_EQ(NotAfter(pairs[0].cert), ValidityEnd()) << "the validity text";
    EXPECT_TRUE(HardDiskCerts().empty()) << "nothing on the hard disk";
  }
}

// A page on Windows 7 at medium integrity: the card is written from the
// page's process (the court password is asked there, not in a broker), and
// only a refused card write reaches the real broker, which files the pair in
// the private-CA store under the program files, where the page's process
// may not write.
class CourtRequestBelowHighIntegrity : public CourtRequest {
 protected:
  void SetUp() override {
    CourtRequest::SetUp();
    machine_.config().integrity = plat::kIntegrityMedium;
    machine_.Apply();
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
  }
  void TearDown() override {
    while (GetpIUAC()) qvUACUnInitialize();
    CourtRequest::TearDown();
  }
};

TEST_F(CourtRequestBelowHighIntegrity, TheCardIsWrittenInThePagesProcessAndARefusedWriteByTheBroker) {
  ASSERT_EQ(1, CheckVista(1)) << "the page's process needs the bridge for the hard disk";
  struct Case {
    const char* name;
    std::vector<std::string> card;  // the emulator's extra lines
    bool onCard;
  };
  const Case cases[] = {
      {"the card takes the pair", {}, true},
      {"the card refuses the write", {"refuse_update FA04 0", "refuse_append FA04"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CourtCard(nullptr, {}, c.card);
    boxes_.clear();
    EnterCourtPassword();
    EXPECT_EQ(0, Request(203)) << QV_LastErrCode(s_.get()) << " " << ErrMsg();
    EXPECT_EQ(0, op_.HandlersLeft()) << "the court password was asked in the page's process";
    Blob cert, key;
    if (c.onCard) {
      EXPECT_TRUE(boxes_.empty()) << boxes_.front();
      EXPECT_TRUE(HardDiskCerts().empty());
      const auto pairs = CourtPairsOnCard();
      ASSERT_EQ(1u, pairs.size());
      cert = pairs[0].cert;
      key = pairs[0].key;
    } else {
      EXPECT_EQ((std::vector<std::string>{qvcs::TextOf(20345)}), boxes_);
      EXPECT_TRUE(CourtPairsOnCard().empty());
      const auto certs = HardDiskCerts();
      ASSERT_EQ(1u, certs.size());
      EXPECT_NE(std::string::npos, certs[0].string().find("Program Files")) << certs[0];
      EXPECT_EQ(std::string::npos, certs[0].string().find("VirtualStore")) << certs[0];
      cert = nimbra::test::ReadBytes(certs[0]);
      key = nimbra::test::ReadBytes(certs[0].parent_path() / "signPri.key");
    }
    ExpectPair(cert, key, kNewPass);
    EXPECT_EQ(NotAfter(cert), ValidityEnd()) << "the validity text";
    EXPECT_EQ(nullptr, GetpIUAC()) << "the bridge is let go";
  }
}

// The broker's request (method 29) handed the card medium: the court
// password is asked by the broker's own dialog and the broker writes the
// issued pair on the card.
TEST_F(CourtRequestBelowHighIntegrity, TheBrokersRequestForTheCardPutsThePairOnIt) {
  // The broker reaches the web security API late, from the product folder,
  // as a copy (the dialogs library is one already).
  const fs::path api = machine_.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraCS_QM.so");
  fs::copy_file(nimbra::test::BuildLibDir() / "libNimbraCS_QM.so", api, fs::copy_options::overwrite_existing);
  plat::testop::OfferDialogsOnBus(true);
  struct StopOffering {
    ~StopOffering() { plat::testop::OfferDialogsOnBus(false); }
  } stopOffering;
  CourtCard(nullptr, {});
  char profile[260] = {};
  qvSHGetFolderPath(0, 0x28, 0, 0, profile);
  ASSERT_EQ(0, qvUACInitialize());
  std::thread answer([] {
    std::optional<plat::testop::RemoteDialog> d = brokertest::NextBrokerDialog();
    ASSERT_TRUE(d) << "no court password dialog from the broker";
    d->Type(kNewEntry, kNewPass);
    d->Type(kRepeatEntry, kNewPass);
    d->Click(IDOK);
  });
  int code = 0;
  char text[1024] = {};
  const int rc = RequestCertificateForUAC4Vista(0, "", "", 0, ca_->port(), "127.0.0.1", "mock", "1234-5678", 203, 0,
                                                "", "", 2, profile, 0, &code, text);
  answer.join();
  qvUACUnInitialize();
  ASSERT_EQ(0, rc) << code << " " << text;
  EXPECT_FALSE(ca_->Requests().empty());
  const auto pairs = CourtPairsOnCard();
  ASSERT_EQ(1u, pairs.size());
  ExpectPair(pairs[0].cert, pairs[0].key, kNewPass);
  const std::string validity(text);
  EXPECT_EQ(NotAfter(pairs[0].cert), validity.substr(validity.find('~') + 1)) << "the validity text comes back";
  EXPECT_TRUE(HardDiskCerts().empty());
}

// A card of the other kind, or no card at all, ends the request with the
// type's code before any password or exchange.
TEST_F(CourtRequest, ACardOfTheOtherKindIsRefusedWithTheTypesCode) {
  struct Case {
    const char* name;
    const Blob* onCard;  // null: no reader
    int caType, code;
  };
  const Case cases[] = {
      {"a corporate card for a personal request", &Court().corporate, 204, 149},
      {"a personal card for a corporate request", &Court().personal, 203, 148},
      {"no card for a corporate request", nullptr, 203, 148},
      {"no card for a personal request", nullptr, 204, 149},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig_.reset();
    if (c.onCard) CourtCard(c.onCard, zrsc_test::Der(300, 1));
    EXPECT_EQ(-1, Request(c.caType));
    EXPECT_EQ(c.code, QV_LastErrCode(s_.get())) << ErrMsg();
  }
  EXPECT_TRUE(ca_->Requests().empty());
}

}  // namespace
}  // namespace iccard_test
