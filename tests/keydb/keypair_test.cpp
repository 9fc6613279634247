// Key-pair files on a removable drive: the 7,467-byte file, listings with
// their columns, the CA filter over issuer fields of every length form, the
// writers (question, failed write, PKCS#8 keys) and the wiping delete.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/shell.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <set>
#include <cstdlib>
#include <cstring>

#include "keydb_fixture.h"
#include "write_fault.h"
#include "plat/machine.h"

namespace keydb_test {
namespace {

namespace fs = std::filesystem;

// DER of a Name with one cn of that value (UTF8String), as the toolkit encodes it.
std::vector<uint8_t> Tlv(uint8_t tag, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out{tag};
  size_t n = body.size();
  if (n < 128) out.push_back(uint8_t(n));
  else if (n < 256) out.insert(out.end(), {0x81, uint8_t(n)});
  else out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// DER of a Name: an o of that padding when given, then a cn (UTF8Strings).
std::vector<uint8_t> Rdn(uint8_t attr, const std::string& value) {
  std::vector<uint8_t> atv{0x06, 0x03, 0x55, 0x04, attr};
  auto v = Tlv(0x0c, std::vector<uint8_t>(value.begin(), value.end()));
  atv.insert(atv.end(), v.begin(), v.end());
  return Tlv(0x31, Tlv(0x30, atv));
}
std::vector<uint8_t> CaName(const std::string& cn, const std::string& org) {
  std::vector<uint8_t> rdns;
  if (!org.empty()) rdns = Rdn(0x0a, org);
  auto c = Rdn(0x03, cn);
  rdns.insert(rdns.end(), c.begin(), c.end());
  return Tlv(0x30, rdns);
}

class KeyPairFiles : public KeyDb {
 protected:
  void SetUp() override {
    KeyDb::SetUp();
    machine->SetDrive('E', plat::DriveType::Removable);
    machine->SetDrive('F', plat::DriveType::Removable);
    fs::create_directories(machine->Host("E:\\x").parent_path());
    fs::create_directories(machine->Host("F:\\x").parent_path());
  }
  fs::path Host(const std::string& w) const { return machine->Host(w); }
  std::string PairPath(const User& u) const { return "E:\\zrca\\" + SubjectDn(u) + "\\certkey.rzb"; }
  int PutPlain(const User& u, int overwrite = 1) {
    KTO_BIN cert = Bin(u.der), key = Bin(u.key);
    return ZRQV30_PutCertKeyToFile2("E:\\", &cert, &key, "", overwrite, &code, text);
  }
  FileCertPEMList* List(const char* root) {
    FileCertPEMList* list = nullptr;
    EXPECT_EQ(ZRQV30_GetCertKeyFromFile(root, &list, &code, text), 0) << text;
    return list;
  }
};

TEST_F(KeyPairFiles, APairIsOneFileOfBothRecordsAndListsWithItsColumns) {
  const User& kim = GetPki().kim;
  ASSERT_EQ(PutPlain(kim), 0) << text;
  auto bytes = FileBytes(Host(PairPath(kim)));
  ASSERT_EQ(bytes.size(), 7467u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data())), kim.nick);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 1154)), kim.pem);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 5250 + 41)), kim.nick);
  // An empty folder, a short file and a stray file are no pairs.
  fs::create_directories(Host("E:\\zrca\\B\\x").parent_path());
  fs::create_directories(Host("E:\\zrca\\C\\x").parent_path());
  machine->PutFile("E:\\zrca\\C\\certkey.rzb", std::string(bytes.begin(), bytes.begin() + 7000));
  machine->PutFile("E:\\zrca\\certkey.rzb", std::string(bytes.begin(), bytes.end()));

  FileCertPEMList* list = List("E:\\");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->nCount, 1);
  EXPECT_STREQ(list->ppNameArr[0], "kim");
  EXPECT_STREQ(list->ppIssuerNameArr[0], "TestCA");
  EXPECT_EQ(list->ppCertPEMArr[0], kim.pem);
  EXPECT_EQ(std::string(list->ppKeyPEMArr[0]).rfind("-----BEGIN ENCRYPTED RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(std::strlen(list->ppExpireDateArr[0]), 10u) << list->ppExpireDateArr[0];
  EXPECT_STREQ(list->ppLabelArr[0], LoadText(1375).c_str());
  EXPECT_STRNE(list->ppSerialArr[0], "");
  EXPECT_EQ(list->ppNickNameArr[0], kim.nick);
  int16_t l = list->pIssuerDERLen[0];
  EXPECT_EQ(std::vector<uint8_t>(list->ppIssuerDERArr[0], list->ppIssuerDERArr[0] + l),
            std::vector<uint8_t>(bytes.begin() + 130, bytes.begin() + 130 + l));
  KTO_BIN* spki = nullptr;
  ASSERT_EQ(ZRQV30_Get_PubKey(kim.pem.c_str(), &spki), 0);
  uint8_t md5[16];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(spki->data, spki->length, md5, &n, EVP_md5(), nullptr), 1);
  EXPECT_EQ(std::vector<uint8_t>(list->ppKeyIdArr[0], list->ppKeyIdArr[0] + 16), std::vector<uint8_t>(md5, md5 + 16));
  EXPECT_EQ(std::vector<uint8_t>(list->ppKeyIdArr[0] + 16, list->ppKeyIdArr[0] + 41), std::vector<uint8_t>(25, 0));
  KTO_BIN_Free(spki);
  ZRQV_FreeFileCertPEMList(list);

  list = List("F:\\");
  ASSERT_NE(list, nullptr) << "a drive without zrca lists nothing";
  EXPECT_EQ(list->nCount, 0);
  ZRQV_FreeFileCertPEMList(list);
}

// The pair file holds the key record: made new, it is the user's alone
// whatever the umask.
TEST_F(KeyPairFiles, ANewPairFileIsTheUsersAloneWhateverTheUmask) {
  const Pki& k = GetPki();
  const mode_t saved = ::umask(022);
  const int rc = PutPlain(k.kim);
  ::umask(saved);
  ASSERT_EQ(rc, 0) << text;
  EXPECT_EQ(fs::status(Host(PairPath(k.kim))).permissions(), fs::perms(0600));
}

TEST_F(KeyPairFiles, TheWriterAsksBeforeReplacingAndAFailedWriteKeepsTheOldFile) {
  const Pki& k = GetPki();
  ASSERT_EQ(PutPlain(k.kim), 0) << text;
  const fs::path file = Host(PairPath(k.kim));
  const auto old = FileBytes(file);
  std::string question = LoadText(10178);
  ASSERT_FALSE(question.empty());
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnMessageBox(question, [](plat::testop::Win& w) { w.Click(IDNO); });
  EXPECT_EQ(PutPlain(k.kim, 0), -1);
  EXPECT_EQ(code, CERTMNG_ERR_OVERWRITE_REFUSED);
  EXPECT_EQ(FileBytes(file), old);
  ASSERT_EQ(op.MessageBoxes().size(), 1u);
  EXPECT_EQ(op.MessageBoxes()[0].caption, LoadText(1216));
  EXPECT_EQ(op.MessageBoxes()[0].type, UINT(MB_YESNO | MB_SYSTEMMODAL));

  // A write that stops part-way (the file size limit) leaves the old file and no temporary one.
  KeyDBCertRecord cert{};
  KeyDBKeyRecord key{};
  std::memcpy(&cert, old.data(), sizeof cert);
  std::memcpy(&key, old.data() + sizeof cert, sizeof key);
  std::strcpy(cert.szNick, "changed");
  int rc = 0;
  {
    nimbra::test::FileSizeLimit full(6000);
    rc = ZRQV30_PutCertKeyToFile("E:\\", SubjectDn(k.kim).c_str(), &cert, &key, 1, &code, text);
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(code, CERTMNG_ERR_FILE_WRITE);
  EXPECT_EQ(FileBytes(file), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  op.OnMessageBox(question, [](plat::testop::Win& w) { w.Click(IDYES); });
  ASSERT_EQ(ZRQV30_PutCertKeyToFile("E:\\", SubjectDn(k.kim).c_str(), &cert, &key, 0, &code, text), 0) << text;
  auto now = FileBytes(file);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(now.data())), "changed");
  EXPECT_EQ(now.size(), 7467u);
}

TEST_F(KeyPairFiles, PkcsEightKeysAreProtectedUnderTheirPasswordAndAWrongOneWritesNothing) {
  const User& lee = GetPki().lee;
  struct Case {
    const char* name;
    std::vector<std::string> scheme;
  } cases[] = {{"seed-cbc", {"-v2", "seed-cbc", "-provider", "legacy", "-provider", "default"}},
               {"aria-128-cbc", {"-v2", "aria-128-cbc"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Host("E:\\zrca"));
    std::vector<std::string> args{"pkcs8", "-topk8", "-in", lee.keyPem, "-outform", "DER", "-passout", "pass:kp-1"};
    args.insert(args.end(), c.scheme.begin(), c.scheme.end());
    bool ok = false;
    auto p8 = Openssl(args, ok);
    ASSERT_TRUE(ok);
    KTO_BIN cert = Bin(lee.der), key = Bin(p8);
    EXPECT_EQ(ZRQV30_PutCertKeyToFile2("E:\\", &cert, &key, "wrong", 1, &code, text), -1);
    EXPECT_FALSE(fs::exists(Host("E:\\zrca")));
    ASSERT_EQ(ZRQV30_PutCertKeyToFile2("E:\\", &cert, &key, "kp-1", 1, &code, text), 0) << text;
    auto bytes = FileBytes(Host(PairPath(lee)));
    ASSERT_EQ(bytes.size(), 7467u);
    KTO_BIN* d = nullptr;
    ASSERT_EQ(ZRQV30_Get_Private_Key(reinterpret_cast<const char*>(bytes.data() + 5250 + 169), "kp-1", &d), 0);
    EXPECT_EQ(std::vector<uint8_t>(d->data, d->data + d->length), lee.key);
    KTO_BIN_Free(d);
  }
}

TEST_F(KeyPairFiles, TheDriveIsAskedForWhenNoneIsGiven) {
  const User& kim = GetPki().kim;
  KTO_BIN cert = Bin(kim.der), key = Bin(kim.key);
  code = 0;
  EXPECT_EQ(ZRQV30_PutCertKeyToFile2(nullptr, &cert, &key, "", 1, &code, text), -1);
  EXPECT_EQ(code, 0) << "no drive chosen: no code";
  FileCertPEMList* list = nullptr;
  EXPECT_EQ(ZRQV30_GetCertKeyFromFile("", &list, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_NO_DRIVE);
  EXPECT_EQ(ZRQV30_DeleteCertKeyFromFile(nullptr, "x", &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_NO_DRIVE);
  setenv("NIMBRA_FAKE_ZRQV_Get_RemovableDrive_PRI_OUT", "F:\\", 1);
  int put = ZRQV30_PutCertKeyToFile2(nullptr, &cert, &key, "", 1, &code, text);
  list = List(nullptr);
  unsetenv("NIMBRA_FAKE_ZRQV_Get_RemovableDrive_PRI_OUT");
  EXPECT_EQ(put, 0) << text;
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->nCount, 1);
  ZRQV_FreeFileCertPEMList(list);
  EXPECT_TRUE(fs::exists(Host("F:\\zrca\\" + SubjectDn(kim) + "\\certkey.rzb")));
}

TEST_F(KeyPairFiles, TextsOutsideTheirBoundsAreRefused) {
  const User& kim = GetPki().kim;
  KeyDBCertRecord cert{};
  KeyDBKeyRecord key{};
  struct Case {
    const char* name;
    const char* root;
    const char* folder;
  } cases[] = {{"a separator in the folder", "E:\\", "a\\b"},
               {"a parent folder", "E:\\", ".."},
               {"an empty folder name", "E:\\", ""},
               {"a drive root over nine characters", "E:\\longer\\", "a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    code = 0;
    EXPECT_EQ(ZRQV30_PutCertKeyToFile(c.root, c.folder, &cert, &key, 1, &code, text), -1);
    EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
  }
  EXPECT_FALSE(fs::exists(Host("E:\\zrca")));
  EXPECT_FALSE(fs::exists(Host("E:\\a")));
  ASSERT_EQ(PutPlain(kim), 0);
  EXPECT_EQ(ZRQV30_DeleteCertKeyFromFile("E:\\", "..", &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
  EXPECT_EQ(ZRQV30_DeleteCertKeyFromFile("E:\\", "absent", &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
  EXPECT_TRUE(fs::exists(Host(PairPath(kim))));
  EXPECT_EQ(ZRQV30_GetAcceptableCertKeyFromFile(0, nullptr, nullptr, "E:\\", nullptr, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
}

TEST_F(KeyPairFiles, DeletingOverwritesAndRemovesEveryFileThenTheFolder) {
  const Pki& k = GetPki();
  ASSERT_EQ(PutPlain(k.kim), 0);
  ASSERT_EQ(PutPlain(k.lee), 0);
  const std::string folder = SubjectDn(k.kim);
  machine->PutFile("E:\\zrca\\" + folder + "\\note.txt", "left by someone");
  ASSERT_EQ(ZRQV30_DeleteCertKeyFromFile("E:\\", folder.c_str(), &code, text), 0) << text;
  EXPECT_FALSE(fs::exists(Host("E:\\zrca\\" + folder)));
  EXPECT_TRUE(fs::exists(Host(PairPath(k.lee))));
  FileCertPEMList* list = List("E:\\");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->nCount, 1);
  EXPECT_EQ(list->ppNickNameArr[0], k.lee.nick);
  ZRQV_FreeFileCertPEMList(list);
}

// Records whose issuer field comes from Names of each length form, listed through the CA filter.
TEST_F(KeyPairFiles, TheCaFilterRebuildsIssuerNamesOfEveryLengthForm) {
  const User& kim = GetPki().kim;
  struct Case {
    const char* name;
    std::string cn, org;
    uint8_t lengthOctet;  // the Name's second octet: its length form
  } cases[] = {{"short form", "Short CA", "", 0x13},
               {"one length octet", "Mid CA", std::string(150, 'm'), 0x81},
               {"two length octets", "Long CA", std::string(300, 'l'), 0x82}};
  std::vector<std::vector<uint8_t>> names;
  for (const Case& c : cases) {
    auto der = CaName(c.cn, c.org);
    ASSERT_EQ(der[1], c.lengthOctet);
    names.push_back(der);
    KeyDBCertRecord cert{};
    KeyDBKeyRecord key{};
    std::string nick = std::string("u - ") + c.name;
    std::strcpy(cert.szNick, nick.c_str());
    cert.nIssuerLen = int16_t(der.size() - 3);
    std::memcpy(cert.issuer, der.data() + 3, der.size() - 3);
    std::strcpy(cert.szCertPEM, kim.pem.c_str());
    std::strcpy(key.szNick, nick.c_str());
    ASSERT_EQ(ZRQV30_PutCertKeyToFile("E:\\", c.name, &cert, &key, 1, &code, text), 0) << text;
  }
  auto nicks = [](FileCertPEMList* l) {
    std::set<std::string> s;
    for (int i = 0; l && i < l->nCount; ++i) s.insert(l->ppNickNameArr[i]);
    ZRQV_FreeFileCertPEMList(l);
    return s;
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    KTO_BIN b = Bin(names[i]);
    CANameNode node{&b, nullptr};
    FileCertPEMList* list = nullptr;
    ASSERT_EQ(ZRQV30_GetAcceptableCertKeyFromFile(0, &node, nullptr, "E:\\", &list, &code, text), 0);
    EXPECT_EQ(nicks(list), std::set<std::string>{std::string("u - ") + cases[i].name}) << "mode 0 by Name";
    std::string tokens = "other:x," + cases[i].cn + ":suffix";
    ASSERT_EQ(ZRQV30_GetAcceptableCertKeyFromFile(1, nullptr, tokens.c_str(), "E:\\", &list, &code, text), 0);
    EXPECT_EQ(nicks(list), std::set<std::string>{std::string("u - ") + cases[i].name}) << "mode 1 by token";
    tokens = " " + cases[i].cn;
    ASSERT_EQ(ZRQV30_GetAcceptableCertKeyFromFile(1, nullptr, tokens.c_str(), "E:\\", &list, &code, text), 0);
    EXPECT_TRUE(nicks(list).empty()) << "tokens are not trimmed";
  }
  FileCertPEMList* list = nullptr;
  ASSERT_EQ(ZRQV30_GetAcceptableCertKeyFromFile(1, nullptr, "", "E:\\", &list, &code, text), 0);
  EXPECT_EQ(nicks(list).size(), 3u) << "no token passes every record";
  // Tokens that are all empty name CAs no issuer has, as the key database's own
  // listing judges them: a policy alone or a stray comma passes nothing.
  for (const char* empties : {":1.2.410.200004.5.2.1.1", ",", ",,:x|20200101"}) {
    ASSERT_EQ(ZRQV30_GetAcceptableCertKeyFromFile(1, nullptr, empties, "E:\\", &list, &code, text), 0);
    EXPECT_TRUE(nicks(list).empty()) << empties;
  }
  ASSERT_EQ(ZRQV30_GetAcceptableCertKeyFromFile(2, nullptr, "", "E:\\", &list, &code, text), 0);
  EXPECT_TRUE(nicks(list).empty()) << "other modes pass nothing";
}

TEST(OpenFileNameRecord, IsFilledForTheDialogWithoutShowingOne) {
  OPENFILENAMEA ofn;
  std::memset(&ofn, 0xAB, sizeof ofn);
  const char filter[] = "Certificates\0*.der\0";
  SetOpenFileNameStruct(HWND(7), filter, "der", &ofn);
  EXPECT_EQ(ofn.lStructSize, 76u);
  EXPECT_EQ(ofn.hwndOwner, HWND(7));
  EXPECT_EQ(ofn.lpstrFilter, filter);
  EXPECT_STREQ(ofn.lpstrDefExt, "der");
  EXPECT_STREQ(ofn.lpstrInitialDir, "A:");
  EXPECT_EQ(ofn.nMaxFile, 4096u);
  EXPECT_EQ(ofn.nMaxFileTitle, 512u);
  EXPECT_EQ(ofn.lpstrFile, nullptr);
  EXPECT_EQ(ofn.lpstrFileTitle, nullptr);
  EXPECT_EQ(ofn.Flags, 0u);
  EXPECT_EQ(ofn.hInstance, HINSTANCE(0));
  EXPECT_EQ(ofn.lpfnHook, nullptr);
  SetOpenFileNameStruct(0, nullptr, nullptr, nullptr);  // no record: nothing to fill
}

}  // namespace
}  // namespace keydb_test
