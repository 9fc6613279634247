// The key database at medium integrity on Windows 7: requests, installations,
// record and key-pair writes go through the real elevated broker, which
// confines every file; refused elevation leaves everything as it was.
#include <NimbraCertMng_QM.h>
#include <plat/com.h>
#include <plat/machine.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/certinfo.h>
#include <uac/interfaces.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "at_once.h"
#include "keydb_fixture.h"
#include "name_swapper.h"
#include "installer.h"

namespace keydb_test {
namespace {

namespace fs = std::filesystem;

constexpr char kBrokerKeyDir[] = "C:\\TarvokSSL\\Key\\";  // the broker's own directory
constexpr char kPassword[] = "elev-Pass-1";
constexpr char kNick[] = "req - TestCA";

class Elevated : public ::testing::Test {
 protected:
  void Start(const std::string& elevation) {
    ASSERT_EQ(GetPki().error, "");
    nimbra::test::MachineSpec spec;
    spec.os = nimbra::test::MachineSpec::Os::Win7;
    spec.integrity = plat::kIntegrityMedium;
    spec.elevation = elevation;
    machine = std::make_unique<nimbra::test::ScratchMachine>(spec);
    machine->SetDrive('E', plat::DriveType::Removable);
    fs::create_directories(machine->Host("E:\\x").parent_path());
    fs::create_directories(machine->Host(std::string(kBrokerKeyDir) + "x").parent_path());
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
    ASSERT_EQ(ZRQV30_Set_Key_DB_Directory(kBrokerKeyDir), 0);
    ASSERT_EQ(CheckVista(1), 1);
  }
  void TearDown() override { ZRQV30_Set_Key_DB_Directory(""); }
  std::vector<uint8_t> File(const std::string& name) const {
    return FileBytes(machine->Host(std::string(kBrokerKeyDir) + name));
  }
  fs::path Host(const std::string& w) const { return machine->Host(w); }

  std::unique_ptr<nimbra::test::ScratchMachine> machine;
  nimbra::test::TempDir tmp;
  int code = 0;
  char text[1024] = "";
};

TEST_F(Elevated, ARequestAndItsInstallationWriteThroughTheBroker) {
  Start("grant");
  char req[4096] = "";
  ASSERT_EQ(ZRQV30_CreateCertReq(1024, kPassword, req, 0), 0);
  ASSERT_EQ(Count(File("key.db")), 1);
  std::string pub = req;
  pub.replace(pub.find("PUBLIC KEY INFO"), 15, "PUBLIC KEY");
  pub.replace(pub.find("PUBLIC KEY INFO"), 15, "PUBLIC KEY");
  fs::path pubFile = tmp.path() / "pub.pem";
  std::ofstream(pubFile) << pub;
  const auto& ca = GetPki().ca->cert();
  bool ok = false;
  auto issued = Openssl({"x509", "-new", "-subj", "/C=KR/O=yessign/OU=personal4IB/CN=req", "-force_pubkey",
                         pubFile.string(), "-CA", ca.cert_pem.string(), "-CAkey", ca.key_pem.string(), "-set_serial",
                         "78", "-days", "30"},
                        ok);
  ASSERT_TRUE(ok);
  std::string cert(issued.begin(), issued.end());
  ASSERT_EQ(ZRQV30_Install_Certificate(2, 0, cert.c_str(), kNick, kPassword, 0), 0);
  EXPECT_EQ(Count(File("user.db")), 1);
  EXPECT_EQ(ZRQV30_Check_Private_PWD(cert.c_str(), kPassword, 0), 0);
  EXPECT_EQ(GetpIUAC(), nullptr) << "each attempt closes its connection";
}

TEST_F(Elevated, RecordsAndKeyPairFilesThroughTheBroker) {
  Start("grant");
  const Pki& k = GetPki();
  KTO_BIN cert = Bin(k.kim.der), key = Bin(k.kim.key);
  ASSERT_EQ(qvUACInitialize(), 0);
  EXPECT_EQ(ZRQV30_PutCertKeyToHard4Vista(&cert, &key, "", 0, &code, text), 0) << text;
  EXPECT_EQ(Count(File("user.db")), 1);
  EXPECT_EQ(Count(File("key.db")), 1);
  KeyDBCertRecord c{};
  KeyDBKeyRecord kr{};
  ASSERT_EQ(ZRQV30_Read_Cert_Block(2, k.kim.nick.c_str(), &c, 0, &code, text), 0);
  ASSERT_EQ(ZRQV30_Read_Key_Block(k.kim.nick.c_str(), 0, &kr, 0, &code, text), 0);
  EXPECT_EQ(ZRQV30_Write_Cert_Block4Vista(4, &c, 0, &code, text), 0) << text;
  EXPECT_EQ(Count(File("people.db")), 1);
  EXPECT_EQ(ZRQV30_Delete_Cert4Vista(4, k.kim.nick.c_str(), 0, &code, text), 0) << text;
  EXPECT_EQ(Count(File("people.db")), 0);
  EXPECT_EQ(ZRQV30_Write_Key_Block4Vista(&kr, 1, &code, text), 0) << text;
  EXPECT_EQ(Count(File("ZiviKey.db")), 1);
  EXPECT_EQ(ZRQV30_Delete_Key4Vista(k.kim.nick.c_str(), 1, &code, text), 0) << text;
  EXPECT_EQ(Count(File("ZiviKey.db")), 0);
  EXPECT_EQ(ZRQV30_DeleteCertKeyFromHard4Vista(2, SubjectDn(k.kim).c_str(), &code, text), 0) << text;
  EXPECT_EQ(Count(File("user.db")), 0);
  EXPECT_EQ(Count(File("key.db")), 0);

  const std::string folder = SubjectDn(k.kim);
  EXPECT_EQ(ZRQV30_PutCertKeyToFile4Vista2("E:\\", &cert, &key, "", 0, &code, text), 0) << text;
  EXPECT_EQ(FileBytes(Host("E:\\zrca\\" + folder + "\\certkey.rzb")).size(), 7467u);
  EXPECT_EQ(ZRQV30_DeleteCertKeyFromFile4Vista("E:\\", folder.c_str(), &code, text), 0) << text;
  EXPECT_FALSE(fs::exists(Host("E:\\zrca\\" + folder)));
  qvUACUnInitialize();
}

TEST_F(Elevated, TheBrokerRefusesWhatLeavesItsRootsOrHasAnotherName) {
  Start("grant");
  const Pki& k = GetPki();
  KTO_BIN cert = Bin(k.kim.der), key = Bin(k.kim.key);
  const unsigned char id[16] = {7};
  ASSERT_EQ(qvUACInitialize(), 0);
  EXPECT_EQ(ZRQV30_PutCertKeyToFile4Vista2("C:\\", &cert, &key, "", 0, &code, text), -1) << "the system drive";
  EXPECT_FALSE(fs::exists(Host("C:\\zrca")));
  EXPECT_EQ(ZRQV30_PutCertKeyToFile4Vista2("", &cert, &key, "", 0, &code, text), -1) << "no drive asked for";
  EXPECT_EQ(ZRQV30_DeleteCertKeyFromFile4Vista("E:\\", "..", &code, text), -1);
  // A key file that is another name of a file elsewhere is neither written nor truncated.
  fs::path outside = tmp.path() / "elsewhere";
  std::ofstream(outside) << "keep";
  ASSERT_EQ(::link(outside.c_str(), machine->Host(std::string(kBrokerKeyDir) + "key.db").c_str()), 0);
  EXPECT_EQ(ZRQV30_Write_Key4Vista(id, "-----BEGIN ENCRYPTED RSA PRIVATE KEY-----\nx\n", "n", 0, &code, text), -1);
  EXPECT_EQ(nimbra::test::ReadBytes(outside), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
  qvUACUnInitialize();
}

TEST_F(Elevated, RefusedElevationAnswersMinusOneAndWritesNothing) {
  Start("refuse");
  char req[4096] = "";
  EXPECT_EQ(ZRQV30_CreateCertReq(1024, kPassword, req, 0), -1);
  EXPECT_EQ(ZRQV30_Install_Certificate(2, 0, GetPki().kim.pem.c_str(), kNick, kPassword, 0), -1);
  EXPECT_EQ(ZRQV30_Install_Certificate(1, 0, GetPki().ca->cert().pem.c_str(), "TestCA", nullptr, 0), -1);
  EXPECT_FALSE(fs::exists(Host(std::string(kBrokerKeyDir) + "key.db")));
  EXPECT_FALSE(fs::exists(Host(std::string(kBrokerKeyDir) + "ca.db")));
}

// Two processes at medium integrity link a key each to new nick names through
// brokers of their own, at once, trial after trial: the brokers' changes of the
// one key file keep each other's, so each finds its last link still there.
TEST_F(Elevated, TwoCallersLinkingKeysThroughTheBrokerAtOnceKeepEachOthersLinks) {
  Start("grant");
  constexpr int kTrials = 3, kLinks = 20;
  const unsigned char ids[2][16] = {{0x1}, {0x2}};
  auto nick = [](int caller, int i) { return "c" + std::to_string(caller) + "-" + std::to_string(i); };
  auto holds = [&](int c, int i) { return Owned(ZRQV30_Read_Key(nick(c, i).c_str(), 0, 0, nullptr, nullptr)) != ""; };
  int lost = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    fs::remove(Host(std::string(kBrokerKeyDir) + "key.db"));
    ASSERT_EQ(qvUACInitialize(), 0);
    for (int c = 0; c < 2; ++c)
      ASSERT_EQ(ZRQV30_Write_Key4Vista(ids[c], "PEM", nick(c, 0).c_str(), 0, &code, text), 0) << text;
    qvUACUnInitialize();
    // Each caller's answer: its failed links and the links of its own it found gone.
    auto answers = nimbra::test::InProcessesAtOnce(2, [&](int c) {
      if (qvUACInitialize() != 0) return 100;
      int bad = 0;
      for (int i = 1; i <= kLinks; ++i)
        bad += !holds(c, i - 1) + (ZRQV30_Link_Key_Cert4Vista(ids[c], nick(c, i).c_str(), 0, nullptr, nullptr) != 0);
      qvUACUnInitialize();
      return bad;
    });
    EXPECT_EQ(answers, std::vector<int>({0, 0})) << "trial " << trial;
    for (int c = 0; c < 2; ++c) lost += !holds(c, kLinks);
  }
  EXPECT_EQ(lost, 0) << "last links lost in " << kTrials << " trials";
}

using nimbra::test::Victims;

constexpr int kRaceCalls = 2000;

// A caller exchanging the key-pair folder with a link into System32 while the
// broker deletes it: the broker never overwrites or deletes a file there.
TEST_F(Elevated, AKeyPairFolderSwappedForALinkDuringTheDeleteLeavesSystem32Alone) {
  Start("grant");
  Victims victims(Host("C:\\Windows\\System32"), {{"certkey.rzb", "system"}});
  fs::path zrca = Host("E:\\zrca");
  fs::create_directories(zrca);
  fs::create_symlink(Host("C:\\Windows\\System32"), zrca / "link");
  // The folder under whichever name it has, made again when a delete took it.
  auto replant = [&] {
    fs::path real = fs::is_symlink(zrca / "race") ? zrca / "link" : zrca / "race";
    if (!fs::exists(real)) fs::create_directory(real);
    std::ofstream(real / "certkey.rzb") << "mine";
  };
  ASSERT_EQ(qvUACInitialize(), 0);
  replant();
  EXPECT_EQ(ZRQV30_DeleteCertKeyFromFile4Vista("E:\\", "race", &code, text), 0) << text;
  EXPECT_FALSE(fs::exists(zrca / "race"));
  EXPECT_EQ(ZRQV30_DeleteCertKeyFromFile4Vista("E:\\", "link", &code, text), -1) << "a link left in place";
  replant();
  int through = 0;
  {
    nimbra::test::NameSwapper swapper(zrca / "race", zrca / "link");
    through = victims.Count(kRaceCalls, [&] {
      swapper.Paused(replant);
      ZRQV30_DeleteCertKeyFromFile4Vista("E:\\", "race", &code, text);
    });
  }
  qvUACUnInitialize();
  EXPECT_EQ(through, 0) << "deletes that reached System32 out of " << kRaceCalls;
  EXPECT_TRUE(victims.Intact());
}

// The same with the broker's key-database folder while a caller's record is
// written: no record file appears in System32.
TEST_F(Elevated, AKeyDatabaseFolderSwappedForALinkDuringAWriteLeavesSystem32Alone) {
  Start("grant");
  const Pki& k = GetPki();
  KTO_BIN cert = Bin(k.kim.der), key = Bin(k.kim.key);
  Victims victims(Host("C:\\Windows\\System32"), {{"kernel.dll", "system"}});
  ASSERT_EQ(qvUACInitialize(), 0);
  ASSERT_EQ(ZRQV30_PutCertKeyToHard4Vista(&cert, &key, "", 0, &code, text), 0) << text;
  KeyDBCertRecord c{};
  ASSERT_EQ(ZRQV30_Read_Cert_Block(2, k.kim.nick.c_str(), &c, 0, &code, text), 0);
  EXPECT_EQ(ZRQV30_Write_Cert_Block4Vista(4, &c, 0, &code, text), 0) << text;
  EXPECT_EQ(Count(File("people.db")), 1);
  fs::path keyDir = Host("C:\\TarvokSSL\\Key"), link = Host("C:\\TarvokSSL\\link");
  fs::create_symlink(Host("C:\\Windows\\System32"), link);
  int through = 0;
  {
    nimbra::test::NameSwapper swapper(keyDir, link);
    through = victims.Count(kRaceCalls, [&] { ZRQV30_Write_Cert_Block4Vista(4, &c, 0, &code, text); });
  }
  if (fs::is_symlink(keyDir)) {
    ASSERT_TRUE(nimbra::test::NameSwapper::Exchange(keyDir, link));
  }
  fs::remove_all(keyDir);
  fs::create_symlink(Host("C:\\Windows\\System32"), keyDir);
  EXPECT_EQ(ZRQV30_Write_Cert_Block4Vista(4, &c, 0, &code, text), -1) << "a link left in place";
  qvUACUnInitialize();
  EXPECT_EQ(through, 0) << "writes that reached System32 out of " << kRaceCalls;
  EXPECT_TRUE(victims.Intact());
}

}  // namespace
}  // namespace keydb_test

namespace keydb_test {
namespace {

// The shared certificate manager, loaded while it lives: the forwarders send
// its folder, not this program's copy's.
class SharedFolder {
 public:
  SharedFolder() : lib_(dlopen((nimbra::test::BuildLibDir() / "libNimbraCertMng_QM.so").c_str(), RTLD_NOW)) {}
  ~SharedFolder() {
    if (set_) set_("");
    ZRQV30_Set_Key_DB_Directory("");
    if (lib_) dlclose(lib_);
  }
  SharedFolder(const SharedFolder&) = delete;
  SharedFolder& operator=(const SharedFolder&) = delete;
  bool ok() const { return set_ != nullptr; }
  // The folder in this program's certificate manager and in the shared one.
  bool Set(const std::string& folder) {
    return ZRQV30_Set_Key_DB_Directory(folder.c_str()) == 0 && set_ && set_(folder.c_str()) == 0;
  }

 private:
  void* lib_;
  int (*set_)(const char*) = lib_ ? reinterpret_cast<int (*)(const char*)>(dlsym(lib_, "ZRQV30_Set_Key_DB_Directory"))
                                  : nullptr;
};

// The broker writes the key database where the caller could write itself and
// nowhere else: a request in the user's own folder goes through; the
// protected folders a medium-integrity caller may not write get nothing, nor
// does a folder text without its separator (its last name would become a
// prefix of the file's).
TEST_F(Elevated, TheKeyDatabaseGoesWhereTheCallerMayWriteAndNowhereElse) {
  Start("grant");
  const std::string own = "C:\\Users\\user\\keydb\\";
  fs::create_directories(Host(own + "x").parent_path());
  SharedFolder folder;
  ASSERT_TRUE(folder.ok()) << dlerror();
  ASSERT_TRUE(folder.Set(own));
  char req[4096] = "";
  EXPECT_EQ(ZRQV30_CreateCertReq(1024, kPassword, req, 0), 0) << "a request in the user's profile";
  EXPECT_EQ(Count(FileBytes(Host(own + "key.db"))), 1);

  const std::string pem = GetPki().kim.pem;
  ASSERT_EQ(qvUACInitialize(), 0);
  struct Case {
    const char* folder;
    const char* made;  // where a write would land
  } refused[] = {{"C:\\Windows\\yessign\\", "C:\\Windows\\yessign\\people.db"},
                 {"C:\\Program Files\\NPKI\\", "C:\\Program Files\\NPKI\\people.db"},
                 {"C:\\Program Files\\Brenmoor\\CertStorage\\", "C:\\Program Files\\Brenmoor\\CertStorage\\people.db"},
                 {"C:\\TarvokSSL\\Key", "C:\\TarvokSSL\\Keypeople.db"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.folder);
    fs::create_directories(Host(std::string(c.folder) + "\\x").parent_path());
    ASSERT_TRUE(folder.Set(c.folder));
    EXPECT_EQ(ZRQV30_Write_Cert4Vista(4, "someone", pem.c_str(), 1, nullptr, 0, &code, text), -1);
    EXPECT_FALSE(fs::exists(Host(c.made)));
  }
  ASSERT_TRUE(folder.Set(own));
  EXPECT_EQ(ZRQV30_Write_Cert4Vista(4, "someone", pem.c_str(), 1, nullptr, 0, &code, text), 0) << text;
  EXPECT_EQ(Count(FileBytes(Host(own + "people.db"))), 1);
  qvUACUnInitialize();
}

}  // namespace
}  // namespace keydb_test
