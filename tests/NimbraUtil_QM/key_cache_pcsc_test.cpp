// The IC-card readers of the session cache against a real pcscd with our card
// emulator: the standard and the court applet hold a SEED-encrypted key, and
// the reader gives it back opened with the session's password.
#include <NimbraUtil_QM.h>
#include <QVSmartCard_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cards.h"
#include "child_process.h"
#include "machine_fixture.h"
#include "pcsc_rig.h"
#include "test_pki.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";
constexpr char kPassword[] = "card-pass1";
constexpr char kAddr[] = "card.example:443";

Bytes ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

bool RunCli(const std::vector<std::string>& args) {
  nimbra::test::ChildOptions o;
  o.args = args;
  nimbra::test::ChildProcess p(o);
  return p.Wait() == 0;
}

nimbra::test::MachineSpec Spec() {
  nimbra::test::MachineSpec s;
  s.language = 1033;
  s.integrity = plat::kIntegrityHigh;  // the card reader's settings are writable
  return s;
}

class CardCache : public ::testing::Test {
 protected:
  CardCache() : machine(Spec()) {
    zrsc_test::UsePrivatePcscd();
    // The certificate manager's own late-bound calls (issuer filter) go to the utility double.
    for (auto [from, as] : {std::pair{nimbra::test::BuildFakesDir() / "libfake_NimbraUtil_QM.so", "libNimbraUtil_QM.so"},
                            {nimbra::test::BuildFakesDir() / "libfake_NimbraUI_QM.so", "libNimbraUI_QM.so"},
                            {nimbra::test::BuildLibDir() / "libNimbraLangKR_QM.so", "libNimbraLangKR_QM.so"},
                            {nimbra::test::BuildLibDir() / "libNimbraLangEN_QM.so", "libNimbraLangEN_QM.so"}}) {
      fs::path to = machine.Host(std::string(kActiveX) + as);
      fs::create_directories(to.parent_path());
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }
  }
  ~CardCache() override {
    ZRSC_DisconnectCard();
    ZRSC_SetPassword("");
  }
  void SetUp() override {
    // An issuer the card library knows as national, so its writer picks the applet.
    ca = std::make_unique<nimbra::test::TestCa>(tmp.path() / "ca", "/C=kr/O=yessign/OU=AccreditedCA/CN=yessignCA");
    ASSERT_TRUE(ca->ok()) << ca->error();
    user = ca->Issue("/C=KR/O=TestOrg/OU=people/CN=card user");
    // A small encrypted key: the emulated card counts no set whose key file holds a 1024-bit one.
    std::string base = (tmp.path() / "card.key").string();
    ASSERT_TRUE(RunCli({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:512", "-out", base}));
    ASSERT_TRUE(RunCli({"openssl", "pkcs8", "-topk8", "-v2", "seed-cbc", "-provider", "legacy", "-provider",
                        "default", "-in", base, "-passout", std::string("pass:") + kPassword, "-outform", "DER",
                        "-out", base + ".p8"}));
    ASSERT_TRUE(RunCli({"openssl", "rsa", "-in", base, "-outform", "DER", "-traditional", "-out", base + ".rsa"}));
    key = ReadFile(base + ".p8");
    plainKey = ReadFile(base + ".rsa");
  }
  zrsc_test::PkiCard Card(bool court) {
    zrsc_test::PkiCard card;
    if (court) {
      card.npki = false;
      card.court = true;
      card.court_cert = user.der;
      card.court_key = key;
      card.court_random = random;
    } else {
      card.cert = user.der;
      card.key = key;
      card.random = random;
    }
    return card;
  }
  bool Start(const zrsc_test::PkiCard& card) {
    rig = std::make_unique<zrsc_test::PcscRig>();
    return rig->Start(card.Config(), 1);
  }

  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  nimbra::test::IssuedCert user;
  Bytes key, plainKey, random = Bytes(20, 0x3C);
  std::unique_ptr<zrsc_test::PcscRig> rig;
  int code = 0;
  char text[1024] = "";
};

TEST_F(CardCache, StandardAndCourtCardsGiveTheKeyOpenedWithTheSessionPassword) {
  for (bool court : {false, true}) {
    SCOPED_TRACE(court ? "court" : "standard");
    ASSERT_TRUE(Start(Card(court))) << rig->dir();
    CertKeyDerData* out = nullptr;
    char pin[16] = "1234";
    int rc = court ? GetICCardCertKeyFromCache4Court(kAddr, &out, 0, kPassword, pin, "", 3, 0, &code, text)
                   : GetICCardCertKeyFromCache(kAddr, &out, 0, kPassword, pin, "", 3, &code, text);
    ASSERT_EQ(rc, 0) << code << " " << text;
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Bytes(out->pCert, out->pCert + out->nCertLen), user.der);
    EXPECT_EQ(Bytes(out->pKey, out->pKey + out->nKeyLen), plainKey);
    EXPECT_EQ(Bytes(out->pRandom, out->pRandom + out->nRandomLen), random);
    ZRQV_FreeCertKeyDerData(out);
    ZRSC_DisconnectCard();
    ZRSC_SetPassword("");
  }
}

TEST_F(CardCache, AnEmptyCardAWrongPinOrPasswordIsRefused) {
  // A certificate without a key counts as no set: the card lists none, and no
  // key is read from an empty entry.
  zrsc_test::PkiCard keyless;
  keyless.cert = user.der;
  ASSERT_TRUE(Start(keyless)) << rig->dir();
  CertKeyDerData* none = nullptr;
  char cardPin[16] = "1234";
  EXPECT_EQ(GetICCardCertKeyFromCache(kAddr, &none, 0, kPassword, cardPin, "", 3, &code, text), -2);
  EXPECT_EQ(code, ZRQV_ERR_ICCARD_NO_CERT);
  EXPECT_EQ(none, nullptr);
  ZRSC_DisconnectCard();
  ZRSC_SetPassword("");

  ASSERT_TRUE(Start(Card(false))) << rig->dir();
  CertKeyDerData* out = nullptr;
  char wrongPin[16] = "9999";
  EXPECT_EQ(GetICCardCertKeyFromCache(kAddr, &out, 0, kPassword, wrongPin, "", 3, &code, text), -2);
  EXPECT_EQ(code, ZRQV_ERR_WRONG_PIN);
  EXPECT_EQ(out, nullptr);
  ZRSC_DisconnectCard();
  ZRSC_SetPassword("");
  char pin[16] = "1234";
  EXPECT_EQ(GetICCardCertKeyFromCache(kAddr, &out, 0, "not the password", pin, "", 3, &code, text), -3);
  ASSERT_NE(out, nullptr);  // the caller owns the record, without a key
  EXPECT_EQ(out->nKeyLen, 0);
  ZRQV_FreeCertKeyDerData(out);
}

// The court card without a PIN from the caller: the operator answers the
// court PIN dialog; a PIN taken once is the session's for the next read.
TEST_F(CardCache, TheCourtPinDialogAnswers) {
  struct Case {
    const char* cardPin;
    const char* typed;  // null: the dialog is cancelled
    int rc, code;
  } cases[] = {
      {"2468", nullptr, 106, 106},
      {"2468", "1357", 107, 107},
      {"737373", "737373", 145, 145},  // the card's initial PIN is refused
      {"2468", "2468", 0, 0},
  };
  plat::testop::Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed ? c.typed : "cancel");
    zrsc_test::PkiCard card = Card(true);
    card.pin = c.cardPin;
    ASSERT_TRUE(Start(card)) << rig->dir();
    op.OnDialog(101, [&](plat::testop::Win& w) {
      if (!c.typed) {
        w.Click(IDCANCEL);
        return;
      }
      w.Type(1001, c.typed);
      w.Click(IDOK);
    });
    CertKeyDerData* out = nullptr;
    char pin[16] = "";
    code = 0;
    EXPECT_EQ(GetICCardCertKeyFromCache4Court(kAddr, &out, 0, kPassword, pin, "", 3, 1, &code, text), c.rc);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(op.HandlersLeft(), 0);
    EXPECT_EQ(out != nullptr, c.rc == 0);
    if (out) {
      EXPECT_EQ(Bytes(out->pKey, out->pKey + out->nKeyLen), plainKey);
    }
    ZRQV_FreeCertKeyDerData(out);
    ZRSC_DisconnectCard();
    ZRSC_SetPassword("");
  }
  // No dialog now: the PIN taken above is the session's.
  CertKeyDerData* out = nullptr;
  char pin[16] = "";
  ASSERT_EQ(GetICCardCertKeyFromCache4Court(kAddr, &out, 0, kPassword, pin, "", 3, 1, &code, text), 0) << code;
  EXPECT_EQ(Bytes(out->pKey, out->pKey + out->nKeyLen), plainKey);
  ZRQV_FreeCertKeyDerData(out);
}

// The card's key rewritten under a new password: the cache reader opens it
// with the new one and refuses the old, and the caller's entry follows.
TEST_F(CardCache, PasswordChangeRewritesTheCardsKey) {
  for (bool court : {false, true}) {
    SCOPED_TRACE(court ? "court" : "standard");
    ASSERT_TRUE(Start(Card(court))) << rig->dir();
    auto list = std::make_unique<SmartCardCertList>();
    std::memset(list.get(), 0, sizeof *list);
    std::strcpy(list->szCardPIN, "1234");
    ASSERT_EQ(court ? ZRQV_GetCertKeysFromICCard4Court(list.get(), &code, text)
                    : ZRQV_GetCertKeysFromICCard(list.get(), &code, text),
              0)
        << code << " " << text;
    ASSERT_GE(list->nCount, 1);
    std::string dn = list->szSubjectDN[0];
    const char* kNew = "card-pass2";
    // The standard card's writer asks for the PIN itself; the court card's
    // opens the card without one.
    plat::testop::Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
    if (court)
      op.OnDialog(
            101,
            [](plat::testop::Win& w) {
              ADD_FAILURE() << "the court card's writer asked for the PIN";
              w.Click(IDCANCEL);
            },
            0)
          .Optional("must not show");
    else
      op.OnDialog(101, [](plat::testop::Win& w) {
        w.Type(1001, "1234");
        w.Click(IDOK);
      });
    ASSERT_EQ(court ? ZRQV_ChangePwd_ICCard4Court(0, dn.c_str(), list.get(), kPassword, kNew, &code, text)
                    : ZRQV_ChangePwd_ICCard(1, dn.c_str(), list.get(), kPassword, kNew, &code, text),
              0)
        << code << " " << text;
    EXPECT_STREQ(list->szCertPassword[0], kNew);
    ZRSC_DisconnectCard();
    ZRSC_SetPassword("");
    for (auto [password, rc] : {std::pair{kNew, 0}, {kPassword, -3}}) {
      CertKeyDerData* out = nullptr;
      char pin[16] = "1234";
      EXPECT_EQ(court ? GetICCardCertKeyFromCache4Court(kAddr, &out, 0, password, pin, "", 3, 0, &code, text)
                      : GetICCardCertKeyFromCache(kAddr, &out, 0, password, pin, "", 3, &code, text),
                rc)
          << password << " " << code << " " << text;
      if (rc == 0) {
        EXPECT_NE(out, nullptr) << password << ": a success hands out the record";
        if (out) {
          EXPECT_EQ(Bytes(out->pKey, out->pKey + out->nKeyLen), plainKey);
        }
      }
      ZRQV_FreeCertKeyDerData(out);
      ZRSC_DisconnectCard();
      ZRSC_SetPassword("");
    }
  }
}

}  // namespace
