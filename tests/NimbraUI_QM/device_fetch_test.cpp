// The device fetch and the device members of the fetch for viewing over flat
// lists built here from certificates and keys openssl makes at test time: the
// state words, the random value written back, the key-database route of a
// type-0 card key, the bank-CA name, object ids only for PKCS#11, the CSP
// handle count, the virtual smart card texts, and the viewing copies.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/crypt.h>
#include <plat/handles.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_entry.h"
#include "device_keys.h"
#include "machine_fixture.h"
#include "select_state.h"
#include "test_pki.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using nimbra::test::ReadBytes;
using nimbra::test::RunProgram;

namespace {

// Both encrypting helpers below use this password, so keyP8, kmP8, keyRandom, keyLongRandom and
// keyDb open under it; the wrong-password tests pass "wrong" or "nope" instead.
constexpr char kPass[] = "Card-Pass1";
constexpr char kSubjectDn[] = "cn=hong,ou=personal4IB,o=yessign,c=KR";
// The first test CA's subject as the lists spell it, in reverse order and with lower-case
// attribute names. The fetch is asked for its cn, "yessignCA Class 1", so a change here must also
// be made in the CA's subject in GetPki and in the names the tests ask for.
constexpr char kIssuerDn[] = "cn=yessignCA Class 1,ou=AccreditedCA,o=yessign,c=KR";
// The bank CA's name in CP949.
const std::string kBankCa = "\xB1\xE2\xBE\xF7\xC0\xBA\xC7\xE0 \xC0\xCE\xC1\xF5\xB1\xE2\xB0\xFC";

// Built once by GetPki and handed out as a const reference, so tests share it. A test that needs
// altered data changes its own list, not this object.
struct Pki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca, unknownCa;
  nimbra::test::IssuedCert hong, hongKm, other;
  Bytes key, kmKey;                   // plain RSAPrivateKey DER
  // All five are encrypted under kPass. kmP8 holds kmKey; the other four hold the same signing
  // key, so a test can swap the stored form and still expect `key` once it is opened.
  Bytes keyP8, kmP8, keyRandom, keyLongRandom, keyDb;  // as the card stores them
  // The 20-byte value is expected back in both the record and the list. The 41-byte one is
  // expected in neither, although the key that carries it still opens.
  Bytes random = Bytes(20, 0x5A), longRandom = Bytes(41, 0x6B);
  // Empty when the fixture is complete. DeviceFetch::SetUp checks it, so a failed openssl run is
  // reported as a fixture failure and not as a wrong fetch.
  std::string error;
};

// Turns a PEM key into the plain DER an opened key is compared with. The output goes under the
// fixture's temporary directory, so each key needs its own `name`. A failed run gives an empty
// result, which GetPki turns into an error.
Bytes Traditional(const Pki& p, const fs::path& key, const std::string& name) {
  fs::path out = p.tmp.path() / name;
  // Without -traditional, openssl 3 writes the key as PKCS #8, and comparing that with the opened
  // RSAPrivateKey would fail.
  if (RunProgram({"openssl", "rsa", "-in", key.string(), "-traditional", "-outform", "DER", "-out", out.string()}) != 0)
    return {};
  return ReadBytes(out);
}

// A null `random` makes a key that carries no random value; otherwise the bytes are stored along
// with the key, for the fetch to find when it opens it.
Bytes Encrypt(const Bytes& key, const Bytes* random) { return nimui::test::EncryptedPkcs8(key, kPass, random); }

// Makes the stored form for the type-0 card test. The library call gives PEM text while the lists
// hold raw bytes, so the text is decoded to DER. Any failure gives an empty result, as in
// Traditional.
Bytes KeyDbForm(const Bytes& key) {
  // KTO_BIN holds a non-const pointer, hence the cast. It only borrows the bytes of `key`, and
  // nothing here frees them.
  KTO_BIN k{uint32_t(key.size()), const_cast<uint8_t*>(key.data())};
  char* pem = nullptr;
  if (ZRQV30_Set_Private_Key(&k, kPass, &pem) != 0 || !pem) return {};
  KTO_BIN text{uint32_t(std::strlen(pem)), reinterpret_cast<unsigned char*>(pem)};
  tarvok::OwnedBin der;
  int rc = KTO_PemToBin(&text, der.get());
  // `text` points into this buffer, so it is released only after the decoding, and before `rc` is
  // looked at so that success and failure both free it.
  std::free(pem);
  return rc == 0 ? Bytes(der.view().begin(), der.view().end()) : Bytes();
}

// The static local runs the lambda once, on first use, and the object is never deleted, so the
// reference stays valid for the whole run. A failed build is kept too: later tests see the same
// error instead of trying again.
const Pki& GetPki() {
  static const Pki* pki = [] {
    auto* p = new Pki;
    p->ca = std::make_unique<nimbra::test::TestCa>(p->tmp.path() / "ca",
                                                   "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
    // An issuer the CA type lookup does not know. The type-0 test depends on that and asserts it
    // before it fetches.
    p->unknownCa = std::make_unique<nimbra::test::TestCa>(p->tmp.path() / "unk", "/C=KR/O=Nowhere/CN=Nowhere CA");
    if (!p->ca->ok() || !p->unknownCa->ok()) {
      // Nothing can be issued without both CAs, so the half-built object is returned with the
      // error set and its keys empty.
      p->error = p->ca->error() + p->unknownCa->error();
      return p;
    }
    p->hong = p->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=hong");
    // The same subject as `hong` with another key and key usage. It serves as the key-management
    // pair, and as the second certificate where two entries must show equal names but differ in
    // bytes.
    p->hongKm = p->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=hong", {.keyUsage = "keyEncipherment"});
    // The cn is again "hong", so only the issuer tells this certificate's entry from the others.
    p->other = p->unknownCa->Issue("/C=KR/O=Nowhere/CN=hong");
    p->key = Traditional(*p, p->hong.key_pem, "key.der");
    p->kmKey = Traditional(*p, p->hongKm.key_pem, "km.der");
    p->keyP8 = Encrypt(p->key, nullptr);
    p->kmP8 = Encrypt(p->kmKey, nullptr);
    p->keyRandom = Encrypt(p->key, &p->random);
    p->keyLongRandom = Encrypt(p->key, &p->longRandom);
    p->keyDb = KeyDbForm(p->key);
    // The helpers report failure by an empty result only, so it is caught here, before an empty
    // key could match an empty record field in a test.
    for (const Bytes* b : {&p->key, &p->kmKey, &p->keyP8, &p->kmP8, &p->keyRandom, &p->keyLongRandom, &p->keyDb})
      if (b->empty()) p->error = "a key of the fixture could not be made";
    return p;
  }();
  return *pki;
}

// Copies a pointer and length pair for comparison. A null pointer and a length of zero or less
// both give an empty value, so a test that cares about the pointer itself checks it separately.
Bytes Of(const unsigned char* p, int32_t n) { return n > 0 && p ? Bytes(p, p + n) : Bytes(); }

// Owns one zeroed list on the heap: counts and lengths start at 0 and names empty, so a test fills
// only the fields it needs. Hand it on by reference or pass `p`, since the destructor frees the
// list.
template <class T>
struct Calloc {
  Calloc() : p(static_cast<T*>(std::calloc(1, sizeof(T)))) {}
  ~Calloc() { std::free(p); }
  T* operator->() const { return p; }
  T* p;
};

// Releases the fetched record at the end of the scope through the library's own function. After a
// refused fetch `p` is still null when the destructor runs.
struct Record {
  ~Record() { ZRQV_FreeCertKeyDerData(p); }
  CertKeyDerData* p = nullptr;
};

// The field's size N comes from the array type, so the bound follows the list's declaration. A
// value that is too long fails the test but returns only from Put, leaving field and length as
// they were. A shorter value leaves the old tail in place; only `len` marks the end.
template <size_t N>
void Put(unsigned char (&to)[N], int32_t* len, const Bytes& b) {
  ASSERT_LE(b.size(), N);
  std::memcpy(to, b.data(), b.size());
  *len = int32_t(b.size());
}

class DeviceFetch : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs on empty keys.
  void SetUp() override { ASSERT_EQ(GetPki().error, "") << "the fixture, not the fetch, failed"; }
  nimbra::test::ScratchMachine machine;
  // `code` and `text` are shared by all fetches of one test. A value from an earlier call can
  // still be there, so tests that compare the code after several calls reset it first.
  int code = 0;
  char text[1024] = "";
};

// One IC card entry: the signing pair and, unless told, the key-management pair.
void CardEntry(SmartCardCertList* l, int i, const char* subjectDn, const Bytes& cert, const Bytes& key, int form,
               const char* issuerDn = kIssuerDn) {
  const Pki& p = GetPki();
  std::strcpy(l->szSubjectDN[i], subjectDn);
  std::strcpy(l->szIssuerDN[i], issuerDn);
  Put(l->certDER[i], &l->nCertLen[i], cert);
  Put(l->keyDER[i], &l->nKeyLen[i], key);
  // The key-management pair is the same whatever certificate and key the caller passes, and its
  // key carries no random value, so a random value in a result can only come from the signing key.
  Put(l->kmCertDER[i], &l->nKmCertLen[i], p.hongKm.der);
  Put(l->kmKeyDER[i], &l->nKmKeyLen[i], p.kmP8);
  // The form decides the state word of a key fetched without a password: 1 gives 9, and 2 gives
  // 11.
  l->nCertForm[i] = form;
  // The count only grows. Filling entries 0 and 1 gives 1 and then 2, and refilling entry 0
  // afterwards would leave it at 2.
  if (l->nCount <= i) l->nCount = i + 1;
}

TEST_F(DeviceFetch, IcCardStateWordsKeysAndRandomValue) {
  const Pki& p = GetPki();
  struct Case {
    const char* name;
    const char* password;
    int form;
    const Bytes* stored;
    int state;
    bool opened;
    const Bytes* random;  // expected in the record and the list; null: none
  };
  // The state tells how the key left the fetch: 9 or 11 when it is still as stored, 10 once
  // opened, whatever the certificate's form. In the last case the long random value is dropped
  // without failing the fetch.
  const Case cases[] = {
      {"plain, no password", nullptr, 1, &p.keyP8, 9, false, nullptr},
      {"plain, password", kPass, 1, &p.keyP8, 10, true, nullptr},
      {"encrypted certificate, no password", nullptr, 2, &p.keyP8, 11, false, nullptr},
      {"encrypted certificate, password", kPass, 2, &p.keyP8, 10, true, nullptr},
      {"random value written back", kPass, 1, &p.keyRandom, 10, true, &p.random},
      {"random value too long for the record", kPass, 1, &p.keyLongRandom, 10, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calloc<SmartCardCertList> list;
    // A decoy with another cn but the same certificate and issuer. The match is therefore entry 1,
    // and a random value written to index 0 by mistake would show below.
    CardEntry(list.p, 0, "cn=kim,ou=personal4IB,o=yessign,c=KR", p.hong.der, p.keyP8, 1);
    CardEntry(list.p, 1, kSubjectDn, p.hong.der, *c.stored, c.form);
    Record r;
    // On success the fetch returns the issuer's CA type, not a plain 0. The check for a positive
    // type keeps these cases off the type-0 route, which has its own test.
    int want = ZRQV_GetIssuerCAType(kIssuerDn, p.hong.der.data(), int(p.hong.der.size()), 0);
    ASSERT_GT(want, 0);
    ASSERT_EQ(GetCertKeyDerData_ICCARD("hong", "yessignCA Class 1", "", c.password, list.p, &r.p, &code, text), want);
    ASSERT_NE(r.p, nullptr);
    EXPECT_EQ(r.p->nOrigin, c.state);
    EXPECT_EQ(Of(r.p->pCert, r.p->nCertLen), p.hong.der);
    EXPECT_EQ(Of(r.p->pKmCert, r.p->nKmCertLen), p.hongKm.der);
    EXPECT_EQ(Of(r.p->pKey, r.p->nKeyLen), c.opened ? p.key : *c.stored);
    // Without a password the card record still carries the key-management certificate but not its
    // key. The USB token fetch leaves out both.
    EXPECT_EQ(Of(r.p->pKmKey, r.p->nKmKeyLen), c.opened ? p.kmKey : Bytes()) << "stored km key is not copied";
    EXPECT_STREQ(r.p->szPassword, c.password ? c.password : "");
    EXPECT_STREQ(r.p->szSubjectDN, kSubjectDn);
    EXPECT_STREQ(r.p->szIssuerDN, kIssuerDn);
    const Bytes none;
    EXPECT_EQ(Of(r.p->pRandom, r.p->nRandomLen), c.random ? *c.random : none);
    // The list is also an output: opening the key stores its random value in the matched entry's
    // extraDER, where a later reader of the list finds it.
    EXPECT_EQ(Of(list->extraDER[1], list->nExtraLen[1]), c.random ? *c.random : none);
    EXPECT_EQ(list->nExtraLen[0], 0) << "another entry's random buffer changed";
  }
}

TEST_F(DeviceFetch, TypeZeroCardKeyWithIdOpensThroughTheKeyDatabaseCheck) {
  const Pki& p = GetPki();
  // The premise of this test: the issuer must be of type 0. It also means that 0 is the success
  // value of the fetches below, while failures are negative.
  ASSERT_EQ(ZRQV_GetIssuerCAType("cn=Nowhere CA,o=Nowhere,c=KR", p.other.der.data(), int(p.other.der.size()), 0), 0);
  const char* dn = "cn=hong,id=A1234,o=Nowhere,c=KR";
  Calloc<SmartCardCertList> list;
  CardEntry(list.p, 0, dn, p.other.der, p.keyDb, 1, "cn=Nowhere CA,o=Nowhere,c=KR");
  {
    Record r;
    // The entry is asked for as plain "hong" although its DN has an id, because the id joins the
    // shown name only under the bank CA.
    ASSERT_EQ(GetCertKeyDerData_ICCARD("hong", "Nowhere CA", nullptr, kPass, list.p, &r.p, &code, text), 0);
    EXPECT_EQ(Of(r.p->pKey, r.p->nKeyLen), p.key);
    EXPECT_EQ(r.p->nOrigin, 10);
  }
  {
    Record r;
    ASSERT_EQ(GetCertKeyDerData_ICCARD("hong", "Nowhere CA", nullptr, nullptr, list.p, &r.p, &code, text), 0);
    EXPECT_EQ(Of(r.p->pKey, r.p->nKeyLen), p.keyDb) << "without a password the key stays as stored";
  }
  Record r;
  // A key in the key-database form reports a wrong password just as a PKCS #8 key does: -2, the
  // same code and no record.
  EXPECT_EQ(GetCertKeyDerData_ICCARD("hong", "Nowhere CA", nullptr, "wrong", list.p, &r.p, &code, text), -2);
  EXPECT_EQ(code, ZRQV_ERR_WRONG_PASSWORD);
  EXPECT_EQ(r.p, nullptr);
}

TEST_F(DeviceFetch, FailuresLeaveNoRecord) {
  const Pki& p = GetPki();
  Calloc<SmartCardCertList> card;
  CardEntry(card.p, 0, kSubjectDn, p.hong.der, p.keyP8, 1);
  Calloc<USBTokenCertList> usb;
  std::strcpy(usb->szSubjectDN[0], kSubjectDn);
  std::strcpy(usb->szIssuerDN[0], kIssuerDn);
  Put(usb->certDER[0], &usb->nCertLen[0], p.hong.der);
  Put(usb->keyDER[0], &usb->nKeyLen[0], p.keyP8);
  usb->nCount = 1;
  struct Case {
    const char* name;
    std::function<int(CertKeyDerData**)> call;
    int result, code;
  };
  // Two kinds of failure: -2 with 128 when an entry was found but the password does not open its
  // key, and -1 with 110 when no entry could be chosen. A missing list counts as the second kind.
  // In the subject DN case both names fit, so the full DN alone rules the entry out.
  const Case cases[] = {
      {"wrong card password", [&](auto o) { return GetCertKeyDerData_ICCARD("hong", "yessignCA Class 1", "", "nope", card.p, o, &code, text); }, -2, 128},
      {"wrong token password", [&](auto o) { return GetCertKeyDerData_USBToken("hong", "yessignCA Class 1", "", "nope", usb.p, o, &code, text); }, -2, 128},
      {"no list", [&](auto o) { return GetCertKeyDerData_ICCARD("hong", "yessignCA Class 1", "", kPass, nullptr, o, &code, text); }, -1, 110},
      {"other issuer", [&](auto o) { return GetCertKeyDerData_ICCARD("hong", "another CA", "", kPass, card.p, o, &code, text); }, -1, 110},
      {"other subject DN", [&](auto o) { return GetCertKeyDerData_USBToken("hong", "yessignCA Class 1", "cn=hong,c=US", nullptr, usb.p, o, &code, text); }, -1, 110},
      {"empty phone list", [&](auto o) { Calloc<MobilePhoneCertList> none; return GetCertKeyDerData_MobilePhone("hong", "x", "", nullptr, none.p, o, &code, text); }, -1, 110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-null pointer that is only compared, never followed. The fetch has to clear its output
    // even when it gives up early, or the caller would free a stray address.
    CertKeyDerData* out = reinterpret_cast<CertKeyDerData*>(&code);  // must come back null
    code = 0;
    EXPECT_EQ(c.call(&out), c.result);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, nullptr);
  }
}

TEST_F(DeviceFetch, UsbTokenAndPhone) {
  const Pki& p = GetPki();
  Calloc<USBTokenCertList> usb;
  std::strcpy(usb->szSubjectDN[0], "ou=hong,o=yessign,c=KR");  // no cn: the ou names it
  std::strcpy(usb->szIssuerDN[0], kIssuerDn);
  Put(usb->certDER[0], &usb->nCertLen[0], p.hong.der);
  Put(usb->keyDER[0], &usb->nKeyLen[0], p.keyP8);
  Put(usb->kmCertDER[0], &usb->nKmCertLen[0], p.hongKm.der);
  Put(usb->kmKeyDER[0], &usb->nKmKeyLen[0], p.kmP8);
  usb->nCount = 1;
  {
    Record r;
    // Which CA type comes back does not matter here, so any value from 0 up counts as success.
    ASSERT_GE(GetCertKeyDerData_USBToken("hong", "yessignCA Class 1", nullptr, nullptr, usb.p, &r.p, &code, text), 0);
    EXPECT_EQ(r.p->nOrigin, 9);
    EXPECT_EQ(Of(r.p->pKey, r.p->nKeyLen), p.keyP8);
    EXPECT_EQ(r.p->nKmKeyLen, 0);
    EXPECT_EQ(r.p->nKmCertLen, 0) << "no key-management pair without a password";
    EXPECT_STREQ(r.p->szPassword, "");
  }
  {
    Record r;
    ASSERT_GE(GetCertKeyDerData_USBToken("hong", "yessignCA Class 1", nullptr, kPass, usb.p, &r.p, &code, text), 0);
    EXPECT_EQ(r.p->nOrigin, 10);
    EXPECT_EQ(Of(r.p->pKey, r.p->nKeyLen), p.key);
    EXPECT_EQ(Of(r.p->pKmKey, r.p->nKmKeyLen), p.kmKey);
    EXPECT_EQ(Of(r.p->pKmCert, r.p->nKmCertLen), p.hongKm.der);
  }
  Calloc<MobilePhoneCertList> phone;
  std::strcpy(phone->szSubjectDN[0], kSubjectDn);
  std::strcpy(phone->szIssuerDN[0], kIssuerDn);
  Put(phone->certDER[0], &phone->nCertLen[0], p.hong.der);
  // This stored key does carry a random value, so the zero length checked at the end shows that
  // the phone fetch drops it, not that there was none.
  Put(phone->keyDER[0], &phone->nKeyLen[0], p.keyRandom);
  Put(phone->kmCertDER[0], &phone->nKmCertLen[0], p.hongKm.der);
  Put(phone->kmKeyDER[0], &phone->nKmKeyLen[0], Bytes{0x30, 0x01});  // does not open
  phone->nCount = 1;
  Record r;
  // Only the signing key decides the result. A key-management key that does not open is left out
  // of the record and the fetch still succeeds.
  ASSERT_GE(GetCertKeyDerData_MobilePhone("hong", "yessignCA Class 1", nullptr, kPass, phone.p, &r.p, &code, text), 0);
  EXPECT_EQ(Of(r.p->pKey, r.p->nKeyLen), p.key);
  EXPECT_EQ(r.p->nKmKeyLen, 0);
  EXPECT_EQ(Of(r.p->pKmCert, r.p->nKmCertLen), p.hongKm.der) << "the km certificate comes whether or not its key opened";
  EXPECT_EQ(r.p->nRandomLen, 0) << "the phone keeps no random value";
}

// An old certificate and its renewal show the same names: the fetch and the
// viewing copy take the row's own entry while the dialog holds it, checked
// again against the names, and refuse to choose by names alone.
TEST_F(DeviceFetch, TwoEntriesOfOneSubjectAreTakenByTheRowNotByTheirNames) {
  const Pki& p = GetPki();
  Calloc<USBTokenCertList> usb;
  Calloc<PKCS11CertList> p11;
  Calloc<MobilePhoneCertList> phone;
  Calloc<SmartCardCertList> card;
  // Two certificates with one subject and issuer but different bytes, so comparing the returned
  // certificate shows which row was taken.
  const Bytes* certs[2] = {&p.hong.der, &p.hongKm.der};
  for (int i = 0; i < 2; ++i) {
    // The list wrapper is taken by reference: a copy would free the list when the lambda returns.
    auto names = [&](auto& l) {
      std::strcpy(l->szSubjectDN[i], kSubjectDn);
      std::strcpy(l->szIssuerDN[i], kIssuerDn);
      Put(l->certDER[i], &l->nCertLen[i], *certs[i]);
      l->nCount = 2;
    };
    names(usb);
    Put(usb->keyDER[i], &usb->nKeyLen[i], p.keyP8);
    names(p11);
    Put(p11->keyId[i], &p11->nKeyIdLen[i], Bytes{uint8_t(i + 1)});
    names(phone);
    Put(phone->keyDER[i], &phone->nKeyLen[i], p.keyP8);
    names(card);
    Put(card->keyDER[i], &card->nKeyLen[i], p.keyP8);
  }
  // Puts the four list types behind one shape, so that each medium goes through the same steps.
  struct Medium {
    const char* name;
    std::function<int(CertKeyDerData**)> fetch;
    std::function<int(KTO_BIN*)> view;
    // Points at the list's own array of subject DNs, which lets the loop below rename a row
    // without knowing the list's type.
    char (*subjects)[1024];
  } media[] = {
      {"USB token", [&](CertKeyDerData** r) { return GetCertKeyDerData_USBToken("hong", "yessignCA Class 1", kSubjectDn, kPass, usb.p, r, &code, text); },
       [&](KTO_BIN* b) { return GetCertUStringData_USBToken("hong", "yessignCA Class 1", kSubjectDn, usb.p, b, &code, text); },
       usb->szSubjectDN},
      {"PKCS#11 token", [&](CertKeyDerData** r) { return GetCertKeyDerData_PKCS11("hong", "yessignCA Class 1", kSubjectDn, nullptr, p11.p, r, &code, text); },
       [&](KTO_BIN* b) { return GetCertUStringData_PKCS11("hong", "yessignCA Class 1", kSubjectDn, p11.p, b, &code, text); },
       p11->szSubjectDN},
      {"phone", [&](CertKeyDerData** r) { return GetCertKeyDerData_MobilePhone("hong", "yessignCA Class 1", kSubjectDn, kPass, phone.p, r, &code, text); },
       [&](KTO_BIN* b) { return GetCertUStringData_MobilePhone("hong", "yessignCA Class 1", kSubjectDn, phone.p, b, &code, text); },
       phone->szSubjectDN},
      {"IC card", [&](CertKeyDerData** r) { return GetCertKeyDerData_ICCARD("hong", "yessignCA Class 1", kSubjectDn, kPass, card.p, r, &code, text); },
       [&](KTO_BIN* b) { return GetCertUStringData_ICCARD("hong", "yessignCA Class 1", kSubjectDn, card.p, b, &code, text); },
       card->szSubjectDN},
  };
  for (const Medium& m : media) {
    SCOPED_TRACE(m.name);
    {
      Record r;
      KTO_BIN b{};
      EXPECT_LT(m.fetch(&r.p), 0) << "names alone fit both";
      EXPECT_EQ(r.p, nullptr);
      EXPECT_LT(m.view(&b), 0);
      EXPECT_EQ(b.data, nullptr);
    }
    // Row 1 comes first, since a fetch that ignored the pin and took the first match would return
    // row 0.
    for (int row : {1, 0}) {
      SCOPED_TRACE(row);
      // The pin holds for its scope only and names the row the next fetch and viewing copy must
      // take. Both read it without an extra argument.
      const nimui::EntryPin pin({nimui::kRowFromList, row});
      Record r;
      ASSERT_GE(m.fetch(&r.p), 0) << text;
      EXPECT_EQ(Of(r.p->pCert, r.p->nCertLen), *certs[row]);
      KTO_BIN b{};
      ASSERT_GE(m.view(&b), 0) << text;
      EXPECT_EQ(Of(b.data, int32_t(b.length)), *certs[row]);
      // The viewing copy belongs to the caller and is released with the library's ZRQV_Free.
      ZRQV_Free(b.data);
    }
    // The row's entry is checked again: one that no longer fits is refused.
    std::strcpy(m.subjects[1], "cn=kim,ou=personal4IB,o=yessign,c=KR");
    {
      // Row 0 still fits the names, yet the fetch must fail: a pinned row that no longer matches
      // is not replaced by another one.
      const nimui::EntryPin pin({nimui::kRowFromList, 1});
      Record r;
      EXPECT_LT(m.fetch(&r.p), 0);
      EXPECT_EQ(r.p, nullptr);
    }
    // With the pin gone the choice is by names again. Row 1 was renamed, so row 0 is the single
    // match and there is nothing left to confuse it with.
    Record r;
    ASSERT_GE(m.fetch(&r.p), 0) << "one entry left that fits the names";
    EXPECT_EQ(Of(r.p->pCert, r.p->nCertLen), *certs[0]);
  }
}

TEST_F(DeviceFetch, Pkcs11GivesObjectIdsOnly) {
  const Pki& p = GetPki();
  Calloc<PKCS11CertList> l;
  std::strcpy(l->szSubjectDN[0], kSubjectDn);
  std::strcpy(l->szIssuerDN[0], kIssuerDn);
  Put(l->certDER[0], &l->nCertLen[0], p.hong.der);
  Put(l->keyId[0], &l->nKeyIdLen[0], Bytes{1, 2, 3, 4});
  Put(l->kmCertDER[0], &l->nKmCertLen[0], p.hongKm.der);
  Put(l->kmKeyId[0], &l->nKmKeyIdLen[0], Bytes{9, 8});
  l->nCount = 1;
  Record r;
  // A PIN is passed, but no key is opened with it: the key lengths stay 0, the state is 0, and the
  // record's password field stays empty.
  ASSERT_GE(GetCertKeyDerData_PKCS11("hong", "yessignCA Class 1", kSubjectDn, "1234", l.p, &r.p, &code, text), 0);
  EXPECT_EQ(r.p->nOrigin, 0);
  EXPECT_EQ(r.p->nKeyLen, 0);
  EXPECT_EQ(r.p->nKmKeyLen, 0);
  EXPECT_STREQ(r.p->szPassword, "");
  EXPECT_EQ(Of(r.p->pSignKeyId, r.p->nSignKeyIdLen), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Of(r.p->pKmKeyId, r.p->nKmKeyIdLen), (Bytes{9, 8}));
  EXPECT_EQ(Of(r.p->pKmCert, r.p->nKmCertLen), p.hongKm.der);
  // No ou fallback in the PKCS#11 key fetch: an entry named by ou alone passes the name test.
  std::strcpy(l->szSubjectDN[0], "ou=other,o=yessign,c=KR");
  Record any;
  // The name asked for is "hong" and the entry is called "other", yet it is returned. The viewing
  // member for PKCS#11 does use the ou, so the two differ for such an entry.
  EXPECT_GE(GetCertKeyDerData_PKCS11("hong", "yessignCA Class 1", nullptr, nullptr, l.p, &any.p, &code, text), 0);
}

TEST_F(DeviceFetch, CspGivesBackFailingHandlesOnceAndTakesTheRowsMatch) {
  const Pki& p = GetPki();
  Calloc<CSPDNList> l;
  // Handle counts are compared with this starting value, so handles that were already open do not
  // disturb the test.
  size_t before = plat::OpenHandleCount();
  // Rows 0, 1, 3 and 4 fail the names; row 2 matches.
  const char* subjects[] = {"cn=kim,o=yessign,c=KR", "cn=lee,o=yessign,c=KR", kSubjectDn, "cn=park,o=yessign,c=KR",
                            "cn=hong,o=yessign,c=KR"};
  for (int i = 0; i < 5; ++i) {
    std::string name = "row" + std::to_string(i);
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    // CRYPT_NEWKEYSET refuses a container that already exists, so each row gets its own name, row0
    // to row4. That name also identifies the chosen row later.
    ASSERT_TRUE(CryptAcquireContextA(&prov, name.c_str(), nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &key));
    std::strcpy(l->szSubjectDN[i], subjects[i]);
    // Row 4 has the right cn and fails by its issuer alone, which shows that this kind of mismatch
    // gives handles back too.
    std::strcpy(l->szIssuerDN[i], i == 4 ? "cn=another CA,c=KR" : kIssuerDn);
    Put(l->signCertDER[i], &l->nSignCertLen[i], p.hong.der);
    Put(l->signContainer[i], &l->nSignContainerLen[i], Bytes(name.begin(), name.end()));
    l->hSignProv[i] = prov;
    l->hSignKey[i] = key;
  }
  l->nCount = 5;
  const HANDLE chosenProv = l->hSignProv[2], chosenKey = l->hSignKey[2];
  // Five rows with a provider and a key handle each make ten.
  ASSERT_EQ(plat::OpenHandleCount(), before + 10);
  {
    Record r;
    // Unlike the other fetches, this one changes the list's handles: it closes those of the rows
    // that do not match and sets them to 0.
    ASSERT_GE(GetCertKeyDerData_CSP("hong", "yessignCA Class 1", nullptr, l.p, &r.p, &code, text), 0);
    // The record and the list hold the same handle values. Freeing the record does not close them,
    // as the count of two after this scope shows, so the list remains their owner.
    EXPECT_EQ(r.p->hSignProv, chosenProv);
    EXPECT_EQ(r.p->hSignKey, chosenKey);
    EXPECT_EQ(Of(r.p->pSignContainer, r.p->nSignContainerLen), (Bytes{'r', 'o', 'w', '2'}));
    EXPECT_EQ(r.p->nOrigin, 0);
  }
  EXPECT_EQ(plat::OpenHandleCount(), before + 2) << "the four failing rows gave their handles back";
  for (int i : {0, 1, 3, 4}) EXPECT_EQ(l->hSignKey[i] | l->hSignProv[i], 0u) << i;
  EXPECT_EQ(l->hSignProv[2], chosenProv) << "the chosen handles stay in the list";
  // A second fetch frees nothing twice.
  {
    Record r;
    ASSERT_GE(GetCertKeyDerData_CSP("hong", "yessignCA Class 1", nullptr, l.p, &r.p, &code, text), 0);
  }
  EXPECT_EQ(plat::OpenHandleCount(), before + 2);
  // Two matches: names alone cannot choose, the row's entry can.
  std::strcpy(l->szSubjectDN[3], kSubjectDn);
  Put(l->signContainer[3], &l->nSignContainerLen[3], Bytes{'r', 'o', 'w', '3'});
  {
    Record r;
    EXPECT_LT(GetCertKeyDerData_CSP("hong", "yessignCA Class 1", nullptr, l.p, &r.p, &code, text), 0);
    EXPECT_EQ(r.p, nullptr);
  }
  // Row 3's handles were given back by the first fetch, but its names and container are still
  // there, so the row can be chosen. The container name tells the rows apart: row 3 must end in
  // '3'.
  for (int row : {3, 2}) {
    const nimui::EntryPin pin({nimui::kRowFromList, row});
    Record r;
    ASSERT_GE(GetCertKeyDerData_CSP("hong", "yessignCA Class 1", nullptr, l.p, &r.p, &code, text), 0);
    EXPECT_EQ(Of(r.p->pSignContainer, r.p->nSignContainerLen), (Bytes{'r', 'o', 'w', uint8_t('0' + row)}));
  }
  // Closes what the list still holds. The count must then be back at its start, with no handle
  // left open.
  EXPECT_EQ(CertKeyDataFree_CSP(l.p, 0, 0), 0);
  EXPECT_EQ(plat::OpenHandleCount(), before);
}

TEST_F(DeviceFetch, VirtualSmartCardTextsAreTerminated) {
  const Pki& p = GetPki();
  Calloc<VSCCertList> l;
  std::strcpy(l->szSubjectDN[0], kSubjectDn);
  std::strcpy(l->szIssuerDN[0], kIssuerDn);
  Put(l->certDER[0], &l->nCertLen[0], p.hong.der);
  std::memset(l->szCardText1, 'A', sizeof l->szCardText1);  // fills its field, no terminator
  std::strcpy(l->szCardText2, "card two");
  std::memset(l->szIdentifier[0], '7', sizeof l->szIdentifier[0]);
  l->nCount = 1;
  Record r;
  ASSERT_GE(GetCertKeyDerData_VSC("hong", "yessignCA Class 1", nullptr, l.p, &r.p, kPass, &code, text), 0);
  // The card texts sit at fixed offsets in this block: 8, 136 and 264. The first two start 128
  // bytes apart, which leaves 127 characters and a terminator, so a full source field is cut to
  // 127.
  const char* ca = reinterpret_cast<const char*>(r.p->pCaPubs);
  EXPECT_EQ(std::string(ca + 8), std::string(127, 'A'));
  EXPECT_STREQ(ca + 136, "card two");
  EXPECT_EQ(std::string(ca + 264), std::string(21, '7'));
  EXPECT_EQ(Of(r.p->pCert, r.p->nCertLen), p.hong.der);
  // The password is handed through to the record although no key was opened and the state stays 0.
  EXPECT_STREQ(r.p->szPassword, kPass);
  EXPECT_STREQ(r.p->szSubjectDN, "") << "the DNs are not copied";
  EXPECT_EQ(r.p->nOrigin, 0);
}

TEST(DeviceNames, BankCaRule) {
  nimbra::test::ScratchMachine machine;
  const std::string bank = "cn=" + kBankCa + ",o=IBK,c=KR";
  // Three characters over the 127 that a shown name can hold, so the cut falls inside the name and
  // the id in brackets is lost completely.
  std::string longName(130, 'n');
  struct Case {
    std::string subject, issuer;
    bool ouFallback;
    std::string shown;
  };
  // The id is added only when the issuer is the bank CA: id=123456 gives "hong[123456]" there and
  // plain "hong" under the other issuer. With the ou fallback off, a subject without a cn has an
  // empty name.
  const Case cases[] = {
      {"cn=hong,id=123456,o=x,c=KR", bank, true, "hong[123456]"},
      {"cn=hong,o=x,c=KR", bank, true, "hong"},
      {"cn=hong,id=123456,o=x,c=KR", kIssuerDn, true, "hong"},
      {"ou=hong,id=1,c=KR", bank, true, "hong[1]"},
      {"ou=hong,c=KR", kIssuerDn, false, ""},
      {"cn=" + longName + ",id=9", bank, true, std::string(127, 'n')},
      // A two-byte character that would straddle the cut is left out whole.
      {"cn=" + std::string(126, 'n') + "\xB1\xE2,id=9", bank, true, std::string(126, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(nimui::DeviceSubjectName(c.subject.c_str(), c.issuer.c_str(), c.ouFallback), c.shown);
  }
  // Matching compares the shown name, so under the bank CA the caller must ask for "hong[77]";
  // "hong" alone does not find the entry.
  EXPECT_TRUE(nimui::DeviceEntryMatches("cn=hong,id=77,c=KR", bank.c_str(), "hong[77]", kBankCa.c_str(), nullptr, true));
  EXPECT_FALSE(nimui::DeviceEntryMatches("cn=hong,id=77,c=KR", bank.c_str(), "hong", kBankCa.c_str(), nullptr, true));
}

// ---- the fetch for viewing ----

struct Der {
  // Owns a viewing copy, and like Record it is also destroyed with a null pointer after a refused
  // call.
  ~Der() { ZRQV_Free(bin.data); }
  KTO_BIN bin{};
  Bytes bytes() const { return Of(bin.data, int32_t(bin.length)); }
};

TEST_F(DeviceFetch, ViewingGivesTheCertificateOfEveryMedium) {
  const Pki& p = GetPki();
  Calloc<SmartCardCertList> card;
  Calloc<CSPDNList> csp;
  Calloc<VSCCertList> vsc;
  Calloc<USBTokenCertList> usb;
  Calloc<PKCS11CertList> p11;
  Calloc<MobilePhoneCertList> phone;
  // The certificate arrays are passed separately because the CSP list names them differently. Row
  // 0 has the right cn but a foreign issuer and another certificate, so only row 1 may be
  // returned; its subject has no cn, which brings the ou fallback into play.
  auto fill = [&](auto* l, auto& certs, auto& lens) {
    std::strcpy(l->szSubjectDN[1], "ou=hong,o=yessign,c=KR");
    std::strcpy(l->szIssuerDN[1], kIssuerDn);
    std::strcpy(l->szSubjectDN[0], kSubjectDn);
    std::strcpy(l->szIssuerDN[0], "cn=another CA,c=KR");
    Put(certs[1], &lens[1], p.hong.der);
    Put(certs[0], &lens[0], p.other.der);
    l->nCount = 2;
  };
  fill(card.p, card->certDER, card->nCertLen);
  fill(csp.p, csp->signCertDER, csp->nSignCertLen);
  fill(vsc.p, vsc->certDER, vsc->nCertLen);
  fill(usb.p, usb->certDER, usb->nCertLen);
  fill(p11.p, p11->certDER, p11->nCertLen);
  fill(phone.p, phone->certDER, phone->nCertLen);
  csp->hSignKey[0] = 4242;  // not a live handle: the viewing fetch must not touch it
  struct Case {
    const char* name;
    std::function<int(const char*, KTO_BIN*)> call;
    bool ouFallback;
  };
  // The last value tells whether the member falls back to the ou. The CSP and virtual smart card
  // members do not, so there an ou-only subject passes under any name.
  const Case cases[] = {
      {"card", [&](const char* s, KTO_BIN* o) { return GetCertUStringData_ICCARD(s, "yessignCA Class 1", nullptr, card.p, o, &code, text); }, true},
      {"csp", [&](const char* s, KTO_BIN* o) { return GetCertUStringData_CSP(s, "yessignCA Class 1", nullptr, csp.p, o, &code, text); }, false},
      {"vsc", [&](const char* s, KTO_BIN* o) { return GetCertUStringData_VSC(s, "yessignCA Class 1", nullptr, vsc.p, o, &code, text); }, false},
      {"usb", [&](const char* s, KTO_BIN* o) { return GetCertUStringData_USBToken(s, "yessignCA Class 1", nullptr, usb.p, o, &code, text); }, true},
      {"pkcs11", [&](const char* s, KTO_BIN* o) { return GetCertUStringData_PKCS11(s, "yessignCA Class 1", nullptr, p11.p, o, &code, text); }, true},
      {"phone", [&](const char* s, KTO_BIN* o) { return GetCertUStringData_MobilePhone(s, "yessignCA Class 1", nullptr, phone.p, o, &code, text); }, true},
  };
  // The viewing members return the issuer's CA type on success, as the key fetches do.
  const int want = ZRQV_GetIssuerCAType(kIssuerDn, p.hong.der.data(), int(p.hong.der.size()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Der d;
      code = 0;
      // Without the ou fallback the ou-only row passes the name test under any name.
      EXPECT_EQ(c.call(c.ouFallback ? "hong" : "anyone", &d.bin), want);
      EXPECT_EQ(d.bytes(), p.hong.der);
      EXPECT_EQ(code, 0);
    }
    // A refusal by name can be tested only with the fallback; without it "kim" would be accepted
    // for row 1 as well.
    if (c.ouFallback) {
      Der d;
      EXPECT_EQ(c.call("kim", &d.bin), -1);
      EXPECT_EQ(code, ZRQV_ERR_NO_SUCH_CERT);
      EXPECT_EQ(d.bin.data, nullptr);
    }
  }
  // Row 0 does not match, and the CSP key fetch would have closed its handle and set it to 0.
  // Viewing must leave the list as it was.
  EXPECT_EQ(csp->hSignKey[0], 4242u);
}

}  // namespace
