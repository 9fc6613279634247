// Storing a certificate with its PKCS#8 key: both records, the key protected
// under the same password, and nothing written on a wrong password.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <cstdlib>
#include <cstring>

#include "keydb_fixture.h"

namespace keydb_test {
namespace {

constexpr char kPairPassword[] = "pair-Pass-1";

std::vector<uint8_t> Pkcs8(const User& u, const std::vector<std::string>& scheme) {
  std::vector<std::string> args{"pkcs8",    "-topk8", "-in",      u.keyPem,
                                "-outform", "DER",    "-passout", std::string("pass:") + kPairPassword};
  args.insert(args.end(), scheme.begin(), scheme.end());
  bool ok = false;
  auto out = Openssl(args, ok);
  EXPECT_TRUE(ok);
  return out;
}

using PairedWrite = KeyDb;

TEST_F(PairedWrite, PkcsEightKeysAreStoredProtectedUnderTheSamePassword) {
  const User& kim = GetPki().kim;
  struct Case {
    const char* name;
    std::vector<std::string> scheme;
  } cases[] = {{"seed-cbc", {"-v2", "seed-cbc", "-provider", "legacy", "-provider", "default"}},
               {"aria-128-cbc", {"-v2", "aria-128-cbc"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(machine->Host("C:\\kdb\\user.db"));
    std::filesystem::remove(machine->Host("C:\\kdb\\key.db"));
    auto p8 = Pkcs8(kim, c.scheme);
    ASSERT_FALSE(p8.empty());
    KTO_BIN cert = Bin(kim.der), key = Bin(p8);
    EXPECT_EQ(ZRQV30_PutCertKeyToHard(&cert, &key, "not-it", 1, &code, text), -1);
    EXPECT_FALSE(There("user.db") || There("key.db")) << "a wrong password writes nothing";
    ASSERT_EQ(ZRQV30_PutCertKeyToHard(&cert, &key, kPairPassword, 1, &code, text), 0) << text;
    char* pem = ZRQV30_Read_Cert(2, "kim - TestCA", 0, &code, text);
    ASSERT_NE(pem, nullptr) << "nick name from the two cn values";
    std::free(pem);
    char* keyPem = ZRQV30_Read_Key("kim - TestCA", 0, 0, &code, text);
    ASSERT_NE(keyPem, nullptr);
    KTO_BIN* d = nullptr;
    ASSERT_EQ(ZRQV30_Get_Private_Key(keyPem, kPairPassword, &d), 0);
    EXPECT_EQ(std::vector<uint8_t>(d->data, d->data + d->length), kim.key);
    KTO_BIN_Free(d);
    std::free(keyPem);
    EXPECT_EQ(ZRQV30_Check_Private_PWD(kim.pem.c_str(), kPairPassword, 0), 0);
  }
}

TEST_F(PairedWrite, WithoutAPasswordTheKeyBytesAreKeptAsGiven) {
  const User& lee = GetPki().lee;
  const std::vector<uint8_t> opaque{0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03};
  KTO_BIN cert = Bin(lee.der), key = Bin(opaque);
  ASSERT_EQ(ZRQV30_PutCertKeyToHard(&cert, &key, "", 1, &code, text), 0) << text;
  char* keyPem = ZRQV30_Read_Key("lee - TestCA", 0, 0, &code, text);
  ASSERT_NE(keyPem, nullptr);
  std::string t = keyPem;
  std::free(keyPem);
  EXPECT_EQ(t.rfind("-----BEGIN ENCRYPTED RSA PRIVATE KEY-----\n3q2+7wECAw==", 0), 0u) << t;
}

// A renewed certificate whose 3,072-bit key outgrows the key record: refused
// before either file is touched, so the working entry it would replace stays
// whole, certificate and key.
TEST_F(PairedWrite, AKeyTooLongForItsRecordLeavesTheEntryItWouldReplaceWhole) {
  const User& kim = GetPki().kim;
  auto p8 = Pkcs8(kim, {"-v2", "aes-128-cbc"});
  KTO_BIN cert = Bin(kim.der), key = Bin(p8);
  ASSERT_EQ(ZRQV30_PutCertKeyToHard(&cert, &key, kPairPassword, 1, &code, text), 0) << text;
  const auto users = File("user.db"), keys = File("key.db");

  nimbra::test::TempDir tmp;
  bool ok = false;
  const std::string big = (tmp.path() / "big.pem").string();
  Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072", "-out", big}, ok);
  ASSERT_TRUE(ok);
  nimbra::test::IssueOptions renewal;
  renewal.key = big;
  auto renewed = GetPki().ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=kim", renewal);
  ASSERT_FALSE(renewed.der.empty());
  auto bigP8 = Openssl({"pkcs8", "-topk8", "-in", big, "-outform", "DER", "-v2", "aes-128-cbc", "-passout",
                        std::string("pass:") + kPairPassword},
                       ok);
  ASSERT_TRUE(ok);
  KTO_BIN renewedCert = Bin(renewed.der), bigKey = Bin(bigP8);
  EXPECT_EQ(ZRQV30_PutCertKeyToHard(&renewedCert, &bigKey, kPairPassword, 1, &code, text), -1);
  EXPECT_EQ(File("user.db"), users);
  EXPECT_EQ(File("key.db"), keys);
  EXPECT_EQ(ZRQV30_Check_Private_PWD(kim.pem.c_str(), kPairPassword, 0), 0) << "the working entry still signs";
}

// The records of one entry carry its nick name: a pair whose key names another
// entry (a crafted key-pair file) would drop that entry's key, and is refused.
TEST_F(PairedWrite, APairWhoseKeyNamesAnotherEntryIsRefused) {
  const Pki& k = GetPki();
  KTO_BIN cert = Bin(k.kim.der), key = Bin(k.kim.key), leeCert = Bin(k.lee.der), leeKey = Bin(k.lee.key);
  ASSERT_EQ(ZRQV30_PutCertKeyToHard(&cert, &key, "", 1, &code, text), 0) << text;
  ASSERT_EQ(ZRQV30_PutCertKeyToHard(&leeCert, &leeKey, "", 1, &code, text), 0) << text;
  KeyDBCertRecord c{};
  KeyDBKeyRecord kr{};
  ASSERT_EQ(ZRQV30_Read_Cert_Block(2, k.kim.nick.c_str(), &c, 0, &code, text), 0);
  ASSERT_EQ(ZRQV30_Read_Key_Block(k.kim.nick.c_str(), 0, &kr, 0, &code, text), 0);
  kr.keyId[0] ^= 1;
  std::strcpy(kr.szNick, k.lee.nick.c_str());
  const auto users = File("user.db"), keys = File("key.db");
  EXPECT_EQ(ZRQV30_Write_Pair_Block(&c, &kr, ZRQV30_PAIR_DROP_OTHER_KEYS, 0, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(File("user.db"), users);
  EXPECT_EQ(File("key.db"), keys);
}

}  // namespace
}  // namespace keydb_test

namespace keydb_test {
namespace {

using PairedDelete = KeyDb;

TEST_F(PairedDelete, TheCertificateAndItsKeyGoTogether) {
  const Pki& k = GetPki();
  for (const User* u : {&k.kim, &k.lee}) {
    KTO_BIN cert = Bin(u->der), key = Bin(u->key);
    ASSERT_EQ(ZRQV30_PutCertKeyToHard(&cert, &key, "", 1, &code, text), 0) << text;
  }
  ASSERT_EQ(ZRQV30_DeleteCertKeyFromHard(2, SubjectDn(k.kim).c_str(), &code, text), 0) << text;
  EXPECT_EQ(Count(File("user.db")), 1);
  EXPECT_EQ(Count(File("key.db")), 1);
  char* left = ZRQV30_Read_Cert(2, "lee - TestCA", 0, &code, text);
  EXPECT_NE(left, nullptr);
  std::free(left);
  EXPECT_EQ(ZRQV30_DeleteCertKeyFromHard(2, SubjectDn(k.kim).c_str(), &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_KEYDB_NO_SUCH_CERT);
  // A pair whose key record is gone: the certificate record is deleted, the call reports 306.
  ASSERT_EQ(ZRQV30_Delete_Key("lee - TestCA", 0, &code, text), 0);
  EXPECT_EQ(ZRQV30_DeleteCertKeyFromHard(2, SubjectDn(k.lee).c_str(), &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_KEYDB_NO_SUCH_CERT);
  EXPECT_EQ(Count(File("user.db")), 0);
  EXPECT_EQ(ZRQV30_DeleteCertKeyFromHard(7, "cn=x", &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_KEYDB_INVALID);
}

TEST_F(PairedDelete, AnEncryptedRecordWithoutAnAnsweredPromptIsPassedOver) {
  const User& kim = GetPki().kim;
  ASSERT_EQ(ZRQV30_Write_Cert(5, kim.nick.c_str(), kim.pem.c_str(), 1, "pw", 0, &code, text), 0);
  auto before = File("user.db");
  EXPECT_EQ(ZRQV30_DeleteCertKeyFromHard(2, SubjectDn(kim).c_str(), &code, text), -1) << "no dialog library here";
  EXPECT_EQ(code, CERTMNG_ERR_KEYDB_NO_SUCH_CERT);
  EXPECT_EQ(File("user.db"), before);
}

TEST_F(PairedDelete, AnEncryptedRecordOpensWithTheAnsweredPassword) {
  const User& kim = GetPki().kim;
  KTO_BIN cert = Bin(kim.der), key = Bin(kim.key);
  ASSERT_EQ(ZRQV30_PutCertKeyToHard(&cert, &key, "", 1, &code, text), 0) << text;
  ASSERT_EQ(ZRQV30_Write_Cert(5, kim.nick.c_str(), kim.pem.c_str(), 1, "pw", 0, &code, text), 0);
  std::filesystem::copy_file(nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUI_QM.so",
                             machine->Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so"),
                             std::filesystem::copy_options::overwrite_existing);
  nimbra::test::TempDir logDir;
  setenv("NIMBRA_FAKE_LOG", (logDir.path() / "calls.log").c_str(), 1);
  setenv("NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1", 1);
  setenv("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "pw", 1);
  int rc = ZRQV30_DeleteCertKeyFromHard(2, SubjectDn(kim).c_str(), &code, text);
  unsetenv("NIMBRA_FAKE_ZRGUI_Get_PWD_Single");
  unsetenv("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT");
  unsetenv("NIMBRA_FAKE_LOG");
  EXPECT_EQ(rc, 0) << text;
  // The prompt is the language text with the nick name in place of its one "%s".
  char prompt[1024] = "";
  ZRQV_LoadString(ZRQV_GetLanguage(), 0, 10179, 0, prompt, sizeof prompt);
  std::string want = prompt;
  ASSERT_NE(want.find("%s"), std::string::npos);
  want.replace(want.find("%s"), 2, kim.nick);
  auto log = FileBytes(logDir.path() / "calls.log");
  EXPECT_NE(std::string(log.begin(), log.end()).find("ZRGUI_Get_PWD_Single 0 2 " + want + " 128"), std::string::npos)
      << std::string(log.begin(), log.end());
  EXPECT_EQ(Count(File("user.db")), 0);
  EXPECT_EQ(Count(File("key.db")), 0);
}

}  // namespace
}  // namespace keydb_test
