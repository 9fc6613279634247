// The IC card listings: the standard card through pcscd and the emulator,
// the vendor driver through the fake driver, the session cache through the
// utility double.
#include <algorithm>
#include <cstring>
#include <fstream>

#include <oskel/cms.h>
#include <oskel/envelope.h>
#include <tarvok/bin.h>

#include "iccard_fixture.h"

namespace iccard_test {
namespace {

using zrsc_test::Bytes;
using zrsc_test::Der;
using zrsc_test::PkiCard;

using Listing = IcCardTest;

bool StartsWith(const Blob& whole, const Blob& start) {
  return whole.size() >= start.size() && std::equal(start.begin(), start.end(), whole.begin());
}

TEST_F(Listing, ACardWithBothKindsListsTheNationalOneFirstAndAFilterKeepingTheGovernmentOneListsItAtZero) {
  const Pki& pki = GetPki();
  PkiCard card = BothKinds();
  Rig(card.Config());
  List list;
  ASSERT_EQ(ListCard(list), 0) << msg_;  // the PIN is preset: no dialog may come up
  EXPECT_STREQ(msg_, "GetSmartCardDllFromRegistry fail") << "the loader's message stays";
  ASSERT_EQ(list->nCount, 2);
  EXPECT_EQ(list->bCardConnected, 1);
  EXPECT_STREQ(list->szCardPIN, "1234");
  EXPECT_EQ(list->szSubjectDN[0], pki.npkiDn);
  EXPECT_EQ(list->szIssuerDN[0], pki.npkiIssuer);
  EXPECT_EQ(list.Cert(0), card.cert);
  EXPECT_EQ(list.Key(0), card.key);
  EXPECT_EQ(list.Random(0), card.random);
  EXPECT_EQ(list.KmCert(0), card.km_cert);
  EXPECT_EQ(list.KmKey(0), card.km_key);
  EXPECT_EQ(list->nCertForm[0], 1);
  EXPECT_STREQ(list->szPolicy[0], "1.2.410.200005.1.1.1");
  EXPECT_EQ(std::strlen(list->szExpireDate[0]), 10u) << "the date word alone: " << list->szExpireDate[0];
  EXPECT_NE(list->szSerial[0][0], 0);
  EXPECT_EQ(list->szSubjectDN[1], pki.gpkiDn);
  EXPECT_EQ(list.Cert(1), card.gcert);
  EXPECT_EQ(list.Random(1), card.grandom);

  Script("NIMBRA_FAKE_ZRQV_IsAcceptableCert_REFUSE", "npki user");
  List acceptable;
  char pin[16] = "1234";
  ASSERT_EQ(
      ZRQV_GetAcceptableCertKeysFromICCard(1, nullptr, "", acceptable.get(), 1, "", pin, "", "", "", &code_, msg_), 0);
  ASSERT_EQ(acceptable->nCount, 1);
  EXPECT_EQ(acceptable->szSubjectDN[0], pki.gpkiDn);
  EXPECT_EQ(acceptable.Cert(0), card.gcert);

  Script("NIMBRA_FAKE_ZRQV_IsAcceptableCert", "0");
  EXPECT_EQ(
      ZRQV_GetAcceptableCertKeysFromICCard(1, nullptr, "", acceptable.get(), 1, "", pin, "", "", "", &code_, msg_), -1);
  EXPECT_EQ(code_, CERTMNG_ERR_ICCARD_NOT_ACCEPTABLE);
}

// Below high integrity icReader.inf cannot be written, so the process keeps
// the reader chosen at the listing's first connect: the refresh before each
// read reaches the same card without asking again, and this card's PIN never
// goes to the card in the other reader (which a user asked again might pick).
TEST_F(Listing, TheReaderChosenAtTheFirstConnectServesEveryRefreshWhereItsFileCannotBeWritten) {
  machine_.config().integrity = plat::kIntegrityMedium;
  machine_.Apply();
  PkiCard first = BothKinds(), second = BothKinds();
  second.reader = "{R1}";
  zrsc_test::PcscRig& rig = Rig(first.Config() + second.Config(), 2);
  int dialogs = 0;
  op_.OnDialog(
      5041,
      [&](plat::testop::Win& w) {
        // The first answer takes the first reader, any later one the other.
        EXPECT_TRUE(w.ClickRow(3227, dialogs++ == 0 ? 0 : 1));
        w.Click(IDOK);
      },
      0);
  rig.ClearTrace();
  List list;
  EXPECT_EQ(ListCard(list), 0) << msg_;
  EXPECT_EQ(list->nCount, 2);
  EXPECT_EQ(dialogs, 1) << "the reader is asked for once";
  EXPECT_FALSE(rig.Apdus(0).empty());
  for (const std::string& apdu : rig.Apdus(1)) EXPECT_NE(apdu.substr(2, 2), "20") << "a VERIFY on the other card";
}

TEST_F(Listing, AWrongPinGivesTheTriesLeftAsDetailUnlessNoneAreLeft) {
  struct Case {
    int tries;
    const char* text;
  } cases[] = {{3, "text 107 2"}, {1, "text 107 "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tries);
    PkiCard card = BothKinds();
    card.tries = c.tries;
    Rig(card.Config());
    List list;
    std::strcpy(list->szCardPIN, "9999");
    EXPECT_EQ(ZRQV_GetCertKeysFromICCard(list.get(), &code_, msg_), -1);
    EXPECT_EQ(code_, CERTMNG_ERR_WRONG_PIN);
    EXPECT_STREQ(msg_, c.text);
    EXPECT_EQ(list->nCount, 0);
  }
}

TEST_F(Listing, AReusedPinIsVerifiedBeforeTheCardIsRead) {
  Rig(BothKinds().Config());
  List list;
  char pin[16] = "9999";
  EXPECT_EQ(ZRQV_GetAcceptableCertKeysFromICCard(1, nullptr, "", list.get(), 1, "", pin, "", "", "", &code_, msg_), -1);
  EXPECT_EQ(code_, CERTMNG_ERR_WRONG_PIN);
  EXPECT_STREQ(msg_, "text 107 2");
}

TEST_F(Listing, AnEmptyCardListsNothingAndACardWithoutPkiAppletsFailsTheCount) {
  PkiCard empty;
  Rig(empty.Config());
  List list;
  EXPECT_EQ(ListCard(list), 0);
  EXPECT_EQ(code_, CERTMNG_ERR_ICCARD_NO_CERT);
  EXPECT_EQ(list->nCount, 0);

  PkiCard none;
  none.npki = false;
  Rig(none.Config());
  EXPECT_EQ(ListCard(list), -1);
  EXPECT_EQ(code_, CERTMNG_ERR_ICCARD_COUNT);
}

TEST_F(Listing, APinEnteredForTheAcceptableFormGoesToTheCallersBuffer) {
  Rig(BothKinds().Config());
  op_.OnDialog(101, [](plat::testop::Win& w) {
    w.Type(1001, "1234");
    w.Click(IDOK);
  });
  List list;
  char pin[16] = "";
  Script("NIMBRA_FAKE_loadCacheData__nimbracc__dat", "/nonexistent");
  ASSERT_EQ(
      ZRQV_GetAcceptableCertKeysFromICCard(1, nullptr, "", list.get(), 1, "", pin, "", "", "server", &code_, msg_), 0);
  EXPECT_STREQ(pin, "1234");
  EXPECT_EQ(list->nCount, 2) << "a PIN just entered reads the card, whatever the cache holds";
  EXPECT_EQ(Calls().find("loadCacheData"), std::string::npos);
}

TEST_F(Listing, AReusedPinTakesTheCertificateFromTheSessionCacheWhenBothFilesAreThere) {
  const Pki& pki = GetPki();
  auto file = [&](const char* name, const Blob& b) {
    auto p = tmp_.path() / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return p.string();
  };
  zrsc_test::PcscRig& rig = Rig(BothKinds().Config());
  // The cached key is the encrypted PKCS#8 that carries the random value.
  const Blob random = Bytes(20, 0x5a);
  KTO_BIN plain{uint32_t(pki.rsaKey.size()), const_cast<uint8_t*>(pki.rsaKey.data())};
  KTO_BIN vid{uint32_t(random.size()), const_cast<uint8_t*>(random.data())};
  tarvok::OwnedBin encrypted;
  ASSERT_EQ(KTO_EncryptPrivateKey(encrypted.get(), nullptr, &plain, &vid, nullptr, 41, 1, 1, "key-pw"), 0);
  const Blob cachedKey(encrypted.view().begin(), encrypted.view().end());
  Script("NIMBRA_FAKE_loadCacheData__nimbracc__dat", file("cc", pki.other));
  Script("NIMBRA_FAKE_loadCacheData__nimbrack__dat", file("ck", cachedKey));
  Script("NIMBRA_FAKE_ZRGUI_Show_Info", "0");
  List list;
  char pin[16] = "1234";
  rig.ClearTrace();
  ASSERT_EQ(ZRQV_GetAcceptableCertKeysFromICCard(1, nullptr, "", list.get(), 1, "key-pw", pin, "", "", "server", &code_,
                                                 msg_),
            0);
  ASSERT_EQ(list->nCount, 1);
  EXPECT_EQ(list.Cert(0), pki.other);
  EXPECT_EQ(list.Key(0), cachedKey);
  EXPECT_EQ(list.Random(0), random);
  EXPECT_EQ(list->nKmCertLen[0], 0);
  for (const auto& read : zrsc_test::WithPrefix(rig.Apdus(), "00B2"))
    EXPECT_NE(read.substr(6, 2), "24") << "the certificate file was read: " << read;
  EXPECT_EQ(Calls().find("ZRGUI_Show_Info"), std::string::npos) << "no progress window";

  // Only the certificate file, or a cached certificate longer than the field: the card is read.
  Blob tooLong = pki.other;
  tooLong.resize(4097);
  struct Case {
    const char* what;
    std::string certFile, keyFile;
  } cases[] = {{"no key file", file("cc", pki.other), "/nonexistent"},
               {"a certificate too long", file("cc2", tooLong), file("ck", cachedKey)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script("NIMBRA_FAKE_loadCacheData__nimbracc__dat", c.certFile);
    Script("NIMBRA_FAKE_loadCacheData__nimbrack__dat", c.keyFile);
    ASSERT_EQ(
        ZRQV_GetAcceptableCertKeysFromICCard(1, nullptr, "", list.get(), 1, "", pin, "", "", "server", &code_, msg_),
        0);
    EXPECT_EQ(list->nCount, 2);
    EXPECT_EQ(list.Cert(0), pki.npki);
  }
}

TEST_F(Listing, TheCourtCertificateIsListedWithoutPin) {
  const Pki& pki = GetPki();
  PkiCard card;
  card.npki = false;
  card.court = true;
  card.court_cert = pki.other;
  card.court_key = Der(300, 6);
  card.court_random = Bytes(20, 7);
  zrsc_test::PcscRig& rig = Rig(card.Config());
  rig.ClearTrace();
  List list;
  std::strcpy(list->szCardPIN, "stale");
  ASSERT_EQ(ZRQV_GetCertKeysFromICCard4Court(list.get(), &code_, msg_), 0) << msg_;
  ASSERT_EQ(list->nCount, 1);
  EXPECT_EQ(list.Cert(0), card.court_cert);
  EXPECT_EQ(list.Random(0).size(), 38u) << "the court random file is read whole";
  EXPECT_TRUE(StartsWith(list.Random(0), card.court_random));
  EXPECT_TRUE(StartsWith(list.Key(0), card.court_key));
  EXPECT_STREQ(list->szCardPIN, "");
  EXPECT_TRUE(zrsc_test::WithPrefix(rig.Apdus(), "0020").empty()) << "no VERIFY";

  List acceptable;
  ASSERT_EQ(ZRQV_GetAcceptableCertKeysFromICCard4Court(1, nullptr, "", acceptable.get(), 0, "", nullptr, "", "", "",
                                                       &code_, msg_),
            0);
  EXPECT_EQ(acceptable.Cert(0), card.court_cert);
}

TEST_F(Listing, AnEmptyCourtAppletIsNoFailureForThePlainFormButForTheAcceptableOne) {
  PkiCard card;
  card.court = true;
  Rig(card.Config());
  List list;
  EXPECT_EQ(ZRQV_GetCertKeysFromICCard4Court(list.get(), &code_, msg_), 0);
  EXPECT_EQ(code_, CERTMNG_ERR_ICCARD_NO_CERT);
  code_ = 0;
  EXPECT_EQ(
      ZRQV_GetAcceptableCertKeysFromICCard4Court(1, nullptr, "", list.get(), 0, "", nullptr, "", "", "", &code_, msg_),
      -1);
  EXPECT_EQ(code_, CERTMNG_ERR_ICCARD_NO_CERT);
}

// ---- vendor driver ----

std::string KeyPem() { return "-----BEGIN RSA PRIVATE KEY-----\nAAECAwQF\n-----END RSA PRIVATE KEY-----\n"; }

TEST_F(Listing, AVendorCardListsItsCertificatesInTheirFormsAndLeavesOutTheOneWhosePasswordIsNotGiven) {
  const Pki& pki = GetPki();
  const std::string dnEncrypted = "cn=%s%n encrypted,o=vendor";
  VendorCard("full",
             {VendorSet("cn=plain pem", pki.npkiPem, KeyPem()), VendorSet(dnEncrypted, pki.npkiEncrypted, KeyPem()),
              VendorSet("cn=der", Text(pki.gpki), "key-bytes", "rnd", Text(pki.npki2), "km-key")});
  List list;
  ASSERT_EQ(ZRQV_GetCertKeysFromICCard(list.get(), &code_, msg_), 0);  // the password dialog answers 0: cancelled
  ASSERT_EQ(list->nCount, 2);
  EXPECT_EQ(list->bCardConnected, 0);
  EXPECT_STREQ(list->szSubjectDN[0], "cn=plain pem");
  EXPECT_EQ(list.Cert(0), pki.npki);
  EXPECT_EQ(list.Key(0), Blob({0, 1, 2, 3, 4, 5}));
  EXPECT_STREQ(list->szPolicy[0], "Storage medium");
  EXPECT_EQ(std::strlen(list->szExpireDate[0]), 10u);
  EXPECT_STREQ(list->szSubjectDN[1], "cn=der");
  EXPECT_EQ(list->szIssuerDN[1], pki.gpkiIssuer);
  EXPECT_EQ(list.Key(1), BlobOf("key-bytes"));
  EXPECT_EQ(list.Random(1), BlobOf("rnd"));
  EXPECT_EQ(list.KmCert(1), pki.npki2);
  EXPECT_EQ(list.KmKey(1), BlobOf("km-key"));
  const std::string calls = Calls();
  EXPECT_NE(calls.find(" 2 Enter the password of the certificate " + dnEncrypted + ". 128\n"), std::string::npos)
      << "the DN is the text's argument, never its format: " << calls;

  Script("NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1");
  Script("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", kCertPassword);
  ASSERT_EQ(ZRQV_GetCertKeysFromICCard(list.get(), &code_, msg_), 0);
  ASSERT_EQ(list->nCount, 3);
  EXPECT_EQ(list->szSubjectDN[1], dnEncrypted);
  EXPECT_EQ(list.Cert(1), pki.npki);
  EXPECT_EQ(list->nCertForm[1], 2);
  EXPECT_STREQ(list->szCertPassword[1], kCertPassword);
  EXPECT_STREQ(list->szExpireDate[1], "****-**-**");
  EXPECT_STREQ(list->szSerial[1], "");
  EXPECT_STREQ(list->szPolicy[1], "Storage medium");

  Script("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "wrong");
  ASSERT_EQ(ZRQV_GetCertKeysFromICCard(list.get(), &code_, msg_), 0);
  EXPECT_EQ(list->nCount, 2) << "a wrong password leaves the certificate undecodable";
}

// A certificate that the card calls encrypted but that no password opens (its
// text, as a failed decryption leaves it, is a plain certificate's) is left
// out whatever password is typed: never listed as an encrypted certificate of
// that password.
TEST_F(Listing, AVendorCertificateThatTheTypedPasswordDoesNotOpenIsLeftOut) {
  const Pki& pki = GetPki();
  std::string sealed = pki.npkiPem;
  for (const char* line : {"-----BEGIN ", "-----END "}) {
    const size_t at = sealed.find(line);
    ASSERT_NE(at, std::string::npos);
    sealed.insert(at + std::strlen(line), "ENCRYPTED ");
  }
  VendorCard("full", {VendorSet("cn=plain pem", pki.npkiPem, KeyPem()), VendorSet("cn=sealed", sealed, KeyPem())});
  for (const char* typed : {"wrong", kCertPassword}) {
    SCOPED_TRACE(typed);
    Script("NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1");
    Script("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", typed);
    List list;
    ASSERT_EQ(ZRQV_GetCertKeysFromICCard(list.get(), &code_, msg_), 0);
    ASSERT_EQ(list->nCount, 1);
    EXPECT_STREQ(list->szSubjectDN[0], "cn=plain pem");
    EXPECT_EQ(list->nCertForm[0], 1);
    EXPECT_STREQ(list->szCertPassword[0], "");
  }
}

TEST_F(Listing, AVendorCardsOversizedItemsAndThirteenthCertificateAreLeftOut) {
  const Pki& pki = GetPki();
  std::vector<std::string> sets = {VendorSet("cn=too long", Text(pki.npki) + std::string(4096, 'x'), "k"),
                                   VendorSet("cn=long key", Text(pki.npki), std::string(2049, 'k'))};
  for (int i = 0; i < 13; ++i) sets.push_back(VendorSet("cn=n" + std::to_string(i), Text(pki.npki), "k"));
  VendorCard("full", sets);
  List list;
  ASSERT_EQ(ZRQV_GetCertKeysFromICCard(list.get(), &code_, msg_), 0);
  ASSERT_EQ(list->nCount, 12);
  EXPECT_STREQ(list->szSubjectDN[0], "cn=n0");
  EXPECT_STREQ(list->szSubjectDN[11], "cn=n11");
}

TEST_F(Listing, TheAcceptableVendorFormTakesNoKeyManagementPairAndFailsWhenNothingIsAccepted) {
  const Pki& pki = GetPki();
  VendorCard("full", {VendorSet("cn=a", Text(pki.npki), "k", "r", Text(pki.npki2), "kmk"),
                      VendorSet("cn=b", Text(pki.gpki), "k2", "r2")});
  Script("NIMBRA_FAKE_ZRQV_IsAcceptableCert_REFUSE", "gpki user");
  List list;
  ASSERT_EQ(ZRQV_GetAcceptableCertKeysFromICCard(1, nullptr, "", list.get(), 1, "", nullptr, "", "", "", &code_, msg_),
            0);
  ASSERT_EQ(list->nCount, 1);
  EXPECT_STREQ(list->szSubjectDN[0], "cn=a");
  EXPECT_EQ(list.Random(0), BlobOf("r"));
  EXPECT_EQ(list->nKmCertLen[0], 0);
  Script("NIMBRA_FAKE_ZRQV_IsAcceptableCert", "0");
  EXPECT_EQ(ZRQV_GetAcceptableCertKeysFromICCard(1, nullptr, "", list.get(), 1, "", nullptr, "", "", "", &code_, msg_),
            -1);
  EXPECT_EQ(code_, CERTMNG_ERR_ICCARD_NO_CERT);
}

}  // namespace
}  // namespace iccard_test
