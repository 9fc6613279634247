// A caller below high integrity cannot make the real broker write a library
// into a folder an elevated process loads libraries from, through any of the
// broker's write methods; the broker's flows that load the product's libraries
// from the web product's folder still run what the setup program put there.
#include <functional>
#include <vector>

#include "bridge_support.h"
#include "scoped_env.h"
#include "write_fault.h"

using bridge_test::MakeMachine;
using bridge_test::ReadHost;
namespace fs = std::filesystem;

namespace {

constexpr char kMaker[] = "C:\\Program Files\\Brenmoor";
constexpr char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX";
// Where elevated processes load libraries from: the web product's folder (the
// broker's own late loads), the viewer's, the bank token's and the cloud
// signing module's, and the folders above them.
const char* const kModuleFolders[] = {
    "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX", "C:\\Program Files\\Brenmoor\\TarvokWeb",
    "C:\\Program Files\\Brenmoor",                     "C:\\Program Files\\Brenmoor\\TarvokVelmora",
    "C:\\Program Files\\Brenmoor\\KIUPUSB",            "C:\\Program Files\\Brenmoor\\Skarvel\\dll",
};
constexpr char kPlantedName[] = "libNimbraCS_QM.so";
constexpr int kPlantedAnswer = -77;

class PlantedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = MakeMachine();
    for (const char* f : kModuleFolders) fs::create_directories(Host(f));
    library_ = ReadHost(nimbra::test::BuildFakesDir() / "libfake_planted.so");
    ASSERT_GT(library_.size(), 7467u);
    ASSERT_EQ(qvUACInitialize(), 0);
  }
  void TearDown() override {
    while (GetpIUAC()) qvUACUnInitialize();
  }
  fs::path Host(const std::string& win) { return machine_->Host(win); }
  // The names below a folder (a failure names what was planted without
  // printing a library's bytes).
  std::vector<std::string> Names(const std::string& win) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : nimbra::test::TreeBytes(Host(win))) names.push_back(name);
    return names;
  }
  // What processes that loaded the planted library left, one line each.
  std::string Marks() { return fs::exists(mark_) ? ReadHost(mark_) : std::string(); }

  int Recover() {
    int code = 0;
    char text[1024] = "";
    return RecoverCertificateForUAC4Vista(0, 0, 0x10, "", 0, "127.0.0.1", "1", "2", 1, 0, 3, &code, text);
  }
  int ChangePassword() {
    int code = 0;
    char text[1024] = "";
    return ZRQV_ChangePwd_Hard4Vista(1, "user", "ca", "cn=user,o=ca,c=kr", nullptr, "1", "old-pass", "new-pass",
                                     &code, text);
  }

  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
  nimbra::test::TempDir marks_;
  fs::path mark_ = marks_.path() / "loaded";
  nimbra::test::ScopedEnv env_{"NIMBRA_FAKE_PLANTED_MARK", mark_.string()};
  std::string library_;
};

TEST_F(PlantedLibrary, NoWriteMethodPlacesALibraryWhereElevatedProcessesLoadThem) {
  bridge_test::FakeBin whole{uint32_t(library_.size()), reinterpret_cast<unsigned char*>(library_.data())};
  fs::path staged = marks_.path() / kPlantedName;
  std::ofstream(staged, std::ios::binary) << library_;
  const std::string zip = "C:\\TarvokSSL\\planted.zip";
  fs::create_directories(Host("C:\\TarvokSSL"));
  ASSERT_EQ(nimbra::test::RunProgram({"/usr/bin/python3", "-c",
                                      "import sys, zipfile\n"
                                      "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.write(sys.argv[2], sys.argv[3])\n",
                                      Host(zip).string(), staged.string(), kPlantedName}),
            0);
  KeyDBCertRecord cert;
  KeyDBKeyRecord key;
  std::memcpy(&cert, library_.data(), sizeof cert);
  std::memcpy(&key, library_.data() + sizeof cert, sizeof key);
  const auto write = [&](int fd) {
    if (fd < 0) return;
    KTO_File_Write4Vista(fd, library_.data(), int(library_.size()));
    KTO_File_Close4Vista(fd);
  };
  const struct {
    const char* name;
    std::function<void(const std::string& folder, const std::string& path)> plant;
  } methods[] = {
      {"create, write (6, 8)", [&](auto&, auto& path) { write(KTO_File_Create4Vista(path.c_str())); }},
      {"open to create, write (7, 8)",
       [&](auto&, auto& path) { write(KTO_File_Open4Vista(path.c_str(), 0x8000 | 0x1 | 0x100 | 0x200)); }},
      {"whole file (19)", [&](auto&, auto& path) { KTO_File_WriteBin4Vista(path.c_str(), whole.get()); }},
      {"key-pair file (28)", [&](auto&, auto& path) { ZRQV_ChangePwd_File_Drv_ZRCA4Vista(path.c_str(), &cert, &key); }},
      {"unzip (36)", [&](auto& folder, auto&) { UnzipFile4Vista(zip.c_str(), folder.c_str(), 0); }},
      {"replace within the folder (44)",
       [&](auto& folder, auto& path) {
         const std::string aside = folder + "\\planted.tmp";
         KTO_File_WriteBin4Vista(aside.c_str(), whole.get());
         KTO_File_Replace4Vista(aside.c_str(), path.c_str());
       }},
      {"folder by the library's name (40)",
       [&](auto&, auto& path) { KTO_Directory_Create4Vista(path.c_str()); }},
  };
  const auto before = Names(kMaker);
  for (const auto& m : methods) {
    for (const char* folder : kModuleFolders) {
      SCOPED_TRACE(std::string(m.name) + " into " + folder);
      m.plant(folder, std::string(folder) + "\\" + kPlantedName);
    }
  }
  EXPECT_EQ(Names(kMaker), before);

  // The broker's late loads find nothing of the caller's: the recovery says
  // the product library is missing, and no process loaded the planted one.
  EXPECT_EQ(Recover(), -1);
  EXPECT_EQ(ChangePassword(), -1);
  EXPECT_EQ(Marks(), "");
}

TEST_F(PlantedLibrary, TheBrokersFlowsLoadWhatTheSetupPutInTheProductFolder) {
  // The setup program's copies, made with the rights it runs with.
  for (const char* name : {"libNimbraCS_QM.so", "libNimbraUtil_QM.so"})
    std::ofstream(Host(std::string(kActiveX) + "\\" + name), std::ios::binary) << library_;
  EXPECT_EQ(Recover(), kPlantedAnswer);
  EXPECT_EQ(ChangePassword(), kPlantedAnswer);
  EXPECT_EQ(Marks(), "comm=uacsvr integrity=0x3000 lib=libNimbraCS_QM.so\n"
                     "comm=uacsvr integrity=0x3000 lib=libNimbraUtil_QM.so\n");
}

// OpenSSL takes its provider folder and its configuration (provider and
// engine sections name libraries) from the environment. Named by a caller
// below high integrity, each loads the planted library in OpenSSL's own
// program at the caller's level; the broker, whose toolkit loads OpenSSL's
// providers as it starts, loads none of them, and its write still works.
TEST_F(PlantedLibrary, TheBrokersOpenSslTakesNoFolderOrConfigurationFromTheCaller) {
  const fs::path dir = marks_.path() / "openssl";
  fs::create_directories(dir);
  std::ofstream(dir / "legacy.so", std::ios::binary) << library_;
  std::ofstream(dir / "provider.so", std::ios::binary) << library_;
  std::ofstream(dir / "engine.so", std::ios::binary) << library_;
  std::ofstream(dir / "provider.cnf") << "openssl_conf = conf\n[conf]\nproviders = providers\n"
                                         "[providers]\nplanted = planted\n[planted]\nmodule = "
                                      << (dir / "provider.so").string() << "\nactivate = 1\n";
  std::ofstream(dir / "engine.cnf") << "openssl_conf = conf\n[conf]\nengines = engines\n"
                                       "[engines]\nplanted = planted\n[planted]\ndynamic_path = "
                                    << (dir / "engine.so").string() << "\n";
  const struct {
    const char* name;
    std::string value;
    const char* lib;
  } cases[] = {
      {"OPENSSL_MODULES", dir.string(), "legacy.so"},
      {"OPENSSL_CONF", (dir / "provider.cnf").string(), "provider.so"},
      {"OPENSSL_CONF", (dir / "engine.cnf").string(), "engine.so"},
  };
  bridge_test::FakeBin data{4, reinterpret_cast<unsigned char*>(const_cast<char*>("data"))};
  const std::string letter = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\Download\\letter.p7";
  fs::create_directories(Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\Download"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    nimbra::test::ScopedEnv named(c.name, c.value);
    fs::remove(mark_);
    // It fails once it has loaded the library, which has no entry OpenSSL looks for.
    nimbra::test::RunProgram({"openssl", "list", "-providers", "-provider", "legacy"});
    EXPECT_EQ(Marks(), std::string("comm=openssl integrity= lib=") + c.lib + "\n");
    fs::remove(mark_);
    while (GetpIUAC()) qvUACUnInitialize();
    ASSERT_EQ(qvUACInitialize(), 0);
    EXPECT_EQ(KTO_File_WriteBin4Vista(letter.c_str(), data.get()), 0);
    EXPECT_EQ(ReadHost(Host(letter)), "data");
    qvUACUnInitialize();
    EXPECT_EQ(Marks(), "");
  }
}

// The data folders under the product stay the broker's to write: the
// certificate storage, the downloads and the configuration, and the maker's
// folders on the way to them may be made on a machine the setup never ran on.
TEST_F(PlantedLibrary, TheProductsDataFoldersStayWritableThroughTheBroker) {
  fs::remove_all(Host(kMaker));
  for (const char* folder : {"C:\\Program Files\\Brenmoor", "C:\\Program Files\\Brenmoor\\TarvokWeb",
                             "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX",
                             "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\Download",
                             "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\conf",
                             "C:\\Program Files\\Brenmoor\\CertStorage"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(KTO_Directory_Create4Vista(folder), 0);
  }
  bridge_test::FakeBin data{4, reinterpret_cast<unsigned char*>(const_cast<char*>("data"))};
  for (const char* file : {"C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\Download\\letter.p7",
                           "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\conf\\provider.tbl",
                           "C:\\Program Files\\Brenmoor\\CertStorage\\cert.der"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(KTO_File_WriteBin4Vista(file, data.get()), 0);
    EXPECT_EQ(ReadHost(Host(file)), "data");
  }
  EXPECT_EQ(KTO_File_WriteBin4Vista("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\readme.txt", data.get()), -1);
}

}  // namespace
