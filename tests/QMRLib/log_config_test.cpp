// The viewer log (line format, levels, switching off, threads, the fatal exit)
// and the QMJ.cfg reader.
#include <gtest/gtest.h>

#include <QMRLib.h>
#include <machine_fixture.h>
#include <plat/base.h>
#include <plat/module.h>
#include <program_files.h>
#include <scoped_env.h>
#include <plat/system.h>
#include <plat/text.h>
#include <zrqv_viewer_log.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "engine_fixture.h"
#include "qmjUtil/qmj_config.h"
#include "qmjUtil/utility.h"
#include "test_pki.h"

namespace {

using nimbra::test::ScratchMachine;

using nimbra::test::ReadText;

// Resets the log before and after each test, because its state belongs to the process: a folder, a
// level or a switched-off log left by one test would otherwise carry over into the next.
class ViewerLog : public testing::Test {
 protected:
  void SetUp() override {
    zrqv::viewer_log_testing::Reset();
    // The trailing "x" only gives parent_path() something to drop, so that the Log folder itself
    // is made. It must exist before log_init, which switches the log off for a folder it can't
    // find.
    std::filesystem::create_directories(machine_.Host("C:\\QMJ\\Log\\x").parent_path());
  }
  void TearDown() override { zrqv::viewer_log_testing::Reset(); }
  // Builds the host path of the file the log writes today: the prefix, then the local date as
  // YYYYMMDD. Prefix "QMJ" on 5 March 2024 gives QMJ20240305.log.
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
  // The process and thread numbers are padded to five columns, and the line ends with a space
  // before its line feed. Both are part of the format being held.
  std::snprintf(tail, sizeof tail, "  P(%5d) T(%5d) ( INFO)\t[CSMIME] parsed 7 (qmjSmime.cpp : 1234) \n",
                int(GetCurrentProcessId()), int(GetCurrentThreadId()));
  // The first 8 bytes are the time, HH:MM:SS. The length is asserted first, so that both substr
  // calls below have their bytes to work on.
  ASSERT_EQ(text.size(), 8 + std::strlen(tail));
  // The time can't be known in advance, so only its shape is checked. The seconds may start with
  // 6, which lets a leap second through.
  EXPECT_TRUE(std::regex_match(text.substr(0, 8), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")));
  EXPECT_EQ(text.substr(8), tail);
}

TEST_F(ViewerLog, LevelsAndLongMessages) {
  log_init("C:\\QMJ\\Log", "L");
  EXPECT_EQ(zrqv_log_set_level(1), 1);
  // With the level at 1, messages 0 and 1 are written and 2 and 3 are dropped, while -1 passes and
  // is labelled LOG. The level is also given as the source line, so each expected text carries it
  // twice.
  for (int level : {0, 1, 2, 3, -1}) zrqv_log_message(level, "f.cpp", level, "level %d", level);
  zrqv_log_message(0, "f.cpp", 9, "%s", std::string(20000, 'a').c_str());
  std::string text = ReadText(TodayFile("L"));
  EXPECT_NE(text.find("( WARN)\tlevel 0 (f.cpp : 0)"), std::string::npos);
  EXPECT_NE(text.find("( INFO)\tlevel 1 (f.cpp : 1)"), std::string::npos);
  EXPECT_EQ(text.find("level 2"), std::string::npos);
  EXPECT_EQ(text.find("level 3"), std::string::npos);
  EXPECT_NE(text.find("(  LOG)\tlevel -1"), std::string::npos);
  // The tab before the run and the space after it pin the length: of the 20000 characters exactly
  // 10239 are kept, and the source position still follows them.
  EXPECT_NE(text.find("\t" + std::string(10239, 'a') + " (f.cpp : 9)"), std::string::npos);
}

TEST_F(ViewerLog, MissingFolderTurnsLoggingOffForGood) {
  zrqv_log_set_level(3);
  // SetUp makes only C:\QMJ\Log, so this start fails. The failure sticks: the next log_init names
  // a good folder and still changes nothing.
  log_init("C:\\QMJ\\NoSuchFolder", "QMJ");
  log_init("C:\\QMJ\\Log", "QMJ");  // too late
  zrqv_log_message(0, "f.cpp", 1, "lost");
  EXPECT_FALSE(std::filesystem::exists(TodayFile("QMJ")));

  // Only a reset brings the log back after a failed start. Without it the check of the empty
  // prefix would pass whatever log_init did with that prefix.
  zrqv::viewer_log_testing::Reset();
  log_init("C:\\QMJ\\Log", "");  // an empty prefix turns it off as well
  zrqv_log_set_level(3);
  zrqv_log_message(0, "f.cpp", 1, "lost");
  // With an empty prefix the file would be named by the date alone, so that is the name looked
  // for.
  EXPECT_FALSE(std::filesystem::exists(TodayFile("")));
}

TEST_F(ViewerLog, ThreadsWriteWholeLines) {
  log_init("C:\\QMJ\\Log", "T");
  zrqv_log_set_level(3);
  constexpr int kLines = 150;
  auto writer = [](char letter) {
    // A body of one repeated letter makes mixing visible: a line broken into by the other thread
    // can't match 3000 equal letters in a row.
    std::string body(3000, letter);
    for (int i = 0; i < kLines; ++i) zrqv_log_message(1, "t.cpp", i, "%s", body.c_str());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  // Both writers must be done before the file is read, or the counts below would come up short.
  a.join();
  b.join();
  std::istringstream lines(ReadText(TodayFile("T")));
  std::string line;
  int count[2] = {0, 0};
  // Time, process, thread and source line are left open, but the body must be wholly a's or wholly
  // b's. getline takes the line feed away, so the pattern ends with the space before it.
  std::regex whole("..:..:..  P\\( *[0-9]+\\) T\\( *[0-9]+\\) \\( INFO\\)\t(a{3000}|b{3000}) \\(t\\.cpp : [0-9]+\\) ");
  while (std::getline(lines, line)) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 80);
    // The character after the tab is the body's first letter. The comparison gives 0 for 'a' and 1
    // for 'b', which picks the counter.
    ++count[line[line.find('\t') + 1] == 'b'];
  }
  EXPECT_EQ(count[0], kLines);
  EXPECT_EQ(count[1], kLines);
}

TEST_F(ViewerLog, FatalWritesItsLineAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this test's machine root
  log_init("C:\\QMJ\\Log", "F");
  // The fatal line is labelled WARN, as level 0 messages are, so it must come through even at the
  // lowest level set here.
  zrqv_log_set_level(0);
  // The call runs and exits in a child process. The line it wrote is then read from the file by
  // the parent, and the empty pattern accepts whatever the child printed to stderr.
  EXPECT_EXIT(zrqv_log_fatal("Memory allocation fail %d", 3), testing::ExitedWithCode(1), "");
  std::string text = ReadText(TodayFile("F"));
  // The logger's own source line is left open after the colon, so that edits to that source don't
  // break this test.
  EXPECT_NE(text.find("( WARN)\tMemory allocation fail 3 (zrqv_viewer_log.cpp : "), std::string::npos);
  EXPECT_EQ(text.find("( WARN)"), text.rfind("( WARN)"));  // one line, no second fatal call
}

// A machine whose system drive is D:, with or without "ProgramFiles" set.
nimbra::test::MachineSpec DriveDMachine(bool program_files_env) {
  nimbra::test::MachineSpec spec;
  spec.program_files_env = program_files_env;
  spec.system_drive = 'D';
  return spec;
}

TEST(ViewerPaths, ProgramFilesFromTheEnvironmentElseTheSystemDrive) {
  for (bool env : {true, false}) {
    ScratchMachine machine(DriveDMachine(env));
    char out[1024] = {};
    GetViewerProgramFilesDir(out);
    char want[1024] = {};
    // The expected folder is read from the same environment instead of being spelled out, so the
    // test holds for whatever value the machine sets.
    if (env) GetEnvironmentVariableA("ProgramFiles", want, sizeof want);
    EXPECT_STREQ(out, env ? want : "D:\\Program Files");
  }
}

TEST(ProductPaths, FoldersFollowTheProgramFilesFolder) {
  for (bool env : {true, false}) {
    ScratchMachine machine(DriveDMachine(env));
    const std::string pf = zrqv::ProgramFilesDir();
    // With an empty folder the comparisons below would still agree with each other, so it is ruled
    // out first.
    ASSERT_FALSE(pf.empty());
    if (!env) {
      EXPECT_EQ(pf, "D:\\Program Files");
    }
    // ProductDir ends with a backslash and file names are appended to it directly. The other two
    // folders end without one.
    EXPECT_EQ(zrqv::ProductDir(), pf + "\\Brenmoor\\TarvokWeb\\ActiveX\\");
    EXPECT_EQ(zrqv::CertStorageDir(pf), pf + "\\Brenmoor\\CertStorage");
    EXPECT_EQ(zrqv::ViewerDir(pf), pf + "\\Brenmoor\\QMJ");
  }
}

TEST(ProductPaths, MakingASubFolderMakesEveryStepAndKeepsWhatIsThere) {
  ScratchMachine machine;
  // Placing this file creates the Brenmoor folder, so MakeProductSubDir finds its first step
  // already there and has to make only the rest.
  machine.PutFile("C:\\Users\\u\\Brenmoor\\keep.txt", "kept");
  EXPECT_EQ(zrqv::MakeProductSubDir("C:\\Users\\u", "log"), "C:\\Users\\u\\Brenmoor\\TarvokWeb\\ActiveX\\log");
  EXPECT_TRUE(std::filesystem::is_directory(machine.Host("C:\\Users\\u\\Brenmoor\\TarvokWeb\\ActiveX\\log")));
  EXPECT_EQ(ReadText(machine.Host("C:\\Users\\u\\Brenmoor\\keep.txt")), "kept");
}

// A library of the product is its copy in the product folder, never one the
// loader would find by name elsewhere (the build's own NimbraUtil_QM is on
// the search path here).
TEST(ProductPaths, LoadsOnlyTheProductFoldersCopyByItsFullPath) {
  ScratchMachine machine;
  // The product folder holds no copy yet, so the answer is 0 although the loader could find this
  // library by its bare name.
  EXPECT_EQ(zrqv::LoadProductLibrary("NimbraUtil_QM.dll"), HMODULE{0});
  EXPECT_EQ(zrqv::LoadProductLibrary(nullptr), HMODULE{0});
  EXPECT_EQ(zrqv::LoadProductLibrary(""), HMODULE{0});

  const std::string dir = zrqv::ProductDir();
  // The file on disk is libNimbraUI_QM.so while callers ask for NimbraUI_QM.dll: the platform maps
  // the Windows name to the host's.
  std::filesystem::path to = machine.Host(dir + "libNimbraUI_QM.so");
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUI_QM.so", to);
  HMODULE m = zrqv::LoadProductLibrary("NimbraUI_QM.dll");
  ASSERT_NE(m, HMODULE{0});
  char file[1024] = {};
  GetModuleFileNameA(m, file, sizeof file);
  // The module reports the Windows path it was asked for by, not the host file. Case is ignored,
  // as it is in Windows paths.
  EXPECT_STRCASEEQ(file, (dir + "NimbraUI_QM.dll").c_str());
  FreeLibrary(m);
}

// Disabled because it is no case of its own: the case below runs it alone,
// in a process of its own under each NIMBRA_TRACE (a process reads its trace
// channels when it first traces), and judges what it prints. What the probe
// checks itself: whatever the engine traced for it is its one line.
TEST(TraceProbe, DISABLED_PrintsWhatOneEngineLogLineTraces) {
  testing::internal::CaptureStderr();
  qmj::CsmimeTrace("probe %d", 7);  // a log line of the engine's own sources, at TRACE
  const std::string traced = testing::internal::GetCapturedStderr();
  std::printf("<<%s>>\n", traced.c_str());
  // Empty output is accepted because the channel may be off. Whether the line should have come is
  // judged by the test that starts this process.
  EXPECT_TRUE(traced.empty() || traced.find("[CSMIME] probe 7\n") != std::string::npos) << traced;
}

TEST(Tracing, TheEnginesLogLinesGoToItsOwnChannelWhateverTheLogLevel) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Stops at the bracket before the source line number, so that edits to utility.cpp don't break
  // the search.
  const std::string line = "[nimbra:QMRLib] TRACE utility.cpp(";
  struct Case {
    const char* trace;
    bool shown;
  } cases[] = {{"QMRLib", true}, {"fs, QMRLib", true}, {"all", true}, {"QMRUI,fs", false}, {nullptr, false}};
  // The probe runs whole in its child: a shard of this run must not hand it on.
  nimbra::test::ScopedEnv unsharded("GTEST_TOTAL_SHARDS", nullptr), unindexed("GTEST_SHARD_INDEX", nullptr);
  for (const Case& c : cases) {
    nimbra::test::ScopedEnv env("NIMBRA_TRACE", c.trace);
    std::string out;
    // Exit code 0 also means that the probe's own check held. The filter alone isn't enough, since
    // a disabled test runs only with the extra flag.
    ASSERT_EQ(nimbra::test::RunProgram({self, "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=TraceProbe.DISABLED_PrintsWhatOneEngineLogLineTraces"},
                                       &out),
              0);
    const size_t at = out.find(line);
    EXPECT_EQ(at != std::string::npos, c.shown) << (c.trace ? c.trace : "(unset)") << "\n" << out;
    if (c.shown && at != std::string::npos) {
      // The search starts at the trace prefix, so the message must follow the prefix and not
      // merely appear somewhere in the output.
      EXPECT_NE(out.find("[CSMIME] probe 7\n", at), std::string::npos) << out;
    }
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
  // Filled with a pattern so that leftovers show. No key in the text sets reserved, so its 0 at
  // the end proves that the parser clears the structure first.
  std::memset(&cfg, 0x5a, sizeof cfg);
  qmj::ParseQmjConfig(text, cfg);
  EXPECT_EQ(cfg.LogLevel, 3);
  // The blanks, tab and CR after the value are cut. Neither "logdir" nor "LogDirX" replaces it, so
  // keys match by case and as a whole.
  EXPECT_STREQ(cfg.LogDir, "C:\\QMJ\\Log");
  EXPECT_STREQ(cfg.LogFile, "Viewer");
  // The number ends at the first character that is no digit: "12abc" gives 12.
  EXPECT_EQ(cfg.DefaultLoc, 12);
  EXPECT_STREQ(cfg.DefaultDrv, "A:");
  EXPECT_EQ(cfg.ShowSignDlg, -4);
  EXPECT_EQ(cfg.reserved, 0);
}

TEST(QmjConfig, LongValuesStayInsideTheirFields) {
  // Pattern bytes on both sides of the structure show any write that leaves it, before the first
  // field or after the last.
  struct Guarded {
    unsigned char before[32];
    QmjConfig cfg;
    unsigned char after[32];
  } g;
  std::memset(&g, 0x5a, sizeof g);
  std::string hangul = plat::Utf8ToAnsi("한글");  // two double-byte characters
  // Two single bytes first, so that the double-byte characters start at even offsets: one of them
  // takes bytes 98 and 99, and a cut at 99 would halve it.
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
  // Filled again so that the failed read has something to clear. Otherwise values left by the
  // successful read could hide what it did.
  std::memset(&cfg, 0x5a, sizeof cfg);
  EXPECT_EQ(ReadConfig("C:\\nowhere\\QMJ.cfg", &cfg), -1);
  QmjConfig zero;
  std::memset(&zero, 0, sizeof zero);
  // A failed read must leave the whole structure zero. Both sides are compared as raw bytes,
  // padding included, which is why the other one is made with memset.
  EXPECT_EQ(std::memcmp(&cfg, &zero, sizeof cfg), 0);
}

}  // namespace
