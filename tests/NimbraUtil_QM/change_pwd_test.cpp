// Password changes on throwaway machines: the national store in the profile,
// the key database, and card and token lists whose medium refuses the write.
// Keys are made by the openssl CLI; read back, the new password opens them and
// the old one does not.
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>
#include <gtest/gtest.h>
#include <plat/registry.h>
#include <qvUACWrapper_QM.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tarvok/bin.h>
#include <tarvok/pkcs8.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "lock_waits.h"
#include "machine_fixture.h"
#include "pcsc_rig.h"
#include "scoped_env.h"
#include "test_pki.h"
#include "write_fault.h"
#include "key_cache/key_cache.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr const char* kOld = "old-pass-1";
constexpr const char* kNew = "new-pass-2";

bool RunCli(const std::vector<std::string>& args) {
  nimbra::test::ChildOptions o;
  o.args = args;
  nimbra::test::ChildProcess p(o);
  return p.Wait() == 0;
}

Bytes ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The key database's key id of a certificate: the MD5 of its SubjectPublicKeyInfo.
std::optional<std::array<uint8_t, 16>> KeyIdOf(const std::string& pem) {
  KTO_BIN* spki = nullptr;
  if (ZRQV30_Get_PubKey(pem.c_str(), &spki) != 0) return std::nullopt;
  KTO_BIN digest{};
  const int rc = KTO_Hash(&digest, spki, 2);
  KTO_BIN_Free(spki);
  if (rc != 0 || digest.length != 16) return std::nullopt;
  std::array<uint8_t, 16> id{};
  std::memcpy(id.data(), digest.data, 16);
  KTO_BIN_Reset(&digest);
  return id;
}

bool Opens(const unsigned char* key, int len, const char* password) {
  tarvok::OwnedBin in(std::span<const uint8_t>(key, static_cast<size_t>(len)));
  KTO_BIN pw{static_cast<uint32_t>(std::strlen(password)), reinterpret_cast<uint8_t*>(const_cast<char*>(password))};
  KTO_ENC_PRIVKEY_INFO info{};
  int rc = KTO_PKCS8_DecodeEncPrivKeyInfo(&info, in.get(), &pw);
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  return rc == 0;
}

class ChangePwd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new nimbra::test::TempDir;
    ca = new nimbra::test::TestCa(dir->path() / "ca", "/C=KR/O=TestOrg/CN=Pwd CA");
    ASSERT_TRUE(ca->ok()) << ca->error();
    user = new nimbra::test::IssuedCert(ca->Issue("/C=KR/O=TestOrg/OU=people/CN=pwd user"));
    ASSERT_FALSE(user->der.empty());
    std::string base = user->key_pem.string();
    ASSERT_TRUE(RunCli({"openssl", "pkcs8", "-topk8", "-v2", "seed-cbc", "-provider", "legacy", "-provider",
                        "default", "-in", base, "-passout", std::string("pass:") + kOld, "-outform", "DER", "-out",
                        base + ".p8"}));
    ASSERT_TRUE(RunCli({"openssl", "rsa", "-in", base, "-outform", "DER", "-traditional", "-out", base + ".rsa"}));
    key = ReadFile(base + ".p8");
    plainKey = ReadFile(base + ".rsa");
    ASSERT_TRUE(util::kcache::CertDNs(user->der.data(), int(user->der.size()), subject, issuer));
  }
  static void TearDownTestSuite() {
    delete user;
    delete ca;
    delete dir;
  }
  static inline nimbra::test::TempDir* dir;
  static inline nimbra::test::TestCa* ca;
  static inline nimbra::test::IssuedCert* user;
  static inline Bytes key, plainKey;
  static inline std::string subject, issuer;
  void SetUp() override {
    // No card: the reads go to this process's own pcscd socket, where none
    // answers (pcsc-lite reads the socket once, whichever case talks first).
    zrsc_test::UsePrivatePcscd();
    nimbra::test::MachineSpec spec;
    if (elevated) spec.integrity = plat::kIntegrityHigh;
    m = std::make_unique<nimbra::test::ScratchMachine>(spec);
  }
  bool elevated = false;
  std::unique_ptr<nimbra::test::ScratchMachine> m;
  int code = 0;
  char text[1024] = "";
};

TEST_F(ChangePwd, NationalStoreInTheProfile) {
  char profile[260] = "";
  qvSHGetFolderPath(0, 0x28, 0, 0, profile);
  ASSERT_NE(profile[0], 0);
  ASSERT_EQ(ZRQV_PutCertKeyToHard(subject.c_str(), nullptr, user->der.data(), int(user->der.size()), key.data(),
                                  int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 5, profile, 0, 1, &code, text),
            0)
      << text;
  auto stored = [&] {
    CertKeyDerData* rec = nullptr;
    int type = 1;
    EXPECT_EQ(ZRQV_GetCertKeyDerDataFromHardEx(&type, subject.c_str(), nullptr, 5, &rec, &code, text), 0) << text;
    Bytes k = rec ? Bytes(rec->pKey, rec->pKey + rec->nKeyLen) : Bytes();
    ZRQV_FreeCertKeyDerData(rec);
    return k;
  };
  EXPECT_EQ(ZRQV_ChangePwd_Hard(1, "pwd user", "Pwd CA", subject.c_str(), nullptr, "5", "wrong", kNew, &code, text),
            -1);
  EXPECT_EQ(code, ZRQV_ERR_WRONG_PASSWORD);
  EXPECT_EQ(stored(), key);  // nothing written
  ASSERT_EQ(ZRQV_ChangePwd_Hard(1, "pwd user", "Pwd CA", subject.c_str(), nullptr, "5", kOld, kNew, &code, text), 0)
      << text;
  Bytes now = stored();
  EXPECT_TRUE(Opens(now.data(), int(now.size()), kNew));
  EXPECT_FALSE(Opens(now.data(), int(now.size()), kOld));
  EXPECT_EQ(ZRQV_ChangePwd_Hard(1, "x", "y", "cn=nobody", nullptr, "5", kOld, kNew, &code, text), -1);
}

// The key database's writes run in place in an elevated process.
// Registers the fake vendor card driver as the machine's card driver; its
// card file (empty path on failure).
fs::path RegisterVendorCardOn(nimbra::test::ScratchMachine& m) {
  fs::path driver = m.Host("C:\\Vendor\\libdrv.so");
  fs::create_directories(driver.parent_path());
  fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_iccdrv_full.so", driver);
  HKEY k = 0;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Brenmoor\\SmartCards\\Default", 0, nullptr, 0, KEY_WRITE,
                      nullptr, &k, nullptr) != ERROR_SUCCESS)
    return {};
  const char path[] = "C:\\Vendor\\drv.dll";
  const bool set = RegSetValueExA(k, "DLLPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path) ==
                   ERROR_SUCCESS;
  RegCloseKey(k);
  return set ? m.Host("C:\\Vendor\\card.txt") : fs::path();
}

class ChangePwdElevated : public ChangePwd {
 protected:
  ChangePwdElevated() { elevated = true; }
  fs::path RegisterVendorCard() { return RegisterVendorCardOn(*m); }
  static constexpr char kNick[] = "pwd user - Pwd CA";
  // The user's entry in the key database C:\Users\user\keydb\: its
  // certificate encrypted and its key under the old password.
  void StoreEncryptedEntry() {
    fs::create_directories(m->Host("C:\\Users\\user\\keydb\\x").parent_path());
    ZRQV30_Set_Key_DB_Directory("C:\\Users\\user\\keydb\\");
    auto id = KeyIdOf(user->pem);
    ASSERT_TRUE(id);
    ASSERT_EQ(ZRQV30_Write_Cert(5, kNick, user->pem.c_str(), 1, kOld, 0, &code, text), 0) << text;
    KTO_BIN d{static_cast<uint32_t>(plainKey.size()), plainKey.data()};
    ASSERT_EQ(ZRQV30_Write_Private_Key(&d, kOld, id->data(), 0), 0);
    ASSERT_EQ(ZRQV30_Link_Key_Cert(id->data(), kNick, 0, &code, text), 0) << text;
  }
};

TEST_F(ChangePwdElevated, KeyDatabaseKeepsTheCertificatesForm) {
  const std::string nick = "pwd user - Pwd CA";
  fs::create_directories(m->Host("C:\\Users\\user\\keydb\\x").parent_path());
  ZRQV30_Set_Key_DB_Directory("C:\\Users\\user\\keydb");
  auto id = KeyIdOf(user->pem);
  ASSERT_TRUE(id);
  for (bool encrypted : {false, true}) {
    ASSERT_EQ(ZRQV30_Write_Cert(encrypted ? 5 : 2, nick.c_str(), user->pem.c_str(), 1, encrypted ? kOld : nullptr, 0,
                                &code, text),
              0)
        << text;
    KTO_BIN d{static_cast<uint32_t>(plainKey.size()), plainKey.data()};
    ASSERT_EQ(ZRQV30_Write_Private_Key(&d, kOld, id->data(), 0), 0);
    ASSERT_EQ(ZRQV30_Link_Key_Cert(id->data(), nick.c_str(), 0, &code, text), 0) << text;

    EXPECT_EQ(ZRQV_ChangePwd_Hard(0, "pwd user", "Pwd CA", subject.c_str(), nullptr, nullptr, "wrong", kNew, &code,
                                  text),
              -1);
    EXPECT_EQ(code, ZRQV_ERR_WRONG_PASSWORD);
    ASSERT_EQ(ZRQV_ChangePwd_Hard(0, "pwd user", "Pwd CA", subject.c_str(), nullptr, nullptr, kOld, kNew, &code,
                                  text),
              0)
        << encrypted << " " << text;
    char* stored = ZRQV30_Read_Cert(2, nick.c_str(), 0, nullptr, nullptr);
    ASSERT_NE(stored, nullptr);
    std::string cert(stored);
    std::free(stored);
    EXPECT_EQ(cert.find("ENCRYPTED CERTIFICATE") != std::string::npos, encrypted);
    cert.resize(cert.size() + 64, '\0');
    if (encrypted) {
      ASSERT_EQ(ZRQV30_Decrypt_Cert(cert.data(), kNew), 0);
    }
    EXPECT_EQ(std::string(cert.c_str()), user->pem);
    EXPECT_EQ(ZRQV30_Check_Private_PWD(cert.c_str(), kNew, 0), 0) << encrypted;
    EXPECT_NE(ZRQV30_Check_Private_PWD(cert.c_str(), kOld, 0), 0) << encrypted;
  }
  // A certificate whose key record is gone: 110 with the nick name.
  ASSERT_EQ(ZRQV30_Delete_Key(nick.c_str(), 0, &code, text), 0) << text;
  EXPECT_EQ(ZRQV_ChangePwd_Hard(0, "pwd user", "Pwd CA", subject.c_str(), nullptr, nullptr, kNew, kOld, &code, text),
            -1);
  EXPECT_EQ(code, ZRQV_ERR_NO_SUCH_CERT);
  EXPECT_NE(std::string(text).find(nick), std::string::npos) << text;
}

// A disk that fills up during a password change: the call reports the write
// failure and the medium holds the old key, which the old password opens.
TEST_F(ChangePwd, AFailingWriteKeepsTheOldKeyOnTheHardDisk) {
  char profile[260] = "";
  qvSHGetFolderPath(0, 0x28, 0, 0, profile);
  ASSERT_EQ(ZRQV_PutCertKeyToHard(subject.c_str(), nullptr, user->der.data(), int(user->der.size()), key.data(),
                                  int(key.size()), user->der.data(), int(user->der.size()), key.data(),
                                  int(key.size()), nullptr, 0, 5, profile, 0, 1, &code, text),
            0)
      << text;
  const fs::path store = m->Host(std::string(profile) + "\\x").parent_path();
  const auto before = nimbra::test::TreeBytes(store);
  for (plat::WriteFault fault : {plat::WriteFault{0, 1000, false}, plat::WriteFault{2, -1, false}}) {
    {
      nimbra::test::ScopedWriteFault on(fault);
      EXPECT_EQ(ZRQV_ChangePwd_Hard(1, "pwd user", "Pwd CA", subject.c_str(), nullptr, "5", kOld, kNew, &code, text),
                -1);
    }
    // The writer's code reaches the caller through the utility library this
    // machine does not hold; the layouts' own tests check it.
    EXPECT_EQ(nimbra::test::TreeBytes(store), before);
  }
  CertKeyDerData* rec = nullptr;
  int type = 1;
  ASSERT_EQ(ZRQV_GetCertKeyDerDataFromHardEx(&type, subject.c_str(), nullptr, 5, &rec, &code, text), 0) << text;
  EXPECT_TRUE(Opens(rec->pKey, rec->nKeyLen, kOld));
  EXPECT_TRUE(Opens(rec->pKmKey, rec->nKmKeyLen, kOld));
  ZRQV_FreeCertKeyDerData(rec);
}

// The key record is rewritten before its link and the certificate: whichever
// write fails, the database is put back as it was and the old password opens it.
TEST_F(ChangePwdElevated, AFailingWriteLeavesTheKeyDatabaseAsItWas) {
  const std::string nick = kNick;
  ASSERT_NO_FATAL_FAILURE(StoreEncryptedEntry());
  const fs::path db = m->Host("C:\\Users\\user\\keydb\\x").parent_path();
  const auto before = nimbra::test::TreeBytes(db);
  int failures = 0;
  for (unsigned nth = 1; nth <= 12; ++nth) {
    SCOPED_TRACE(nth);
    int rc;
    {
      nimbra::test::ScopedWriteFault on({nth, -1, false});
      rc = ZRQV_ChangePwd_Hard(0, "pwd user", "Pwd CA", subject.c_str(), nullptr, nullptr, kOld, kNew, &code, text);
    }
    if (rc == 0) break;  // the change needs fewer writes: every one of them has failed once
    ++failures;
    EXPECT_EQ(nimbra::test::TreeBytes(db), before);
  }
  EXPECT_GE(failures, 1);
  char* stored = ZRQV30_Read_Cert(2, nick.c_str(), 0, nullptr, nullptr);
  ASSERT_NE(stored, nullptr);
  std::string cert(stored);
  std::free(stored);
  cert.resize(cert.size() + 64, '\0');
  ASSERT_EQ(ZRQV30_Decrypt_Cert(cert.data(), kNew), 0);  // the last run changed it

  // The certificate file refuses the change: the key record stays under the
  // password that opens it.
  fs::permissions(db / "user.db", fs::perms::owner_write, fs::perm_options::remove);
  const auto changed = nimbra::test::TreeBytes(db);
  EXPECT_EQ(ZRQV_ChangePwd_Hard(0, "pwd user", "Pwd CA", subject.c_str(), nullptr, nullptr, kNew, kOld, &code, text),
            -1);
  EXPECT_EQ(nimbra::test::TreeBytes(db), changed);
  EXPECT_EQ(ZRQV30_Check_Private_PWD(cert.c_str(), kNew, 0), 0);
  fs::permissions(db / "user.db", fs::perms::owner_write, fs::perm_options::add);
}

// Another process commits a key of its own while a password change of the
// encrypted entry waits for the certificate file, which it then finds
// refused: the change fails, and the other process's key stays, as does the
// entry under its old password. (Putting back a copy of the key file taken
// before the change took the other key with it.)
TEST_F(ChangePwdElevated, AKeyAnotherProcessCommitsDuringAFailingChangeStays) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no lock table to see the change wait";
  ASSERT_NO_FATAL_FAILURE(StoreEncryptedEntry());
  const fs::path users = m->Host("C:\\Users\\user\\keydb\\user.db");

  int held[2];
  ASSERT_EQ(pipe(held), 0);
  const pid_t other = fork();
  if (other == 0) {
    // The other process: holds the certificate file's lock, as a writer of it
    // does, until the change waits for it; commits its key; leaves the
    // certificate file read-only.
    close(held[0]);
    const int fd = open(users.c_str(), O_RDWR);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    struct stat st {};
    if (fd < 0 || fcntl(fd, F_OFD_SETLKW, &whole) != 0 || fstat(fd, &st) != 0) _exit(2);
    if (write(held[1], "h", 1) != 1) _exit(3);
    for (int i = 0; !nimbra::test::SomeoneWaitsOnFile(st.st_ino); ++i) {
      if (i == 60000) _exit(4);
      usleep(1000);
    }
    const unsigned char otherId[16] = {0x42};
    if (ZRQV30_Write_Key(otherId, "-----BEGIN ENCRYPTED RSA PRIVATE KEY-----\nother\n", "other", 0, nullptr,
                         nullptr) != 0)
      _exit(5);
    chmod(users.c_str(), 0444);
    _exit(0);
  }
  close(held[1]);
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  close(held[0]);
  EXPECT_EQ(ZRQV_ChangePwd_Hard(0, "pwd user", "Pwd CA", subject.c_str(), nullptr, nullptr, kOld, kNew, &code, text),
            -1);
  int status = -1;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  fs::permissions(users, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  char* kept = ZRQV30_Read_Key("other", 0, 0, nullptr, nullptr);
  EXPECT_NE(kept, nullptr) << "the other process's key";
  std::free(kept);
  EXPECT_EQ(ZRQV30_Check_Private_PWD(user->pem.c_str(), kOld, 0), 0);
}

// The first of two changes, held with both files locked and its new records
// written aside until the second waits for the locks.
inline int g_firstHeld = -1, g_firstGo = -1;

// Two password changes of one entry at once, both from the old password: the
// first commits; the second checked the old password against the key it read
// before, finds another key under the locks and fails, so the entry opens with
// the password of the change that reported success.
TEST_F(ChangePwdElevated, TwoChangesOfOneEntryAtOnceCommitOnlyOverWhatTheyRead) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no lock table to see the second change wait";
  ASSERT_NO_FATAL_FAILURE(StoreEncryptedEntry());
  constexpr const char* kThird = "third-pass-3";
  int held[2], go[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    g_firstHeld = held[1];
    g_firstGo = go[0];
    plat::WriteFault hold;
    hold.after_written = [] {
      char c = 'h';
      if (write(g_firstHeld, &c, 1) != 1 || read(g_firstGo, &c, 1) != 1) _exit(9);
    };
    plat::SetWriteFaultForTest(hold);
    int c = 0;
    char t[1024] = "";
    _exit(ZRQV_ChangePwd_Hard(0, "pwd user", "Pwd CA", subject.c_str(), nullptr, nullptr, kOld, kNew, &c, t) == 0 ? 0
                                                                                                                 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1) << "the first change never got to its commit";
  const pid_t second = fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    int e = 0;
    char t[1024] = "";
    const int rc = ZRQV_ChangePwd_Hard(0, "pwd user", "Pwd CA", subject.c_str(), nullptr, nullptr, kOld, kThird, &e, t);
    _exit(rc == 0 ? 0 : 1);
  }
  struct stat users {};
  ASSERT_EQ(stat(m->Host("C:\\Users\\user\\keydb\\user.db").c_str(), &users), 0);
  const bool waited = nimbra::test::WaitUntil([&] { return nimbra::test::SomeoneWaitsOnFile(users.st_ino); },
                                              std::chrono::seconds(60));
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int firstStatus = -1, secondStatus = -1;
  ASSERT_EQ(waitpid(first, &firstStatus, 0), first);
  ASSERT_EQ(waitpid(second, &secondStatus, 0), second);
  for (int fd : {held[0], held[1], go[0], go[1]}) close(fd);
  ASSERT_TRUE(waited) << "the second change never waited for the first";
  EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << "the first change";
  EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 1)
      << "the second change fails: what it read is no longer there";
  EXPECT_EQ(ZRQV30_Check_Private_PWD(user->pem.c_str(), kNew, 0), 0);
  EXPECT_NE(ZRQV30_Check_Private_PWD(user->pem.c_str(), kThird, 0), 0);
  char* stored = ZRQV30_Read_Cert(2, kNick, 0, nullptr, nullptr);
  ASSERT_NE(stored, nullptr);
  std::string cert(stored);
  std::free(stored);
  cert.resize(cert.size() + 64, '\0');
  ASSERT_EQ(ZRQV30_Decrypt_Cert(cert.data(), kNew), 0) << "the certificate under the same password as its key";
  EXPECT_EQ(std::string(cert.c_str()), user->pem);
}

TEST_F(ChangePwd, CardAndTokenListsStayWhenTheMediumRefusesTheWrite) {
  auto card = std::make_unique<SmartCardCertList>();
  std::memset(card.get(), 0, sizeof *card);
  card->nCount = 1;
  std::strcpy(card->szSubjectDN[0], subject.c_str());
  std::memcpy(card->certDER[0], user->der.data(), user->der.size());
  card->nCertLen[0] = int(user->der.size());
  std::memcpy(card->keyDER[0], key.data(), key.size());
  card->nKeyLen[0] = int(key.size());
  std::strcpy(card->szCertPassword[0], kOld);
  auto before = std::make_unique<SmartCardCertList>(*card);
  auto same = [&] { return std::memcmp(card.get(), before.get(), sizeof *card) == 0; };

  // No card in any reader: nothing is written and the list is as it was.
  EXPECT_EQ(ZRQV_ChangePwd_ICCard(1, subject.c_str(), card.get(), kOld, kNew, &code, text), -1);
  EXPECT_TRUE(same());
  EXPECT_EQ(ZRQV_ChangePwd_ICCard4Court(0, subject.c_str(), card.get(), kOld, kNew, &code, text), -1);
  EXPECT_TRUE(same());
  EXPECT_EQ(ZRQV_ChangePwd_ICCard4Court(1, subject.c_str(), card.get(), "wrong", kNew, &code, text), 0);
  EXPECT_TRUE(same());
  EXPECT_EQ(ZRQV_ChangePwd_ICCard(1, subject.c_str(), card.get(), "wrong", kNew, &code, text), -1);
  EXPECT_EQ(code, ZRQV_ERR_WRONG_PASSWORD);
  EXPECT_EQ(ZRQV_ChangePwd_ICCard(1, "cn=other", card.get(), kOld, kNew, &code, text), -1);
  EXPECT_EQ(code, ZRQV_ERR_NO_SUCH_CERT);
  EXPECT_TRUE(same());

  auto token = std::make_unique<USBTokenCertList>();
  std::memset(token.get(), 0, sizeof *token);
  token->nCount = 1;
  std::strcpy(token->szSubjectDN[0], subject.c_str());
  std::memcpy(token->keyDER[0], key.data(), key.size());
  token->nKeyLen[0] = int(key.size());
  auto tokenBefore = std::make_unique<USBTokenCertList>(*token);
  EXPECT_EQ(ZRQV_ChangePwd_USBToken(0, subject.c_str(), token.get(), kOld, kNew, &code, text), -1);
  EXPECT_EQ(code, ZRQV_ERR_NOT_SUPPORTED);
  EXPECT_EQ(ZRQV_ChangePwd_USBToken(1, subject.c_str(), token.get(), kOld, kNew, &code, text), -1);
  EXPECT_EQ(std::memcmp(token.get(), tokenBefore.get(), sizeof *token), 0);
}

// A key-pair file on a removable drive: rewritten under the new password in
// place; the caller's entry follows only a written file.
TEST_F(ChangePwdElevated, KeyPairFileOnADrive) {
  m->SetDrive('E', plat::DriveType::Removable);
  KTO_BIN c{static_cast<uint32_t>(user->der.size()), user->der.data()};
  KTO_BIN k{static_cast<uint32_t>(key.size()), key.data()};
  ASSERT_EQ(ZRQV30_PutCertKeyToFile2("E:\\", &c, &k, kOld, 1, &code, text), 0) << text;
  auto read = [&] {
    FileCertPEMList* list = nullptr;
    EXPECT_EQ(ZRQV30_GetCertKeyFromFile("E:\\", &list, &code, text), 0) << text;
    return list;
  };
  FileCertPEMList* list = read();
  ASSERT_TRUE(list && list->nCount == 1);
  const std::string name = list->ppNameArr[0], issuerName = list->ppIssuerNameArr[0];
  const std::string before = list->ppKeyPEMArr[0];
  EXPECT_EQ(ZRQV_ChangePwd_File_Drv("E:\\", 0, name.c_str(), issuerName.c_str(), "", 0, nullptr, list, nullptr, "wrong",
                                    kNew, &code, text),
            -1);
  EXPECT_EQ(code, ZRQV_ERR_WRONG_PASSWORD);
  EXPECT_EQ(std::string(list->ppKeyPEMArr[0]), before);
  ASSERT_EQ(ZRQV_ChangePwd_File_Drv("E:\\", 0, name.c_str(), issuerName.c_str(), "", 0, nullptr, list, nullptr, kOld,
                                    kNew, &code, text),
            0)
      << text;
  const std::string after = list->ppKeyPEMArr[0];
  EXPECT_NE(after, before);
  ZRQV_FreeFileCertPEMList(list);
  list = read();
  ASSERT_TRUE(list && list->nCount == 1);
  EXPECT_EQ(std::string(list->ppKeyPEMArr[0]), after);  // the file holds what the entry now holds
  KTO_BIN* opened = nullptr;
  EXPECT_EQ(ZRQV30_Get_Private_Key(list->ppKeyPEMArr[0], kNew, &opened), 0);
  KTO_BIN_Free(opened);
  opened = nullptr;
  EXPECT_NE(ZRQV30_Get_Private_Key(list->ppKeyPEMArr[0], kOld, &opened), 0);
  KTO_BIN_Free(opened);
  ZRQV_FreeFileCertPEMList(list);
}

// Below high integrity the file goes through the bridge; without a broker the
// write fails (119 with the path) and the entry keeps the old key.
TEST_F(ChangePwd, KeyPairFileNotWrittenLeavesTheEntry) {
  m->SetDrive('E', plat::DriveType::Removable);
  {
    // Made by an elevated step, read by this one.
    setenv("NIMBRA_INTEGRITY", "12288", 1);
    KTO_BIN c{static_cast<uint32_t>(user->der.size()), user->der.data()};
    KTO_BIN k{static_cast<uint32_t>(key.size()), key.data()};
    ASSERT_EQ(ZRQV30_PutCertKeyToFile2("E:\\", &c, &k, kOld, 1, &code, text), 0) << text;
    unsetenv("NIMBRA_INTEGRITY");
  }
  FileCertPEMList* list = nullptr;
  ASSERT_EQ(ZRQV30_GetCertKeyFromFile("E:\\", &list, &code, text), 0) << text;
  ASSERT_TRUE(list && list->nCount == 1);
  const std::string before = list->ppKeyPEMArr[0];
  EXPECT_EQ(ZRQV_ChangePwd_File_Drv("E:\\", 0, list->ppNameArr[0], list->ppIssuerNameArr[0], "", 0, nullptr, list,
                                    nullptr, kOld, kNew, &code, text),
            -1);
  EXPECT_EQ(code, ZRQV_ERR_FILE_OPEN);
  EXPECT_NE(std::string(text).find("certkey.rzb"), std::string::npos) << text;
  EXPECT_EQ(std::string(list->ppKeyPEMArr[0]), before);
  ZRQV_FreeFileCertPEMList(list);
}

// The national layout on a drive: the list entry takes the new key once the
// drive holds it; a wrong old password changes neither.
TEST_F(ChangePwdElevated, DirectoryLayoutOnADrive) {
  m->SetDrive('E', plat::DriveType::Removable);
  ASSERT_EQ(ZRQV_PutCertKeyToFile_Drv("E:\\", subject.c_str(), nullptr, user->der.data(), int(user->der.size()),
                                      key.data(), int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, 1, &code,
                                      text),
            0)
      << text;
  auto read = [&] {
    FileCertList* list = nullptr;
    EXPECT_EQ(ZRQV_GetCertKeysFromFile_Drv("E:\\", &list, &code, text), 0) << text;
    return list;
  };
  FileCertList* list = read();
  ASSERT_TRUE(list && list->nCount == 1);
  const Bytes before(list->ppKeyArr[0], list->ppKeyArr[0] + list->pKeyLen[0]);
  EXPECT_EQ(ZRQV_ChangePwd_File_Drv("E:\\", 1, "", "", subject.c_str(), 0, list, nullptr, nullptr, "wrong", kNew,
                                    &code, text),
            -1);
  EXPECT_EQ(code, ZRQV_ERR_WRONG_PASSWORD);
  EXPECT_EQ(Bytes(list->ppKeyArr[0], list->ppKeyArr[0] + list->pKeyLen[0]), before);
  EXPECT_EQ(ZRQV_ChangePwd_File_Drv("E:\\", 1, "", "", "cn=nobody", 0, list, nullptr, nullptr, kOld, kNew, &code,
                                    text),
            -1);
  EXPECT_EQ(code, ZRQV_ERR_NO_SUCH_CERT);
  ASSERT_EQ(ZRQV_ChangePwd_File_Drv("E:\\", 1, "", "", subject.c_str(), 0, list, nullptr, nullptr, kOld, kNew, &code,
                                    text),
            0)
      << text;
  const Bytes after(list->ppKeyArr[0], list->ppKeyArr[0] + list->pKeyLen[0]);
  EXPECT_TRUE(Opens(after.data(), int(after.size()), kNew));
  ZRQV_FreeFileCertList(list);
  list = read();
  ASSERT_TRUE(list && list->nCount == 1);
  EXPECT_EQ(Bytes(list->ppKeyArr[0], list->ppKeyArr[0] + list->pKeyLen[0]), after);
  EXPECT_FALSE(Opens(list->ppKeyArr[0], list->pKeyLen[0], kOld));
  ZRQV_FreeFileCertList(list);
}

// A key that fits the list's 2,048-byte key field under the old password but
// not under the new one (the toolkit writes a longer salt and names the PRF):
// refused before the drive is written, the entry and the drive as they were.
TEST_F(ChangePwdElevated, ANewKeyLongerThanTheKeyFieldIsRefused) {
  const fs::path pem = dir->path() / "wide.pem", p8 = dir->path() / "wide.p8";
  Bytes wide, grown;
  // 3,328 bits: the old form takes about 2,034 bytes, the new one 22 more.
  for (int attempt = 0; attempt < 3 && (wide.empty() || wide.size() > 2048 || grown.size() <= 2048); ++attempt) {
    ASSERT_TRUE(RunCli({"openssl", "genrsa", "-out", pem.string(), "3328"}));
    ASSERT_TRUE(RunCli({"openssl", "pkcs8", "-topk8", "-v2", "seed-cbc", "-v2prf", "hmacWithSHA1", "-provider",
                        "legacy", "-provider", "default", "-in", pem.string(), "-passout",
                        std::string("pass:") + kOld, "-outform", "DER", "-out", p8.string()}));
    wide = ReadFile(p8);
    tarvok::OwnedBin in{std::span<const uint8_t>(wide)}, out;
    KTO_BIN o{uint32_t(std::strlen(kOld)), reinterpret_cast<uint8_t*>(const_cast<char*>(kOld))};
    KTO_BIN n{uint32_t(std::strlen(kNew)), reinterpret_cast<uint8_t*>(const_cast<char*>(kNew))};
    ASSERT_EQ(KTO_PKCS8_ChangePassword(out.get(), in.get(), &o, &n), 0);
    grown.assign(out.view().begin(), out.view().end());
  }
  ASSERT_LE(wide.size(), 2048u);
  ASSERT_GT(grown.size(), 2048u) << "the re-encrypted key fits: no case";
  nimbra::test::IssueOptions options;
  options.key = pem;
  const nimbra::test::IssuedCert cert = ca->Issue("/C=KR/O=TestOrg/OU=people/CN=wide key", options);
  ASSERT_FALSE(cert.der.empty());
  std::string dn, issuerDn;
  ASSERT_TRUE(util::kcache::CertDNs(cert.der.data(), int(cert.der.size()), dn, issuerDn));

  m->SetDrive('E', plat::DriveType::Removable);
  ASSERT_EQ(ZRQV_PutCertKeyToFile_Drv("E:\\", dn.c_str(), nullptr, cert.der.data(), int(cert.der.size()),
                                      wide.data(), int(wide.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, 1, &code,
                                      text),
            0)
      << text;
  FileCertList* list = nullptr;
  ASSERT_EQ(ZRQV_GetCertKeysFromFile_Drv("E:\\", &list, &code, text), 0) << text;
  ASSERT_TRUE(list && list->nCount == 1);
  ASSERT_TRUE(Bytes(list->ppKeyArr[0], list->ppKeyArr[0] + list->pKeyLen[0]) == wide);
  EXPECT_EQ(ZRQV_ChangePwd_File_Drv("E:\\", 1, "", "", dn.c_str(), 0, list, nullptr, nullptr, kOld, kNew, &code, text),
            -1);
  EXPECT_EQ(code, ZRQV_ERR_NEW_PASSWORD);
  EXPECT_TRUE(Bytes(list->ppKeyArr[0], list->ppKeyArr[0] + list->pKeyLen[0]) == wide) << "the entry keeps the old key";
  ZRQV_FreeFileCertList(list);
  list = nullptr;
  ASSERT_EQ(ZRQV_GetCertKeysFromFile_Drv("E:\\", &list, &code, text), 0) << text;
  ASSERT_TRUE(list && list->nCount == 1);
  EXPECT_TRUE(Bytes(list->ppKeyArr[0], list->ppKeyArr[0] + list->pKeyLen[0]) == wide) << "the drive keeps the old key";
  ZRQV_FreeFileCertList(list);
}

// Private-CA keys on the hard disk (type 0 with no key-database entry) and on
// a drive: a wrong old password changes nothing; read back, the new one opens
// the key and the old one does not.
TEST_F(ChangePwdElevated, PrivateCaHardDisk) {
  // The installation makes the private-CA store's folder.
  fs::create_directories(m->Host("C:\\Program Files\\Brenmoor\\CertStorage\\user\\x").parent_path());
  ASSERT_EQ(ZRQV_PutCertKeyToHard_PRI(subject.c_str(), user->der.data(), int(user->der.size()), key.data(),
                                      int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, &code, text),
            0)
      << code << " " << text;
  auto stored = [&] {
    CertKeyDerData* rec = nullptr;
    EXPECT_EQ(ZRQV_GetCertKeyDerDataFromHard_PRI(subject.c_str(), &rec, &code, text), 0) << text;
    Bytes k = rec ? Bytes(rec->pKey, rec->pKey + rec->nKeyLen) : Bytes();
    ZRQV_FreeCertKeyDerData(rec);
    return k;
  };
  EXPECT_EQ(ZRQV_ChangePwd_Hard(0, "pwd user", "Pwd CA", subject.c_str(), nullptr, nullptr, "wrong", kNew, &code,
                                text),
            -1);
  EXPECT_EQ(code, ZRQV_ERR_WRONG_PASSWORD);
  EXPECT_EQ(stored(), key);
  ASSERT_EQ(ZRQV_ChangePwd_Hard(0, "pwd user", "Pwd CA", subject.c_str(), nullptr, nullptr, kOld, kNew, &code, text),
            0)
      << text;
  Bytes after = stored();
  EXPECT_TRUE(Opens(after.data(), int(after.size()), kNew));
  EXPECT_FALSE(Opens(after.data(), int(after.size()), kOld));
}

TEST_F(ChangePwdElevated, PrivateCaOnADrive) {
  m->SetDrive('E', plat::DriveType::Removable);
  ASSERT_EQ(ZRQV_PutCertKeyToFile_PRI_Drv("E:\\", subject.c_str(), user->der.data(), int(user->der.size()),
                                          key.data(), int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, &code,
                                          text),
            0)
      << text;
  auto read = [&] {
    FileCertList* list = nullptr;
    EXPECT_EQ(ZRQV_GetCertKeysFromFile_PRI_Drv("E:\\", &list, &code, text), 0) << text;
    return list;
  };
  FileCertList* list = read();
  ASSERT_TRUE(list && list->nCount == 1);
  const std::string dn = list->ppDNArr[0];
  EXPECT_EQ(ZRQV_ChangePwd_File_Drv("E:\\", 0, "", "", dn.c_str(), 0, nullptr, nullptr, list, "wrong", kNew, &code,
                                    text),
            -1);
  EXPECT_EQ(code, ZRQV_ERR_WRONG_PASSWORD);
  EXPECT_EQ(Bytes(list->ppKeyArr[0], list->ppKeyArr[0] + list->pKeyLen[0]), key);
  ASSERT_EQ(ZRQV_ChangePwd_File_Drv("E:\\", 0, "", "", dn.c_str(), 0, nullptr, nullptr, list, kOld, kNew, &code, text),
            0)
      << text;
  const Bytes after(list->ppKeyArr[0], list->ppKeyArr[0] + list->pKeyLen[0]);
  EXPECT_TRUE(Opens(after.data(), int(after.size()), kNew));
  ZRQV_FreeFileCertList(list);
  list = read();
  ASSERT_TRUE(list && list->nCount == 1);
  EXPECT_EQ(Bytes(list->ppKeyArr[0], list->ppKeyArr[0] + list->pKeyLen[0]), after);
  EXPECT_FALSE(Opens(list->ppKeyArr[0], list->pKeyLen[0], kOld));
  ZRQV_FreeFileCertList(list);
}

// A private-CA entry on a card (its DN names an "id") keeps the certificate
// manager's PEM forms: the card driver is handed the PEM certificate and the
// key re-encrypted under the new password, and only then does the entry change.
TEST_F(ChangePwdElevated, PrivateCaCardEntry) {
  const fs::path store = RegisterVendorCard();
  ASSERT_FALSE(store.empty());
  setenv("NIMBRA_FAKE_ICCDRV_STORE", store.c_str(), 1);

  KTO_BIN plain{static_cast<uint32_t>(plainKey.size()), plainKey.data()};
  char* pem = nullptr;
  ASSERT_EQ(ZRQV30_Set_Private_Key(&plain, kOld, &pem), 0);
  KTO_BIN pemBin{static_cast<uint32_t>(std::strlen(pem)), reinterpret_cast<uint8_t*>(pem)};
  tarvok::OwnedBin der;
  ASSERT_EQ(KTO_PemToBin(&pemBin, der.get()), 0);
  std::free(pem);

  const std::string dn = "cn=priv user,id=u1234,o=PrivOrg,c=KR";
  auto list = std::make_unique<SmartCardCertList>();
  std::memset(list.get(), 0, sizeof *list);
  list->nCount = 1;
  std::strcpy(list->szSubjectDN[0], dn.c_str());
  std::memcpy(list->certDER[0], user->der.data(), user->der.size());
  list->nCertLen[0] = int(user->der.size());
  std::memcpy(list->keyDER[0], der.get()->data, der.get()->length);
  list->nKeyLen[0] = int(der.get()->length);
  std::strcpy(list->szCertPassword[0], kOld);
  auto before = std::make_unique<SmartCardCertList>(*list);

  EXPECT_EQ(ZRQV_ChangePwd_ICCard(0, dn.c_str(), list.get(), "wrong", kNew, &code, text), -1);
  EXPECT_EQ(code, ZRQV_ERR_WRONG_PASSWORD);
  EXPECT_EQ(std::memcmp(list.get(), before.get(), sizeof *list), 0);
  EXPECT_FALSE(fs::exists(store)) << "nothing was written";

  ASSERT_EQ(ZRQV_ChangePwd_ICCard(0, dn.c_str(), list.get(), kOld, kNew, &code, text), 0) << code << " " << text;
  unsetenv("NIMBRA_FAKE_ICCDRV_STORE");
  // The driver's set: "DN|cert|key|..." with the fields in hex.
  std::ifstream in(store);
  std::string line, field;
  ASSERT_TRUE(std::getline(in, line));
  std::vector<std::string> fields;
  std::stringstream ss(line);
  while (std::getline(ss, field, '|')) fields.push_back(field);
  ASSERT_GE(fields.size(), 3u) << line;
  EXPECT_EQ(fields[0], dn);
  auto unhex = [](const std::string& h) {
    std::string o;
    for (size_t i = 0; i + 1 < h.size(); i += 2) o += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return o;
  };
  const std::string cert = unhex(fields[1]), key = unhex(fields[2]);
  EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << cert;
  KTO_BIN* opened = nullptr;
  EXPECT_EQ(ZRQV30_Get_Private_Key(key.c_str(), kNew, &opened), 0) << key;
  KTO_BIN_Free(opened);
  opened = nullptr;
  EXPECT_NE(ZRQV30_Get_Private_Key(key.c_str(), kOld, &opened), 0);
  KTO_BIN_Free(opened);
  // The entry follows the card: its key is the written one, in DER.
  KTO_BIN written{static_cast<uint32_t>(key.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(key.data()))};
  tarvok::OwnedBin writtenDer;
  ASSERT_EQ(KTO_PemToBin(&written, writtenDer.get()), 0);
  EXPECT_EQ(Bytes(list->keyDER[0], list->keyDER[0] + list->nKeyLen[0]),
            Bytes(writtenDer.get()->data, writtenDer.get()->data + writtenDer.get()->length));
  EXPECT_STREQ(list->szCertPassword[0], kNew);
}

// A password change on a vendor card whose key-management write fails: the
// driver's undo takes the whole set, and the card must then hold the set as
// it was (signing pair, random value and key-management pair), not the
// signing pair alone. The caller's list is unchanged too.
TEST_F(ChangePwdElevated, AFailedWriteOnAVendorCardLeavesItsWholeSet) {
  const fs::path store = RegisterVendorCardOn(*m);
  ASSERT_FALSE(store.empty());
  auto hex = [](const Bytes& b) {
    static const char d[] = "0123456789abcdef";
    std::string o;
    for (uint8_t c : b) o += {d[c >> 4], d[c & 15]};
    return o;
  };
  const Bytes random{'r', 'n', 'd'};
  const std::string card = subject + "|" + hex(user->der) + "|" + hex(key) + "|" + hex(random) + "|" +
                           hex(user->der) + "|" + hex(key) + "\n";
  {
    std::ofstream out(store, std::ios::binary);
    out << card;
    ASSERT_TRUE(out.good());
  }
  auto list = std::make_unique<SmartCardCertList>();
  std::memset(list.get(), 0, sizeof *list);
  list->nCount = 1;
  std::strcpy(list->szSubjectDN[0], subject.c_str());
  std::memcpy(list->certDER[0], user->der.data(), user->der.size());
  list->nCertLen[0] = int(user->der.size());
  std::memcpy(list->keyDER[0], key.data(), key.size());
  list->nKeyLen[0] = int(key.size());
  std::memcpy(list->extraDER[0], random.data(), random.size());
  list->nExtraLen[0] = int(random.size());
  std::memcpy(list->kmCertDER[0], user->der.data(), user->der.size());
  list->nKmCertLen[0] = int(user->der.size());
  std::memcpy(list->kmKeyDER[0], key.data(), key.size());
  list->nKmKeyLen[0] = int(key.size());
  std::strcpy(list->szCertPassword[0], kOld);
  auto before = std::make_unique<SmartCardCertList>(*list);

  {
    nimbra::test::ScopedEnv file("NIMBRA_FAKE_ICCDRV_STORE", store.string());
    nimbra::test::ScopedEnv refuse("NIMBRA_FAKE_ZRSC_KISAPutCertKeyKm", "-5");
    nimbra::test::ScopedEnv once("NIMBRA_FAKE_ZRSC_KISAPutCertKeyKm_TIMES", "1");
    EXPECT_EQ(ZRQV_ChangePwd_ICCard(1, subject.c_str(), list.get(), kOld, kNew, &code, text), -1);
  }
  std::ifstream in(store, std::ios::binary);
  const std::string left{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(left, card) << "the card holds its set as it was";
  EXPECT_EQ(std::memcmp(list.get(), before.get(), sizeof *list), 0);
}

}  // namespace
