// The real broker's unzip at medium integrity: an archive extracted into a
// product folder, and archives or folders that would lead elsewhere refused
// with nothing written.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_support.h"
#include "expanding_zips.h"

using bridge_test::MakeMachine;
using bridge_test::ReadHost;
namespace fs = std::filesystem;

namespace {

class BrokerUnzip : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = MakeMachine();
    fs::create_directories(Host("C:\\TarvokSSL\\out"));
    ASSERT_EQ(qvUACInitialize(), 0);
  }
  void TearDown() override {
    while (GetpIUAC()) qvUACUnInitialize();
  }
  fs::path Host(const std::string& win) { return machine_->Host(win); }
  // A Python-made archive of (name, bytes, is a link) entries.
  void PythonZip(const std::string& winpath, const std::string& entries) {
    std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
        "for name, data, link in " + entries + ":\n"
        "    i = zipfile.ZipInfo(name)\n"
        "    if link:\n"
        "        i.create_system = 3\n"
        "        i.external_attr = 0o120777 << 16\n"
        "    z.writestr(i, data)\n"
        "z.close()\n";
    ASSERT_EQ(nimbra::test::RunProgram({"/usr/bin/python3", "-c", script, Host(winpath).string()}), 0);
  }
  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
};

TEST_F(BrokerUnzip, ExtractsIntoAProductFolder) {
  PythonZip("C:\\TarvokSSL\\in.zip", "[('a.txt', 'alpha', False), ('sub/b.txt', 'beta', False)]");
  EXPECT_EQ(UnzipFile4Vista("C:\\TarvokSSL\\in.zip", "C:\\TarvokSSL\\out", 0), 0);
  EXPECT_EQ(ReadHost(Host("C:\\TarvokSSL\\out\\a.txt")), "alpha");
  EXPECT_EQ(ReadHost(Host("C:\\TarvokSSL\\out\\sub\\b.txt")), "beta");
}

// Extracted files are placed as whole files: a file that was there keeps its
// mode (the staged copy's own mode never replaces it), and no staged sibling
// is left beside the files.
TEST_F(BrokerUnzip, AnExtractedFileTakesTheOldFilesPlaceAndMode) {
  PythonZip("C:\\TarvokSSL\\in.zip", "[('a.txt', 'alpha', False), ('new.txt', 'fresh', False)]");
  const fs::path old = Host("C:\\TarvokSSL\\out\\a.txt");
  std::ofstream(old) << "old";
  fs::permissions(old, fs::perms(0640));
  EXPECT_EQ(UnzipFile4Vista("C:\\TarvokSSL\\in.zip", "C:\\TarvokSSL\\out", 0), 0);
  EXPECT_EQ(ReadHost(old), "alpha");
  EXPECT_EQ(fs::status(old).permissions(), fs::perms(0640));
  EXPECT_EQ(ReadHost(Host("C:\\TarvokSSL\\out\\new.txt")), "fresh");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(Host("C:\\TarvokSSL\\out"))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "new.txt"}));
}

// The peak resident memory (KiB) of this process's broker child, 0 when none runs.
long BrokerPeakKiB() {
  for (auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.find("(uacsvr)") == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != long(getpid())) continue;
    std::ifstream status(e.path() / "status");
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// An archive that expands past the machine's limits, by what it declares
// (1 GiB of zeros) or by what comes out (20 MiB declared as 1,000 bytes), is
// refused by the broker with no entry file left, and the broker's memory stays
// flat.
TEST_F(BrokerUnzip, ArchivesExpandingPastTheLimitsAreRefusedWithNoEntryLeft) {
  for (const char* kind : {"bomb", "liar"}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(nimbra::test::MakeExpandingZip(kind, Host("C:\\TarvokSSL\\x.zip")), 0);
    EXPECT_NE(UnzipFile4Vista("C:\\TarvokSSL\\x.zip", "C:\\TarvokSSL\\out", 0), 0);
    long peak = BrokerPeakKiB();
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 256 * 1024);
    EXPECT_TRUE(fs::is_empty(Host("C:\\TarvokSSL\\out")));
  }
}

TEST_F(BrokerUnzip, ArchivesAndFoldersLeadingElsewhereAreRefusedWhole) {
  for (const char* entries : {"[('ok.txt', 'x', False), ('../x.txt', 'evil', False)]",
                              "[('ok.txt', 'x', False), ('..\\\\x.txt', 'evil', False)]",
                              "[('ok.txt', 'x', False), ('/x.txt', 'evil', False)]",
                              "[('ok.txt', 'x', False), ('link', '/etc/passwd', True)]"}) {
    PythonZip("C:\\TarvokSSL\\slip.zip", entries);
    EXPECT_NE(UnzipFile4Vista("C:\\TarvokSSL\\slip.zip", "C:\\TarvokSSL\\out", 0), 0) << entries;
    EXPECT_TRUE(fs::is_empty(Host("C:\\TarvokSSL\\out"))) << entries;
    EXPECT_FALSE(fs::exists(Host("C:\\TarvokSSL\\x.txt"))) << entries;
  }
  PythonZip("C:\\TarvokSSL\\in.zip", "[('a.txt', 'alpha', False)]");
  EXPECT_NE(UnzipFile4Vista("C:\\TarvokSSL\\in.zip", "C:\\Windows\\System32", 0), 0);
  EXPECT_FALSE(fs::exists(Host("C:\\Windows\\System32\\a.txt")));
}

}  // namespace
