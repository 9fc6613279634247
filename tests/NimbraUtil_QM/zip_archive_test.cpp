// Zip archives through our zip shims as the product's ActiveX folder holds
// them: ours read by unzip and Python, archives of the zip tool and Python
// listed and extracted, archives and names that would leave the target
// folder refused whole, and the folder choice through the operator.
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/shell.h>
#include <plat/registry.h>
#include <plat/test_operator.h>
#include <sys/resource.h>

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "expanding_zips.h"
#include "util_fixture.h"
#include "write_fault.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::RunProgram;
using plat::testop::Operator;
using plat::testop::Win;

std::vector<std::string> g_listed;
void WINAPI Listed(unsigned long, unsigned long, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, char,
                   const char* name, const char*, unsigned long, char) {
  g_listed.push_back(name);
}

class ZipArchive : public ::testing::Test, public utiltest::OnMachine {
 protected:
  ZipArchive() {
    for (const char* lib : {"libZip32.so", "libUnzip32.so"}) {
      fs::path to = machine.Host(std::string(utiltest::kActiveX) + lib);
      fs::create_directories(to.parent_path());
      fs::copy_file(nimbra::test::BuildLibDir() / lib, to, fs::copy_options::overwrite_existing);
    }
    MakeDir("C:\\work\\dir");
    MakeDir("C:\\ex");
    Write("C:\\work\\dir\\a.txt", "alpha");
    Write("C:\\work\\b.txt", "beta");
    g_listed.clear();
  }
  void Write(const std::string& winpath, const std::string& bytes) {
    std::ofstream(machine.Host(winpath), std::ios::binary) << bytes;
  }
  // An archive made by Python: each entry (name, bytes, is a link).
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
    ASSERT_EQ(RunProgram({"/usr/bin/python3", "-c", script, machine.Host(winpath).string()}), 0);
  }
  std::vector<std::string> Extracted() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(machine.Host("C:\\ex")))
      out.push_back(fs::relative(e.path(), machine.Host("C:\\ex")).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(ZipArchive, OurArchivesHoldTheFilesWithoutTheirFoldersForUnzipAndPython) {
  char a[] = "C:\\work\\dir\\a.txt", b[] = "C:\\work\\b.txt";
  char* names[] = {a, b};
  ASSERT_EQ(ZipFile(names, 2, "C:\\work\\out.zip", 0), 0);
  std::string listing;
  ASSERT_EQ(RunProgram({"unzip", "-l", machine.Host("C:\\work\\out.zip").string()}, &listing), 0) << listing;
  EXPECT_NE(listing.find(" a.txt\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("dir/"), std::string::npos) << listing;
  std::string read;
  ASSERT_EQ(RunProgram({"/usr/bin/python3", "-c",
                        "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                        "print(sorted(z.namelist()), z.read('a.txt').decode(), z.read('b.txt').decode())",
                        machine.Host("C:\\work\\out.zip").string()},
                       &read),
            0);
  EXPECT_EQ(read, "['a.txt', 'b.txt'] alpha beta\n");
}

// Two files of one name from different folders (the archive keeps no folders)
// are refused: no archive is made, and an earlier one stays as it was.
TEST_F(ZipArchive, TwoFilesOfOneNameAreRefusedAndTheArchiveStays) {
  MakeDir("C:\\work\\other");
  Write("C:\\work\\other\\A.TXT", "another alpha");
  char a[] = "C:\\work\\dir\\a.txt", other[] = "C:\\work\\other\\A.TXT", b[] = "C:\\work\\b.txt";
  char* both[] = {a, other};
  EXPECT_NE(ZipFile(both, 2, "C:\\work\\new.zip", 0), 0);
  EXPECT_FALSE(fs::exists(machine.Host("C:\\work\\new.zip")));
  char* first[] = {b};
  ASSERT_EQ(ZipFile(first, 1, "C:\\work\\out.zip", 0), 0);
  const auto before = nimbra::test::TreeBytes(machine.Host("C:\\work\\x").parent_path());
  char* twice[] = {a, b, other};
  EXPECT_NE(ZipFile(twice, 3, "C:\\work\\out.zip", 0), 0);
  EXPECT_EQ(nimbra::test::TreeBytes(machine.Host("C:\\work\\x").parent_path()), before);
}

// An update of an archive that fails while the new archive is written leaves
// the archive as it was, whole, and nothing beside it.
TEST_F(ZipArchive, AnUpdateThatFailsMidwayLeavesTheArchiveAsItWas) {
  char a[] = "C:\\work\\dir\\a.txt", b[] = "C:\\work\\b.txt";
  char* first[] = {a};
  ASSERT_EQ(ZipFile(first, 1, "C:\\work\\out.zip", 0), 0);
  const auto before = nimbra::test::TreeBytes(machine.Host("C:\\work\\x").parent_path());
  char* second[] = {b};
  {
    nimbra::test::ScopedWriteFault full({0, 20, false});
    EXPECT_NE(ZipFile(second, 1, "C:\\work\\out.zip", 0), 0);
  }
  EXPECT_EQ(nimbra::test::TreeBytes(machine.Host("C:\\work\\x").parent_path()), before);
}

TEST_F(ZipArchive, ArchivesOfTheZipToolAreListedWithoutWritingAndExtractedOverExistingFiles) {
  ASSERT_EQ(RunProgram({"zip", "-r", "-q", machine.Host("C:\\work\\tool.zip").string(), "dir", "b.txt"},
                       nullptr, machine.Host("C:\\work")),
            0);
  EXPECT_EQ(UnzipFile("C:\\work\\tool.zip", nullptr, 0, "C:\\ex", 0, Listed), 0);
  EXPECT_EQ(g_listed, (std::vector<std::string>{"dir/", "dir/a.txt", "b.txt"}));
  EXPECT_TRUE(Extracted().empty());

  Write("C:\\ex\\b.txt", "old");
  EXPECT_EQ(UnzipFile("C:\\work\\tool.zip", nullptr, 0, "C:\\ex", 0, nullptr), 0);
  EXPECT_EQ(Extracted(), (std::vector<std::string>{"b.txt", "dir", "dir/a.txt"}));
  EXPECT_EQ(Read("C:\\ex\\b.txt"), "beta");

  // A name given with "\" picks its entry alone.
  fs::remove_all(machine.Host("C:\\ex"));
  MakeDir("C:\\ex");
  char one[] = "dir\\a.txt";
  char* names[] = {one};
  EXPECT_EQ(UnzipFile("C:\\work\\tool.zip", names, 1, "C:\\ex", 0, nullptr), 0);
  EXPECT_EQ(Extracted(), (std::vector<std::string>{"dir", "dir/a.txt"}));
}

TEST_F(ZipArchive, ArchivesWithEntriesLeavingTheFolderAreRefusedWholeButListed) {
  const char* cases[] = {
      "[('ok.txt', 'fine', False), ('../x', 'evil', False)]",
      "[('ok.txt', 'fine', False), ('/x', 'evil', False)]",
      "[('ok.txt', 'fine', False), ('..\\\\x', 'evil', False)]",
      "[('ok.txt', 'fine', False), ('C:/x', 'evil', False)]",
      "[('ok.txt', 'fine', False), ('link', '/etc/passwd', True)]",
  };
  for (const char* entries : cases) {
    PythonZip("C:\\work\\slip.zip", entries);
    EXPECT_NE(UnzipFile("C:\\work\\slip.zip", nullptr, 0, "C:\\ex\\in", 0, nullptr), 0) << entries;
    EXPECT_FALSE(Exists("C:\\ex\\in")) << entries;
    EXPECT_FALSE(Exists("C:\\ex\\x")) << entries;
    EXPECT_FALSE(Exists("C:\\x")) << entries;
    g_listed.clear();
    EXPECT_EQ(UnzipFile("C:\\work\\slip.zip", nullptr, 0, "C:\\ex\\in", 0, Listed), 0) << entries;
    EXPECT_EQ(g_listed.size(), 2u) << entries;
  }
  EXPECT_EQ(Extracted(), std::vector<std::string>{});

  PythonZip("C:\\work\\fine.zip", "[('ok.txt', 'fine', False)]");
  char up[] = "..\\ok.txt";
  char* names[] = {up};
  EXPECT_EQ(UnzipFile("C:\\work\\fine.zip", names, 1, "C:\\ex", 0, nullptr), -1);
  std::vector<char*> many(1024, up);
  EXPECT_EQ(UnzipFile("C:\\work\\fine.zip", many.data(), 1024, "C:\\ex", 0, nullptr), -1);
  EXPECT_EQ(Extracted(), std::vector<std::string>{});
}

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The archives are made once per program: the 1 GiB one costs seconds.
const fs::path& ExpandingZip(const std::string& kind) {
  static nimbra::test::TempDir dir;
  static std::map<std::string, fs::path> made;
  auto [it, fresh] = made.emplace(kind, dir.path() / (kind + ".zip"));
  if (fresh) {
    EXPECT_EQ(nimbra::test::MakeExpandingZip(kind, it->second), 0);
  }
  return it->second;
}

// An archive that expands past the machine's limits is refused, by what it
// declares (1 GiB) or by what really comes out (20 MiB declared as 1,000
// bytes): no entry file is left, the good first entry included, and the
// memory stays flat.
TEST_F(ZipArchive, ArchivesExpandingPastTheLimitsAreRefusedWithNoEntryLeft) {
  for (const char* kind : {"bomb", "liar"}) {
    SCOPED_TRACE(kind);
    fs::copy_file(ExpandingZip(kind), machine.Host("C:\\work\\x.zip"), fs::copy_options::overwrite_existing);
    long before = PeakRssKiB();
    EXPECT_EQ(UnzipFile("C:\\work\\x.zip", nullptr, 0, "C:\\ex\\out", 0, nullptr), ZIP_SHIM_BADARCHIVE);
    EXPECT_LT(PeakRssKiB() - before, 64 * 1024);
    for (auto& e : fs::recursive_directory_iterator(machine.Host("C:\\ex")))
      EXPECT_TRUE(e.is_directory()) << e.path();
  }
}

// The archive is read where it lies, not held: a sparse 1.5 GiB file is
// refused at the cost of its last blocks, in memory and in time.
TEST_F(ZipArchive, AHugeArchiveIsNotHeldToBeWeighed) {
  {
    std::ofstream(machine.Host("C:\\work\\huge.zip"), std::ios::binary);
  }
  fs::resize_file(machine.Host("C:\\work\\huge.zip"), (uint64_t(3) << 29));
  const long before = PeakRssKiB();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(UnzipFile("C:\\work\\huge.zip", nullptr, 0, "C:\\ex", 0, nullptr), ZIP_SHIM_BADARCHIVE);
  EXPECT_EQ(UnzipFile("C:\\work\\huge.zip", nullptr, 0, nullptr, 0, &Listed), ZIP_SHIM_BADARCHIVE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_LT(PeakRssKiB() - before, 64 * 1024);
}

// The limits are the machine's settings: an entry under the default is
// refused once MaxEntryMB is set below it, and a setting of 0 is the default.
TEST_F(ZipArchive, TheLimitsComeFromTheMachineSettings) {
  PythonZip("C:\\work\\two.zip", "[('two.bin', __import__('os').urandom(2 << 20), False)]");
  // The machine's settings are written as an administrator would.
  auto put = [&](DWORD mb) {
    machine.config().integrity = plat::kIntegrityHigh;
    machine.Apply();
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\Unzip32", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "MaxEntryMB", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mb), sizeof mb);
    RegCloseKey(key);
    machine.config().integrity = plat::kIntegrityMedium;
    machine.Apply();
  };
  put(1);
  EXPECT_EQ(UnzipFile("C:\\work\\two.zip", nullptr, 0, "C:\\ex", 0, nullptr), ZIP_SHIM_BADARCHIVE);
  EXPECT_FALSE(Exists("C:\\ex\\two.bin"));
  put(0);
  EXPECT_EQ(UnzipFile("C:\\work\\two.zip", nullptr, 0, "C:\\ex", 0, nullptr), 0);
  EXPECT_EQ(fs::file_size(machine.Host("C:\\ex\\two.bin")), 2u << 20);
}

TEST_F(ZipArchive, FolderBrowseAnswersTheChoiceTooLongPathsAndCancel) {
  char path[260] = {0};
  op_.OnFolderDialog([](Win& w) {
    w.Type(PLAT_FOLDERDLG_EDIT, "C:\\work");
    w.Click(IDOK);
  }, 2);
  EXPECT_EQ(FolderBrowse(0, "pick", path, sizeof path, 0), 0);
  EXPECT_STREQ(path, "C:\\work");
  EXPECT_EQ(FolderBrowse(0, "pick", path, unsigned(std::strlen("C:\\work")), 0), -1);
  op_.OnFolderDialog([](Win& w) { w.Click(IDCANCEL); });
  EXPECT_EQ(FolderBrowse(0, "pick", path, sizeof path, 0), -2);
}

}  // namespace
