// The IC card fetch and its viewing member over the list the certificate
// manager reads through a private pcscd from our card emulator: the stored
// PKCS #8 key opened under the password with its random value written back
// into the list, the stored form without one, and a viewing that sends the
// card nothing; and a vendor card's password-encrypted certificate, listed
// through the fake vendor driver; and the signing dialog's first card list
// with the caller's PIN and password reused, and narrowed to listed serials.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device_keys.h"
#include "iccard_fixture.h"
#include "seen_texts.h"

namespace {

using iccard_test::GetPki;
using iccard_test::List;
using zrsc_test::Blob;

constexpr char kPass[] = "Card-Pass1";

Blob Of(const unsigned char* p, int32_t n) { return n > 0 && p ? Blob(p, p + n) : Blob(); }

struct Record {
  ~Record() { ZRQV_FreeCertKeyDerData(p); }
  CertKeyDerData* p = nullptr;
};

using DeviceCard = iccard_test::IcCardTest;

TEST_F(DeviceCard, TheCardsRowOpensUnderThePasswordAndIsViewedWithoutACardCommand) {
  const auto& pki = GetPki();
  ASSERT_EQ(pki.error, "");
  const Blob keyRandom(20, 0x5A);
  zrsc_test::PkiCard card;
  card.cert = pki.npki;
  // A 768-bit key: its encrypted form fits the 14 records of this card kind's key file.
  const std::filesystem::path small = tmp_.path() / "small.der";
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "genrsa", "-traditional", "-out", small.string() + ".pem", "768"}), 0);
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "rsa", "-in", small.string() + ".pem", "-traditional", "-outform",
                                      "DER", "-out", small.string()}),
            0);
  const Blob key = nimbra::test::ReadBytes(small);
  card.key = nimui::test::EncryptedPkcs8(key, kPass, &keyRandom);
  card.random = Blob(20, 0x02);
  card.npki_km = true;  // the card's key-management applet, with a pair the password opens
  card.km_cert = pki.npki2;
  card.km_key = nimui::test::EncryptedPkcs8(key, kPass, nullptr);
  ASSERT_FALSE(card.key.empty());
  auto& rig = Rig(card.Config());
  List list;
  ASSERT_EQ(ListCard(list), 0) << msg_;
  ASSERT_EQ(list->nCount, 1) << code_ << " " << msg_;
  ASSERT_EQ(list.Random(0), card.random) << "the card's own random value, as listed";
  const int kind = ZRQV_GetIssuerCAType(pki.npkiIssuer.c_str(), pki.npki.data(), int(pki.npki.size()), 0);

  struct Case {
    const char* name;
    const char* password;
    int state;
    Blob key, random;  // in the record
  };
  const Case cases[] = {
      {"no password: the key as stored", nullptr, 9, card.key, card.random},
      {"password: the key opened, its random value written back", kPass, 10, key, keyRandom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    ASSERT_EQ(GetCertKeyDerData_ICCARD("npki user", "yessignCA", nullptr, c.password, list.get(), &r.p, &code_, msg_),
              kind)
        << code_ << " " << msg_;
    EXPECT_EQ(r.p->nOrigin, c.state);
    EXPECT_EQ(Of(r.p->pCert, r.p->nCertLen), pki.npki);
    EXPECT_EQ(Of(r.p->pKey, r.p->nKeyLen), c.key);
    EXPECT_EQ(Of(r.p->pRandom, r.p->nRandomLen), c.password ? c.random : Blob()) << "the record keeps an opened key's";
    EXPECT_EQ(list.Random(0), c.random);
  }
  Record wrong;
  EXPECT_EQ(GetCertKeyDerData_ICCARD("npki user", "yessignCA", nullptr, "wrong", list.get(), &wrong.p, &code_, msg_),
            -2);
  EXPECT_EQ(code_, ZRQV_ERR_WRONG_PASSWORD);

  rig.ClearTrace();
  KTO_BIN der{};
  ASSERT_EQ(GetCertUStringData_ICCARD("npki user", "yessignCA", nullptr, list.get(), &der, &code_, msg_), kind);
  EXPECT_EQ(Of(der.data, int32_t(der.length)), pki.npki);
  std::free(der.data);
  EXPECT_TRUE(rig.Apdus().empty()) << "the viewing sent the card " << rig.Apdus().size() << " commands";
}

// The encrypted certificate's row: state word 11 and the key as stored
// without a password, the key opened (state 10) with the certificate's.
TEST_F(DeviceCard, AVendorCardsEncryptedCertificateGivesStateElevenWithoutAPassword) {
  const auto& pki = GetPki();
  ASSERT_EQ(pki.error, "");
  const Blob stored = nimui::test::EncryptedPkcs8(pki.rsaKey, iccard_test::kCertPassword, nullptr);
  ASSERT_FALSE(stored.empty());
  KTO_BIN der{uint32_t(stored.size()), const_cast<uint8_t*>(stored.data())};
  tarvok::OwnedBin pem;
  ASSERT_EQ(KTO_BinToPem(&der, "ENCRYPTED PRIVATE KEY", pem.get()), 0);
  const std::string keyPem(pem.view().begin(), pem.view().end());
  VendorCard("full", {iccard_test::VendorSet(pki.npkiDn, pki.npkiEncrypted, keyPem)});
  Script("NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1");
  Script("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", iccard_test::kCertPassword);
  List list;
  ASSERT_EQ(ZRQV_GetCertKeysFromICCard(list.get(), &code_, msg_), 0) << code_ << " " << msg_;
  ASSERT_EQ(list->nCount, 1);
  ASSERT_EQ(list->nCertForm[0], 2);
  struct Case {
    const char* name;
    const char* password;
    int state;
    Blob key;
  };
  const Case cases[] = {
      {"no password", nullptr, 11, stored},
      {"the certificate's password", iccard_test::kCertPassword, 10, pki.rsaKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    ASSERT_GE(GetCertKeyDerData_ICCARD("npki user", "yessignCA", nullptr, c.password, list.get(), &r.p, &code_, msg_),
              0)
        << code_ << " " << msg_;
    EXPECT_EQ(r.p->nOrigin, c.state);
    EXPECT_EQ(Of(r.p->pCert, r.p->nCertLen), pki.npki);
    EXPECT_EQ(Of(r.p->pKey, r.p->nKeyLen), c.key);
  }
}

// The signing dialog reusing the caller's password (mode 1): the PIN in the
// caller's buffer opens the card, the given password the key, and the field
// stays disabled; a PIN the card refuses ends the dialog with -3 and no window.
TEST_F(DeviceCard, TheSigningDialogReusesTheCallersPinAndEndsWithMinusThreeOnARefusedOne) {
  const auto& pki = GetPki();
  ASSERT_EQ(pki.error, "");
  const Blob keyRandom(20, 0x5A);
  zrsc_test::PkiCard card;
  card.cert = pki.npki;
  const std::filesystem::path small = tmp_.path() / "small.der";
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "genrsa", "-traditional", "-out", small.string() + ".pem", "768"}), 0);
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "rsa", "-in", small.string() + ".pem", "-traditional", "-outform",
                                      "DER", "-out", small.string()}),
            0);
  const Blob key = nimbra::test::ReadBytes(small);
  card.key = nimui::test::EncryptedPkcs8(key, kPass, &keyRandom);
  card.random = Blob(20, 0x02);
  Rig(card.Config());

  struct Case {
    const char* pin;
    int result;
    bool window;
  } cases[] = {{"1234", 0, true}, {"9999", -3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    bool shown = false;
    if (c.window)
      op_.OnDialog(3016, [&](plat::testop::Win& w) {
        shown = true;
        EXPECT_TRUE(w.Checked(3050));
        EXPECT_EQ(w.ReadList(3024).rows.size(), 1u);
        EXPECT_FALSE(w.Enabled(3013));
        w.Click(1007);
      });
    char pin[10] = "";
    std::strcpy(pin, c.pin);
    char cspName[256] = "";
    CertKeyDerData* out = nullptr;
    int location = 2;
    EXPECT_EQ(ZRGUI_Select_Cert_SignEx(1033, 0, "", pki.npkiDn.c_str(), pki.npkiIssuer.c_str(), nullptr, 1, 1, 3, 3,
                                       nullptr, nullptr, nullptr, cspName, &out, nullptr, &location, 0, kPass, 0, pin,
                                       "", "", nullptr, nullptr, nullptr, nullptr, 1, nullptr, 0, 1, 1),
              c.result);
    EXPECT_EQ(shown, c.window);
    EXPECT_EQ(location, 2);
    if (c.result == 0) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(Of(out->pCert, out->nCertLen), pki.npki);
      EXPECT_EQ(Of(out->pKey, out->nKeyLen), key);
      EXPECT_EQ(Of(out->pRandom, out->nRandomLen), keyRandom) << "the opened key's, written back into the list";
    } else {
      EXPECT_EQ(out, nullptr);
    }
    ZRQV_FreeCertKeyDerData(out);
  }
}

// The serial modes on the card: a listed serial keeps its row; none listed
// empties the list with text 20129 in mode 3 as in mode 2 (only the disks are
// silent).
TEST_F(DeviceCard, TheSigningDialogsSerialModesNarrowTheCardsList) {
  const auto& pki = GetPki();
  ASSERT_EQ(pki.error, "");
  zrsc_test::PkiCard card;
  card.cert = pki.npki;
  const std::filesystem::path small = tmp_.path() / "small.der";
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "genrsa", "-traditional", "-out", small.string() + ".pem", "768"}), 0);
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "rsa", "-in", small.string() + ".pem", "-traditional", "-outform",
                                      "DER", "-out", small.string()}),
            0);
  card.key = nimui::test::EncryptedPkcs8(nimbra::test::ReadBytes(small), kPass, nullptr);
  Rig(card.Config());
  auto info = std::make_unique<KTO_CERT_INFO>();
  ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, pki.npki.data(), int(pki.npki.size()), 1, info.get()), 0);
  const std::string serial = std::string("00ff,") + info->serial;
  // The card library's own PIN prompt.
  op_.OnDialog(
      101,
      [](plat::testop::Win& w) {
        w.Type(1001, "1234");
        w.Click(IDOK);
      },
      0);
  ::nimbra::test::SeenTexts boxes;
  op_.On([](plat::testop::Win& w) { return w.IsMessageBox(); },
         [&](plat::testop::Win& w) {
           boxes.push_back(w.MessageText());
           w.Click(IDOK);
         },
         0);
  struct Case {
    int mode;
    std::string serials;
    size_t rows, boxes;
  } cases[] = {{2, serial, 1, 0}, {3, serial, 1, 0}, {2, "00ff", 0, 1}, {3, "00ff", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.serials);
    boxes.clear();
    size_t rows = 99;
    op_.OnDialog(3016, [&](plat::testop::Win& w) {
      rows = w.ReadList(3024).rows.size();
      w.Click(1017);
    });
    char cspName[256] = "";
    CertKeyDerData* out = nullptr;
    int location = 2;
    EXPECT_EQ(ZRGUI_Select_Cert_SignEx(1033, 0, "", nullptr, nullptr, c.serials.c_str(), c.mode, 0, 3, 3, nullptr,
                                       nullptr, nullptr, cspName, &out, nullptr, &location, 0, nullptr, 0, nullptr,
                                       nullptr, "", nullptr, nullptr, nullptr, nullptr, 1, nullptr, 0, 1, 1),
              -1);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(boxes.size(), c.boxes) << (boxes.empty() ? "" : boxes[0]);
    ZRQV_FreeCertKeyDerData(out);
  }
}

}  // namespace
