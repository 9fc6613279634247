// The library's set-up and files on throwaway machines: the Torvane.cfg
// readers, the log folder made at load, and icReader.inf.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/module.h>
#include <plat/winpath.h>

#include <QVSmartCard_QM.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "machine_fixture.h"
#include "planted_library.h"
#include "readers.h"
#include "scoped_env.h"
#include "setup.h"
#include "zrqv_log.h"

namespace fs = std::filesystem;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

namespace {

constexpr char kProduct[] = "\\Brenmoor\\TarvokWeb\\ActiveX\\";

// The profile as the machine answers for it.
std::string PerUser(ScratchMachine&) {
  char profile[MAX_PATH] = {};
  EXPECT_EQ(SHGetFolderPathA(0, CSIDL_PROFILE, 0, 0, profile), S_OK);
  return std::string(profile) + "\\AppData\\LocalLow";
}

std::string ReaderValue(const std::string& inf_host) {
  char buf[260] = {};
  auto win = plat::WinPathOf(inf_host);
  GetPrivateProfileStringA("ICCARD", "Reader", "<none>", buf, sizeof buf, win ? win->c_str() : "");
  return buf;
}

}  // namespace

TEST(ConfigFile, LinesBeginningWithTheKeyAndOneBlankSetTheValue) {
  struct Case {
    const char* key;
    std::string text;
    int value;
  } cases[] = {
      {"LogLevel", "LogLevel\t3\n", 3},
      {"LogLevel", "LogLevel 1\r\nLogLevel 2\r\n", 2},
      {"LogLevel", "LogLevel3\n", 0},
      {"LogLevel", "LogLevelX 3\n", 0},
      {"LogLevel", "loglevel 3\n", 0},
      {"LogLevel", "LogLevel   \t 7 trailing\n", 7},
      {"LogLevel", "LogLevel \n", 0},
      {"LogLevel", "", 0},
      {"Lang", "LogLevel 3\nLang 2", 2},
      {"Lang", "Lang 1\nLang\t2\n", 2},
      {"Lang", " Lang 2\n", 0},
      // A line is read 511 characters at a time: the rest counts as a line of its own.
      {"Lang", std::string(511, 'x') + "Lang 2\n", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(zrqv::ParseConfigValue(c.text, c.key), c.value) << c.key << ": " << c.text;
}

TEST(ConfigFile, TheLevelAndLanguageComeFromTheFileOfTheirWindowsVersion) {
  struct Case {
    MachineSpec::Os os;
    LANGID system_language;
    const char* content;  // nullptr: no file
    int level, lang;
    LANGID dialog;
  } cases[] = {
      {MachineSpec::Os::Win7, 1042, "LogLevel 3\nLang 2\n", 3, 2, 1033},
      {MachineSpec::Os::Win7, 1033, "Lang 1\n", 0, 1, 1042},
      {MachineSpec::Os::Win7, 1033, nullptr, -1, -1, 1033},
      {MachineSpec::Os::WinXP, 1042, "LogLevel\t2\nLang 5\n", 2, 5, 1042},
  };
  for (const auto& c : cases) {
    MachineSpec spec;
    spec.os = c.os;
    spec.language = c.system_language;
    ScratchMachine m(spec);
    bool nt6 = c.os == MachineSpec::Os::Win7;
    std::string base = nt6 ? PerUser(m) : "C:\\Program Files";
    if (c.content) m.PutFile(base + kProduct + "conf\\Torvane.cfg", c.content);
    SCOPED_TRACE(base);
    EXPECT_EQ(log_is_nt6(), nt6 ? 1 : 0);
    EXPECT_EQ(zrsc::IsNt6ForConfig(), nt6);
    EXPECT_EQ(log_read_level(), c.level);
    zrsc::RunLoadSetup();
    EXPECT_EQ(log_get_level(), c.level);
    EXPECT_EQ(zrsc::LangSetting(), c.lang);
    EXPECT_EQ(zrsc::DialogLanguage(), c.dialog);
  }
}

TEST(LogFolder, LoadingTheLibraryMakesTheChainOnNt6Only) {
  {
    ScratchMachine m;  // Windows 7
    fs::path chain = *plat::HostPath(PerUser(m) + kProduct + "log");
    ASSERT_FALSE(fs::exists(*plat::HostPath(PerUser(m) + "\\Brenmoor")));
    std::string out;
    ASSERT_EQ(nimbra::test::RunProgram({(nimbra::test::BuildBinDir() / "zrsc_load_probe").string()}, &out), 0);
    EXPECT_EQ(out, "OK\n");
    EXPECT_TRUE(fs::is_directory(chain));
    char dir[kLogPathSize] = {};
    EXPECT_EQ(log_get_log_dir(dir, sizeof dir), 0);
    EXPECT_EQ(std::string(dir), PerUser(m) + kProduct + "log");
    EXPECT_EQ(log_get_log_dir(dir, 10), 0);
    EXPECT_EQ(std::string(dir), (PerUser(m) + kProduct).substr(0, 9));
  }
  {
    MachineSpec xp;
    xp.os = MachineSpec::Os::WinXP;
    ScratchMachine m(xp);
    ASSERT_EQ(nimbra::test::RunProgram({(nimbra::test::BuildBinDir() / "zrsc_load_probe").string()}), 0);
    EXPECT_FALSE(fs::exists(*plat::HostPath(std::string("C:\\Program Files") + kProduct + "log")));
    char dir[kLogPathSize] = {};
    log_get_log_dir(dir, sizeof dir);
    EXPECT_EQ(std::string(dir), std::string("C:\\Program Files") + kProduct + "log");
  }
}

TEST(LogFolder, ProgramFilesFallsBackToTheSystemDrive) {
  MachineSpec spec;
  spec.program_files_env = false;
  spec.system_drive = 'D';
  ScratchMachine m(spec);
  char out[kLogPathSize] = "unchanged";
  log_get_program_files_dir(out);
  EXPECT_STREQ(out, "D:\\Program Files");
}

TEST(ReaderFile, RememberedReaderFollowsWhereTheMachineLetsItWrite) {
  struct Case {
    MachineSpec::Os os;
    DWORD integrity;
    bool virtualization;
    bool written, virtualized;
  } cases[] = {
      {MachineSpec::Os::WinXP, plat::kIntegrityMedium, false, true, false},
      {MachineSpec::Os::Win7, plat::kIntegrityHigh, false, true, false},
      {MachineSpec::Os::Win7, plat::kIntegrityMedium, false, false, false},
      {MachineSpec::Os::Win7, plat::kIntegrityMedium, true, false, true},
  };
  for (const auto& c : cases) {
    ScratchMachine m(nimbra::test::SpecAt(c.os, c.integrity));
    m.config().virtualization = c.virtualization;
    m.Apply();
    std::string inf = std::string("C:\\Program Files") + kProduct + "temp\\icReader.inf";
    fs::path host = m.Host(inf);  // the folder exists, as the installation leaves it
    SCOPED_TRACE(testing::Message() << int(c.os) << " " << std::hex << c.integrity << " " << c.virtualization);
    EXPECT_EQ(zrsc::ReaderInfPath(), inf);
    EXPECT_EQ(ZRSC_SetCardReader("Reader One 00 00"), 0);  // never reports a failure
    EXPECT_EQ(fs::exists(host), c.written);
    auto store = plat::VirtualStorePath(*plat::ParseWinPath(inf));
    EXPECT_EQ(store && fs::exists(*plat::HostPath(*store)), c.virtualized);
    // Where the file cannot take it, the process keeps the choice: its next
    // connect reaches the same reader without asking.
    EXPECT_EQ(zrsc::RememberedReader(), "Reader One 00 00");
    EXPECT_EQ(ZRSC_SetCardReader(""), 0);
    EXPECT_EQ(zrsc::RememberedReader(), "");
    if (c.written) {
      EXPECT_EQ(ReaderValue(host.string()), "");
    }
    EXPECT_EQ(ZRSC_SetCardReader(nullptr), 0);
    EXPECT_FALSE(fs::exists(host));
    EXPECT_EQ(zrsc::RememberedReader(), "");
  }
}

namespace {

// The card calls reach the system's smart-card service, never a module of its
// name the process loaded from elsewhere (here from the current folder)
// before the first card call. Run alone in a process of its own (the case
// below), where nothing has asked for the system module yet.
TEST(SmartCardService, DISABLED_PlantedServiceProbe) {
  ScratchMachine machine;
  nimbra::test::PlantedLibrary planted(machine, nimbra::test::BuildFakesDir() / "libfake_planted.so", "winscard.dll");
  ASSERT_TRUE(planted.ok());
  HMODULE other = LoadLibraryA(planted.path("winscard.dll").c_str());
  ASSERT_NE(other, HMODULE{0});
  // No service answers (the test's socket leads nowhere): the card is not reached.
  EXPECT_EQ(ZRSC_ConnectCard2(), ZRSC_ERR_CONNECT_FAIL);
  EXPECT_TRUE(FreeLibrary(other));
}

TEST(SmartCardService, AModuleOfItsNameFromElsewhereIsNeverCalled) {
  nimbra::test::TempDir scratch;
  const fs::path mark = scratch.path() / "mark";
  nimbra::test::ScopedEnv marks("NIMBRA_FAKE_PLANTED_MARK", mark.string());
  // pcsc-lite's socket: one that leads nowhere, so no host's service is asked.
  nimbra::test::ScopedEnv socket("PCSCLITE_CSOCK_NAME", (scratch.path() / "none.comm").string());
  // The probe runs whole in its child: a shard of this run must not hand it on.
  nimbra::test::ScopedEnv unsharded("GTEST_TOTAL_SHARDS", nullptr), unindexed("GTEST_SHARD_INDEX", nullptr);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string out;
  EXPECT_EQ(nimbra::test::RunProgram({self, "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=SmartCardService.DISABLED_PlantedServiceProbe"},
                                     &out),
            0)
      << out;
  EXPECT_NE(out.find("[       OK ] SmartCardService.DISABLED_PlantedServiceProbe"), std::string::npos) << out;
  std::stringstream marked;
  marked << std::ifstream(mark).rdbuf();
  EXPECT_NE(marked.str().find("lib=libwinscard.so"), std::string::npos) << "the child never loaded it";
  EXPECT_EQ(marked.str().find("call="), std::string::npos) << marked.str();
}

}  // namespace
