// Certificate and key record files: byte layout, compaction, the overwrite
// question, bank files, the failure codes, writes that fail midway, and two
// processes changing one file at once.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "at_once.h"
#include "keydb_fixture.h"
#include "write_fault.h"

namespace keydb_test {
namespace {

constexpr size_t kCert = 5250, kKey = 2217;

std::string Text(const std::vector<uint8_t>& f, size_t at, size_t width) {
  const char* p = reinterpret_cast<const char*>(f.data() + at);
  return std::string(p, strnlen(p, width));
}
std::string Nick(const std::vector<uint8_t>& f, int slot) { return Text(f, 4 + slot * kCert, 128); }

using RecordFiles = KeyDb;

TEST_F(RecordFiles, TheDirectoryDefaultsAndNamesEveryFile) {
  ZRQV30_Set_Key_DB_Directory("");
  EXPECT_STREQ(ZRQV30_Get_Key_DB_Directory(), "C:\\TarvokSSL\\Key\\");
  EXPECT_EQ(ZRQV30_Set_Key_DB_Directory(nullptr), -1);
  EXPECT_EQ(ZRQV30_Read_Cert(2, "x", 0, &code, text), nullptr);
  EXPECT_EQ(code, CERTMNG_ERR_KEYDB_FILE_OPEN);
  EXPECT_STREQ(text, "text 302 C:\\TarvokSSL\\Key\\user.db") << "missing directory: the file does not open";
}

TEST_F(RecordFiles, OneCertificateMakesA5254ByteFileWithItsFieldsAtTheirOffsets) {
  const User& kim = GetPki().kim;
  ASSERT_EQ(ZRQV30_Write_Cert(2, kim.nick.c_str(), kim.pem.c_str(), 1, nullptr, 0, &code, text), 0) << text;
  auto f = File("user.db");
  ASSERT_EQ(f.size(), 5254u);
  EXPECT_EQ(Count(f), 1);
  EXPECT_EQ(Nick(f, 0), kim.nick);
  EXPECT_EQ(Text(f, 4 + 1154, 4096), kim.pem);
  // The issuer field is the issuer Name's DER less its first three octets: found in the certificate
  // right after a SEQUENCE header of the long form.
  size_t len = f[4 + 128] | f[4 + 129] << 8;
  ASSERT_GT(len, 0u);
  std::vector<uint8_t> field(f.begin() + 4 + 130, f.begin() + 4 + 130 + len);
  auto at = std::search(kim.der.begin(), kim.der.end(), field.begin(), field.end());
  ASSERT_NE(at, kim.der.end());
  ASSERT_GE(at - kim.der.begin(), 3);
  EXPECT_EQ(*(at - 3), 0x30);
  EXPECT_TRUE(std::all_of(f.begin() + 4 + 130 + len, f.begin() + 4 + 1154, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(Owned(ZRQV30_Read_Cert(2, kim.nick.c_str(), 0, &code, text)), kim.pem);
  char** names = nullptr;
  int n = 0;
  ASSERT_EQ(ZRQV30_Read_Cert_Index(2, &names, &n, 0, &code, text), 0);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(names[0], kim.nick.c_str());
  std::free(names[0]);
  std::free(names);
}

TEST_F(RecordFiles, DeletingTheMiddleOfThreeMovesTheLastIntoItsSlot) {
  const Pki& k = GetPki();
  for (const User* u : {&k.kim, &k.lee, &k.park})
    ASSERT_EQ(ZRQV30_Write_Cert(1, u->nick.c_str(), u->pem.c_str(), 1, nullptr, 0, &code, text), 0) << text;
  auto before = File("ca.db");
  ASSERT_EQ(ZRQV30_Delete_Cert(1, k.lee.nick.c_str(), 0, &code, text), 0) << text;
  auto f = File("ca.db");
  ASSERT_EQ(f.size(), 15754u);
  EXPECT_EQ(Count(f), 2);
  EXPECT_EQ(Nick(f, 0), k.kim.nick);
  EXPECT_TRUE(std::equal(f.begin() + 4 + kCert, f.begin() + 4 + 2 * kCert, before.begin() + 4 + 2 * kCert))
      << "the third record moved whole into slot 1";
  EXPECT_TRUE(std::all_of(f.begin() + 4 + 2 * kCert, f.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(ZRQV30_Delete_Cert(1, "nobody", 0, &code, text), -2);
  EXPECT_EQ(File("ca.db"), f) << "an absent nick name leaves the file";
  // The freed slot is not used again before the count: a new record goes to slot 2.
  ASSERT_EQ(ZRQV30_Write_Cert(1, k.lee.nick.c_str(), k.lee.pem.c_str(), 1, nullptr, 0, &code, text), 0);
  EXPECT_EQ(Count(File("ca.db")), 3);
  EXPECT_EQ(Nick(File("ca.db"), 2), k.lee.nick);
}

TEST_F(RecordFiles, TheOverwriteQuestionDecidesForASameNickName) {
  const Pki& k = GetPki();
  ASSERT_EQ(ZRQV30_Write_Cert(2, "same", k.kim.pem.c_str(), 1, nullptr, 0, &code, text), 0);
  ASSERT_EQ(ZRQV30_Write_Cert(2, "same", k.lee.pem.c_str(), 1, nullptr, 0, &code, text), 0) << "flag set: no box";
  EXPECT_EQ(Count(File("user.db")), 1);
  EXPECT_EQ(Text(File("user.db"), 4 + 1154, 4096), k.lee.pem);
  std::string question = LoadText(10178);
  ASSERT_FALSE(question.empty());
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnMessageBox(question, [](plat::testop::Win& w) { w.Click(IDNO); });
  auto kept = File("user.db");
  EXPECT_EQ(ZRQV30_Write_Cert(2, "same", k.park.pem.c_str(), 0, nullptr, 0, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_KEYDB_WRITE);
  EXPECT_NE(std::string(text).find("same"), std::string::npos) << text;
  EXPECT_EQ(File("user.db"), kept);
  ASSERT_EQ(op.MessageBoxes().size(), 1u);
  EXPECT_EQ(op.MessageBoxes()[0].caption, LoadText(1216));
  EXPECT_EQ(op.MessageBoxes()[0].type, UINT(MB_YESNO | MB_SYSTEMMODAL));
  op.OnMessageBox(question, [](plat::testop::Win& w) { w.Click(IDYES); });
  EXPECT_EQ(ZRQV30_Write_Cert(2, "same", k.park.pem.c_str(), 0, nullptr, 0, &code, text), 0);
  EXPECT_EQ(Text(File("user.db"), 4 + 1154, 4096), k.park.pem);
  EXPECT_EQ(Count(File("user.db")), 1);
}

TEST_F(RecordFiles, TheBankFlagChoosesTheBankFilesForUsersAndKeysOnly) {
  const User& kim = GetPki().kim;
  struct Case {
    int type, bank;
    const char* file;
  } cases[] = {{2, 1, "ZiraVezo.di"}, {5, 1, "ZiraVezo.di"}, {2, 2, "user.db"}, {1, 1, "ca.db"},
               {3, 1, "server.db"},   {4, 1, "people.db"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove(machine->Host(std::string("C:\\kdb\\") + c.file));
    ASSERT_EQ(ZRQV30_Write_Cert(c.type, "n", kim.pem.c_str(), 1, "pw", c.bank, &code, text), 0) << text;
    EXPECT_EQ(File(c.file).size(), 5254u);
  }
  EXPECT_FALSE(There("key.db"));
  const unsigned char id[16] = {1};
  ASSERT_EQ(ZRQV30_Write_Key(id, "-----KEY-----", nullptr, 1, &code, text), 0);
  EXPECT_TRUE(There("ZiviKey.db"));
  EXPECT_FALSE(There("key.db"));
}

TEST_F(RecordFiles, FailuresReportTheirCodes) {
  const User& kim = GetPki().kim;
  struct Case {
    const char* what;
    std::function<int(int*, char*)> call;
    int code;
    std::string detail;
  } cases[] = {
      {"missing file", [](int* c, char* t) { return ZRQV30_Read_Cert(3, "n", 0, c, t) ? 0 : -1; }, 302,
       "C:\\kdb\\server.db"},
      {"missing key file", [](int* c, char* t) { return ZRQV30_Delete_Key("n", 0, c, t); }, 302, "C:\\kdb\\key.db"},
      {"type out of range", [&](int* c, char* t) { return ZRQV30_Write_Cert(6, "n", kim.pem.c_str(), 1, 0, 0, c, t); },
       305, ""},
      {"type 5 is for writers", [](int* c, char* t) { return ZRQV30_Delete_Cert(5, "n", 0, c, t); }, 305, ""},
      {"no such nick name",
       [&](int* c, char* t) {
         ZRQV30_Write_Cert(4, "a", kim.pem.c_str(), 1, 0, 0, nullptr, nullptr);
         return ZRQV30_Read_Cert(4, "b", 0, c, t) ? 0 : -1;
       },
       306, "b"},
      {"not a certificate", [](int* c, char* t) { return ZRQV30_Write_Cert(2, "n", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 1, 0, 0, c, t); }, 307, ""},
      {"nothing to link",
       [](int* c, char* t) {
         const unsigned char id[16] = {9};
         return ZRQV30_Link_Key_Cert(id, "n", 0, c, t);
       },
       309, ""},
      {"nick name over its field",
       [&](int* c, char* t) { return ZRQV30_Write_Cert(2, std::string(128, 'n').c_str(), kim.pem.c_str(), 1, 0, 0, c, t); },
       127, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    code = 0, text[0] = 0;
    EXPECT_EQ(c.call(&code, text), -1);
    EXPECT_EQ(code, c.code);
    if (!c.detail.empty()) {
      EXPECT_NE(std::string(text).find(c.detail), std::string::npos) << text;
    }
  }
  EXPECT_FALSE(There("user.db")) << "a certificate that does not decode touches no file";
}

TEST_F(RecordFiles, ACountPastTheFilesEndIsNotTrusted) {
  const User& kim = GetPki().kim;
  ASSERT_EQ(ZRQV30_Write_Cert(2, "a", kim.pem.c_str(), 1, nullptr, 0, &code, text), 0);
  auto f = File("user.db");
  f[0] = 3;  // three counted, one present
  PutFile("user.db", f);
  code = 0;
  EXPECT_EQ(ZRQV30_Read_Cert(2, "b", 0, &code, text), nullptr);
  EXPECT_EQ(code, 0) << "no code for a short file";
  char** names = nullptr;
  int n = -1;
  EXPECT_EQ(ZRQV30_Read_Cert_Index(2, &names, &n, 0, &code, text), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(ZRQV30_Delete_Cert(2, "a", 0, &code, text), 0);
  EXPECT_EQ(File("user.db"), f);
  EXPECT_EQ(ZRQV30_Write_Cert(2, "b", kim.pem.c_str(), 1, nullptr, 0, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_KEYDB_FILE_EMPTY);
  f[0] = 0xff, f[1] = 0xff, f[2] = 0xff, f[3] = 0x7f;  // a huge count allocates nothing
  PutFile("user.db", f);
  EXPECT_EQ(ZRQV30_Read_Cert_Index(2, &names, &n, 0, &code, text), 0);
  EXPECT_EQ(n, 0);
}

TEST_F(RecordFiles, KeyRecordsAreReplacedByIdLinkedAndDeletedByNickName) {
  const unsigned char a[16] = {0xa}, b[16] = {0xb};
  ASSERT_EQ(ZRQV30_Write_Key(a, "PEM-A", nullptr, 0, &code, text), 0);
  ASSERT_EQ(ZRQV30_Write_Key(b, "PEM-B", "bee", 0, &code, text), 0);
  ASSERT_EQ(ZRQV30_Write_Key(a, "PEM-A2", nullptr, 0, &code, text), 0) << "same id: replaced without a question";
  auto f = File("key.db");
  ASSERT_EQ(f.size(), 4 + 2 * kKey);
  EXPECT_EQ(Count(f), 2);
  EXPECT_EQ(Text(f, 4 + 169, 2048), "PEM-A2");
  ASSERT_EQ(ZRQV30_Link_Key_Cert(a, "ay", 0, &code, text), 0);
  f = File("key.db");
  EXPECT_EQ(Text(f, 4 + 41, 128), "ay");
  EXPECT_EQ(Text(f, 4 + 169, 2048), "PEM-A2") << "the link keeps the key";
  EXPECT_TRUE(std::all_of(f.begin() + 4 + 16, f.begin() + 4 + 41, [](uint8_t x) { return x == 0; }));
  EXPECT_EQ(Owned(ZRQV30_Read_Key(reinterpret_cast<const char*>(b), 1, 0, &code, text)), "PEM-B");
  EXPECT_EQ(Owned(ZRQV30_Read_Key("ay", 0, 0, &code, text)), "PEM-A2");
  KeyDBKeyRecord block;
  ASSERT_EQ(ZRQV30_Read_Key_Block("bee", 0, &block, 0, &code, text), 0);
  EXPECT_STREQ(block.szKeyPEM, "PEM-B");
  EXPECT_EQ(ZRQV30_Delete_Key("nobody", 0, &code, text), 0);
  EXPECT_EQ(File("key.db"), f);
  ASSERT_EQ(ZRQV30_Delete_Key("ay", 0, &code, text), 0);
  f = File("key.db");
  EXPECT_EQ(Count(f), 1);
  EXPECT_EQ(Text(f, 4 + 41, 128), "bee");
  EXPECT_EQ(ZRQV30_Read_Key("ay", 0, 0, &code, text), nullptr);
  EXPECT_EQ(code, CERTMNG_ERR_KEYDB_NO_SUCH_CERT);
  // A count past the end (the file keeps its two slots): the key reader reports the unread record.
  f[0] = 3;
  PutFile("key.db", f);
  EXPECT_EQ(ZRQV30_Read_Key("zz", 0, 0, &code, text), nullptr);
  EXPECT_EQ(code, CERTMNG_ERR_KEYDB_FILE_EMPTY);
}

// A change whose write fails midway (the medium full after some bytes) fails
// with 303 and leaves the record file byte for byte as it was, with nothing
// beside it: never a record half old and half new, nor a delete half done.
TEST_F(RecordFiles, AWriteThatFailsMidwayLeavesTheFileAsItWas) {
  const Pki& k = GetPki();
  for (const User* u : {&k.kim, &k.lee, &k.park})
    ASSERT_EQ(ZRQV30_Write_Cert(1, u->nick.c_str(), u->pem.c_str(), 1, nullptr, 0, &code, text), 0) << text;
  const unsigned char id[16] = {0xa};
  ASSERT_EQ(ZRQV30_Write_Key(id, std::string(2000, 'o').c_str(), "ay", 0, &code, text), 0) << text;
  const std::string newKey(2000, 'n');
  const struct {
    const char* what;
    long long bytes;  // written before the medium is full
    std::function<int()> call;
  } cases[] = {
      {"a key replaced under its id", 500,
       [&] { return ZRQV30_Write_Key(id, newKey.c_str(), "ay", 0, &code, text); }},
      {"a certificate overwritten", 3000,
       [&] { return ZRQV30_Write_Cert(1, k.kim.nick.c_str(), k.lee.pem.c_str(), 1, nullptr, 0, &code, text); }},
      {"the middle of three certificates deleted", 3000,
       [&] { return ZRQV30_Delete_Cert(1, k.lee.nick.c_str(), 0, &code, text); }},
  };
  const std::filesystem::path dir = machine->Host("C:\\kdb\\x").parent_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = nimbra::test::TreeBytes(dir);
    code = 0;
    {
      nimbra::test::ScopedWriteFault fault({0, c.bytes, false});
      EXPECT_EQ(c.call(), -1);
    }
    EXPECT_EQ(code, CERTMNG_ERR_KEYDB_FILE_IO);
    EXPECT_TRUE(nimbra::test::TreeBytes(dir) == before) << "the files changed";
  }
  EXPECT_EQ(Owned(ZRQV30_Read_Key("ay", 0, 0, &code, text)), std::string(2000, 'o'));
}

// Two processes change records of their own in one record file at the same
// moment, many times, trial after trial: before each change a writer finds its
// last one still there, and afterwards every change of both is there, never
// only those of the writer whose whole file went in last.
TEST_F(RecordFiles, TwoProcessesChangingOneFileAtOnceKeepEachOthersChanges) {
  const Pki& k = GetPki();
  constexpr int kTrials = 4, kChanges = 30;
  const unsigned char ids[2][16] = {{0x1}, {0x2}};
  auto nick = [](int writer, int i) { return "w" + std::to_string(writer) + "-" + std::to_string(i); };
  const struct {
    const char* what;
    const char* file;
    int records;                                    // the file's count when both are done
    std::function<int(int writer, int i)> change;   // change 0 makes the writer's record
    std::function<bool(int writer, int i)> holds;   // whether change i is there
  } cases[] = {
      {"each links its own key to a new nick name", "key.db", 2,
       [&](int w, int i) {
         return i == 0 ? ZRQV30_Write_Key(ids[w], "PEM", nick(w, i).c_str(), 0, nullptr, nullptr)
                       : ZRQV30_Link_Key_Cert(ids[w], nick(w, i).c_str(), 0, nullptr, nullptr);
       },
       [&](int w, int i) { return !Owned(ZRQV30_Read_Key(nick(w, i).c_str(), 0, 0, nullptr, nullptr)).empty(); }},
      {"each stores certificates of its own", "ca.db", 2 * (kChanges + 1),
       [&](int w, int i) {
         return ZRQV30_Write_Cert(1, nick(w, i).c_str(), k.kim.pem.c_str(), 1, nullptr, 0, nullptr, nullptr);
       },
       [&](int w, int i) { return !Owned(ZRQV30_Read_Cert(1, nick(w, i).c_str(), 0, nullptr, nullptr)).empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int lost = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
      std::filesystem::remove(machine->Host(std::string("C:\\kdb\\") + c.file));
      for (int w = 0; w < 2; ++w) ASSERT_EQ(c.change(w, 0), 0);
      // Each writer's answer: its failed calls and the changes of its own it found gone.
      auto answers = nimbra::test::InProcessesAtOnce(2, [&](int w) {
        int bad = 0;
        for (int i = 1; i <= kChanges; ++i) bad += !c.holds(w, i - 1) + (c.change(w, i) != 0);
        return bad;
      });
      EXPECT_EQ(answers, std::vector<int>({0, 0})) << "trial " << trial;
      for (int w = 0; w < 2; ++w) lost += !c.holds(w, kChanges);
      EXPECT_EQ(Count(File(c.file)), c.records) << "trial " << trial;
    }
    EXPECT_EQ(lost, 0) << "last changes lost in " << kTrials << " trials";
  }
}

TEST_F(RecordFiles, BlockWritersAppendWithoutLooking) {
  const User& kim = GetPki().kim;
  ASSERT_EQ(ZRQV30_Write_Cert(3, "a", kim.pem.c_str(), 1, nullptr, 0, &code, text), 0);
  KeyDBCertRecord rec;
  ASSERT_EQ(ZRQV30_Read_Cert_Block(3, "a", &rec, 0, &code, text), 0);
  ASSERT_EQ(ZRQV30_Write_Cert_Block(3, &rec, 0, &code, text), 0);
  auto f = File("server.db");
  EXPECT_EQ(Count(f), 2);
  EXPECT_TRUE(std::equal(f.begin() + 4, f.begin() + 4 + kCert, f.begin() + 4 + kCert)) << "a duplicate, as given";
  EXPECT_EQ(ZRQV30_Read_Cert_Block(3, "b", &rec, 0, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_KEYDB_NO_SUCH_CERT);
  KeyDBKeyRecord key{};
  std::strcpy(key.szKeyPEM, "K");
  ASSERT_EQ(ZRQV30_Write_Key_Block(&key, 0, &code, text), 0);
  ASSERT_EQ(ZRQV30_Write_Key_Block(&key, 0, &code, text), 0);
  EXPECT_EQ(Count(File("key.db")), 2);
}

// The files hold protected keys and the user's certificates: made by any
// writer, each is the user's alone whatever the umask.
TEST_F(RecordFiles, EveryFileAWriterMakesIsTheUsersAlone) {
  const User& kim = GetPki().kim;
  const unsigned char id[16] = {9};
  KeyDBCertRecord block{};
  std::strcpy(block.szNick, "b");
  std::strcpy(block.szCertPEM, "P");
  struct Case {
    const char* file;
    std::function<int()> write;
  } cases[] = {
      {"user.db", [&] { return ZRQV30_Write_Cert(2, "a", kim.pem.c_str(), 1, nullptr, 0, &code, text); }},
      {"ca.db", [&] { return ZRQV30_Write_Cert_Block(1, &block, 0, &code, text); }},
      {"key.db", [&] { return ZRQV30_Write_Key(id, "K", "a", 0, &code, text); }},
      {"ZiviKey.db", [&] { return ZRQV30_Link_Key_Cert(id, "a", 1, &code, text); }},  // made, then 309
  };
  const mode_t was = umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    c.write();
    struct stat st{};
    ASSERT_EQ(stat(machine->Host(std::string("C:\\kdb\\") + c.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  umask(was);
}

// A writer killed midway leaves the new key file, every protected key of it,
// beside the old one: the next change of the database removes that copy.
TEST_F(RecordFiles, TheNextChangeRemovesTheCopyAKilledWriterLeft) {
  const unsigned char a[16] = {0xa}, b[16] = {0xb};
  ASSERT_EQ(ZRQV30_Write_Key(a, "PEM-A", "ay", 0, &code, text), 0) << text;
  const std::string secret(2000, 's');
  ASSERT_TRUE(nimbra::test::KillWriterMidway(
      [&] { ZRQV30_Write_Key(b, secret.c_str(), "bee", 0, nullptr, nullptr); }));
  const std::filesystem::path dir = machine->Host("C:\\kdb\\x").parent_path();
  auto copies = [&] {
    int n = 0;
    for (const auto& [name, bytes] : nimbra::test::TreeBytes(dir)) n += bytes.find(secret) != std::string::npos;
    return n;
  };
  ASSERT_EQ(copies(), 1) << "the killed writer left no copy: the test stopped it in the wrong place";

  ASSERT_EQ(ZRQV30_Write_Key(b, "PEM-B", "bee", 0, &code, text), 0) << text;
  EXPECT_EQ(copies(), 0);
  EXPECT_EQ(Owned(ZRQV30_Read_Key("bee", 0, 0, &code, text)), "PEM-B");
}

}  // namespace
}  // namespace keydb_test
