// The hard-disk and removable-disk fetch over keys that openssl encrypted
// (PKCS #8 with SEED-CBC and AES-128-CBC): the decrypted keys equal openssl's
// own, the key choices and state words, wrong and missing passwords, the key
// database with a given and a prompted password (the key then re-encrypted
// under pbeWithSHA1AndDES-CBC, which openssl opens), and the certificate pick.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/certinfo.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device_entry.h"
#include "free_check.h"
#include "machine_fixture.h"
#include "password_dialogs.h"
#include "test_pki.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using nimbra::test::ReadBytes;
using nimbra::test::RunProgram;
using plat::testop::Operator;
using plat::testop::Win;

namespace {

// The two passwords differ on purpose. A row can pair a signing key under one with a
// key-management key under the other, so that a single password opens only one of them.
constexpr char kSeedPass[] = "Seed-Pass1";
constexpr char kAesPass[] = "Aes-Pass12";
// These are the same names the certificates are issued with, written from the common name
// outwards, the reverse of the order in the openssl subject strings. The fetch looks for "hong"
// and "yessignCA Class 1" inside them.
constexpr char kSubjectDn[] = "cn=hong,ou=personal4IB,o=yessign,c=KR";
constexpr char kIssuerDn[] = "cn=yessignCA Class 1,ou=AccreditedCA,o=yessign,c=KR";

// Key material shared by the tests in this file. The keys exist in plain form to compare with and
// in encrypted form to put into stores. A non-empty error means that some of the fields may be
// empty.
struct Pki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  nimbra::test::IssuedCert hong, hongKm;
  Bytes key, kmKey;          // openssl rsa -traditional -outform DER
  Bytes keySeed, keyAes;     // the signing key as EncryptedPrivateKeyInfo
  Bytes kmAes, kmSeed;       // the key-management key likewise
  std::string error;
};

bool Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return RunProgram(args) == 0;
}

// SEED-CBC lives in openssl's legacy provider. Naming one provider stops the default one from
// loading by itself, so both are named. A failed run gives an empty vector, which GetPki turns
// into its error text.
Bytes Encrypt(const Pki& p, const fs::path& key, const char* cipher, const char* pass, const std::string& name) {
  fs::path out = p.tmp.path() / name;
  if (!Openssl({"pkcs8", "-topk8", "-v2", cipher, "-in", key.string(), "-outform", "DER", "-out", out.string(),
                "-passout", std::string("pass:") + pass, "-provider", "legacy", "-provider", "default"}))
    return {};
  return ReadBytes(out);
}

// Writes the bare RSAPrivateKey DER instead of PKCS #8, because that is the form in which the
// fetch returns an opened key.
Bytes Traditional(const Pki& p, const fs::path& key, const std::string& name) {
  fs::path out = p.tmp.path() / name;
  if (!Openssl({"rsa", "-in", key.string(), "-traditional", "-outform", "DER", "-out", out.string()})) return {};
  return ReadBytes(out);
}

const Pki& GetPki() {
  // The static is initialised once, at the first call, so the costly key generation is shared by
  // the tests. The object is never deleted, so its temporary folder and the key files in it stay
  // usable until the process ends.
  static const Pki* pki = [] {
    auto* p = new Pki;
    p->ca = std::make_unique<nimbra::test::TestCa>(p->tmp.path() / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
    if (!p->ca->ok()) {
      p->error = p->ca->error();
      return p;
    }
    p->hong = p->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=hong");
    // The key-management certificate has the same subject and issuer as the signing one and
    // differs in key usage. Tests that need two entries which their names cannot tell apart rely
    // on this.
    p->hongKm = p->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=hong", {.keyUsage = "keyEncipherment"});
    p->key = Traditional(*p, p->hong.key_pem, "key.der");
    p->kmKey = Traditional(*p, p->hongKm.key_pem, "km.der");
    p->keySeed = Encrypt(*p, p->hong.key_pem, "seed-cbc", kSeedPass, "key-seed.p8");
    p->keyAes = Encrypt(*p, p->hong.key_pem, "aes-128-cbc", kAesPass, "key-aes.p8");
    p->kmAes = Encrypt(*p, p->hongKm.key_pem, "aes-128-cbc", kAesPass, "km-aes.p8");
    p->kmSeed = Encrypt(*p, p->hongKm.key_pem, "seed-cbc", kSeedPass, "km-seed.p8");
    // One check covers the earlier steps as well: if a certificate was not issued, its key could
    // not be converted either, and the empty result is caught here.
    for (const Bytes* b : {&p->key, &p->kmKey, &p->keySeed, &p->keyAes, &p->kmAes, &p->kmSeed})
      if (b->empty()) p->error = "openssl could not make a key file";
    return p;
  }();
  return *pki;
}

// A null pointer or a length of zero or less becomes an empty vector. The tables can therefore
// write {} for a field that the fetch must leave unset.
Bytes Of(const unsigned char* p, int32_t n) { return n > 0 && p ? Bytes(p, p + n) : Bytes(); }

// Frees the fetched record when its scope ends, also after a failed ASSERT. Declare a new one for
// each fetch, because an address written over an earlier one would lose that record.
struct Record {
  ~Record() { ZRQV_FreeCertKeyDerData(p); }
  CertKeyDerData* p = nullptr;
};

class DiskFetch : public ::testing::Test {
 protected:
  // A broken openssl or CA stops each test here, before it can look like an error in the fetch.
  void SetUp() override { ASSERT_EQ(GetPki().error, "") << "the fixture, not the fetch, failed"; }
  nimbra::test::ScratchMachine machine{
      nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
  int code = 0;
  char text[1024] = "";
};

// A removable-drive list of one entry, as the store's listing fills it.
struct DriveList {
  DriveList(const Bytes& signKey, const Bytes& kmKey, const char* issuerDn = kIssuerDn) {
    EXPECT_EQ(ZRQV_InitFileCertList(4, &l), 0);
    const Pki& p = GetPki();
    std::strcpy(l->ppDNArr[0], kSubjectDn);
    std::strcpy(l->ppIssuerDNArr[0], issuerDn);
    auto w = plat::Utf8ToUtf16(kSubjectDn);
    // The length counts 16-bit units and includes the terminator. kSubjectDn has 37 characters, so
    // (37 + 1) * 2 = 76 bytes are copied.
    std::memcpy(l->ppDNArrW[0], w.c_str(), (w.size() + 1) * 2);
    put(l->ppCertArr[0], &l->pCertLen[0], p.hong.der);
    put(l->ppKeyArr[0], &l->pKeyLen[0], signKey);
    // Without a key-management key its certificate is left out too, so the entry is either a full
    // pair of pairs or a signing pair alone.
    if (!kmKey.empty()) {
      put(l->ppKmCertArr[0], &l->pKmCertLen[0], p.hongKm.der);
      put(l->ppKmKeyArr[0], &l->pKmKeyLen[0], kmKey);
    }
    // The fetch copies this type into the record's nHardCertType, and the tests pass the same
    // value when they work out the expected CA type.
    l->pHardCertType[0] = 2;
    l->nCount = 1;
  }
  ~DriveList() { ZRQV_FreeFileCertList(l); }
  // Copies the bytes into a buffer the list already owns and sets the matching length. The buffer
  // must have room for all of b, and the length is what tells a reader how much of it is in use.
  static void put(unsigned char* to, int32_t* len, const Bytes& b) {
    std::memcpy(to, b.data(), b.size());
    *len = int32_t(b.size());
  }
  FileCertList* l = nullptr;
};

TEST_F(DiskFetch, DriveEntryByKeyChoiceAndPassword) {
  const Pki& p = GetPki();
  // A successful fetch from this list returns the issuer's CA type and not a fixed zero. The
  // expected value is computed from the same issuer name, certificate and store type 2 that the
  // entry holds.
  const int caType = ZRQV_GetIssuerCAType(kIssuerDn, p.hong.der.data(), int(p.hong.der.size()), 2);
  // State 9 means the key is as stored and 10 that it is opened. With choice 4 it is enough that
  // the key-management key opens: keySeed with kmAes under kAesPass still returns caType, but with
  // state 0 and neither signing key nor signing certificate. With choice 2 the signing key has to
  // open, and a key-management key that does not open is merely dropped.
  struct Row {
    const char* what;
    Bytes sign, km;
    const char* password;
    int keyChoice;
    int result, state;
    Bytes wantSign, wantKm, wantCert;
  } rows[] = {
      {"no password: stored bytes", p.keySeed, p.kmAes, nullptr, 2, caType, 9, p.keySeed, p.kmAes, p.hong.der},
      {"SEED signing key", p.keySeed, {}, kSeedPass, 2, caType, 10, p.key, {}, p.hong.der},
      {"AES keys, both open", p.keyAes, p.kmAes, kAesPass, 2, caType, 10, p.key, p.kmKey, p.hong.der},
      {"km key under another password is left out", p.keyAes, p.kmSeed, kAesPass, 2, caType, 10, p.key, {},
       p.hong.der},
      {"choice 4, only the km key opens", p.keySeed, p.kmAes, kAesPass, 4, caType, 0, {}, p.kmKey, {}},
      {"choice 4, both open", p.keyAes, p.kmAes, kAesPass, 4, caType, 10, p.key, p.kmKey, p.hong.der},
      {"wrong password", p.keySeed, {}, "wrong-1", 2, -2, 0, {}, {}, {}},
      {"choice 4, km key does not open", p.keySeed, p.kmSeed, kAesPass, 4, -2, 0, {}, {}, {}},
      {"choice 4, no km key, signing key does not open", p.keySeed, {}, kAesPass, 4, -2, 0, {}, {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    DriveList list(r.sign, r.km);
    Record out;
    // The code is cleared before each call, so the value checked after a failure comes from this
    // row and not from the one before.
    code = 0;
    EXPECT_EQ(GetCertKeyDerData_FILE("hong", "yessignCA Class 1", nullptr, r.password, r.keyChoice, list.l, nullptr,
                                     nullptr, &out.p, &code, text),
              r.result);
    if (r.result == -2) {
      EXPECT_EQ(out.p, nullptr);
      EXPECT_EQ(code, ZRQV_ERR_WRONG_PASSWORD);
      // A wrong password leaves no record, so there are no fields to compare.
      continue;
    }
    ASSERT_NE(out.p, nullptr);
    EXPECT_EQ(out.p->nOrigin, r.state);
    EXPECT_EQ(Of(out.p->pKey, out.p->nKeyLen), r.wantSign);
    EXPECT_EQ(Of(out.p->pKmKey, out.p->nKmKeyLen), r.wantKm);
    EXPECT_EQ(Of(out.p->pCert, out.p->nCertLen), r.wantCert);
    if (!r.wantKm.empty()) {
      EXPECT_EQ(Of(out.p->pKmCert, out.p->nKmCertLen), p.hongKm.der);
    }
    // The row where only the key-management key opens has no signing certificate in its record.
    // The subject, password and type are checked only when there is one.
    if (!r.wantCert.empty()) {
      EXPECT_STREQ(out.p->szSubjectDN, kSubjectDn);
      EXPECT_STREQ(out.p->szPassword, r.password ? r.password : "");
      EXPECT_EQ(out.p->nHardCertType, 2);
      EXPECT_EQ(plat::Utf16ToUtf8(reinterpret_cast<const char16_t*>(out.p->wszSubjectDN)), kSubjectDn);
    }
  }
}

TEST_F(DiskFetch, EntryTestAndNoMatch) {
  const Pki& p = GetPki();
  // A given subjectDn must match the entry's whole name, while null leaves the short subject name
  // to decide. The issuer is compared with the cn of the entry's issuer name, or with its ou if
  // there is no cn.
  struct Row {
    const char* subject;
    const char* issuer;
    const char* subjectDn;
    const char* issuerDn;
    bool found;
  } rows[] = {
      {"hong", "yessignCA Class 1", nullptr, kIssuerDn, true},
      {"hong", "yessignCA Class 1", kSubjectDn, kIssuerDn, true},
      {"Hong", "yessignCA Class 1", nullptr, kIssuerDn, false},  // case counts
      {"hong", "yessignCA Class 1", "cn=hong,o=yessign,c=KR", kIssuerDn, false},
      {"hong", "AccreditedCA", nullptr, "ou=AccreditedCA,o=yessign,c=KR", true},  // the issuer's ou without a cn
      {"hong", "anything", nullptr, "o=yessign,c=KR", true},  // neither name: the test passes
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.subject << " / " << r.issuer << " / " << r.issuerDn);
    // Only the issuer text of the entry changes from row to row. The certificate inside stays the
    // same, so these results follow the list's names and not the names in the DER.
    DriveList list(p.keySeed, {}, r.issuerDn);
    Record out;
    // The text is emptied so that a subject found in it later was written by this call.
    std::strcpy(text, "");
    int rc = GetCertKeyDerData_FILE(r.subject, r.issuer, r.subjectDn, nullptr, 2, list.l, nullptr, nullptr, &out.p,
                                    &code, text);
    if (r.found) {
      EXPECT_GE(rc, 0);
      EXPECT_NE(out.p, nullptr);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(code, ZRQV_ERR_NO_SUCH_CERT);
      EXPECT_NE(std::string(text).find(r.subject), std::string::npos) << text;
    }
  }
  // No lists at all, and a null out pointer.
  EXPECT_EQ(GetCertKeyDerData_HARD("hong", "x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &code, text), -1);
  Record out;
  EXPECT_EQ(GetCertKeyDerData_HARD("nobody", "x", nullptr, nullptr, nullptr, nullptr, nullptr, &out.p, &code, text),
            -1);
  EXPECT_EQ(code, ZRQV_ERR_NO_SUCH_CERT);
}

// Adds a key database with one stored pair to the fixture. The test material is written and then
// listed by the key database's own functions, and the fetches take their search names from that
// listing.
class KeyDatabaseFetch : public DiskFetch {
 protected:
  void SetUp() override {
    DiskFetch::SetUp();
    // The trailing x is only a leaf for parent_path to strip, so the folder made is C:\kdb itself.
    // It has to exist before the database is pointed at it and written to.
    fs::create_directories(machine.Host("C:\\kdb\\x").parent_path());
    // The directory is set without any handle and so belongs to the library as a whole, not to
    // this fixture. TearDown changes it again for that reason.
    ASSERT_EQ(ZRQV30_Set_Key_DB_Directory("C:\\kdb\\"), 0);
    const Pki& p = GetPki();
    KTO_BIN cert{uint32_t(p.hong.der.size()), const_cast<uint8_t*>(p.hong.der.data())};
    KTO_BIN key{uint32_t(p.keySeed.size()), const_cast<uint8_t*>(p.keySeed.data())};
    ASSERT_EQ(ZRQV30_PutCertKeyToHard(&cert, &key, kSeedPass, 1, &code, text), 0) << text;
    ASSERT_EQ(ZRQV30_Read_NickNames(2, 0, &names, &code, text), 0) << text;
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->nCount, 1);
  }
  void TearDown() override {
    ZRQV30_FreeHardCertNickNameList(names);
    ZRQV30_Set_Key_DB_Directory("");
  }
  // The names come from the listing's own first row, so the fetch is asked in the database's
  // spelling. A null password makes it prompt, and a test that passes null must have a dialog
  // handler ready.
  int Fetch(const char* password, Record& out) {
    return GetCertKeyDerData_HARD(names->ppSubject[0], names->ppIssuer[0], nullptr, password, nullptr, names, nullptr,
                                  &out.p, &code, text);
  }
  HardCertNickNameList* names = nullptr;
};

TEST_F(KeyDatabaseFetch, GivenPasswordOpensTheKey) {
  const Pki& p = GetPki();
  Record out;
  // The key database gives exactly 0 on success, unlike the drive list, which gives the issuer's
  // CA type.
  ASSERT_EQ(Fetch(kSeedPass, out), 0) << text;
  ASSERT_NE(out.p, nullptr);
  EXPECT_EQ(out.p->nOrigin, 10);
  EXPECT_EQ(Of(out.p->pKey, out.p->nKeyLen), p.key);
  EXPECT_EQ(Of(out.p->pCert, out.p->nCertLen), p.hong.der);
  EXPECT_STREQ(out.p->szPassword, kSeedPass);
  // Only a part of each name is looked for, so the check does not depend on how the database
  // writes the full name.
  EXPECT_NE(std::string(out.p->szSubjectDN).find("hong"), std::string::npos) << out.p->szSubjectDN;
  EXPECT_NE(std::string(out.p->szIssuerDN).find("yessignCA Class 1"), std::string::npos) << out.p->szIssuerDN;

  Record wrong;
  EXPECT_EQ(Fetch("not-it", wrong), -2);
  EXPECT_EQ(wrong.p, nullptr);
  EXPECT_EQ(code, ZRQV_ERR_WRONG_PASSWORD);
}

// The password, given or typed, is wiped wherever the fetch held it before
// the memory is freed.
TEST_F(KeyDatabaseFetch, NoCopyOfThePasswordIsFreedUnwiped) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "free() is the sanitizer's";
  // The checker watches for freed blocks that still hold this password, so it has to exist before
  // the first fetch. Each block below also closes its scope before hits() is read, which means
  // that the records' own copies of the password are covered too.
  nimbra::test::FreeChecker check(kSeedPass);
  {
    Record out;
    ASSERT_EQ(Fetch(kSeedPass, out), 0) << text;
  }
  {
    Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
    op.OnDialog(nimui::kSinglePasswordDialog, [](Win& w) {
      w.Type(3013, kSeedPass);
      w.Click(IDOK);
    });
    Record out;
    // With a null password the typed text takes its own way from the dialog into the record, so it
    // may leave copies that the first block does not produce.
    ASSERT_EQ(Fetch(nullptr, out), 0) << text;
  }
  {
    DriveList list(GetPki().keySeed, {});
    Record out;
    ASSERT_GE(GetCertKeyDerData_FILE("hong", "yessignCA Class 1", nullptr, kSeedPass, 2, list.l, nullptr, nullptr,
                                     &out.p, &code, text),
              0);
  }
  EXPECT_EQ(check.hits(), 0u) << "first block of " << check.first_hit_size() << " bytes";
}

TEST_F(KeyDatabaseFetch, PromptedPasswordReencryptsTheKeyWithSingleDes) {
  const Pki& p = GetPki();
  Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
  op.OnDialog(nimui::kSinglePasswordDialog, [](Win& w) {
    w.Type(3013, kSeedPass);
    w.Click(IDOK);
  });
  Record out;
  ASSERT_EQ(Fetch(nullptr, out), 0) << text;
  ASSERT_NE(out.p, nullptr);
  // A given password yields state 10 and the open key; a typed one yields state 9 and a key that
  // is encrypted again. The caller still gets the password in szPassword and can open the key with
  // it.
  EXPECT_EQ(out.p->nOrigin, 9);
  EXPECT_STREQ(out.p->szPassword, kSeedPass);
  nimbra::test::TempDir tmp;
  fs::path enc = tmp.path() / "reenc.der", plain = tmp.path() / "plain.der";
  std::ofstream(enc, std::ios::binary).write(reinterpret_cast<const char*>(out.p->pKey), out.p->nKeyLen);
  std::string parsed;
  // The key's ASN.1 structure is printed so that the algorithm can be read from it, since a
  // successful decryption alone would not show which cipher was used.
  ASSERT_EQ(RunProgram({"openssl", "asn1parse", "-inform", "DER", "-in", enc.string()}, &parsed), 0);
  EXPECT_NE(parsed.find("pbeWithSHA1AndDES-CBC"), std::string::npos) << parsed;
  // Single DES is also in the legacy provider, which is why it is named here. The result has to
  // equal the original key, so only the wrapping may have changed.
  ASSERT_EQ(RunProgram({"openssl", "pkcs8", "-inform", "DER", "-in", enc.string(), "-passin",
                        std::string("pass:") + kSeedPass, "-outform", "DER", "-out", plain.string(), "-provider",
                        "legacy", "-provider", "default"}),
            0);
  EXPECT_EQ(ReadBytes(plain), p.key);

  // A cancelled prompt: 128 and no record.
  op.OnDialog(nimui::kSinglePasswordDialog, [](Win& w) { w.Click(IDCANCEL); });
  Record cancelled;
  // A cancel returns -1, while a wrong password that was given returns -2, although both set the
  // same code.
  EXPECT_EQ(Fetch(nullptr, cancelled), -1);
  EXPECT_EQ(cancelled.p, nullptr);
  EXPECT_EQ(code, ZRQV_ERR_WRONG_PASSWORD);
}

// The subject's DN text as the toolkit writes it (the stores name folders by it).
std::string DnOf(const Bytes& der) {
  // A certificate that cannot be read gives an empty string. The caller asserts that the name is
  // not empty before using it for a store.
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, der.data(), int(der.size()), 1, info.get()) != 0) return {};
  return info->subjectDN;
}

// The national store on C: and the own private-CA store, written by their
// landed writers, listed, and fetched back through the lists.
TEST_F(DiskFetch, HardDiskStoresThroughTheirListings) {
  const Pki& p = GetPki();
  const std::string dn = DnOf(p.hong.der);
  ASSERT_FALSE(dn.empty());
  ASSERT_EQ(ZRQV_PutCertKeyToHard(dn.c_str(), nullptr, p.hong.der.data(), int(p.hong.der.size()), p.keyAes.data(),
                                  int(p.keyAes.size()), p.hongKm.der.data(), int(p.hongKm.der.size()),
                                  p.kmAes.data(), int(p.kmAes.size()), nullptr, 0, 1, nullptr, 0, 1, &code, text),
            0)
      << text;
  HardCertDNList* hcl = nullptr;
  ASSERT_EQ(ZRQV_GetCertDNListFromHard(&hcl, &code, text), 0) << text;
  // The list is handed to its owner as soon as the call has succeeded, so any later ASSERT that
  // leaves the test still frees it.
  std::unique_ptr<HardCertDNList, int (*)(HardCertDNList*)> ownedHcl(hcl, ZRQV_FreeHardCertDNList);
  ASSERT_EQ(hcl->nCount, 1);
  // Here the CA type is found from the listed issuer name alone, with no certificate passed. The
  // fetches through this list must return the same value.
  const int caType = ZRQV_GetIssuerCAType(hcl->ppIssuerDNArr[0], nullptr, 0, hcl->pHardCertType[0]);
  // The extended fetch takes the store type as decimal text, so the number from the listing is
  // converted.
  const std::string type = std::to_string(hcl->pHardCertType[0]);
  {
    Record out;
    // The full subject name and the store type both narrow the search. Both stored keys are under
    // kAesPass, so one password opens the signing and the key-management key.
    EXPECT_EQ(GetCertKeyDerData_HARDEx("hong", "yessignCA Class 1", dn.c_str(), type.c_str(), 2, kAesPass, hcl,
                                       nullptr, nullptr, nullptr, &out.p, &code, text),
              caType)
        << text;
    ASSERT_NE(out.p, nullptr);
    EXPECT_EQ(out.p->nOrigin, 10);
    EXPECT_EQ(Of(out.p->pKey, out.p->nKeyLen), p.key);
    EXPECT_EQ(Of(out.p->pKmKey, out.p->nKmKeyLen), p.kmKey);
    EXPECT_STREQ(out.p->szPassword, kAesPass);
  }
  {
    Record out;  // the utility library's cache: no password, the key as stored
    EXPECT_EQ(GetCertKeyDerData_HARD("hong", "yessignCA Class 1", nullptr, nullptr, hcl, nullptr, nullptr, &out.p,
                                     &code, text),
              caType);
    ASSERT_NE(out.p, nullptr);
    EXPECT_EQ(out.p->nOrigin, 9);
    EXPECT_EQ(Of(out.p->pKey, out.p->nKeyLen), p.keyAes);
  }
  {
    Record out;  // another store type passes the entry over
    const std::string other = std::to_string(hcl->pHardCertType[0] + 1);
    EXPECT_EQ(GetCertKeyDerData_HARDEx("hong", "yessignCA Class 1", nullptr, other.c_str(), 2, kAesPass, hcl, nullptr,
                                       nullptr, nullptr, &out.p, &code, text),
              -1);
    EXPECT_EQ(code, ZRQV_ERR_NO_SUCH_CERT);
  }
  {
    Record out;
    EXPECT_EQ(GetCertKeyDerData_HARD("hong", "yessignCA Class 1", nullptr, "wrong-1", hcl, nullptr, nullptr, &out.p,
                                     &code, text),
              -2);
    EXPECT_EQ(out.p, nullptr);
    EXPECT_EQ(code, ZRQV_ERR_WRONG_PASSWORD);
  }

  // The folder of the own store is made before the writer runs. As above, the x is there only to
  // be stripped by parent_path.
  fs::create_directories(machine.Host("C:\\Program Files\\Brenmoor\\x").parent_path());
  ASSERT_EQ(ZRQV_PutCertKeyToHard_PRI(dn.c_str(), p.hong.der.data(), int(p.hong.der.size()), p.keySeed.data(),
                                      int(p.keySeed.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, &code, text),
            0)
      << code << " " << text;
  HardCertDNList* hpcl = nullptr;
  ASSERT_EQ(ZRQV_GetCertDNListFromHard_PRI(&hpcl, &code, text), 0) << text;
  std::unique_ptr<HardCertDNList, int (*)(HardCertDNList*)> ownedHpcl(hpcl, ZRQV_FreeHardCertDNList);
  Record out;
  // The private list is passed in its own position, with the other two null. Success is 0 here and
  // not a CA type.
  EXPECT_EQ(GetCertKeyDerData_HARD("hong", "yessignCA Class 1", nullptr, kSeedPass, nullptr, nullptr, hpcl, &out.p,
                                   &code, text),
            0)
      << text;
  ASSERT_NE(out.p, nullptr);
  EXPECT_EQ(out.p->nOrigin, 10);
  EXPECT_EQ(Of(out.p->pKey, out.p->nKeyLen), p.key);
}

// Key-pair files on drive E:, written and listed by the key database; the
// certificate stored encrypted as well, opened with a prompted password.
TEST_F(DiskFetch, KeyPairFilesOnARemovableDrive) {
  const Pki& p = GetPki();
  machine.SetDrive('E', plat::DriveType::Removable);
  fs::create_directories(machine.Host("E:\\x").parent_path());
  KTO_BIN cert{uint32_t(p.hong.der.size()), const_cast<uint8_t*>(p.hong.der.data())};
  KTO_BIN key{uint32_t(p.keySeed.size()), const_cast<uint8_t*>(p.keySeed.data())};
  ASSERT_EQ(ZRQV30_PutCertKeyToFile2("E:\\", &cert, &key, kSeedPass, 1, &code, text), 0) << text;
  FileCertPEMList* list = nullptr;
  ASSERT_EQ(ZRQV30_GetCertKeyFromFile("E:\\", &list, &code, text), 0) << text;
  std::unique_ptr<FileCertPEMList, int (*)(FileCertPEMList*)> owned(list, ZRQV_FreeFileCertPEMList);
  ASSERT_EQ(list->nCount, 1);
  // Searches by the names in the listing's first row. The key-pair list has its own parameter
  // after the drive list, which is null here.
  auto fetch = [&](const char* password, Record& out) {
    return GetCertKeyDerData_FILE(list->ppNameArr[0], list->ppIssuerNameArr[0], nullptr, password, 2, nullptr, list,
                                  nullptr, &out.p, &code, text);
  };
  {
    Record out;
    ASSERT_EQ(fetch(kSeedPass, out), 0) << text;
    EXPECT_EQ(out.p->nOrigin, 10);
    EXPECT_EQ(Of(out.p->pKey, out.p->nKeyLen), p.key);
    EXPECT_EQ(Of(out.p->pCert, out.p->nCertLen), p.hong.der);
  }
  {
    Record out;
    EXPECT_EQ(fetch("wrong-1", out), -2);
    EXPECT_EQ(out.p, nullptr);
    EXPECT_EQ(code, ZRQV_ERR_WRONG_PASSWORD);
  }
  // This encrypts the certificate text held in the list itself. The fetches before this line saw a
  // plain certificate, and the ones after it need a password for the certificate as well as for
  // the key.
  ASSERT_EQ(ZRQV30_Encrypt_Cert(list->ppCertPEMArr[0], kSeedPass), 0);
  Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
  op.OnDialog(nimui::kSinglePasswordDialog, [](Win& w) {
    w.Type(3013, kSeedPass);
    w.Click(IDOK);
  });
  Record out;
  // One handler was added, so one typed password has to serve for both the certificate and the
  // key.
  ASSERT_EQ(fetch(nullptr, out), 0) << text;
  EXPECT_EQ(out.p->nOrigin, 11) << "decrypted certificate, key re-encrypted";
  EXPECT_EQ(Of(out.p->pCert, out.p->nCertLen), p.hong.der);
  // The key bytes must differ from the plain key, because after a prompt the key is handed out
  // encrypted.
  EXPECT_NE(Of(out.p->pKey, out.p->nKeyLen), p.key);
}

// The other vendor's read-only store decrypts its key itself with the
// password; without one there is no stored form to hand out, and the caller
// hears "wrong password" so that it asks for one.
TEST_F(DiskFetch, OtherVendorsStoreOpensOnlyWithAPassword) {
  const Pki& p = GetPki();
  nimbra::test::TempDir tmp;
  fs::path des3 = tmp.path() / "des3.pem";
  // This key is a PEM file with its encryption noted in the PEM headers, not the PKCS #8 form used
  // by the other stores.
  ASSERT_EQ(RunProgram({"openssl", "rsa", "-in", p.hong.key_pem.string(), "-traditional", "-des3", "-passout",
                        std::string("pass:") + kSeedPass, "-out", des3.string()}),
            0);
  const Bytes key = ReadBytes(des3);
  // The entry's folder is named by the subject DN, and the list built below carries the same text.
  const std::string dir = std::string("C:\\Program Files\\PPKI\\Initech\\personal4IB\\USER\\") + kSubjectDn + "\\";
  fs::create_directories(machine.Host(dir + "x").parent_path());
  machine.PutFile(dir + "signCert.der", p.hong.pem);
  machine.PutFile(dir + "signPri.key", std::string(key.begin(), key.end()));
  // The list is filled by hand with names only. It holds no certificate or key bytes, so what the
  // fetch returns has to come from the two files written above.
  HardCertDNList* hocl = nullptr;
  ASSERT_EQ(ZRQV_InitHardCertDNList(1, &hocl), 0);
  std::unique_ptr<HardCertDNList, int (*)(HardCertDNList*)> owned(hocl, ZRQV_FreeHardCertDNList);
  std::strcpy(hocl->ppDNArr[0], kSubjectDn);
  std::strcpy(hocl->ppIssuerDNArr[0], kIssuerDn);
  hocl->nCount = 1;
  {
    Record out;
    EXPECT_EQ(GetCertKeyDerData_HARDEx("hong", "yessignCA Class 1", nullptr, nullptr, 2, kSeedPass, nullptr, nullptr,
                                       nullptr, hocl, &out.p, &code, text),
              0)
        << text;
    ASSERT_NE(out.p, nullptr);
    EXPECT_EQ(Of(out.p->pKey, out.p->nKeyLen), p.key);
    EXPECT_STREQ(out.p->szPassword, kSeedPass);
  }
  Record out;
  // No operator is set up in this test, because the missing password is expected to come back as
  // an error and not to open a dialog.
  EXPECT_EQ(GetCertKeyDerData_HARDEx("hong", "yessignCA Class 1", nullptr, nullptr, 2, nullptr, nullptr, nullptr,
                                     nullptr, hocl, &out.p, &code, text),
            -2);
  EXPECT_EQ(out.p, nullptr);
  EXPECT_EQ(code, ZRQV_ERR_WRONG_PASSWORD);
}

TEST_F(DiskFetch, PickFindsTheDerAmongDecodedOrDerCertificates) {
  const Pki& p = GetPki();
  // The CA's certificate stands first, so the pick has to pass over an entry to reach the right
  // one.
  std::vector<KTO_BIN> bins = {{uint32_t(p.ca->cert().der.size()), const_cast<uint8_t*>(p.ca->cert().der.data())},
                               {uint32_t(p.hong.der.size()), const_cast<uint8_t*>(p.hong.der.data())}};
  KTO_BIN* ders[] = {&bins[0], &bins[1]};
  KTO_BIN out{};
  ASSERT_EQ(GetMatchedCertDerEx("hong", "yessignCA Class 1", nullptr, 2, nullptr, ders, &out, &code, text), 0);
  EXPECT_EQ(Of(out.data, int32_t(out.length)), p.hong.der);
  ZRQV_Free(out.data);

  void* decoded = nullptr;
  // The second form of the pick takes decoded certificates. The value 177 selects the structure to
  // decode, and the same value has to be given when it is freed.
  ASSERT_EQ(KTO_ASN_DecodePDU(&decoded, &bins[1], 177), 0);
  KTO_Certificate* certs[] = {static_cast<KTO_Certificate*>(decoded)};
  out = {};
  ASSERT_EQ(GetMatchedCertDer("hong", "yessignCA Class 1", nullptr, 1, certs, &out, &code, text), 0);
  EXPECT_EQ(Of(out.data, int32_t(out.length)), p.hong.der);
  ZRQV_Free(out.data);
  // The old data pointer was just freed. Clearing it makes the null check below meaningful and
  // keeps the address from being used again.
  out = {};
  EXPECT_EQ(GetMatchedCertDer("kim", "yessignCA Class 1", nullptr, 1, certs, &out, &code, text), -1);
  EXPECT_EQ(code, ZRQV_ERR_NO_SUCH_CERT);
  EXPECT_EQ(out.data, nullptr);
  KTO_ASN_FreePDU(decoded, 177);
  // The count says two, but neither array is given. The pick must fail instead of following the
  // null pointers.
  EXPECT_EQ(GetMatchedCertDerEx("hong", "x", nullptr, 2, nullptr, nullptr, &out, &code, text), -1);
  // Two certificates fit the names: neither is picked for the other.
  KTO_BIN km{uint32_t(p.hongKm.der.size()), const_cast<uint8_t*>(p.hongKm.der.data())};
  // Both certificates have the subject "hong" and the same issuer, so the names fit twice and the
  // result is the same as for no match.
  KTO_BIN* twins[] = {&bins[1], &km};
  EXPECT_EQ(GetMatchedCertDerEx("hong", "yessignCA Class 1", nullptr, 2, nullptr, twins, &out, &code, text), -1);
  EXPECT_EQ(code, ZRQV_ERR_NO_SUCH_CERT);
  EXPECT_EQ(out.data, nullptr);
}

// A drive holding a certificate and its renewal (an entry folder copied
// aside): both rows read alike, and the fetch takes the row's own entry.
TEST_F(DiskFetch, TwoDriveEntriesOfOneSubjectAreTakenByTheRowNotByTheirNames) {
  const Pki& p = GetPki();
  DriveList list(p.keySeed, {});
  std::strcpy(list.l->ppDNArr[1], kSubjectDn);
  std::strcpy(list.l->ppIssuerDNArr[1], kIssuerDn);
  // The second entry pairs the other certificate with the same signing key under the other
  // password. Both entries therefore open to p.key, and they are told apart by their certificate
  // and by which password fits.
  DriveList::put(list.l->ppCertArr[1], &list.l->pCertLen[1], p.hongKm.der);
  DriveList::put(list.l->ppKeyArr[1], &list.l->pKeyLen[1], p.keyAes);
  list.l->pHardCertType[1] = 2;
  list.l->nCount = 2;
  const Bytes* certs[2] = {&p.hong.der, &p.hongKm.der};
  const char* passwords[2] = {kSeedPass, kAesPass};
  auto fetch = [&](const char* password, Record& out) {
    return GetCertKeyDerData_FILE("hong", "yessignCA Class 1", kSubjectDn, password, 2, list.l, nullptr, nullptr,
                                  &out.p, &code, text);
  };
  {
    Record out;
    EXPECT_EQ(fetch(kSeedPass, out), -1) << "names alone fit both";
    EXPECT_EQ(code, ZRQV_ERR_NO_SUCH_CERT);
    EXPECT_EQ(out.p, nullptr);
  }
  // The second row is tried first, so a fetch that simply took the first match would fail at once.
  for (int row : {1, 0}) {
    SCOPED_TRACE(row);
    // While this object lives, the fetches and the view take the entry at this row of the list. It
    // is made anew in each round, so one round's pin does not reach into the next.
    const nimui::EntryPin pin({nimui::kRowFromList, row});
    Record out;
    ASSERT_GE(fetch(passwords[row], out), 0) << text;
    EXPECT_EQ(Of(out.p->pCert, out.p->nCertLen), *certs[row]);
    EXPECT_EQ(Of(out.p->pKey, out.p->nKeyLen), p.key);
    KTO_BIN viewed{};
    ASSERT_GE(GetCertUStringData_FILE("hong", "yessignCA Class 1", kSubjectDn, list.l, nullptr, nullptr, &viewed,
                                      &code, text),
              0);
    EXPECT_EQ(Of(viewed.data, int32_t(viewed.length)), *certs[row]);
    ZRQV_Free(viewed.data);
    // The other entry's password is wrong for this one.
    Record wrong;
    // The password would open the other entry, whose names fit as well. The result -2 shows that
    // the fetch stays with the pinned row and does not try its neighbour.
    EXPECT_EQ(fetch(passwords[1 - row], wrong), -2);
  }
  // A row of another list names no entry of this one.
  const nimui::EntryPin pin({nimui::kRowFromPrivateList, 1});
  Record out;
  // The password would open row 1 of this list, but the pin names row 1 of the private list. The
  // fetch finds nothing and does not fall back to the names.
  EXPECT_EQ(fetch(kAesPass, out), -1);
  EXPECT_EQ(out.p, nullptr);
}

}  // namespace

// ---- the fetch for viewing over the disk lists ----

struct ViewedDer {
  // Owns the bytes of one viewed certificate and releases them with the library's own free
  // function. Like Record, it is declared anew for each call.
  ~ViewedDer() { ZRQV_Free(bin.data); }
  KTO_BIN bin{};
  Bytes bytes() const { return Of(bin.data, int32_t(bin.length)); }
};

// A plain key-database certificate comes without a prompt (the operator
// fails the test on any dialog); the other vendor's store is not searched.
TEST_F(KeyDatabaseFetch, ViewingAPlainCertificateAsksForNoPassword) {
  Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
  ViewedDer d;
  ASSERT_EQ(GetCertUStringData_HARDEx(names->ppSubject[0], names->ppIssuer[0], nullptr, "", nullptr, names, nullptr,
                                      &d.bin, &code, text),
            0)
      << text;
  EXPECT_EQ(d.bytes(), GetPki().hong.der);
}

TEST_F(DiskFetch, ViewingTheDriveListsAndTheKeyPairFiles) {
  const Pki& p = GetPki();
  {
    DriveList list(GetPki().keySeed, {});
    ViewedDer d;
    // Viewing returns the same CA type as fetching from this list does, so the expected value is
    // worked out from the entry's issuer, certificate and type.
    int want = ZRQV_GetIssuerCAType(kIssuerDn, p.hong.der.data(), int(p.hong.der.size()), list.l->pHardCertType[0]);
    EXPECT_EQ(GetCertUStringData_FILE("hong", "yessignCA Class 1", nullptr, list.l, nullptr, nullptr, &d.bin, &code,
                                      text),
              want);
    EXPECT_EQ(d.bytes(), p.hong.der);
    // Only a key-management certificate: that one is shown.
    list.l->pCertLen[0] = 0;
    // The signing certificate's bytes are still in its buffer. It is the zero length set above
    // that makes the entry count as having none.
    std::memcpy(list.l->ppKmCertArr[0], p.hongKm.der.data(), p.hongKm.der.size());
    list.l->pKmCertLen[0] = int32_t(p.hongKm.der.size());
    ViewedDer km;
    EXPECT_EQ(GetCertUStringData_FILE("hong", "yessignCA Class 1", nullptr, list.l, nullptr, nullptr, &km.bin, &code,
                                      text),
              want);
    EXPECT_EQ(km.bytes(), p.hongKm.der);
  }
  machine.SetDrive('E', plat::DriveType::Removable);
  fs::create_directories(machine.Host("E:\\x").parent_path());
  KTO_BIN cert{uint32_t(p.hong.der.size()), const_cast<uint8_t*>(p.hong.der.data())};
  KTO_BIN key{uint32_t(p.keySeed.size()), const_cast<uint8_t*>(p.keySeed.data())};
  ASSERT_EQ(ZRQV30_PutCertKeyToFile2("E:\\", &cert, &key, kSeedPass, 1, &code, text), 0) << text;
  FileCertPEMList* list = nullptr;
  ASSERT_EQ(ZRQV30_GetCertKeyFromFile("E:\\", &list, &code, text), 0) << text;
  std::unique_ptr<FileCertPEMList, int (*)(FileCertPEMList*)> owned(list, ZRQV_FreeFileCertPEMList);
  // Like the fetch for key-pair files this uses the names in the listing's first row, but it takes
  // no password. A prompt is the only way in when the certificate is encrypted.
  auto view = [&](ViewedDer& d) {
    return GetCertUStringData_FILE(list->ppNameArr[0], list->ppIssuerNameArr[0], nullptr, nullptr, list, nullptr,
                                   &d.bin, &code, text);
  };
  Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
  {
    ViewedDer d;
    ASSERT_EQ(view(d), 0) << text;
    EXPECT_EQ(d.bytes(), p.hong.der);
  }
  // An encrypted certificate prompts once per view; a wrong password or a
  // cancel leaves nothing in out, and a cancel shows no message.
  ASSERT_EQ(ZRQV30_Encrypt_Cert(list->ppCertPEMArr[0], kSeedPass), 0);
  // The code is set to 77 before each call so that an untouched code can be seen. The right
  // password and the cancel leave 77, and only the wrong password writes 128. Wrong password and
  // cancel both return -1, so a caller needs the code or the text to tell them apart.
  struct Case {
    const char* name;
    const char* typed;  // null: Cancel
    int result, code;
    bool der;
  };
  const Case cases[] = {
      {"right password", kSeedPass, 0, 77, true},  // the code is left as it was
      {"wrong password", "not-it", -1, 128, false},
      {"cancelled", nullptr, -1, 77, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int prompts = 0;
    // One handler is added for each case and serves one dialog. The counter shows that the prompt
    // did appear, and that a wrong password does not bring it up a second time.
    op.OnDialog(nimui::kSinglePasswordDialog, [&](Win& w) {
      ++prompts;
      if (!c.typed) {
        w.Click(IDCANCEL);
        return;
      }
      w.Type(3013, c.typed);
      w.Click(IDOK);
    });
    code = 77;
    // The old text must be gone after a cancel, or the caller would show a message left from an
    // earlier call.
    std::strcpy(text, "left over");
    ViewedDer d;
    EXPECT_EQ(view(d), c.result);
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(d.bytes(), c.der ? p.hong.der : Bytes());
    if (!c.typed) {
      EXPECT_STREQ(text, "");
    }
  }
  // The typed password and the key opened to prove it are wiped before they are freed.
  if (nimbra::test::FreeChecker::available()) {
    nimbra::test::FreeChecker check(kSeedPass);
    op.OnDialog(nimui::kSinglePasswordDialog, [](Win& w) {
      w.Type(3013, kSeedPass);
      w.Click(IDOK);
    });
    {
      ViewedDer d;
      ASSERT_EQ(view(d), 0) << text;
    }
    EXPECT_EQ(check.hits(), 0u) << "first block of " << check.first_hit_size() << " bytes";
  }
  ViewedDer none;
  // The names fit no entry, so the call has to fail before it prompts. No handler is waiting, and
  // a dialog would be reported as a failure by the operator.
  EXPECT_EQ(GetCertUStringData_FILE("nobody", "x", nullptr, nullptr, list, nullptr, &none.bin, &code, text), -1);
  EXPECT_EQ(code, ZRQV_ERR_NO_SUCH_CERT);
  // This stands last so that the other checks run even where freed memory cannot be watched.
  NIMBRA_SKIP_IF_NO_FREE_CHECK();
}
