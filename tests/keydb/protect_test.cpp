// The protected key and certificate forms against the openssl CLI, the key id,
// the password check and the encrypted user file.
#include <NimbraCertMng_QM.h>
#include <tarvok/bin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "free_check.h"
#include "keydb_fixture.h"

namespace keydb_test {
namespace {

namespace fs = std::filesystem;

constexpr char kProtectPassword[] = "s3cret-Pass!";

std::vector<uint8_t> Md5(const std::string& s) {
  bool ok = false;
  fs::path p = GetPki().tmp.path() / "md5.in";
  std::ofstream(p, std::ios::binary) << s;
  return Openssl({"dgst", "-md5", "-binary", p.string()}, ok);
}
fs::path Put(const std::string& name, const std::string& bytes) {
  fs::path p = GetPki().tmp.path() / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

using Protect = KeyDb;

TEST_F(Protect, TheProtectedKeyOpensWithOpensslIntoItsDigestAndTheKey) {
  const User& kim = GetPki().kim;
  KTO_BIN d = Bin(kim.key);
  char* pem = nullptr;
  ASSERT_EQ(ZRQV30_Set_Private_Key(&d, kProtectPassword, &pem), 0);
  std::string text = Owned(pem);
  EXPECT_EQ(text.rfind("-----BEGIN ENCRYPTED RSA PRIVATE KEY-----", 0), 0u) << text;
  char* again = nullptr;
  ASSERT_EQ(ZRQV30_Set_Private_Key(&d, kProtectPassword, &again), 0);
  EXPECT_EQ(Owned(again), text) << "fixed keys and zero IV: the same text every time";
  // The body under openssl: the key's MD5 H, then the key under AES-128-OFB
  // with the key MD5(label, H, password) and a zero IV.
  std::string body;
  for (size_t at = text.find('\n') + 1, end = text.find("-----END"); at < end;) {
    size_t nl = text.find('\n', at);
    body += text.substr(at, nl - at), at = nl + 1;
  }
  bool ok = false;
  auto c = Openssl({"base64", "-d", "-A", "-in", Put("c.b64", body).string()}, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(c.size(), kim.key.size() + 16);
  const std::string digest(c.begin(), c.begin() + 16);
  EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()), Md5(std::string(kim.key.begin(), kim.key.end())));
  auto key = Openssl({"enc", "-d", "-aes-128-ofb", "-K",
                      Hex(Md5(std::string("ENCRYPTED RSA PRIVATE KEY") + digest + kProtectPassword)), "-iv",
                      std::string(32, '0'), "-in", Put("c.bin", std::string(c.begin() + 16, c.end())).string()},
                     ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(key, kim.key);
  Openssl({"rsa", "-inform", "DER", "-in", Put("d.der", std::string(key.begin(), key.end())).string(), "-noout"}, ok);
  EXPECT_TRUE(ok) << "openssl reads D";

  KTO_BIN* opened = nullptr;
  ASSERT_EQ(ZRQV30_Get_Private_Key(text.c_str(), kProtectPassword, &opened), 0);
  EXPECT_EQ(std::vector<uint8_t>(opened->data, opened->data + opened->length), kim.key);
  KTO_BIN_Free(opened);
  opened = nullptr;
  EXPECT_EQ(ZRQV30_Get_Private_Key(text.c_str(), "wrong", &opened), -1);
  EXPECT_EQ(opened, nullptr);
  EXPECT_EQ(ZRQV30_Get_Private_Key("-----BEGIN ENCRYPTED RSA PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED RSA PRIVATE "
                                   "KEY-----\n",
                                   kProtectPassword, &opened),
            -1)
      << "shorter than a digest";
}

// The body of a PEM text: base64 between its armour lines, decoded.
std::vector<uint8_t> PemBody(const std::string& text) {
  std::string body;
  for (size_t at = text.find('\n') + 1, end = text.find("-----END"); at < end;) {
    size_t nl = text.find('\n', at);
    body += text.substr(at, nl - at), at = nl + 1;
  }
  bool ok = false;
  auto c = Openssl({"base64", "-d", "-A", "-in", Put("body.b64", body).string()}, ok);
  EXPECT_TRUE(ok);
  return c;
}

// Two keys under one password: a 1,024-bit key and kim's 2,048-bit one. Had
// they one keystream, the xor of the two stored texts would be the xor of the
// two keys, and one key known (or a larger key's public modulus over a smaller
// key's private part) would give the other. A key stored in the earlier form
// (digest and key under the password's MD5) still opens.
TEST_F(Protect, KeysUnderOnePasswordShareNoKeystreamAndKeysStoredBeforeStillOpen) {
  const User& kim = GetPki().kim;
  bool ok = false;
  const fs::path small = GetPki().tmp.path() / "small.pem";
  Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", small.string()}, ok);
  ASSERT_TRUE(ok);
  auto smallKey = Openssl({"rsa", "-in", small.string(), "-outform", "DER", "-traditional"}, ok);
  ASSERT_TRUE(ok);
  auto sealed = [](const std::vector<uint8_t>& key) {
    KTO_BIN d = Bin(key);
    char* pem = nullptr;
    EXPECT_EQ(ZRQV30_Set_Private_Key(&d, kProtectPassword, &pem), 0);
    return Owned(pem);
  };
  const auto a = PemBody(sealed(smallKey)), b = PemBody(sealed(kim.key));
  // Both texts hold their key from byte 16 on.
  const size_t n = std::min(a.size(), b.size());
  size_t same = 0;
  for (size_t i = 16; i < n; ++i) same += uint8_t(a[i] ^ b[i]) == uint8_t(smallKey[i - 16] ^ kim.key[i - 16]);
  EXPECT_LT(same, (n - 16) / 16) << same << " of " << n - 16 << " bytes: one keystream over both keys";

  std::vector<uint8_t> plain = Md5(std::string(smallKey.begin(), smallKey.end()));
  plain.insert(plain.end(), smallKey.begin(), smallKey.end());
  auto oldForm = Openssl({"enc", "-aes-128-ofb", "-K", Hex(Md5(kProtectPassword)), "-iv", std::string(32, '0'), "-in",
                          Put("old.bin", std::string(plain.begin(), plain.end())).string(), "-a"},
                         ok);
  ASSERT_TRUE(ok);
  const std::string earlier = "-----BEGIN ENCRYPTED RSA PRIVATE KEY-----\n" +
                              std::string(oldForm.begin(), oldForm.end()) + "-----END ENCRYPTED RSA PRIVATE KEY-----\n";
  KTO_BIN* opened = nullptr;
  ASSERT_EQ(ZRQV30_Get_Private_Key(earlier.c_str(), kProtectPassword, &opened), 0);
  EXPECT_EQ(std::vector<uint8_t>(opened->data, opened->data + opened->length), smallKey);
  KTO_BIN_Free(opened);
  opened = nullptr;
  EXPECT_EQ(ZRQV30_Get_Private_Key(earlier.c_str(), "wrong", &opened), -1);
  EXPECT_EQ(opened, nullptr);
}

TEST_F(Protect, TheKeyIdIsTheDigestOfTheSubjectPublicKeyInfo) {
  const User& kim = GetPki().kim;
  bool ok = false;
  auto pub = Openssl({"x509", "-in", Put("kim.pem", kim.pem).string(), "-pubkey", "-noout"}, ok);
  ASSERT_TRUE(ok);
  auto spki = Openssl({"pkey", "-pubin", "-in", Put("kim.pub", std::string(pub.begin(), pub.end())).string(),
                       "-outform", "DER"},
                      ok);
  ASSERT_TRUE(ok);
  KTO_BIN* got = nullptr;
  ASSERT_EQ(ZRQV30_Get_PubKey(kim.pem.c_str(), &got), 0);
  EXPECT_EQ(std::vector<uint8_t>(got->data, got->data + got->length), spki);
  KTO_BIN_Free(got);
  EXPECT_EQ(ZRQV30_Get_PubKey("not a certificate", &got), -1);
}

TEST_F(Protect, ThePasswordCheckFindsTheKeyByItsCertificate) {
  const Pki& k = GetPki();
  bool ok = false;
  auto pub = Openssl({"x509", "-in", Put("kim.pem", k.kim.pem).string(), "-pubkey", "-noout"}, ok);
  auto spki = Openssl({"pkey", "-pubin", "-in", Put("kim.pub", std::string(pub.begin(), pub.end())).string(),
                       "-outform", "DER"},
                      ok);
  auto id = Md5(std::string(spki.begin(), spki.end()));
  ASSERT_EQ(id.size(), 16u);
  KTO_BIN d = Bin(k.kim.key);
  ASSERT_EQ(ZRQV30_Write_Private_Key(&d, kProtectPassword, id.data(), 1), 0) << "high integrity: written in place";
  EXPECT_FALSE(There("key.db"));
  auto f = File("ZiviKey.db");
  ASSERT_EQ(f.size(), 4u + 2217u);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), f.begin() + 4)) << "stored under the openssl-computed key id";
  struct Case {
    const char* cert;
    const char* password;
    int bank, result;
  } cases[] = {{k.kim.pem.c_str(), kProtectPassword, 1, 0},
               {k.kim.pem.c_str(), "wrong", 1, -3},
               {k.kim.pem.c_str(), kProtectPassword, 0, -2},  // only the bank's key file holds it
               {k.lee.pem.c_str(), kProtectPassword, 1, -2},
               {"garbage", kProtectPassword, 1, -1}};
  for (const Case& c : cases) EXPECT_EQ(ZRQV30_Check_Private_PWD(c.cert, c.password, c.bank), c.result) << c.password;
}

TEST_F(Protect, CertificatesEncryptAndDecryptInPlace) {
  const User& kim = GetPki().kim;
  std::vector<char> buf(kim.pem.size() + 64, 0);
  std::memcpy(buf.data(), kim.pem.data(), kim.pem.size());
  EXPECT_EQ(ZRQV30_Decrypt_Cert(buf.data(), kProtectPassword), -1);
  EXPECT_EQ(std::string(buf.data()), kim.pem) << "a plain certificate stays as it is";
  ASSERT_EQ(ZRQV30_Encrypt_Cert(buf.data(), kProtectPassword), 0);
  std::string enc = buf.data();
  EXPECT_EQ(enc.rfind("-----BEGIN ENCRYPTED CERTIFICATE-----", 0), 0u);
  std::vector<char> wrong(buf);
  EXPECT_EQ(ZRQV30_Decrypt_Cert(wrong.data(), "other"), -1) << "a wrong password is an error, never garbage";
  EXPECT_EQ(std::string(wrong.data()), enc) << "and the text stays as it was";
  ASSERT_EQ(ZRQV30_Decrypt_Cert(buf.data(), kProtectPassword), 0);
  bool ok = false;
  auto der = Openssl({"x509", "-in", Put("back.pem", buf.data()).string(), "-outform", "DER"}, ok);
  EXPECT_EQ(der, kim.der);

  // The encrypted user file: the stored text is the encrypted one, the issuer field the plain certificate's.
  ASSERT_EQ(ZRQV30_Write_Cert(5, "kim", kim.pem.c_str(), 1, kProtectPassword, 0, &code, text), 0) << text;
  ASSERT_EQ(ZRQV30_Write_Cert(2, "kim2", kim.pem.c_str(), 1, nullptr, 0, &code, text), 0) << text;
  auto f = File("user.db");
  std::string stored(reinterpret_cast<const char*>(f.data() + 4 + 1154));
  EXPECT_EQ(stored, enc);
  EXPECT_TRUE(std::equal(f.begin() + 4 + 128, f.begin() + 4 + 1154, f.begin() + 4 + 5250 + 128));
}

// The bytes under a PEM text's armour.
std::vector<uint8_t> Body(const std::string& pem) {
  KTO_BIN in{uint32_t(pem.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(pem.data()))};
  KTO_BIN out{};
  EXPECT_EQ(KTO_PemToBin(&in, &out), 0) << pem;
  std::vector<uint8_t> b(out.data, out.data + out.length);
  KTO_BIN_Reset(&out);
  return b;
}

// A certificate is public, so whoever reads a stored encrypted one learns the
// keystream it was encrypted with. Applied to the key stored under the same
// password that keystream must not give the key back; a certificate encrypted
// before under the password's own key still opens.
TEST_F(Protect, AnEncryptedCertificatesKeystreamDoesNotOpenTheKeyBesideIt) {
  const User& kim = GetPki().kim;
  auto id = Md5("kim id");
  KTO_BIN d = Bin(kim.key);
  ASSERT_EQ(ZRQV30_Write_Private_Key(&d, kProtectPassword, id.data(), 0), 0);
  ASSERT_EQ(ZRQV30_Link_Key_Cert(id.data(), kim.nick.c_str(), 0, &code, text), 0) << text;
  ASSERT_EQ(ZRQV30_Write_Cert(5, kim.nick.c_str(), kim.pem.c_str(), 1, kProtectPassword, 0, &code, text), 0) << text;
  const auto encCert = Body(Owned(ZRQV30_Read_Cert(2, kim.nick.c_str(), 0, &code, text)));
  const auto encKey = Body(Owned(ZRQV30_Read_Key(kim.nick.c_str(), 0, 0, &code, text)));
  ASSERT_EQ(encCert.size(), kim.der.size());
  // What the key's record holds under the password: the key's digest, then the key.
  std::vector<uint8_t> plain = Md5(std::string(kim.key.begin(), kim.key.end()));
  plain.insert(plain.end(), kim.key.begin(), kim.key.end());
  const size_t n = std::min(encKey.size(), encCert.size());
  size_t recovered = 0;
  for (size_t i = 0; i < n; ++i) recovered += uint8_t(encKey[i] ^ encCert[i] ^ kim.der[i]) == plain[i];
  EXPECT_LT(recovered, n / 16) << recovered << " of " << n << " key bytes fall out of the certificate's keystream";

  // The form stored before: AES-128-OFB under MD5(password) from a zero IV, as the key's.
  bool ok = false;
  auto oldForm = Openssl({"enc", "-aes-128-ofb", "-K", Hex(Md5(kProtectPassword)), "-iv", std::string(32, '0'), "-in",
                          Put("kim.der", std::string(kim.der.begin(), kim.der.end())).string(), "-a"},
                         ok);
  ASSERT_TRUE(ok);
  const std::string earlier = "-----BEGIN ENCRYPTED CERTIFICATE-----\n" +
                              std::string(oldForm.begin(), oldForm.end()) + "-----END ENCRYPTED CERTIFICATE-----\n";
  std::string opened = earlier;
  opened.resize(opened.size() + 64, '\0');
  ASSERT_EQ(ZRQV30_Decrypt_Cert(opened.data(), kProtectPassword), 0);
  EXPECT_EQ(Body(opened.c_str()), kim.der);
  for (const std::string& enc : {Owned(ZRQV30_Read_Cert(2, kim.nick.c_str(), 0, &code, text)), earlier}) {
    std::string wrong = enc;
    wrong.resize(wrong.size() + 64, '\0');
    EXPECT_EQ(ZRQV30_Decrypt_Cert(wrong.data(), "other"), -1) << "under either key a wrong password is an error";
    EXPECT_EQ(std::string(wrong.data()), enc);
  }
}

TEST_F(Protect, PasswordsAndKeysLeaveNoFreedBlock) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator";
  static const char kSecret[] = "Fr33-Check-Pass-7a9";
  const User& kim = GetPki().kim;
  KTO_BIN d = Bin(kim.key);
  char* pem = nullptr;
  std::string text;
  {
    nimbra::test::FreeChecker check(kSecret);
    ASSERT_EQ(ZRQV30_Set_Private_Key(&d, kSecret, &pem), 0);
    text = pem;
    std::free(pem);
    KTO_BIN* opened = nullptr;
    ASSERT_EQ(ZRQV30_Get_Private_Key(text.c_str(), kSecret, &opened), 0);
    KTO_BIN_Free(opened);
    EXPECT_EQ(ZRQV30_Get_Private_Key(text.c_str(), "Fr33-Check-Pass-7a8", &opened), -1);
    EXPECT_EQ(check.hits(), 0u) << "block of " << check.first_hit_size();
  }
  // The key's bytes: a slice of its private part (the CRT coefficient at the end of the PKCS#1
  // encoding, never in the certificate) must not survive in freed blocks either.
  std::string slice(kim.key.end() - 40, kim.key.end() - 8);
  nimbra::test::FreeChecker check(slice);
  KTO_BIN* opened = nullptr;
  ASSERT_EQ(ZRQV30_Get_Private_Key(text.c_str(), kSecret, &opened), 0);
  KTO_BIN_Free(opened);
  ASSERT_EQ(ZRQV30_Check_Private_PWD(kim.pem.c_str(), kSecret, 0), -2);
  EXPECT_EQ(check.hits(), 0u) << "block of " << check.first_hit_size();
}

}  // namespace
}  // namespace keydb_test
