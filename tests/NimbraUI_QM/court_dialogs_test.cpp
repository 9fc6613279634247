// The court IC card dialogs over a private pcscd and our card emulator: a
// court applet holding a personal or a corporate certificate (the court
// attributes in the subject directory attributes) under a court CA's DN. The
// PIN flow of personal cards, the corporate card without PIN, the automatic
// and renewal exports' refusals, the wrong-password limits, the shown
// details, the password change read back from the card, and the log-on
// dialog's hand-over to the court dialogs.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <QVSmartCard_QM.h>
#include <gtest/gtest.h>
#include <plat/text.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device_keys.h"
#include "free_check.h"
#include "iccard_fixture.h"
#include "languages.h"
#include "seen_texts.h"
#ifdef NIMBRA_COURT_ON_SCREEN
#include <unistd.h>

#include <chrono>
#include <thread>

#include "child_process.h"
#include "gtk_display.h"
#include "scoped_env.h"
#include "xdotool.h"
#endif

namespace {

using plat::testop::Win;
using zrsc_test::Blob;

using nimbra::test::kEnglish;
constexpr char kPass[] = "Court-Pass1";
constexpr char kPin[] = "1234";
constexpr int kPinDialog = 101, kPinField = 1001;

// One attribute of the subject directory attributes: OID 2.5.4.n, a UTF8String.
std::string Attribute(uint8_t n, const std::string& value) {
  auto tlv = [](uint8_t tag, const std::string& content) {
    return std::string(1, char(tag)) + char(content.size()) + content;
  };
  return tlv(0x30, tlv(0x06, std::string("\x55\x04", 2) + char(n)) + tlv(0x31, tlv(0x0C, value)));
}
std::string DirectoryAttributes(const std::string& reg, const std::string& rep, const std::string& title,
                                const std::string& corp) {
  const std::string all = Attribute(5, reg) + Attribute(41, rep) + Attribute(12, title) + Attribute(10, corp);
  std::string hex;
  for (unsigned char c : std::string(1, '\x30') + char(all.size()) + all) {
    static const char d[] = "0123456789ABCDEF";
    hex += {d[c >> 4], d[c & 15]};
  }
  return "2.5.29.9 = DER:" + hex;
}

struct CourtPki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  nimbra::test::IssuedCert personal, corporate, blank;
  Blob key;  // the 768-bit key all three certify, RSAPrivateKey DER
  Blob caName;  // the court CA's Name, DER
  std::string error;
};

const CourtPki& Pki() {
  static const CourtPki* pki = [] {
    auto* p = new CourtPki;
    p->ca = std::make_unique<nimbra::test::TestCa>(p->tmp.path() / "ca", "/C=kr/O=대법원/OU=법원행정처/CN=등기CA");
    if (!p->ca->ok()) return p->error = p->ca->error(), p;
    const auto pem = p->tmp.path() / "key.pem", der = p->tmp.path() / "key.der";
    // A 768-bit key: its encrypted form fits the court applet's key file.
    if (nimbra::test::RunProgram({"openssl", "genrsa", "-traditional", "-out", pem.string(), "768"}) != 0 ||
        nimbra::test::RunProgram(
            {"openssl", "rsa", "-in", pem.string(), "-traditional", "-outform", "DER", "-out", der.string()}) != 0)
      return p->error = "openssl could not make the key", p;
    p->key = nimbra::test::ReadBytes(der);
    nimbra::test::IssueOptions o;
    o.key = pem;
    p->personal = p->ca->Issue("/C=kr/O=대법원/OU=법원행정처/CN=hong(8001)court", o);
    o.extensions = {DirectoryAttributes("1101110012345", "Kim Rep", "CEO", "Court Corp")};
    p->corporate = p->ca->Issue("/C=kr/O=대법원/OU=법원행정처/CN=Court Corp", o);
    o.extensions = {DirectoryAttributes("", "", "", "")};
    p->blank = p->ca->Issue("/C=kr/O=대법원/OU=법원행정처/CN=kim", o);
    if (p->personal.der.empty() || p->corporate.der.empty() || p->blank.der.empty())
      return p->error = "openssl could not issue the court certificates", p;
    void* cert = nullptr;
    KTO_BIN in{uint32_t(p->ca->cert().der.size()), const_cast<uint8_t*>(p->ca->cert().der.data())};
    if (KTO_ASN_DecodePDU(&cert, &in, 177) != 0) return p->error = "the CA does not decode", p;
    const KTO_BIN& subject = static_cast<KTO_Certificate*>(cert)->subject->der;
    p->caName.assign(subject.data, subject.data + subject.length);
    KTO_ASN_FreePDU(cert, 177);
    return p;
  }();
  return *pki;
}

std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

std::string Field(const char* dn, const char* attr) {
  char* v = ZRQV_GetRDNField(dn, attr, 1);
  std::string out = v ? v : "";
  ZRQV_Free(v);
  return out;
}

struct Record {
  ~Record() { ZRQV_FreeCertKeyDerData(p); }
  void Reset() {
    ZRQV_FreeCertKeyDerData(p);
    p = nullptr;
  }
  CertKeyDerData* p = nullptr;
};

class CourtCard : public iccard_test::IcCardTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Pki().error, "");
    ZRQV_SetLanguage(kEnglish);
    op_.On([](Win& w) { return w.IsMessageBox(); },
           [this](Win& w) {
             boxes.push_back(w.MessageText());
             w.Click(IDOK);
           },
           0)
        .Optional("records every box for the cases to check");
  }
  void Card(const nimbra::test::IssuedCert& cert, const std::string& pin = kPin) {
    zrsc_test::PkiCard card;
    card.npki = false;
    card.court = true;
    card.pin = pin;
    card.court_cert = cert.der;
    card.court_key = nimui::test::EncryptedPkcs8(Pki().key, kPass, nullptr);
    card.court_random = Blob(20, 0x3C);
    Rig(card.Config());
  }
  void AnswerPin(const char* pin) {
    op_.OnDialog(kPinDialog, [pin](Win& w) {
      if (!pin) return w.Click(IDCANCEL), void();
      w.Type(kPinField, pin);
      w.Click(IDOK);
    });
  }
  // The court dialog: read it, then type the password and OK (or Cancel).
  void AnswerDialog(int id, const char* password, Win* seen = nullptr, int times = 1) {
    op_.OnDialog(
        id,
        [this, id, password, seen](Win& w) {
          if (seen) {
            for (int field : id == 5034 ? std::vector<int>{3222, 3221} : std::vector<int>{3182, 3220, 3219, 3218})
              texts[field] = w.Text(field);
            changeEnabled = w.Enabled(id == 5034 ? 3 : 3247);
          }
          if (!password) return w.Click(IDCANCEL), void();
          w.Type(3217, password);
          w.Click(IDOK);
        },
        times);
  }
  int Sign(int pinMode = 0, int limit = 3, int needRandom = 0) {
    location = 0;
    return ZRGUI_Select_Cert_SignEx4Court(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, needRandom, limit, 0,
                                          nullptr, nullptr, csp, &record.p, nullptr, &location, 0, nullptr, 0,
                                          nullptr, "", "", nullptr, nullptr, nullptr, nullptr, pinMode, 0);
  }
  int Auto(const char* password) {
    return ZRGUI_Select_Cert_SignExAuto4Court(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 0, 3, 0, nullptr,
                                              nullptr, csp, &record.p, nullptr, &location, 0, password, 0, nullptr,
                                              "", "", nullptr, nullptr, nullptr, nullptr, 0, 0);
  }
  int Renew(int caType) {
    return ZRGUI_Select_Cert_RenewEx4Court(kEnglish, 0, "", 3, 0, nullptr, nullptr, &record.p, &location, caType, 0, 0,
                                           0, 0, nullptr, nullptr, nullptr);
  }
  int LogOn(int limit, const char* address = "court.example") {
    KTO_BIN name{uint32_t(Pki().caName.size()), const_cast<uint8_t*>(Pki().caName.data())};
    CANameNode node{&name, nullptr};
    return ZRGUI_Select_Cert_LogOnEx(kEnglish, 0, &node, limit, 3, nullptr, nullptr, nullptr, csp, &record.p, nullptr,
                                     &location, 0, 0, 0, nullptr, nullptr, address, "", nullptr, 0, nullptr, nullptr,
                                     0, 0);
  }
  // The older form: no address.
  int OlderLogOn() {
    KTO_BIN name{uint32_t(Pki().caName.size()), const_cast<uint8_t*>(Pki().caName.data())};
    CANameNode node{&name, nullptr};
    return ZRGUI_Select_Cert_LogOn(kEnglish, 0, &node, 3, nullptr, nullptr, nullptr, csp, &record.p, nullptr,
                                   &location, 0, 0, 0, nullptr, nullptr);
  }
  // The card's court key, listed again, opens with this password.
  bool OpensWith(const char* password) {
    auto list = std::make_unique<SmartCardCertList>();
    std::memset(list.get(), 0, sizeof *list);
    if (ZRQV_GetCertKeysFromICCard4Court(list.get(), &code_, msg_) != 0 || list->nCount < 1) return false;
    Record r;
    const std::string user = Field(list->szSubjectDN[0], "cn"), issuer = Field(list->szIssuerDN[0], "cn");
    return GetCertKeyDerData_ICCARD(user.c_str(), issuer.c_str(), list->szSubjectDN[0], password, list.get(), &r.p,
                                    &code_, msg_) >= 0;
  }
  int PasswordLevel() {
    int level = -1;
    get_ENVNUM("passwd_level", &level);
    return level;
  }

  Record record;
  int location = 0;
  char csp[256] = "";
  ::nimbra::test::SeenTexts boxes;
  std::map<int, std::string> texts;
  bool changeEnabled = false;
  Win seen_;  // a marker: read the dialog's texts
};

TEST_F(CourtCard, APersonalCardIsOpenedWithItsPinFirst) {
  Card(Pki().personal);
  const int level = PasswordLevel();
  struct Case {
    const char* name;
    const char* pin;  // null: the prompt is cancelled
    int pinMode;
    const char* password;  // null: no dialog expected
    int expected;
  };
  const Case cases[] = {
      {"prompt cancelled", nullptr, 0, nullptr, -1},
      {"PIN refused", "9999", 0, nullptr, -3},
      {"PIN verified, password read", kPin, 0, kPass, 0},
      {"PIN mode 2 asks nothing", nullptr, 2, kPass, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record.Reset();
    if (c.pinMode != 2) AnswerPin(c.pin);
    if (c.password) AnswerDialog(5034, c.password, &seen_);
    EXPECT_EQ(Sign(c.pinMode), c.expected);
    EXPECT_EQ(op_.HandlersLeft(), 0);
    EXPECT_EQ(record.p != nullptr, c.expected == 0);
    EXPECT_EQ(PasswordLevel(), level) << "the rule's level is restored";
  }
  ASSERT_TRUE(record.p);
  EXPECT_EQ(std::string(record.p->szSubjectDN).find("hong(8001)court") != std::string::npos, true);
  EXPECT_EQ(location, 2);
  EXPECT_EQ(texts[3222], "hong(8001)") << "the name up to and including its ')'";
  EXPECT_EQ(texts[3221], plat::Utf8ToAnsi("법원행정처"));
  EXPECT_TRUE(changeEnabled);
  EXPECT_TRUE(boxes.empty()) << boxes.front();
}

// The PIN and the password are wiped wherever they were held before their
// memory is freed, on the refusals' ways out too.
TEST_F(CourtCard, PinAndPasswordAreWipedBeforeTheirMemoryIsFreed) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "free() is the sanitizer's";
  Card(Pki().personal);
  {
    nimbra::test::FreeChecker check(kPass);
    AnswerDialog(5034, "Wipe9Me8Now7");
    EXPECT_EQ(Sign(2, 1), -2);
    AnswerDialog(5034, kPass);
    EXPECT_EQ(Sign(2), 0);
    record.Reset();
    EXPECT_EQ(check.hits(), 0u) << "password: first block of " << check.first_hit_size() << " bytes";
  }
  {
    static const char kWrongPin[] = "9876";
    nimbra::test::FreeChecker check(kWrongPin);
    AnswerPin(kWrongPin);
    EXPECT_EQ(Sign(), -3);
    EXPECT_EQ(check.hits(), 0u) << "PIN: first block of " << check.first_hit_size() << " bytes";
  }
  // The wrong password's box, which says why.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0], "") << "the wrong password's box shows no text";
}

// No card in the reader: every court export and the log-on branch give -4
// without a dialog (the operator has no handler to answer one).
TEST_F(CourtCard, WithoutACardEveryCourtFlowGivesMinusFour) {
  zrsc_test::PkiCard none;
  none.npki = false;
  Rig(none.Config());
  EXPECT_EQ(Sign(), -4);
  EXPECT_EQ(Auto(kPass), -4);
  EXPECT_EQ(Renew(203), -4);
  EXPECT_EQ(LogOn(3), -4);
  EXPECT_EQ(record.p, nullptr);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(CourtCard, TheInitialPinIsRefusedWithoutDialog) {
  char initial[64] = "";
  ASSERT_EQ(ZRQV_GetCourtInitialPin(initial, sizeof initial), 0);
  Card(Pki().personal, initial);
  AnswerPin(initial);
  EXPECT_EQ(Sign(), -5);
  EXPECT_EQ(op_.HandlersLeft(), 0);
  EXPECT_EQ(record.p, nullptr);
}

// Wrong passwords up to the limit: the signing dialog ends with -2, the
// log-on branch (which never shows the log-on template) with -3; a wrong
// password below the limit clears the field and the dialog stays.
TEST_F(CourtCard, WrongPasswordsEndTheDialogsAtTheLimit) {
  Card(Pki().personal);
  AnswerDialog(5034, "wrong-one");
  EXPECT_EQ(Sign(2, 1), -2);
  AnswerDialog(5034, "wrong-one");
  EXPECT_EQ(LogOn(1), -3);
  EXPECT_EQ(boxes.size(), 2u);
  // Below the limit: a second, right password still signs.
  std::string cleared = "?";
  op_.OnDialog(5034, [&](Win& w) {
    w.Type(3217, "wrong-one");
    w.Click(IDOK);
    cleared = w.Text(3217);
    w.Type(3217, kPass);
    w.Click(IDOK);
  });
  EXPECT_EQ(Sign(2, 2), 0);
  EXPECT_EQ(cleared, "");
  // Cancel in the dialog.
  record.Reset();
  AnswerDialog(5034, nullptr);
  EXPECT_EQ(Sign(2), -1);
  EXPECT_EQ(op_.HandlersLeft(), 0);
  // One box for each wrong password (two at the limit, one below it), each
  // saying why.
  ASSERT_EQ(boxes.size(), 3u);
  for (const std::string& text : boxes) EXPECT_NE(text, "") << "a wrong password's box shows no text";
}

// The log-on empties its own session's cache (address and process id) and
// no other; without an address (the older form, or an empty one) it empties
// nothing.
TEST_F(CourtCard, TheLogOnEmptiesOnlyItsOwnSessionsCache) {
  Card(Pki().personal);
  struct Case {
    const char* name;
    std::function<int()> logOn;
    bool ownEmptied;
  };
  const Case cases[] = {
      {"with its address", [&] { return LogOn(3); }, true},
      {"with an empty address", [&] { return LogOn(3, ""); }, false},
      {"the older form", [&] { return OlderLogOn(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record.Reset();
    ASSERT_EQ(SetCertLocation("court.example", 7), 0);
    ASSERT_EQ(SetCertLocation("other.example", 9), 0);
    AnswerDialog(5034, kPass);
    EXPECT_EQ(c.logOn(), 0);
    EXPECT_EQ(op_.HandlersLeft(), 0);
    int own = 0, other = 0;
    EXPECT_EQ(GetCertLocation("court.example", &own) != 0, c.ownEmptied);
    ASSERT_EQ(GetCertLocation("other.example", &other), 0) << "another session's cache was emptied";
    EXPECT_EQ(other, 9);
  }
  DeleteCacheFile("court.example", 0);
  DeleteCacheFile("other.example", 0);
}

TEST_F(CourtCard, APersonalCardIsRefusedByTheAutomaticAndCorporateRenewal) {
  Card(Pki().personal);
  EXPECT_EQ(Auto(nullptr), -2);
  EXPECT_EQ(Auto(""), -2);
  EXPECT_EQ(Auto(kPass), -6);
  EXPECT_EQ(Renew(203), -6);
  EXPECT_EQ(record.p, nullptr);
  // The personal renewal runs its dialog with the change button disabled.
  AnswerDialog(5034, kPass, &seen_);
  EXPECT_EQ(Renew(204), 0);
  EXPECT_TRUE(record.p);
  EXPECT_FALSE(changeEnabled);
}

TEST_F(CourtCard, ACorporateCardNeverAsksForThePinAndShowsItsAttributes) {
  Card(Pki().corporate);
  const int level = PasswordLevel();
  AnswerDialog(5036, kPass, &seen_);
  EXPECT_EQ(Sign(), 0) << "no PIN prompt was answered";
  ASSERT_TRUE(record.p);
  EXPECT_EQ(texts[3182], "Kim Rep");
  EXPECT_EQ(texts[3220], "Court Corp");
  EXPECT_EQ(texts[3219], "CEO");
  EXPECT_EQ(texts[3218].size(), 23u) << texts[3218];
  EXPECT_NE(texts[3218].find(" ~ "), std::string::npos);
  EXPECT_EQ(PasswordLevel(), level);
  record.Reset();
  EXPECT_EQ(Auto("wrong-one"), -2);
  EXPECT_EQ(Auto(kPass), 0);
  EXPECT_TRUE(record.p);
  record.Reset();
  EXPECT_EQ(Renew(204), -6);
  EXPECT_EQ(op_.HandlersLeft(), 0);
}

TEST_F(CourtCard, FourEmptyAttributesMakeAPersonalCard) {
  Card(Pki().blank);
  AnswerDialog(5034, kPass, &seen_);
  EXPECT_EQ(Sign(2), 0);
  EXPECT_EQ(texts[3222], "kim") << "a name without ')' is shown whole";
}

// Button 3 of 5034 and button 3247 of 5036 change the card's password: the
// key on the card then opens with the new password only.
TEST_F(CourtCard, ThePasswordChangeReachesTheCard) {
  constexpr char kNew[] = "Court-New-12#";
  for (const auto* cert : {&Pki().personal, &Pki().corporate}) {
    const bool personal = cert == &Pki().personal;
    SCOPED_TRACE(personal ? "personal, button 3" : "corporate, button 3247");
    Card(*cert);
    if (personal) AnswerPin(kPin);
    op_.OnDialog(personal ? 5034 : 5036, [&](Win& w) {
      op_.OnDialog(5038, [&](Win& c) {
        c.Type(4072, kPass);
        c.Type(3021, kNew);
        c.Type(3023, kNew);
        c.Click(IDOK);
      });
      w.Click(personal ? 3 : 3247);
      w.Type(3217, kNew);
      w.Click(IDOK);
    });
    EXPECT_EQ(Sign(), 0);
    EXPECT_EQ(op_.HandlersLeft(), 0);
    EXPECT_EQ(boxes, std::vector<std::string>{T(10251)});
    boxes.clear();
    record.Reset();
    EXPECT_FALSE(OpensWith(kPass)) << "read back from the card";
    EXPECT_TRUE(OpensWith(kNew));
  }
}

#ifdef NIMBRA_COURT_ON_SCREEN
// Through the presenter under a private X server: a person clicks into the
// corporate card's password field, types the password and clicks OK.
TEST_F(CourtCard, APersonTypesTheCourtPasswordOnScreen) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  Card(Pki().corporate);
  std::thread person([&] {
    ASSERT_FALSE(nimbra::test::Xdo({"search", "--sync", "--onlyvisible", "--pid", std::to_string(getpid())}).empty())
        << "no window of this process shows";
    HWND dlg = 0;
    ASSERT_TRUE(nimbra::test::WaitUntil([&] { return (dlg = FindWindowA("#32770", nullptr)) != 0; }, 120s));
    auto clickOn = [&](int control) {
      RECT r;
      GetWindowRect(GetDlgItem(dlg, control), &r);
      nimbra::test::xdo::ClickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    };
    clickOn(3217);
    nimbra::test::Xdo({"type", "--delay", "30", kPass});
    EXPECT_TRUE(nimbra::test::WaitUntil(
        [&] { return GetWindowTextLengthA(GetDlgItem(dlg, 3217)) == int(std::strlen(kPass)); }, 120s));
    clickOn(IDOK);
    if (!nimbra::test::WaitUntil([&] { return !IsWindow(dlg); }, 120s))
      PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  });
  const int r = Sign();
  person.join();
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(record.p);
  EXPECT_TRUE(OpensWith(kPass));
}
#endif

}  // namespace
