// StartInfo.log on Windows 7 and XP machines: where it lies, the folders it
// makes, its line format, the message cut and whole lines under concurrency.
#include <gtest/gtest.h>
#include <plat/machine.h>
#include <plat/system.h>

#include <at_once.h>
#include <machine_fixture.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qv_common/vklog.h"
#include "test_pki.h"

namespace {

namespace nt = nimbra::test;
// The part of the log's path that does not depend on the Windows version. The Windows 7 test puts
// the profile's LocalLow folder before it, and the XP test compares it with the end of the path.
constexpr char kTail[] = "\\Brenmoor\\TarvokWeb\\ActiveX\\log\\StartInfo.log";

std::string HostText(const nt::ScratchMachine& m, const std::string& winpath) {
  return nimbra::test::ReadText(m.Host(winpath));
}

// The message goes into the pattern unescaped, so it must hold no regex metacharacters. The
// pattern ends in one newline and is used with regex_match, so a text passes only if it is exactly
// one line, written by this process.
std::regex LineOf(const std::string& message) {
  return std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d PID \\(" + std::to_string(GetCurrentProcessId()) + "\\) \\(NimbraCS\\) " +
                    message + "\n");
}

}  // namespace

TEST(StartInfoLog, Windows7MakesTheFoldersAndAppends) {
  nt::ScratchMachine m({.os = nt::MachineSpec::Os::Win7});
  EXPECT_EQ(qvcs::IsNT6OrLater(), 1);
  const std::string path = plat::ProfilePath() + "\\AppData\\LocalLow" + kTail;
  {
    qvcs::VKLog log;
    ASSERT_EQ(log.Open("NimbraCS", 0), 0);
    EXPECT_EQ(std::string(log.path()), path);
    EXPECT_TRUE(std::filesystem::exists(m.Host(path))) << "created when opened";
    log.Write("DLL %s", "Attach");
  }
  EXPECT_TRUE(std::regex_match(HostText(m, path), LineOf("DLL Attach")));
  {
    qvcs::VKLog log;
    log.Open("NimbraCS", 0);
    log.Write("Constructor");
  }
  const std::string text = HostText(m, path);
  // "DLL Attach" has 10 characters, so it must end right at the first newline. With a four-digit
  // process id the message starts at offset 42 and the newline is at 52. A second open that
  // emptied the file would leave "Constructor" there instead.
  EXPECT_EQ(text.find("DLL Attach"), text.find("\n") - 10) << "the file grows across loads";
  EXPECT_NE(text.find("Constructor"), std::string::npos);
  qvcs::VKLog truncating;
  // A second argument of 1 empties an existing file at once, before any write; the opens with 0
  // above kept it.
  truncating.Open("NimbraCS", 1);
  EXPECT_EQ(HostText(m, path), "");
}

TEST(StartInfoLog, WindowsXpWritesUnderProgramFilesWithoutMakingFolders) {
  for (bool env : {true, false}) {
    nt::ScratchMachine m({.os = nt::MachineSpec::Os::WinXP, .program_files_env = env});
    EXPECT_EQ(qvcs::IsNT6OrLater(), 0);
    char pf[MAX_PATH] = {};
    qvcs::VKLog::ProgramFilesPath(pf);
    // Only the run without the environment variable has a fixed answer to compare; the other run
    // checks just the end of the log's path.
    if (!env) {
      EXPECT_STREQ(pf, "C:\\Program Files") << "the system drive and \\Program Files";
    }
    qvcs::VKLog log;
    log.Open("NimbraCS", 0);
    const std::string path = log.path();
    EXPECT_EQ(path.substr(path.size() - strlen(kTail)), kTail);
    EXPECT_FALSE(std::filesystem::exists(m.Host(path))) << "no folders are made before Vista";
    log.Write("dropped");  // a file that cannot be opened is skipped
    // The log object stays open across this step, so the next write shows that the file is tried
    // again after a failure. The match on the whole file also shows that "dropped" was not held
    // back and written later.
    m.PutFile(path, "");
    log.Write("<ssl_proc> Start");
    EXPECT_TRUE(std::regex_match(HostText(m, path), LineOf("<ssl_proc> Start"))) << HostText(m, path);
  }
}

TEST(StartInfoLog, LongMessagesAreCutAndLinesNeverInterleave) {
  nt::ScratchMachine m;
  qvcs::VKLog log;
  log.Open("NimbraCS", 1);
  log.Write("%s", std::string(20000, 'm').c_str());
  std::string text = HostText(m, log.path());
  // Of the 20000 characters 10239 remain, one less than 10240, and the line still ends in its
  // newline.
  EXPECT_TRUE(std::regex_match(text, LineOf(std::string(10239, 'm'))));

  // Emptying the file again removes the long line, which would fail the pattern below.
  log.Open("NimbraCS", 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 40; ++i) log.Write("worker %d line %d %s", t, i, std::string(300, char('a' + t)).c_str());
    });
  for (auto& th : threads) th.join();
  std::istringstream lines(HostText(m, log.path()));
  std::string line;
  int count = 0;
  // Group 2 takes the first letter and the back-reference asks for 299 more of it, 300 in all, so
  // a letter from another thread inside the run fails the match.
  const std::regex whole("\\d{4}/.* PID \\(\\d+\\) \\(NimbraCS\\) worker (\\d) line \\d+ ([a-d])\\2{299}");
  while (std::getline(lines, line)) {
    ++count;
    std::smatch sm;
    ASSERT_TRUE(std::regex_match(line, sm, whole)) << line.substr(0, 80);
    // Ties the letter to the thread number: worker 2 must have written only 'c'.
    EXPECT_EQ(sm[2].str()[0], char('a' + std::stoi(sm[1].str())));
  }
  EXPECT_EQ(count, 160);
}

// Processes of one machine share the file: what each writes is kept, line by
// line, however their writes meet.
TEST(StartInfoLog, TwoProcessesLoggingAtOnceKeepEveryLine) {
  nt::ScratchMachine m;
  std::string path;
  {
    qvcs::VKLog log;
    // Empties the file once before the writers start. They open it with 0, since an open with 1
    // could wipe lines the other had already written.
    log.Open("NimbraCS", 1);
    path = log.path();
  }
  constexpr int kLines = 3000;
  const std::vector<int> exits = nt::InProcessesAtOnce(2, [](int w) {
    qvcs::VKLog log;
    log.Open("NimbraCS", 0);
    for (int i = 0; i < kLines; ++i) log.Write("writer %d line %d", w, i);
    return 0;
  });
  EXPECT_EQ(exits, std::vector<int>({0, 0}));
  std::istringstream lines(HostText(m, path));
  std::string line;
  const std::regex whole("\\d{4}/.* PID \\(\\d+\\) \\(NimbraCS\\) writer ([01]) line (\\d+)");
  std::vector<int> kept(2, 0);
  while (std::getline(lines, line)) {
    std::smatch sm;
    ASSERT_TRUE(std::regex_match(line, sm, whole)) << line.substr(0, 80);
    // The pattern admits only 0 or 1 as the writer, so the index stays inside the two counters.
    ++kept[size_t(std::stoi(sm[1].str()))];
  }
  EXPECT_EQ(kept, std::vector<int>({kLines, kLines})) << "lines kept of each writer";
}
