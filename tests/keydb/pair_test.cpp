// Storing a certificate with its PKCS#8 key: both records, the key protected
// under the same password, and nothing written on a wrong password.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>
#include <qvUACWrapper_QM.h>
#include <sys/wait.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "keydb_fixture.h"
#include "write_fault.h"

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

namespace keydb_test {
namespace {

// One entry stored under one password, certificate (type 5) and key, and the
// same entry's records under another, as a password change writes them.
struct Entry {
  KeyDBCertRecord cert{};
  KeyDBKeyRecord key{};
};

class PairedCrash : public KeyDb {
 protected:
  // The records of kim's entry under pw: the certificate encrypted, the key protected.
  Entry Records(const char* pw) {
    const User& kim = GetPki().kim;
    Entry e;
    EXPECT_EQ(ZRQV30_Write_Cert(5, kim.nick.c_str(), kim.pem.c_str(), 1, pw, 0, &code, text), 0) << text;
    EXPECT_EQ(ZRQV30_Read_Cert_Block(2, kim.nick.c_str(), &e.cert, 0, &code, text), 0) << text;
    KTO_BIN* spki = nullptr;
    KTO_BIN* id = KTO_BIN_New();
    EXPECT_EQ(ZRQV30_Get_PubKey(kim.pem.c_str(), &spki), 0);
    EXPECT_EQ(KTO_Hash(id, spki, 2), 0);
    std::memcpy(e.key.keyId, id->data, sizeof e.key.keyId);
    KTO_BIN_Free(spki);
    KTO_BIN_Free(id);
    std::strcpy(e.key.szNick, kim.nick.c_str());
    KTO_BIN d = Bin(kim.key);
    char* pem = nullptr;
    EXPECT_EQ(ZRQV30_Set_Private_Key(&d, pw, &pem), 0);
    std::strcpy(e.key.szKeyPEM, pem);
    std::free(pem);
    return e;
  }
  int Write(const Entry& e) { return ZRQV30_Write_Pair_Block(&e.cert, &e.key, 0, 0, &code, text); }
  // What of the stored entry the password opens: its certificate, its key.
  std::string OpensWith(const char* pw) {
    const User& kim = GetPki().kim;
    std::string what;
    std::string stored = Owned(ZRQV30_Read_Cert(2, kim.nick.c_str(), 0, &code, text));
    std::vector<char> buf(stored.begin(), stored.end());
    buf.resize(4200, 0);
    if (ZRQV30_Decrypt_Cert(buf.data(), pw) == 0) {
      std::string pem = buf.data();
      KTO_BIN p{uint32_t(pem.size()), reinterpret_cast<uint8_t*>(pem.data())};
      KTO_BIN* der = KTO_BIN_New();
      if (KTO_PemToBin(&p, der) == 0 && std::vector<uint8_t>(der->data, der->data + der->length) == kim.der)
        what += "certificate";
      KTO_BIN_Free(der);
    }
    if (ZRQV30_Check_Private_PWD(kim.pem.c_str(), pw, 0) == 0) what += what.empty() ? "key" : " and key";
    return what.empty() ? "nothing" : what;
  }
  // Another file of the folder written: the next opener after a failed change.
  void OneMoreWrite() {
    EXPECT_EQ(ZRQV30_Write_Cert(4, "someone", GetPki().lee.pem.c_str(), 1, nullptr, 0, &code, text), 0) << text;
  }
  // No sibling of a writer is left in the folder.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(machine->Host("C:\\kdb\\x").parent_path()))
      if (e.path().filename().string().rfind(".~", 0) == 0) left.push_back(e.path().filename().string());
    return left;
  }
};

// The entry under "new", and the change to it from "old" stopped after the
// user file is in place: by a kill, or by renames failing from the key file on
// (the way back too). The next write of the folder finds the entry whole under
// one password, and nothing of the stopped writer left beside it.
TEST_F(PairedCrash, AChangeStoppedBetweenItsTwoFilesLeavesTheEntryUnderOnePassword) {
  const Entry fresh = Records("new"), old = Records("old");
  struct Case {
    const char* name;
    std::function<void()> stop;
  } cases[] = {
      {"a writer killed between the two renames",
       [&] {
         const pid_t pid = fork();
         ASSERT_GE(pid, 0);
         if (pid == 0) {
           plat::WriteFault kill;
           kill.after_swapped = [](size_t index) {
             if (index == 0) ::kill(getpid(), SIGKILL);
           };
           plat::SetWriteFaultForTest(kill);
           Write(fresh);
           _exit(0);
         }
         int status = 0;
         ASSERT_EQ(waitpid(pid, &status, 0), pid);
         ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not stopped between its files";
       }},
      {"a second rename that fails, and the way back with it",
       [&] {
         plat::WriteFault failing;
         failing.fail_renames_from = 2;
         nimbra::test::ScopedWriteFault fault(failing);
         EXPECT_EQ(Write(fresh), -1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Write(old), 0) << text;
    ASSERT_EQ(OpensWith("old"), "certificate and key");
    c.stop();
    OneMoreWrite();
    EXPECT_EQ(OpensWith("old"), "certificate and key");
    EXPECT_EQ(OpensWith("new"), "nothing");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    // And the change goes through whole once the medium writes again.
    ASSERT_EQ(Write(fresh), 0) << text;
    EXPECT_EQ(OpensWith("new"), "certificate and key");
  }
}

}  // namespace
}  // namespace keydb_test

namespace keydb_test {
namespace {

using PairedKeys = KeyDb;

// A key record alone (the card route's naming, or the broker's method with no
// certificate record) under a nick name drops the other keys of that name
// only while no certificate of the user file carries it: an entry's own key
// is never the record's to drop.
TEST_F(PairedKeys, AKeyRecordAloneDropsNoKeyOfAStoredEntry) {
  const Pki& k = GetPki();
  struct Case {
    const char* name;
    bool entryStored;
    bool keyKept;
  } cases[] = {{"the nick name of a stored entry", true, true},
               {"a nick name no certificate carries (an earlier request's key)", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(machine->Host("C:\\kdb\\user.db"));
    std::filesystem::remove(machine->Host("C:\\kdb\\key.db"));
    KTO_BIN cert = Bin(k.kim.der), key = Bin(k.kim.key), leeCert = Bin(k.lee.der), leeKey = Bin(k.lee.key);
    ASSERT_EQ(ZRQV30_PutCertKeyToHard(&cert, &key, "", 1, &code, text), 0) << text;
    ASSERT_EQ(ZRQV30_PutCertKeyToHard(&leeCert, &leeKey, "", 1, &code, text), 0) << text;
    KeyDBKeyRecord kimKey{}, other{};
    ASSERT_EQ(ZRQV30_Read_Key_Block(k.kim.nick.c_str(), 0, &kimKey, 0, &code, text), 0);
    if (!c.entryStored) {
      ASSERT_EQ(ZRQV30_Delete_Cert(2, k.kim.nick.c_str(), 0, &code, text), 0);
    }
    ASSERT_EQ(ZRQV30_Read_Key_Block(k.lee.nick.c_str(), 0, &other, 0, &code, text), 0);
    other.keyId[0] ^= 1;
    std::strcpy(other.szNick, k.kim.nick.c_str());
    EXPECT_EQ(ZRQV30_Write_Pair_Block(nullptr, &other, ZRQV30_PAIR_DROP_OTHER_KEYS, 0, &code, text), 0) << text;
    KeyDBKeyRecord now{};
    const bool kept =
        ZRQV30_Read_Key_Block(reinterpret_cast<const char*>(kimKey.keyId), 1, &now, 0, &code, text) == 0;
    EXPECT_EQ(kept, c.keyKept);
    EXPECT_EQ(ZRQV30_Read_Key_Block(reinterpret_cast<const char*>(other.keyId), 1, &now, 0, &code, text), 0)
        << "the record itself is stored";
  }
}

// The certificate and its key go as one change: the key file's rename failing
// (and the way back with it) leaves the entry whole once the folder is opened
// again, not a key that no delete by subject reaches any more.
TEST_F(PairedDelete, AFailureAtTheKeyFileLeavesTheCertificateWithItsKey) {
  const Pki& k = GetPki();
  KTO_BIN cert = Bin(k.kim.der), key = Bin(k.kim.key);
  ASSERT_EQ(ZRQV30_PutCertKeyToHard(&cert, &key, "", 1, &code, text), 0) << text;
  const auto users = File("user.db"), keys = File("key.db");
  {
    plat::WriteFault failing;
    failing.fail_renames_from = 2;
    nimbra::test::ScopedWriteFault fault(failing);
    EXPECT_EQ(ZRQV30_DeleteCertKeyFromHard(2, SubjectDn(k.kim).c_str(), &code, text), -1);
  }
  EXPECT_NE(Owned(ZRQV30_Read_Cert(2, k.kim.nick.c_str(), 0, &code, text)), "");
  EXPECT_EQ(File("user.db"), users);
  EXPECT_EQ(File("key.db"), keys);
  ASSERT_EQ(ZRQV30_DeleteCertKeyFromHard(2, SubjectDn(k.kim).c_str(), &code, text), 0) << text;
  EXPECT_EQ(Count(File("user.db")), 0);
  EXPECT_EQ(Count(File("key.db")), 0);
}

}  // namespace
}  // namespace keydb_test
