// The real broker's unzip at medium integrity: an archive extracted into a
// product folder, and archives or folders that would lead elsewhere refused
// with nothing written.
#include "bridge_support.h"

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
