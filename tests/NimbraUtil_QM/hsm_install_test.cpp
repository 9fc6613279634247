// The token driver check against a loopback server holding the signed token
// list, a USB fixture tree in the machine root and the recording opener in
// place of the browser: the page opened, the codes of the failures, and lists
// the national root does not vouch for.
#include <plat/fs.h>
#include <plat/machine.h>
#include <plat/registry.h>
#include <tarvok/st.h>

#include <array>
#include <chrono>

#include "http_server.h"
#include "zrqv_util/hsm_install.h"
#include "trust_fixture.h"

namespace {

using namespace trusttest;
using nimbra::test::HttpReply;
using nimbra::test::LoopbackHttpServer;

TEST(TokenDriverRules, VersionsAndSystems) {
  struct VersionCase {
    const char *a, *b;
    int sign;
  } versions[] = {{"1.0.2.3", "1.0.2.3", 0}, {"1.0.10", "1.0.9.9", 1}, {"2", "2.0.0.0", 0},
                  {"1.2", "1.10", -1},       {"", "9.9", 0},          {"1.2.3.4.9", "1.2.3.4", 0}};
  for (auto c : versions) {
    int r = util::trust::CompareVersions(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  struct OsCase {
    const char* text;
    int code;
    bool match;
  } systems[] = {{"Windows Vista", 11, true},  {"Windows 7", 11, true},      {"Windows Vista", 12, false},
                 {"windows xp,Windows 2000", 7, true}, {"XP", 8, false},   {"Windows XP", 11, false},
                 {"Windows NT 4.0", 5, true},  {"Windows 2008", 10, true}, {"Linux 7", 11, false}};
  for (auto c : systems) EXPECT_EQ(util::trust::NamesSystem(c.text, c.code), c.match) << c.text << " " << c.code;
}

struct ListPki {
  TestCa root{PkiDir("hsmroot"), "/C=KR/O=KISA/CN=Token Root"};
  TestCa other{PkiDir("hsmother"), "/C=KR/O=KISA/CN=Token Root"};
};
ListPki& GetListPki() {
  static ListPki* p = new ListPki;
  return *p;
}

class DriverInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p.root.ok() && p.other.ok());
    machine.config().shell_opener = (nimbra::test::BuildBinDir() / "shell_recorder").string();
    machine.Apply();
    setenv("NIMBRA_SHELL_RECORD", record.c_str(), 1);
    Setting("TokenListRootCert", "test_root_7.der");
    Setting("TokenListHost", "127.0.0.1:" + std::to_string(server.port()));
    machine.PutFile("C:\\Program Files\\NPKI\\KISA\\test_root_7.der",
                    std::string(p.root.cert().der.begin(), p.root.cert().der.end()));
    Usb("usb1", "1d6b", "0002");  // the root hub is never a token
  }
  ~DriverInstall() override { unsetenv("NIMBRA_SHELL_RECORD"); }

  static void Setting(const char* name, const std::string& value) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraUtil", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr), ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
    RegCloseKey(key);
  }
  void Usb(const std::string& name, const char* vid, const char* pid) {
    fs::path dir = machine.root() / "sys" / "bus" / "usb" / "devices" / name;
    WriteText(dir / "idVendor", std::string(vid) + "\n");
    WriteText(dir / "idProduct", std::string(pid) + "\n");
  }
  // The token list: one entry per prefix with one record (OS text, version, page), signed by `by`.
  void List(const std::vector<std::array<const char*, 4>>& rows, const TestCa& by) {
    std::vector<KTO_ST_OS_RECORD> recs(rows.size());
    std::vector<KTO_ST_ENTRY> entries(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      recs[i] = {const_cast<char*>(rows[i][1]), const_cast<char*>(rows[i][2]), const_cast<char*>(rows[i][3]), nullptr};
      entries[i] = {const_cast<char*>(rows[i][0]), &recs[i], i + 1 < rows.size() ? &entries[i + 1] : nullptr};
    }
    tarvok::OwnedBin body;
    ASSERT_EQ(KTO_ST_EncodeTokenList(body.get(), entries.data()), 0);
    fs::path in = tmp.path() / "list.body", out = tmp.path() / "hsm.der";
    WriteText(in, std::string(reinterpret_cast<char*>(body.get()->data), body.get()->length));
    ASSERT_EQ(nimbra::test::RunProgram({"openssl", "cms", "-sign", "-nodetach", "-binary", "-econtent_type",
                                        KTO_ST_TOKEN_LIST_OID, "-in", in.string(), "-signer", by.cert().cert_pem.string(),
                                        "-inkey", by.cert().key_pem.string(), "-outform", "DER", "-out", out.string()}), 0);
    auto bytes = nimbra::test::ReadBytes(out);
    served = std::string(bytes.begin(), bytes.end());
  }
  int Run() {
    code = 0;
    message[0] = 0;
    return ZRQV_HSM_AutoDriverInstall(0, &code, message);
  }
  // The address the opener was handed (waits for it), or "" when none comes.
  std::string Opened() {
    if (!nimbra::test::WaitUntil([&] { return fs::exists(record); }, std::chrono::seconds(60))) return "";
    auto bytes = nimbra::test::ReadBytes(record);
    std::string rec(bytes.begin(), bytes.end());
    size_t first = rec.find('\0');
    return first == std::string::npos ? "" : std::string(rec.c_str() + first + 1);
  }
  fs::path TempList() {
    char temp[MAX_PATH] = {};
    GetNimbraTempPath(temp, sizeof temp);
    std::string t = temp;
    if (!t.empty() && t.back() != '\\') t += '\\';
    return machine.Host(t + "hsm.der");
  }

  ListPki& p = GetListPki();
  nimbra::test::ScratchMachine machine{HighMachine()};
  nimbra::test::TempDir tmp;
  fs::path record = tmp.path() / "opened";
  std::string served;
  bool missing = false;
  LoopbackHttpServer server{[this](const std::string&, const std::string& path) {
    if (missing || path != "/certs/hsm.der") return HttpReply{404, "<html>HTTP Status 404 - /certs/hsm.der</html>"};
    return HttpReply{200, served};
  }};
  int code = 0;
  char message[1024] = {};
};

TEST_F(DriverInstall, OpensThePageOfTheFirstMatchingToken) {
  Usb("1-2", "04e8", "0007");
  List({{"VID_1234", "Windows 7", "1.0", "http://vendor.example/other"},
        {"VID_04E8", "Windows XP,Windows Vista", "9.9.9.9", "http://vendor.example/driver"}},
       p.root);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Opened(), "http://vendor.example/driver");
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /certs/hsm.der"});
  EXPECT_TRUE(fs::exists(TempList()));
}

TEST_F(DriverInstall, NoListedTokenOpensTheSiteWith5011) {
  Usb("1-2", "0aaa", "0001");
  List({{"VID_04E8", "Windows 7", "1.0", "http://vendor.example/driver"}}, p.root);
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(code, 5011);
  EXPECT_EQ(Opened(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");
}

TEST_F(DriverInstall, ListsTheRootDoesNotVouchForAreRefused) {
  Usb("1-2", "04e8", "0007");
  List({{"VID_04E8", "Windows 7", "1.0", "http://evil.example/driver"}}, p.other);
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(code, 5012);
  served = "not a signed list";
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(code, 5012);
  EXPECT_FALSE(fs::exists(record));  // no page from an unchecked list
}

TEST_F(DriverInstall, DownloadFailures) {
  missing = true;
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(code, 5006);
  EXPECT_NE(std::string(message).find("hsm.der"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(TempList()));

  missing = false;
  List({{"VID_04E8", "Windows 7", "1.0", "http://vendor.example/driver"}}, p.root);
  fs::remove(machine.Host("C:\\Program Files\\NPKI\\KISA\\test_root_7.der"));
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(code, 5008);

  int closed;
  {
    LoopbackHttpServer gone([](const std::string&, const std::string&) { return HttpReply{}; });
    closed = gone.port();
  }
  Setting("TokenListHost", "127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(code, 5004);
  EXPECT_NE(std::string(message).find("/certs/test/HSM.der"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(DriverInstall, TheCheckedTokenStopsWhenItsDriverIsCurrent) {
  Usb("1-2", "04e8", "0007");
  const std::string dir = "C:\\Program Files\\Token";
  fs::create_directories(machine.Host(dir));
  fs::create_symlink(fs::path(NIMBRA_FAKES_DIR) / "libfakequell_1_0_0_3.so", machine.Host(dir) / "libquell.so");
  char system[MAX_PATH] = {};
  GetSystemDirectoryA(system, sizeof system);
  machine.PutFile(std::string(system) + "\\npki_pkcs11.cnf",
                  "[PKCS#11.Driver]\r\nDriver=Vid_04e8&Pid_0007\r\n[Vid_04e8&Pid_0007]\r\nName=" + dir + "\\quell.dll\r\n");
  char version[32] = {};
  EXPECT_EQ(util::trust::GetLibVerInfo((dir + "\\quell.dll").c_str(), version, sizeof version), 0);
  EXPECT_STREQ(version, "1.0.0.3");
  EXPECT_EQ(util::trust::GetLibVerInfo((dir + "\\none.dll").c_str(), version, sizeof version), -1);

  List({{"Vid_04e8&Pid_0007", "Windows 7", "1.0.0.3", "http://vendor.example/driver"}}, p.root);
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(code, 5016);
  EXPECT_FALSE(fs::exists(record));
  List({{"Vid_04e8&Pid_0007", "Windows 7", "1.0.1", "http://vendor.example/newer"}}, p.root);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Opened(), "http://vendor.example/newer");
}

}  // namespace
