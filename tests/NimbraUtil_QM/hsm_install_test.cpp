// The token driver check against a loopback server holding the signed token
// list, a USB fixture tree in the machine root and the recording opener in
// place of the browser: the page opened, the codes of the failures, and lists
// the national root does not vouch for.
#include "ansi_text.h"
#include "driver_install_fixture.h"
#include "write_fault.h"

namespace {

using namespace trusttest;

// Both rules are called directly with plain texts and numbers, so this case needs no server, USB
// tree or signed list.
TEST(TokenDriverRules, VersionsAndSystems) {
  struct VersionCase {
    const char *a, *b;
    int sign;
  } versions[] = {{"1.0.2.3", "1.0.2.3", 0}, {"1.0.10", "1.0.9.9", 1}, {"2", "2.0.0.0", 0},
                  {"1.2", "1.10", -1},       {"", "9.9", 0},          {"1.2.3.4.9", "1.2.3.4", 0}};
  for (auto c : versions) {
    int r = util::trust::CompareVersions(c.a, c.b);
    // The comparison promises a sign and no particular size, so the result is reduced to -1, 0 or
    // 1 before it is compared.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  // One code may answer to several names: 11 is matched by Windows Vista and by Windows 7. A row's
  // text may list systems with commas and in any case, but a bare XP without the word Windows
  // matches nothing here.
  struct OsCase {
    const char* text;
    int code;
    bool match;
  } systems[] = {{"Windows Vista", 11, true},  {"Windows 7", 11, true},      {"Windows Vista", 12, false},
                 {"windows xp,Windows 2000", 7, true}, {"XP", 8, false},   {"Windows XP", 11, false},
                 {"Windows NT 4.0", 5, true},  {"Windows 2008", 10, true}, {"Linux 7", 11, false}};
  for (auto c : systems) EXPECT_EQ(util::trust::NamesSystem(c.text, c.code), c.match) << c.text << " " << c.code;
}

// The first row names a token that is not plugged in and has to be skipped. The second matches on
// the vendor part alone, and VID_04E8 is found although the USB tree spells it 04e8.
TEST_F(DriverInstall, OpensThePageOfTheFirstMatchingToken) {
  Usb("1-2", "04e8", "0007");
  List({{"VID_1234", "Windows 7", "1.0", "http://vendor.example/other"},
        {"VID_04E8", "Windows XP,Windows Vista", "9.9.9.9", "http://vendor.example/driver"}},
       p.root);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Opened(), "http://vendor.example/driver");
  // The signed list is the one thing fetched from the server; the vendor's page goes to the opener
  // as an address and is not requested here.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /certs/hsm.der"});
  EXPECT_TRUE(fs::exists(TempList()));
}

TEST_F(DriverInstall, NoListedTokenOpensTheSiteWith5011) {
  Usb("1-2", "0aaa", "0001");
  List({{"VID_04E8", "Windows 7", "1.0", "http://vendor.example/driver"}}, p.root);
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(code, ZRQV_ERR_HSM_NO_TOKEN);
  // The call reports failure and still opens a page, the front page of the list's own server, so a
  // -1 alone does not mean that nothing was opened.
  EXPECT_EQ(Opened(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");
}

TEST_F(DriverInstall, ListsTheRootDoesNotVouchForAreRefused) {
  Usb("1-2", "04e8", "0007");
  List({{"VID_04E8", "Windows 7", "1.0", "http://evil.example/driver"}}, p.other);
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(code, ZRQV_ERR_HSM_LIST);
  // The second refusal is for bytes that are no signed message at all; it gives the same code as a
  // list signed under another root.
  served = "not a signed list";
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(code, ZRQV_ERR_HSM_LIST);
  EXPECT_FALSE(fs::exists(record));  // no page from an unchecked list
}

TEST_F(DriverInstall, DownloadFailures) {
  missing = true;
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(code, ZRQV_ERR_HSM_NOT_FOUND);
  EXPECT_NE(std::string(message).find("hsm.der"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(TempList()));

  // This list is good and is signed under the expected root, so the removed root certificate file
  // is the sole cause of the failure, and it has a code of its own.
  missing = false;
  List({{"VID_04E8", "Windows 7", "1.0", "http://vendor.example/driver"}}, p.root);
  fs::remove(machine.Host("C:\\Program Files\\NPKI\\KISA\\test_root_7.der"));
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(code, ZRQV_ERR_HSM_ROOT_CERT);

  // The server lives just long enough to be given a port. Once the block ends nothing listens
  // there, so the request below fails to connect instead of getting an error answer.
  int closed;
  {
    LoopbackHttpServer gone([](const std::string&, const std::string&) { return HttpReply{}; });
    closed = gone.port();
  }
  Setting("TokenListHost", "127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(code, ZRQV_ERR_HSM_REQUEST);
  EXPECT_NE(std::string(message).find("/certs/test/HSM.der"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(record));
}

// The disk fills while the downloaded list is written: the list of an earlier
// check stays byte for byte with nothing beside it, the call fails with the
// download file's code, and no page is opened.
TEST_F(DriverInstall, AListWriteFailingMidwayKeepsTheEarlierListAndFails) {
  List({{"VID_04E8", "Windows 7", "1.0", "http://vendor.example/driver"}}, p.root);
  fs::create_directories(TempList().parent_path());
  WriteText(TempList(), "the list of an earlier check");
  const auto before = nimbra::test::TreeBytes(TempList().parent_path());
  {
    // The fault is confined to the call, so the snapshot comparison after the block reads the
    // folder without it.
    nimbra::test::ScopedWriteFault fault({0, 100, false});
    EXPECT_EQ(Run(), -1);
  }
  EXPECT_EQ(code, ZRQV_ERR_HSM_CREATE);
  EXPECT_EQ(nimbra::test::TreeBytes(TempList().parent_path()), before);
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(DriverInstall, TheCheckedTokenStopsWhenItsDriverIsCurrent) {
  Usb("1-2", "04e8", "0007");
  const std::string dir = "C:\\Program Files\\Token";
  fs::create_directories(machine.Host(dir));
  // The machine's quell.dll is backed by libquell.so in the same folder, here a link to a fake
  // library that reports version 1.0.0.3.
  fs::create_symlink(nimbra::test::BuildFakesDir() / "libfakequell_1_0_0_3.so", machine.Host(dir) / "libquell.so");
  char system[MAX_PATH] = {};
  GetSystemDirectoryA(system, sizeof system);
  // The driver file ties a token id to its library: the Driver entry names a section, and that
  // section's Name gives the path whose version is compared with the list's.
  machine.PutFile(std::string(system) + "\\npki_pkcs11.cnf",
                  "[PKCS#11.Driver]\r\nDriver=Vid_04e8&Pid_0007\r\n[Vid_04e8&Pid_0007]\r\nName=" + dir + "\\quell.dll\r\n");
  char version[32] = {};
  EXPECT_EQ(util::trust::GetLibVerInfo((dir + "\\quell.dll").c_str(), version, sizeof version), 0);
  EXPECT_STREQ(version, "1.0.0.3");
  EXPECT_EQ(util::trust::GetLibVerInfo((dir + "\\none.dll").c_str(), version, sizeof version), -1);

  List({{"Vid_04e8&Pid_0007", "Windows 7", "1.0.0.3", "http://vendor.example/driver"}}, p.root);
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(code, ZRQV_ERR_HSM_CURRENT);
  EXPECT_NE(std::string(message).find(ZRQV_GetLanguage() == 1042 ? A("최신 버전") : "already current"),
            std::string::npos)
      << "the answer 1 comes with its message: " << message;
  EXPECT_FALSE(fs::exists(record));
  List({{"Vid_04e8&Pid_0007", "Windows 7", "1.0.1", "http://vendor.example/newer"}}, p.root);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Opened(), "http://vendor.example/newer");
}

}  // namespace
