// The court IC-card request (CA types 203 and 204) in a private pcscd with
// vpcd and our card emulator: the card on the reader must be of the CA
// type's kind (corporate for 203, personal for 204; an empty card passes),
// the new password is asked by the real court dialog before the CMP test
// CA is reached, and the card's court applet takes no key too long for it.
#include <NimbraCS_QM.h>
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/module.h>
#include <plat/user.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmp_mock.h"
#include "cmp_test_ca.h"
#include "iccard_fixture.h"
#include "qv_common/errors.h"

namespace iccard_test {
namespace {

using plat::testop::Win;
using zrsc_test::PkiCard;

constexpr int kCourtPasswordDialog = 5040, kNewEntry = 3013, kRepeatEntry = 3014;
constexpr char kNewPass[] = "Court-Pass1";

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

// A corporate court certificate (registration number, representative and
// corporation in its directory attributes) and a personal one (none).
struct CourtCerts {
  nimbra::test::TempDir dir;
  std::unique_ptr<nimbra::test::TestCa> ca;
  Blob corporate, personal;
  std::string error;
};
const CourtCerts& Court() {
  static const CourtCerts* c = [] {
    auto* p = new CourtCerts;
    p->ca = std::make_unique<nimbra::test::TestCa>(p->dir.path(), "/C=KR/O=Court/CN=Court CA");
    if (!p->ca->ok()) return p->error = p->ca->error(), p;
    const std::string all =
        Attribute(5, "1101110012345") + Attribute(41, "Kim Rep") + Attribute(12, "CEO") + Attribute(10, "Court Corp");
    std::string hex;
    for (unsigned char ch : std::string(1, '\x30') + char(all.size()) + all) {
      static const char d[] = "0123456789ABCDEF";
      hex += {d[ch >> 4], d[ch & 15]};
    }
    nimbra::test::IssueOptions o;
    o.extensions = {"2.5.29.9 = DER:" + hex};
    p->corporate = p->ca->Issue("/C=KR/O=Court/CN=Court Corp", o).der;
    p->personal = p->ca->Issue("/C=KR/O=Court/CN=hong").der;
    if (p->corporate.empty() || p->personal.empty()) p->error = "openssl could not issue the court certificates";
    return p;
  }();
  return *c;
}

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
           0);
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
  // The court applet's certificates, listed with the card's PIN.
  std::vector<Blob> CourtCertsOnCard() {
    auto list = std::make_unique<SmartCardCertList>();
    std::memset(list.get(), 0, sizeof *list);
    std::strcpy(list->szCardPIN, "1234");
    std::vector<Blob> out;
    if (ZRQV_GetCertKeysFromICCard4Court(list.get(), &code_, msg_) < 0) return out;
    for (int i = 0; i < list->nCount; ++i) out.emplace_back(list->certDER[i], list->certDER[i] + list->nCertLen[i]);
    return out;
  }

  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();
  std::unique_ptr<nimbra::test::CmpTestCa> ca_;
  HMODULE ui_ = 0;
  std::vector<std::string> boxes_;
};

// A card of the type's kind, or an empty one, passes the kind check: the
// request asks the court dialog's password and reaches the authority. The
// court applet's key file holds 698 bytes, too few for the encrypted
// 2,048-bit key the protocol client makes, so the write is refused, the card
// keeps what it held, and the flow ends with the court card's notice rather
// than succeeding with the key stored nowhere.
TEST_F(CourtRequest, ACardOfTheTypesKindPassesTheKindCheckAndRefusesTheLongKey) {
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
    rig_.reset();
    PkiCard card;
    card.npki = false;
    card.court = true;
    if (c.onCard) {
      card.court_cert = *c.onCard;
      card.court_key = zrsc_test::Der(300, 1);
    }
    Rig(card.Config());
    boxes_.clear();
    const size_t reached = ca_->Requests().size();
    EnterCourtPassword();
    EXPECT_EQ(-1, Request(c.caType));
    EXPECT_EQ(0, op_.HandlersLeft()) << "the court password was asked";
    EXPECT_GT(ca_->Requests().size(), reached) << "the authority was reached";
    EXPECT_EQ(109, QV_LastErrCode(s_.get())) << ErrMsg();
    EXPECT_EQ((std::vector<std::string>{qvcs::TextOf(20345)}), boxes_);
    const auto certs = CourtCertsOnCard();
    ASSERT_EQ(c.onCard ? 1u : 0u, certs.size()) << "nothing half-written stays on the card";
    if (c.onCard) {
      ASSERT_GE(certs[0].size(), c.onCard->size());
      EXPECT_TRUE(std::equal(c.onCard->begin(), c.onCard->end(), certs[0].begin())) << "the old entry is put back";
    }
  }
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
    if (c.onCard) {
      PkiCard card;
      card.npki = false;
      card.court = true;
      card.court_cert = *c.onCard;
      card.court_key = zrsc_test::Der(300, 1);
      Rig(card.Config());
    }
    EXPECT_EQ(-1, Request(c.caType));
    EXPECT_EQ(c.code, QV_LastErrCode(s_.get())) << ErrMsg();
  }
  EXPECT_TRUE(ca_->Requests().empty());
}

}  // namespace
}  // namespace iccard_test
