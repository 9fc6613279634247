// The cached choice on the memory token (locations 5 to 7 reach it when its
// driver answers): read back by DNs or, without them, only from the token
// whose serial the cache holds; and the token password change, read back from
// the token image with the new password opening the key and the old refused.
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <tarvok/bin.h>
#include <tarvok/pkcs8.h>

#include <cstring>
#include <memory>
#include <string>

#include "child_process.h"
#include "bank_fixture.h"
#include "token_fixture.h"
#include "key_cache/key_cache.h"

namespace {

using usbtest::Bytes;
namespace fs = std::filesystem;

// Two secrets guard the stored key: kPin opens the token's record, and the key inside is still
// PKCS#8 encrypted under a password, kOld until a test changes it to kNew. The fixtures write that
// key with openssl, the calls under test restore or re-encrypt it, and Opens tells which password
// the result takes.
constexpr char kPin[] = "1234";
constexpr const char* kOld = "old-pass-1";
constexpr const char* kNew = "new-pass-2";

// True only when the child exits with 0, so a failed openssl run stops the suite set-up at the
// ASSERT_TRUE around it.
bool RunCli(const std::vector<std::string>& args) {
  nimbra::test::ChildOptions o;
  o.args = args;
  nimbra::test::ChildProcess p(o);
  return p.Wait() == 0;
}

// Tries to decode the DER as an encrypted PKCS#8 key. Each decoding failure gives false, so a
// wrong password and a key that is not encrypted at all look the same;
// RestoreByDNsOrByTheTokenSerial relies on the second.
bool Opens(const unsigned char* key, int len, const char* password) {
  tarvok::OwnedBin in(std::span<const uint8_t>(key, static_cast<size_t>(len)));
  // Borrows the password's bytes without the terminating NUL. The cast is there because KTO_BIN
  // holds a non-const pointer.
  KTO_BIN pw{static_cast<uint32_t>(std::strlen(password)), reinterpret_cast<uint8_t*>(const_cast<char*>(password))};
  KTO_ENC_PRIVKEY_INFO info{};
  int rc = KTO_PKCS8_DecodeEncPrivKeyInfo(&info, in.get(), &pw);
  // The reset runs on failure too, which is why rc is kept and tested only afterwards.
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  return rc == 0;
}

// The key is made once for the suite, since generating it takes two openssl runs, but SetUp writes
// a token with it for each test. A test may therefore rewrite the image or remove it without
// spoiling the next one.
class CachedToken : public usbtest::TokenMachine {
 protected:
  static void SetUpTestSuite() {
    pki = new nimbra::test::TempDir;
    // The token's key record holds under 1,000 bytes: a 1024-bit key fits.
    std::string base = (pki->path() / "k").string();
    ASSERT_TRUE(RunCli({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                        base + ".pem"}));
    // SEED lives in OpenSSL's legacy provider. Naming one provider turns off the automatic loading
    // of the default one, so both are named.
    ASSERT_TRUE(RunCli({"openssl", "pkcs8", "-topk8", "-v2", "seed-cbc", "-provider", "legacy", "-provider",
                        "default", "-in", base + ".pem", "-passout", std::string("pass:") + kOld, "-outform", "DER",
                        "-out", base + ".p8"}));
    // The key is generated on its own and not taken from UserCert(0), so nothing here may depend
    // on the two forming a pair.
    key = nimbra::test::ReadBytes(base + ".p8");
    const Bytes& cert = usbtest::UserCert(0).der;
    ASSERT_TRUE(util::kcache::CertDNs(cert.data(), int(cert.size()), subject, issuer));
  }
  static void TearDownTestSuite() { delete pki; }
  static inline nimbra::test::TempDir* pki;
  static inline Bytes key;
  static inline std::string subject, issuer;

  void SetUp() override {
    TokenMachine::SetUp();
    // Stops each test here when the suite set-up left no key, before a token is written around an
    // empty one.
    ASSERT_FALSE(key.empty());
    PlaceDriver();
    PlaceDoubles();
    usbtest::MakeTokenWithOpenssl(*this, tmp.path(), kPin, usbtest::UserCert(0).der, key);
    // The restore cases compare the cached serial with this one: "kb77" matches it, "KB78" does
    // not.
    Script("KOOKUSB_SERIAL", "KB77");
  }
  // The key the token holds, decrypted by openssl with the token PIN.
  Bytes TokenKey() {
    // Reads the image with openssl and not with the library under test, so a password change is
    // judged independently. Only the token's own layer comes off: the bytes returned are still
    // PKCS#8 encrypted under the key's password.
    return usbtest::OpensslSeed(tmp.path(), false, usbtest::OpensslRecordKey(tmp.path(), kPin),
                                usbtest::ReadRecord(Memory(), 4000));
  }
  int code = 0;
  char text[1024] = "";
};

// One cached choice and the result it must give. Without DNs both name buffers go in empty, and
// only the serial can then identify the token.
struct RestoreCase {
  const char* name;
  bool withDNs;
  const char* dnSubject;  // nullptr: the certificate's own
  const char* serial;
  const char* password;
  int result;
};

// The results tell the failures apart: -6 when there are no DNs and the serial is absent or
// another token's, -3 when the token lacks the DN, -4 when the key does not open with the
// password.
TEST_F(CachedToken, RestoreByDNsOrByTheTokenSerial) {
  const RestoreCase cases[] = {
      {"by DNs", true, nullptr, nullptr, kOld, 0},
      {"by serial, case aside", false, nullptr, "kb77", kOld, 0},
      {"another token's serial", false, nullptr, "KB78", kOld, -6},
      {"no serial cached", false, nullptr, nullptr, kOld, -6},
      {"a DN the token lacks", true, "CN=nobody,C=KR", nullptr, kOld, -3},
      {"wrong password", true, nullptr, nullptr, "wrong", -4},
  };
  const Bytes& cert = usbtest::UserCert(0).der;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int location : {5, 6}) {
      // Both buffers are read and written, so they are made anew for each location. Names filled
      // in by a successful restore would turn the next restore by serial into one by DNs.
      char sub[1024] = "", iss[1024] = "";
      if (c.withDNs) {
        std::strcpy(sub, c.dnSubject ? c.dnSubject : subject.c_str());
        std::strcpy(iss, issuer.c_str());
      }
      char pin[129] = "1234";
      CertKeyDerData* out = nullptr;
      EXPECT_EQ(GetCertKeyFromCache(nullptr, &out, sub, iss, c.password, "yessignCA", location, pin, c.serial, 0,
                                    &code, text),
                c.result)
          << "location " << location << " " << text;
      if (c.result == 0) {
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(Bytes(out->pCert, out->pCert + out->nCertLen), cert);
        EXPECT_GT(out->nKeyLen, 0);
        // A decode that fails is the expected outcome: pKey holds the key without its password
        // layer, so there is no encrypted PKCS#8 left to open.
        EXPECT_FALSE(Opens(out->pKey, out->nKeyLen, c.password)) << "the record holds the decrypted key";
        EXPECT_STREQ(sub, subject.c_str()) << "the DNs come back from the token";
        EXPECT_STREQ(iss, issuer.c_str());
      }
      ZRQV_FreeCertKeyDerData(out);
    }
  }
}

TEST_F(CachedToken, AMissingTokenIsAListFailure) {
  // With no image there is no list to search. That is -2, distinct from the -3 of a token that was
  // read but lacks the DN.
  fs::remove(image);
  char sub[1024] = "", iss[1024] = "", pin[129] = "1234";
  std::strcpy(sub, subject.c_str());
  std::strcpy(iss, issuer.c_str());
  CertKeyDerData* out = nullptr;
  EXPECT_EQ(GetCertKeyFromCache(nullptr, &out, sub, iss, kOld, "yessignCA", 5, pin, nullptr, 0, &code, text), -2);
  EXPECT_EQ(out, nullptr);
}

TEST_F(CachedToken, PasswordChangeRewritesTheTokenKey) {
  auto list = std::make_unique<USBTokenCertList>();
  // The count and the lengths start from zero, so what the test reads afterwards was put there by
  // the call.
  std::memset(list.get(), 0, sizeof *list);
  char pin[129] = "1234";
  ASSERT_EQ(ZRQV_GetCertKeysFromUSBToken(list.get(), 0, pin, 5, &code, text), 0) << text;
  ASSERT_EQ(list->nCount, 1);
  // Copied out, because the password change below rewrites the list that this name comes from.
  const std::string dn = list->szSubjectDN[0];
  // Scripts the PIN dialog: "1" confirms it and the _OUT entry is the text typed. The token's PIN
  // is asked for there, apart from the two key passwords passed as arguments.
  Script("ZRGUI_Get_PWD_Single", "1");
  Script("ZRGUI_Get_PWD_Single_OUT", kPin);

  // A wrong old password leaves token and list alone.
  Bytes before = Memory();
  EXPECT_EQ(ZRQV_ChangePwd_USBToken(1, dn.c_str(), list.get(), "wrong", kNew, &code, text), -1);
  EXPECT_EQ(Memory(), before);
  EXPECT_TRUE(Opens(list->keyDER[0], list->nKeyLen[0], kOld));

  ASSERT_EQ(ZRQV_ChangePwd_USBToken(1, dn.c_str(), list.get(), kOld, kNew, &code, text), 0) << code << " " << text;
  Bytes stored = TokenKey();
  ASSERT_FALSE(stored.empty());
  // Both checks are needed: the first shows that the new key was stored, the second that the old
  // password no longer opens it.
  EXPECT_TRUE(Opens(stored.data(), int(stored.size()), kNew));
  EXPECT_FALSE(Opens(stored.data(), int(stored.size()), kOld));
  EXPECT_EQ(Bytes(list->keyDER[0], list->keyDER[0] + list->nKeyLen[0]), stored) << "the list follows the token";

  // The restore now takes the new password.
  char sub[1024] = "", iss[1024] = "";
  CertKeyDerData* out = nullptr;
  // The name buffers are empty here, so the restore goes by the serial KB77 and must find the
  // rewritten key.
  EXPECT_EQ(GetCertKeyFromCache(nullptr, &out, sub, iss, kNew, "yessignCA", 5, pin, "KB77", 0, &code, text), 0);
  ZRQV_FreeCertKeyDerData(out);
}

TEST_F(CachedToken, APasswordChangeTheTokenRefusesKeepsTheList) {
  auto list = std::make_unique<USBTokenCertList>();
  std::memset(list.get(), 0, sizeof *list);
  char pin[129] = "1234";
  ASSERT_EQ(ZRQV_GetCertKeysFromUSBToken(list.get(), 0, pin, 5, &code, text), 0) << text;
  ASSERT_EQ(list->nCount, 1);
  // A full snapshot, so that memcmp notices a change anywhere in the list and not only in the key
  // entry.
  auto copy = std::make_unique<USBTokenCertList>(*list);
  Script("ZRGUI_Get_PWD_Single", "0");  // the PIN dialog is cancelled
  Bytes before = Memory();
  // The old password is the right one, so the cancelled dialog alone accounts for the -1.
  EXPECT_EQ(ZRQV_ChangePwd_USBToken(1, list->szSubjectDN[0], list.get(), kOld, kNew, &code, text), -1);
  EXPECT_EQ(std::memcmp(list.get(), copy.get(), sizeof *list), 0);
  EXPECT_EQ(Memory(), before);
}

// Location 7 reaches the bank's token only (SoftHSM2 here), even with the
// memory token's driver answering: the choice comes back by its DNs.
class CachedBankToken : public usbtest::BankMachine {
 protected:
  void SetUp() override {
    BankMachine::SetUp();
    PlaceDriver();
    PlaceDoubles();
    Blank();  // a memory token with nothing on it
    // The bank's module has to be in place before WriteObject can store anything on its token.
    InstallSoftHsm("nstkiuppkcs#11");
    const Bytes& cert = usbtest::UserCert(0).der;
    ASSERT_EQ(WriteObject(cert, "cert", "yessignSignCert"), 0);
    // The key goes in as a data object: the token keeps the encrypted PKCS#8 bytes as they are and
    // does not treat them as a key.
    ASSERT_EQ(WriteObject(CachedTokenKey(), "data", "yessignSignPri"), 0);
    ASSERT_TRUE(util::kcache::CertDNs(cert.data(), int(cert.size()), subject, issuer));
  }
  static Bytes CachedTokenKey() {
    // Built on the first call and kept for later ones. The openssl results are not checked here;
    // the test asserts that the key is not empty.
    static Bytes key = [] {
      nimbra::test::TempDir dir;
      std::string base = (dir.path() / "k").string();
      RunCli({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", base + ".pem"});
      RunCli({"openssl", "pkcs8", "-topk8", "-v2", "seed-cbc", "-provider", "legacy", "-provider", "default", "-in",
              base + ".pem", "-passout", std::string("pass:") + kOld, "-outform", "DER", "-out", base + ".p8"});
      return nimbra::test::ReadBytes(base + ".p8");
    }();
    return key;
  }
  std::string subject, issuer;
  int code = 0;
  char text[1024] = "";
};

TEST_F(CachedBankToken, Location7ReadsTheBankTokenAndLocation5TheMemoryToken) {
  ASSERT_FALSE(CachedTokenKey().empty());
  char sub[1024] = "", iss[1024] = "", pin[129] = "1234";
  std::strcpy(sub, subject.c_str());
  std::strcpy(iss, issuer.c_str());
  CertKeyDerData* out = nullptr;
  // The memory token is blank, so a search that went there would end in -2, as the location 5 call
  // below does. A result of 0 therefore shows that the bank token was read.
  ASSERT_EQ(GetCertKeyFromCache(nullptr, &out, sub, iss, kOld, "yessignCA", 7, pin, nullptr, 0, &code, text), 0)
      << code << " " << text;
  EXPECT_EQ(Bytes(out->pCert, out->pCert + out->nCertLen), usbtest::UserCert(0).der);
  EXPECT_GT(out->nKeyLen, 0);
  ZRQV_FreeCertKeyDerData(out);
  // Location 5 asks the memory token first: a blank one lists nothing.
  out = nullptr;
  EXPECT_EQ(GetCertKeyFromCache(nullptr, &out, sub, iss, kOld, "yessignCA", 5, pin, nullptr, 0, &code, text), -2);
  EXPECT_EQ(out, nullptr);
  ZRQV_FreeCertKeyDerData(out);
}

}  // namespace
