// The viewer log (line format, levels, switching off, threads, the fatal exit)
// and the QMJ.cfg reader.
#include <gtest/gtest.h>

#include <QMRLib.h>
#include <machine_fixture.h>
#include <plat/base.h>
#include <plat/system.h>
#include <plat/text.h>
#include <zrqv_viewer_log.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "qmjUtil/qmj_config.h"
#include "test_pki.h"

namespace {

using nimbra::test::ScratchMachine;

using nimbra::test::ReadText;

class ViewerLog : public testing::Test {
 protected:
  void SetUp() override {
    zrqv::viewer_log_testing::Reset();
    std::filesystem::create_directories(machine_.Host("C:\\QMJ\\Log\\x").parent_path());
  }
  void TearDown() override { zrqv::viewer_log_testing::Reset(); }
  std::filesystem::path TodayFile(const char* prefix) {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    char name[64];
    std::snprintf(name, sizeof name, "%s%04d%02d%02d.log", prefix, t.wYear, t.wMonth, t.wDay);
    return machine_.Host(std::string("C:\\QMJ\\Log\\") + name);
  }
  ScratchMachine machine_;
};

TEST_F(ViewerLog, LineIsByteExact) {
  log_init("C:\\QMJ\\Log", "QMJ");
  zrqv_log_set_level(3);
  zrqv_log_message(ZRQV_LOG_INFO, "qmjSmime.cpp", 1234, "[CSMIME] %s %d", "parsed", 7);
  std::string text = ReadText(TodayFile("QMJ"));
  char tail[128];
  std::snprintf(tail, sizeof tail, "  P(%5d) T(%5d) ( INFO)\t[CSMIME] parsed 7 (qmjSmime.cpp : 1234) \n",
                int(GetCurrentProcessId()), int(GetCurrentThreadId()));
  ASSERT_EQ(text.size(), 8 + std::strlen(tail));
  EXPECT_TRUE(std::regex_match(text.substr(0, 8), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")));
  EXPECT_EQ(text.substr(8), tail);
}

TEST_F(ViewerLog, LevelsAndLongMessages) {
  log_init("C:\\QMJ\\Log", "L");
  EXPECT_EQ(zrqv_log_set_level(1), 1);
  for (int level : {0, 1, 2, 3, -1}) zrqv_log_message(level, "f.cpp", level, "level %d", level);
  zrqv_log_message(0, "f.cpp", 9, "%s", std::string(20000, 'a').c_str());
  std::string text = ReadText(TodayFile("L"));
  EXPECT_NE(text.find("( WARN)\tlevel 0 (f.cpp : 0)"), std::string::npos);
  EXPECT_NE(text.find("( INFO)\tlevel 1 (f.cpp : 1)"), std::string::npos);
  EXPECT_EQ(text.find("level 2"), std::string::npos);
  EXPECT_EQ(text.find("level 3"), std::string::npos);
  EXPECT_NE(text.find("(  LOG)\tlevel -1"), std::string::npos);
  EXPECT_NE(text.find("\t" + std::string(10239, 'a') + " (f.cpp : 9)"), std::string::npos);
}

TEST_F(ViewerLog, MissingFolderTurnsLoggingOffForGood) {
  zrqv_log_set_level(3);
  log_init("C:\\QMJ\\NoSuchFolder", "QMJ");
  log_init("C:\\QMJ\\Log", "QMJ");  // too late
  zrqv_log_message(0, "f.cpp", 1, "lost");
  EXPECT_FALSE(std::filesystem::exists(TodayFile("QMJ")));

  zrqv::viewer_log_testing::Reset();
  log_init("C:\\QMJ\\Log", "");  // an empty prefix turns it off as well
  zrqv_log_set_level(3);
  zrqv_log_message(0, "f.cpp", 1, "lost");
  EXPECT_FALSE(std::filesystem::exists(TodayFile("")));
}

TEST_F(ViewerLog, ThreadsWriteWholeLines) {
  log_init("C:\\QMJ\\Log", "T");
  zrqv_log_set_level(3);
  constexpr int kLines = 150;
  auto writer = [](char letter) {
    std::string body(3000, letter);
    for (int i = 0; i < kLines; ++i) zrqv_log_message(1, "t.cpp", i, "%s", body.c_str());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  std::istringstream lines(ReadText(TodayFile("T")));
  std::string line;
  int count[2] = {0, 0};
  std::regex whole("..:..:..  P\\( *[0-9]+\\) T\\( *[0-9]+\\) \\( INFO\\)\t(a{3000}|b{3000}) \\(t\\.cpp : [0-9]+\\) ");
  while (std::getline(lines, line)) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 80);
    ++count[line[line.find('\t') + 1] == 'b'];
  }
  EXPECT_EQ(count[0], kLines);
  EXPECT_EQ(count[1], kLines);
}

TEST_F(ViewerLog, FatalWritesItsLineAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this test's machine root
  log_init("C:\\QMJ\\Log", "F");
  zrqv_log_set_level(0);
  EXPECT_EXIT(zrqv_log_fatal("Memory allocation fail %d", 3), testing::ExitedWithCode(1), "");
  std::string text = ReadText(TodayFile("F"));
  EXPECT_NE(text.find("( WARN)\tMemory allocation fail 3 (zrqv_viewer_log.cpp : "), std::string::npos);
  EXPECT_EQ(text.find("( WARN)"), text.rfind("( WARN)"));  // one line, no second fatal call
}

TEST(ViewerPaths, ProgramFilesFromTheEnvironmentElseTheSystemDrive) {
  for (bool env : {true, false}) {
    nimbra::test::MachineSpec spec;
    spec.program_files_env = env;
    spec.system_drive = 'D';
    ScratchMachine machine(spec);
    char out[1024] = {};
    GetViewerProgramFilesDir(out);
    char want[1024] = {};
    if (env) GetEnvironmentVariableA("ProgramFiles", want, sizeof want);
    EXPECT_STREQ(out, env ? want : "D:\\Program Files");
  }
}

TEST(QmjConfig, ReadsKeysAsTheFileGivesThem) {
  const char* text =
      "LogLevel\t3\n"
      "LogDir    C:\\QMJ\\Log  \t \r\n"
      "logdir C:\\lower\n"
      "LogDirX C:\\longer\n"
      "LogFile QMJ_\n"
      "DefaultLoc   12abc\n"
      "DefaultDrv A:\n"
      "ShowSignDlg -4\n"
      "LogFile Viewer\n"  // the last value wins
      "Unknown 9\n";
  QmjConfig cfg;
  std::memset(&cfg, 0x5a, sizeof cfg);
  qmj::ParseQmjConfig(text, cfg);
  EXPECT_EQ(cfg.LogLevel, 3);
  EXPECT_STREQ(cfg.LogDir, "C:\\QMJ\\Log");
  EXPECT_STREQ(cfg.LogFile, "Viewer");
  EXPECT_EQ(cfg.DefaultLoc, 12);
  EXPECT_STREQ(cfg.DefaultDrv, "A:");
  EXPECT_EQ(cfg.ShowSignDlg, -4);
  EXPECT_EQ(cfg.reserved, 0);
}

TEST(QmjConfig, LongValuesStayInsideTheirFields) {
  struct Guarded {
    unsigned char before[32];
    QmjConfig cfg;
    unsigned char after[32];
  } g;
  std::memset(&g, 0x5a, sizeof g);
  std::string hangul = plat::Utf8ToAnsi("한글");  // two double-byte characters
  std::string file_value = "xy";
  while (file_value.size() < 300) file_value += hangul;
  std::string text = "LogFile " + file_value + "\nDefaultDrv " + std::string(40, 'D') + "\n" + "LogDir " +
                     std::string(600, 'L') + "\n";
  qmj::ParseQmjConfig(text, g.cfg);
  for (unsigned char c : g.before) ASSERT_EQ(c, 0x5a);
  for (unsigned char c : g.after) ASSERT_EQ(c, 0x5a);
  // Cut at a character boundary: 99 bytes would split a character.
  EXPECT_EQ(std::string(g.cfg.LogFile), file_value.substr(0, 98));
  EXPECT_EQ(std::string(g.cfg.DefaultDrv), std::string(11, 'D'));
  // A line ends after 511 characters: the directory keeps the first 504.
  EXPECT_EQ(std::string(g.cfg.LogDir), std::string(511 - 7, 'L'));
}

TEST(QmjConfig, ExportReadsTheFileByWindowsPath) {
  ScratchMachine machine;
  machine.PutFile("C:\\Program Files\\Brenmoor\\TarvokVelmora\\conf\\QMJ.cfg", "LogLevel 2\nLogFile QMJ\n");
  QmjConfig cfg;
  std::memset(&cfg, 0x5a, sizeof cfg);
  EXPECT_EQ(ReadConfig("C:\\Program Files\\Brenmoor\\TarvokVelmora\\conf\\QMJ.cfg", &cfg), 0);
  EXPECT_EQ(cfg.LogLevel, 2);
  EXPECT_STREQ(cfg.LogFile, "QMJ");
  std::memset(&cfg, 0x5a, sizeof cfg);
  EXPECT_EQ(ReadConfig("C:\\nowhere\\QMJ.cfg", &cfg), -1);
  QmjConfig zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&cfg, &zero, sizeof cfg), 0);
}

}  // namespace
