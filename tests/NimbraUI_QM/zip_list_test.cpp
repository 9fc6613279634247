// The zip content list: rows from what the archive reports (folders skipped,
// '\' separators, the two-digit year rule), and entry paths that would leave
// the folder they are joined to refused before anything is extracted.
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>

#include "machine_fixture.h"
#include "zip_list.h"

using plat::testop::Operator;
using plat::testop::Win;

namespace {

// The year turns at 50: 49 reads as 2049, 50 as 1950 and 0 as 2000. A name ending in a slash, or
// an empty one, yields no row.
TEST(ZipRows, PathsNamesFoldersAndTheTwoDigitYear) {
  struct Case {
    const char* entry;
    unsigned yy;
    bool row;
    const char* name;
    const char* path;
    const char* date;
  };
  const Case cases[] = {
      {"docs/sub/a.txt", 49, true, "a.txt", "docs\\sub\\a.txt", "2049-03-04 05:06"},
      {"b.txt", 50, true, "b.txt", "b.txt", "1950-03-04 05:06"},
      {"win\\c.txt", 0, true, "c.txt", "win\\c.txt", "2000-03-04 05:06"},
      {"docs/", 99, false, "", "", ""},
      {"", 1, false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // The numbers are size, compressed size, ratio, month, day, two-digit year, hour and minute,
    // as the expected texts below show.
    auto row = nimui::MakeZipRow(100, 40, 60, 3, 4, c.yy, 5, 6, c.entry);
    ASSERT_EQ(row.has_value(), c.row);
    if (!row) continue;
    EXPECT_EQ(row->name, c.name);
    EXPECT_EQ(row->path, c.path);
    EXPECT_EQ(row->date, c.date);
    EXPECT_EQ(row->size, "100");
    EXPECT_EQ(row->ratio, "60");
    EXPECT_EQ(row->compressed, "40");
  }
}

TEST(ZipRows, EntryPathsThatLeaveTheFolderAreRefused) {
  // The check goes by the form of the path and not by where it resolves: "a/../b" would stay
  // inside the folder and is still refused. Rooted and drive-relative paths are refused too, while
  // dots inside a longer name, as in "..a", are allowed.
  for (const char* bad : {"..\\x", "../x", "/abs", "\\abs", "C:x", "C:\\x", "a\\..\\..\\b", "a/../b", ".."})
    EXPECT_FALSE(nimui::ZipEntryPathAllowed(bad)) << bad;
  for (const char* good : {"a.txt", "docs\\a.txt", "..a\\b..c"}) EXPECT_TRUE(nimui::ZipEntryPathAllowed(good)) << good;
  EXPECT_FALSE(nimui::ZipEntryPathAllowed(std::string(256, 'a'))) << "past the 255 characters the list holds";
}

// Runs the real list dialog over archives built on the scratch machine, with the operator reading
// the rows and pressing the buttons.
class ZipList : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir tmp;
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};

  void SetUp() override {
    ZRQV_SetLanguage(1033);
    // The utility library lists archives through the product's unzip library.
    const auto to = machine.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libUnzip32.so");
    // The copy does not create missing folders, so they are made first. Either call throws on
    // failure, which fails the test before its body runs.
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(nimbra::test::BuildLibDir() / "libUnzip32.so", to,
                               std::filesystem::copy_options::overwrite_existing);
  }

  // An archive with a folder entry and chosen dates, made by Python's zipfile;
  // with evil, one more entry that climbs out of its folder.
  std::string MakeArchive(bool evil) {
    // The product is given the Windows path and Python the host path of the same file.
    const std::string win = evil ? "C:\\evil.zip" : "C:\\t.zip";
    const auto zip = machine.Host(win);
    const auto script = tmp.path() / "make.py";
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before Python runs it. The climbing entries are written without a chosen
    // date and get the current time, so no test compares their dates.
    std::ofstream(script) << "import sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                             "    z.writestr(zipfile.ZipInfo('docs/a.txt', (2049, 1, 2, 3, 4, 0)), 'alpha')\n"
                             "    z.writestr(zipfile.ZipInfo('docs/', (2049, 1, 2, 3, 4, 0)), '')\n"
                             "    z.writestr(zipfile.ZipInfo('b.txt', (2050, 5, 6, 7, 8, 0)), 'beta')\n"
                             "    if sys.argv[2] == '1':\n"
                             "        for n in ('../x', '/abs', 'C:x'): z.writestr(n, 'evil')\n";
    const std::string cmd = "/usr/bin/python3 " + script.string() + " " + zip.string() + (evil ? " 1" : " 0");
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return win;
  }

  std::vector<std::vector<std::string>> Rows(const std::string& zip) {
    std::vector<std::vector<std::string>> rows;
    // The handler fills the local rows by reference while the call below shows the dialog, and its
    // OK click lets that call return.
    op.OnDialog(3149, [&](Win& w) {
      EXPECT_EQ(w.Caption(), "Archive contents");
      for (auto& r : w.ReadList(3157).rows) rows.push_back(r.cells);
      w.Click(IDOK);
    });
    EXPECT_EQ(nimui::ShowZipContents(0, zip.c_str()), 0);
    return rows;
  }
};

TEST_F(ZipList, ListsFilesWithTheirDatesAndSkipsFolders) {
  auto rows = Rows(MakeArchive(false));
  // Three entries go in and the folder entry "docs/" gets no row, which leaves two.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at(0), "a.txt");
  EXPECT_EQ(rows[0].at(1), "2049-01-02 03:04");
  // The size is the length of the content: "alpha" has 5 bytes.
  EXPECT_EQ(rows[0].at(2), "5");
  EXPECT_EQ(rows[0].at(5), "docs\\a.txt");
  EXPECT_EQ(rows[1].at(0), "b.txt");
  EXPECT_EQ(rows[1].at(1), "1950-05-06 07:08") << "a two-digit year of 50 reads as 1950";
}

TEST_F(ZipList, AnEntryLeavingItsFolderIsShownButNeverOpened) {
  const std::string zip = MakeArchive(true);
  const char* const evil[] = {"..\\x", "\\abs", "C:x"};
  op.OnDialog(3149, [&](Win& w) {
    auto rows = w.ReadList(3157).rows;
    // Six entries less the folder make five rows. The two ordinary files come first, so the
    // climbing ones stand at rows 2 to 4.
    ASSERT_EQ(rows.size(), 5u);
    for (int i = 0; i < 3; ++i) {
      // The list shows the path with its separators turned, "../x" as "..\x", but does not hide
      // where it leads.
      EXPECT_EQ(rows[size_t(2 + i)].cells.at(5), evil[i]);
      w.ClickRow(3157, 2 + i);
      w.Click(3201);
    }
    w.Click(IDOK);
  });
  // One answer per refused path, each tied to the exact message text, and registered before the
  // dialog opens because the clicks above raise the messages.
  for (const char* path : evil)
    op.OnMessageBox(std::string("The file cannot be opened.[") + path + "]", [](Win& m) { m.Click(IDOK); });
  EXPECT_EQ(nimui::ShowZipContents(0, zip.c_str()), 0);
  // Zero handlers left means that all three messages appeared with their own path.
  EXPECT_EQ(op.HandlersLeft(), 0) << "the refusal names the entry";
  char temp[1024] = "";
  // The size passed is one short, so the last byte keeps its initial zero and the text stays
  // terminated.
  GetNimbraTempPath(temp, sizeof temp - 1);
  // The search starts at the second last character to step over a closing backslash: "C:\T\tmp\"
  // has 9 characters, the search from index 7 finds the backslash at 4, and "C:\T" remains. That
  // is where "..\x" would land if joined to the temporary folder.
  const std::string parent = std::string(temp).substr(0, std::string(temp).find_last_of('\\', std::string(temp).size() - 2));
  EXPECT_FALSE(std::filesystem::exists(machine.Host(parent + "\\x"))) << "nothing lands beside the temporary folder";
}

}  // namespace
