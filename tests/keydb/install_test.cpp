// A certificate request and the installation of what the CA issued for it:
// openssl reads the request's key and issues the certificate; the card route
// runs over the fake vendor driver and the fake dialogs library.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/registry.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "fake_calls.h"
#include "keydb_fixture.h"

namespace keydb_test {
namespace {

namespace fs = std::filesystem;

constexpr char kInstallPassword[] = "req-Pass-1";
constexpr char kNick[] = "req - TestCA";

std::string Field(const std::vector<uint8_t>& f, size_t at, size_t width) {
  if (f.size() < at + width) return "(short)";
  const char* p = reinterpret_cast<const char*>(f.data() + at);
  return std::string(p, strnlen(p, width));
}
std::string KeyNick(const std::vector<uint8_t>& keys, int slot) { return Field(keys, 4 + slot * 2217 + 41, 128); }

class Install : public KeyDb {
 protected:
  void SetUp() override {
    KeyDb::SetUp();
    setenv("NIMBRA_FAKE_LOG", (tmp.path() / "calls.log").c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"NIMBRA_FAKE_LOG", "NIMBRA_FAKE_ICCDRV_STORE", "NIMBRA_FAKE_ICCDRV_CAPACITY",
                          "NIMBRA_FAKE_ZRSC_PutCertKey", "NIMBRA_FAKE_ZRGUI_Import_Cert",
                          "NIMBRA_FAKE_ZRGUI_Import_Cert_OUT"})
      unsetenv(v);
    KeyDb::TearDown();
  }
  fs::path Write(const std::string& name, const std::string& text) {
    fs::path p = tmp.path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // A request, and the certificate the test CA issues for its public key.
  std::string RequestAndIssue(const std::string& cn) {
    char req[4096] = "";
    EXPECT_EQ(ZRQV30_CreateCertReq(2048, kInstallPassword, req, 0), 0);
    std::string pub = req;
    const std::string label = "PUBLIC KEY INFO";
    for (size_t at; (at = pub.find(label)) != std::string::npos;) pub.replace(at, label.size(), "PUBLIC KEY");
    const auto& ca = GetPki().ca->cert();
    bool ok = false;
    auto out = Openssl({"x509", "-new", "-subj", "/C=KR/O=yessign/OU=personal4IB/CN=" + cn, "-force_pubkey",
                        Write("pub.pem", pub).string(), "-CA", ca.cert_pem.string(), "-CAkey", ca.key_pem.string(),
                        "-set_serial", "77", "-days", "30"},
                       ok);
    EXPECT_TRUE(ok);
    return std::string(out.begin(), out.end());
  }
  std::string Log() const { return nimbra::test::CallLog(tmp.path() / "calls.log"); }
  // The fake vendor driver as the Default driver, its card in a file; the fake dialogs library.
  void PlaceCard() {
    fs::path to = machine->Host("C:\\Vendor\\libcard.so");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_iccdrv_full.so", to,
                  fs::copy_options::overwrite_existing);
    HKEY k = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Brenmoor\\SmartCards\\Default", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const char path[] = "C:\\Vendor\\card.dll";
    RegSetValueExA(k, "DLLPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
    RegCloseKey(k);
    setenv("NIMBRA_FAKE_ICCDRV_STORE", (tmp.path() / "card.txt").c_str(), 1);
    fs::copy_file(nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUI_QM.so",
                  machine->Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so"),
                  fs::copy_options::overwrite_existing);
  }
  std::string CardFile() const {
    std::ifstream f(tmp.path() / "card.txt");
    return {std::istreambuf_iterator<char>(f), {}};
  }
  static std::string SubjectOf(const std::string& pem) {
    KTO_BIN p{uint32_t(pem.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(pem.data()))};
    KTO_BIN der{};
    KTO_CERT_INFO info{};
    EXPECT_EQ(KTO_PemToBin(&p, &der), 0);
    EXPECT_EQ(KTO_ExtractCertInfo(0, nullptr, der.data, int(der.length), 1, &info), 0);
    KTO_BIN_Reset(&der);
    return info.subjectDN;
  }

  nimbra::test::TempDir tmp;
};

TEST_F(Install, ARequestKeepsAnUnnamedKeyAndOpensslReadsItsPublicKey) {
  char req[4096] = "";
  ASSERT_EQ(ZRQV30_CreateCertReq(2048, kInstallPassword, req, 0), 0);
  std::string pem = req;
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY INFO-----\n", 0), 0u) << pem;
  auto keys = File("key.db");
  ASSERT_EQ(Count(keys), 1);
  EXPECT_EQ(KeyNick(keys, 0), "");
  for (size_t at; (at = pem.find("PUBLIC KEY INFO")) != std::string::npos;) pem.replace(at, 15, "PUBLIC KEY");
  bool ok = false;
  auto text = Openssl({"pkey", "-pubin", "-in", Write("pub.pem", pem).string(), "-text_pub", "-noout"}, ok);
  ASSERT_TRUE(ok);
  std::string t(text.begin(), text.end());
  EXPECT_NE(t.find("2048 bit"), std::string::npos) << t;
  EXPECT_NE(t.find("65537"), std::string::npos) << t;
}

// A key an earlier request left under the nick name goes only with the new
// pair whole: when the certificate cannot be written, the installation fails
// and the key database holds what it held, that key among it.
TEST_F(Install, AStaleKeyStaysWhenTheNewPairCannotBeWritten) {
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  std::string cert = RequestAndIssue("req");
  ASSERT_FALSE(cert.empty());
  const unsigned char otherId[16] = {1, 2, 3};
  ASSERT_EQ(ZRQV30_Write_Key(otherId, "-----BEGIN ENCRYPTED RSA PRIVATE KEY-----\nold\n", kNick, 0, &code, text), 0);
  ASSERT_EQ(ZRQV30_Write_Cert(2, "other", GetPki().kim.pem.c_str(), 1, nullptr, 0, &code, text), 0);
  const fs::path users = machine->Host("C:\\kdb\\user.db");
  fs::permissions(users, fs::perms::owner_write, fs::perm_options::remove);
  const auto keys = File("key.db");
  EXPECT_EQ(ZRQV30_Install_Certificate(2, 0, cert.c_str(), kNick, kInstallPassword, 0), -1);
  fs::permissions(users, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(File("key.db"), keys);
  EXPECT_EQ(Count(File("user.db")), 1);
}

TEST_F(Install, TheIssuedCertificateJoinsItsKeyAndReplacesWithoutAQuestion) {
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});  // any box fails the test
  std::string cert = RequestAndIssue("req");
  ASSERT_FALSE(cert.empty());
  // A key an earlier request left under the same nick name goes first.
  const unsigned char otherId[16] = {1, 2, 3};
  ASSERT_EQ(ZRQV30_Write_Key(otherId, "-----BEGIN ENCRYPTED RSA PRIVATE KEY-----\nold\n", kNick, 0, &code, text), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ZRQV30_Install_Certificate(2, 0, cert.c_str(), kNick, kInstallPassword, 0), 0);
    EXPECT_EQ(Count(File("user.db")), 1) << "the second install replaces the record";
    auto keys = File("key.db");
    ASSERT_EQ(Count(keys), 1) << "the stale key is gone";
    EXPECT_EQ(KeyNick(keys, 0), kNick);
  }
  EXPECT_EQ(ZRQV30_Check_Private_PWD(cert.c_str(), kInstallPassword, 0), 0);
  EXPECT_EQ(Owned(ZRQV30_Read_Cert(2, kNick, 0, &code, text)), cert);
  EXPECT_TRUE(op.MessageBoxes().empty());
}

TEST_F(Install, TypesStoreAsTheirFileSaysAndAnUnrequestedKeyChangesNothing) {
  const Pki& k = GetPki();
  std::string cert = RequestAndIssue("req");
  ASSERT_EQ(ZRQV30_Install_Certificate(5, 0, cert.c_str(), kNick, kInstallPassword, 0), 0);
  EXPECT_EQ(Owned(ZRQV30_Read_Cert(2, kNick, 0, &code, text)).rfind("-----BEGIN ENCRYPTED CERTIFICATE-----", 0), 0u);
  ASSERT_EQ(ZRQV30_Install_Certificate(1, 0, k.ca->cert().pem.c_str(), "TestCA", nullptr, 0), 0);
  EXPECT_EQ(Count(File("ca.db")), 1);
  auto users = File("user.db"), keys = File("key.db");
  EXPECT_EQ(ZRQV30_Install_Certificate(2, 0, k.kim.pem.c_str(), k.kim.nick.c_str(), kInstallPassword, 0), -1);
  EXPECT_EQ(ZRQV30_Install_Certificate(2, 0, cert.c_str(), kNick, kInstallPassword, 1), -1) << "the bank's key file";
  EXPECT_EQ(ZRQV30_Install_Certificate(7, 0, cert.c_str(), kNick, kInstallPassword, 0), -1);
  EXPECT_EQ(File("user.db"), users);
  EXPECT_EQ(File("key.db"), keys);
}

TEST_F(Install, TheCardTakesCertificateAndKeyAndTheKeyLeavesTheDisk) {
  PlaceCard();
  std::string cert = RequestAndIssue("req");
  std::string storedKey = Field(File("key.db"), 4 + 169, 2048);
  ASSERT_EQ(ZRQV30_Install_Certificate(2, 2, cert.c_str(), kNick, kInstallPassword, 0), 0);
  EXPECT_EQ(Count(File("key.db")), 0);
  EXPECT_FALSE(There("user.db") && Count(File("user.db")) > 0) << "not written into the key database";
  // The card line: "DN|certificate|key|..." with the fields in hex.
  std::string card = CardFile();
  EXPECT_EQ(card.rfind(SubjectOf(cert) + "|" + Hex({cert.begin(), cert.end()}) + "|" +
                           Hex({storedKey.begin(), storedKey.end()}) + "|",
                       0),
            0u)
      << card;
  EXPECT_NE(Log().find(" " + LoadText(10185) + "\n"), std::string::npos) << "the wait window's text\n" << Log();
}

// The card's install under the nick name of an entry the key database holds
// takes the request's key record off the disk and no other: the entry keeps
// its certificate and the key that opens it.
TEST_F(Install, TheCardInstallTakesOnlyItsOwnKeyOffTheDisk) {
  PlaceCard();
  const std::string stored = RequestAndIssue("req");
  ASSERT_EQ(ZRQV30_Install_Certificate(2, 0, stored.c_str(), kNick, kInstallPassword, 0), 0);
  const std::string toCard = RequestAndIssue("req");  // another key, the same name
  ASSERT_NE(stored, toCard);
  ASSERT_EQ(ZRQV30_Install_Certificate(2, 2, toCard.c_str(), kNick, kInstallPassword, 0), 0);
  EXPECT_EQ(Count(File("key.db")), 1) << "the request's key record stayed, or the entry's went with it";
  EXPECT_EQ(ZRQV30_Check_Private_PWD(stored.c_str(), kInstallPassword, 0), 0) << "the stored entry lost its key";
  EXPECT_EQ(Owned(ZRQV30_Read_Cert(2, kNick, 0, &code, text)), stored);
  EXPECT_NE(CardFile().find(Hex({toCard.begin(), toCard.end()})), std::string::npos) << CardFile();
}

TEST_F(Install, AFullCardAsksAndFallsBackOrMakesRoom) {
  PlaceCard();
  std::string cert = RequestAndIssue("req");
  std::string question = LoadText(20193), notice = LoadText(20192);
  ASSERT_FALSE(question.empty());
  ASSERT_FALSE(notice.empty());
  std::ofstream(tmp.path() / "card.txt") << "cn=other,c=KR|00|00||||\n";
  setenv("NIMBRA_FAKE_ICCDRV_CAPACITY", "1", 1);
  {
    SCOPED_TRACE("No: the notice, then the key database");
    plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
    op.OnMessageBox(question, [](plat::testop::Win& w) { w.Click(IDNO); });
    op.OnMessageBox(notice, [](plat::testop::Win& w) { w.Click(IDOK); });
    ASSERT_EQ(ZRQV30_Install_Certificate(2, 2, cert.c_str(), kNick, kInstallPassword, 0), 0);
    ASSERT_EQ(op.MessageBoxes().size(), 2u);
    EXPECT_EQ(op.MessageBoxes()[0].caption, LoadText(1216));
    EXPECT_EQ(op.MessageBoxes()[0].type, UINT(MB_YESNO | MB_SYSTEMMODAL));
    EXPECT_EQ(op.MessageBoxes()[1].caption, LoadText(1424));
    EXPECT_EQ(op.MessageBoxes()[1].type, UINT(MB_OK | MB_SYSTEMMODAL));
    EXPECT_EQ(Count(File("user.db")), 1);
    EXPECT_EQ(KeyNick(File("key.db"), 0), kNick);
    EXPECT_EQ(CardFile(), "cn=other,c=KR|00|00||||\n");
  }
  {
    SCOPED_TRACE("Yes: the chosen entry is deleted and the write repeated");
    plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
    op.OnMessageBox(question, [](plat::testop::Win& w) { w.Click(IDYES); });
    setenv("NIMBRA_FAKE_ZRGUI_Import_Cert", "2", 1);
    setenv("NIMBRA_FAKE_ZRGUI_Import_Cert_OUT", "cn=other,c=KR", 1);
    ASSERT_EQ(ZRQV30_Install_Certificate(2, 2, cert.c_str(), kNick, kInstallPassword, 0), 0);
    EXPECT_EQ(op.MessageBoxes().size(), 1u);
    EXPECT_NE(Log().find("ZRGUI_Import_Cert 0 1 1"), std::string::npos) << "delete-only, one entry";
    EXPECT_EQ(CardFile().rfind(SubjectOf(cert) + "|", 0), 0u) << CardFile();
    EXPECT_EQ(Count(File("key.db")), 0);
  }
}

TEST_F(Install, AnyOtherCardFailureIsShownAndTheKeyDatabaseTakesTheCertificate) {
  PlaceCard();
  std::string cert = RequestAndIssue("req");
  setenv("NIMBRA_FAKE_ZRSC_PutCertKey", "-5", 1);
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnMessageBox(LoadText(20192), [](plat::testop::Win& w) { w.Click(IDOK); });
  ASSERT_EQ(ZRQV30_Install_Certificate(2, 2, cert.c_str(), kNick, kInstallPassword, 0), 0);
  EXPECT_EQ(op.MessageBoxes().size(), 1u);
  EXPECT_EQ(Count(File("user.db")), 1);
  EXPECT_EQ(KeyNick(File("key.db"), 0), kNick);
}

}  // namespace
}  // namespace keydb_test
