// The file jobs' session folders (names from the page's session text, what
// is refused, what the clear removes) and the product's open/save dialog
// through the operator (titles, filters, proposals, joined selections).
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/shell.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/winpath.h>

#include <cstring>
#include <string>
#include <vector>

#include "util_fixture.h"
#include "file_jobs/file_paths.h"

namespace {

using plat::testop::Operator;
using plat::testop::Win;
namespace fs = std::filesystem;

// Session folders sit directly below this path. A null session text makes this folder itself, and
// clearing with an empty text empties it but keeps it.
const std::string kFileRoot = "C:\\Users\\user\\AppData\\LocalLow\\Brenmoor\\TarvokWeb\\ActiveX\\temp\\file";

// ---- session folders ----

// Whatever form the session text has, the clear names the folder the make
// made: a form it named otherwise left that session's decrypted files behind.
TEST(FileSessionNames, MakeAndClearNameTheSameFolderAndRefuseSteps) {
  // Each colon or comma becomes one underscore, even at the end, so "a:b:" gives "a_b_". A slash,
  // a backslash or a field that is ".." refuses the whole text; no part of it is cleaned up and
  // used.
  struct {
    const char* session;
    const char* folder;  // nullptr: refused, nothing made or cleared
  } cases[] = {
      {"site:443:path,77", "site_443_path_77"},
      {"site:443:path,77,88", "site_443_path_77_88"},
      {"host:3303:a:4242", "host_3303_a_4242"},
      {"host:3303:a:4242,7", "host_3303_a_4242_7"},
      {"site:443", "site_443"},
      {"site", "site"},
      {"a:b:", "a_b_"},
      {"..:443:x", nullptr},
      {"a\\b:1:c", nullptr},
      {"a:1:c/d", nullptr},
      {"a:1:..", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    // An empty optional is turned into "(refused)", which no row uses as a folder name, so
    // refusals and names go through the same comparison.
    EXPECT_EQ(util::FileSessionFolder(c.session).value_or("(refused)"), c.folder ? c.folder : "(refused)");
    EXPECT_EQ(util::ClearSessionFolder(c.session).value_or("(refused)"), c.folder ? c.folder : "(refused)");
  }
  // Only the first 1,023 characters of a session text count.
  EXPECT_EQ(util::FileSessionFolder(std::string(1500, 'x'))->size(), 1023u);
}

class TempFolders : public ::testing::Test, public utiltest::OnMachine {};

TEST_F(TempFolders, MakeCreatesTheSessionFolderAndClearRemovesItAlone) {
  char path[260];
  ASSERT_EQ(MakeFileTempPath(path, sizeof path, "site:443:path,77"), 0);
  EXPECT_EQ(std::string(path), kFileRoot + "\\site_443_path_77");
  EXPECT_TRUE(Exists(path));
  // The file makes the folder non-empty, so the clear has to remove contents as well as the
  // folder.
  machine.PutFile(std::string(path) + "\\signed.p7s", "x");
  ASSERT_EQ(MakeFileTempPath(path, sizeof path, "other:80:p,1"), 0);
  // This second session's file is the witness that clearing one session leaves its neighbours
  // alone. It must survive until the root is cleared at the end.
  machine.PutFile(std::string(path) + "\\keep.txt", "y");

  EXPECT_EQ(ClearNimbraTempFile("site:443:path,77", 0), 0);
  EXPECT_FALSE(Exists(kFileRoot + "\\site_443_path_77"));
  EXPECT_TRUE(Exists(kFileRoot + "\\other_80_p_1\\keep.txt"));
  // The session manager's four-field text and a two-field one are cleared as they were made.
  for (const char* session : {"127.0.0.1:3303:a:4242", "site:443"}) {
    SCOPED_TRACE(session);
    ASSERT_EQ(MakeFileTempPath(path, sizeof path, session), 0);
    machine.PutFile(std::string(path) + "\\report.doc", "plain");
    EXPECT_EQ(ClearNimbraTempFile(session, 0), 0);
    EXPECT_FALSE(Exists(path));
  }
  EXPECT_TRUE(Exists(kFileRoot + "\\other_80_p_1\\keep.txt"));

  // No session text: the root alone, then everything below it goes and it stays.
  ASSERT_EQ(MakeFileTempPath(path, sizeof path, nullptr), 0);
  EXPECT_EQ(std::string(path), kFileRoot);
  EXPECT_EQ(ClearNimbraTempFile("", 0), 0);
  EXPECT_TRUE(Exists(kFileRoot));
  EXPECT_FALSE(Exists(kFileRoot + "\\other_80_p_1"));
}

TEST_F(TempFolders, RefusedTextsAndShortBuffersMakeAndClearNothing) {
  char path[260];
  // This is the only folder made before the refusals, which is why the count of entries below the
  // root must still be 1 afterwards.
  ASSERT_EQ(MakeFileTempPath(path, sizeof path, "victim:1:x"), 0);
  machine.PutFile(kFileRoot + "\\victim_1_x\\data", "x");
  MakeDir("C:\\outside");
  machine.PutFile("C:\\outside\\data", "x");

  for (const char* session : {"..\\..\\..:1:x", "a/../b:1:c", "x:1:..", "..:..:.."}) {
    SCOPED_TRACE(session);
    // Old text in the buffer shows that a refused make also empties it, so a caller ignoring the
    // -1 does not go on with an earlier path.
    std::strcpy(path, "stale");
    EXPECT_EQ(MakeFileTempPath(path, sizeof path, session), -1);
    EXPECT_STREQ(path, "");
    // The clear returns 0 for a refused text too. The result alone therefore proves nothing, and
    // the two data files checked after the loop show that nothing was removed.
    EXPECT_EQ(ClearNimbraTempFile(session, 0), 0);
  }
  // "victim:1" names victim_1, which is only the beginning of victim_1_x. The clear must match the
  // whole folder name, not a prefix.
  EXPECT_EQ(ClearNimbraTempFile("victim:1", 0), 0);  // another session's folder
  EXPECT_TRUE(Exists(kFileRoot + "\\victim_1_x\\data"));
  EXPECT_TRUE(Exists("C:\\outside\\data"));
  size_t entries = std::distance(fs::directory_iterator(machine.Host(kFileRoot)), fs::directory_iterator());
  EXPECT_EQ(entries, 1u) << "a refused text made no folder";

  // A path one byte too long for the caller fails whole, with nothing made.
  std::string want = kFileRoot + "\\short_1_z";
  // The buffer holds every character of the path but not its terminating zero. One byte more, as
  // in the second call, is exactly enough.
  std::vector<char> small(want.size(), '#');
  EXPECT_EQ(MakeFileTempPath(small.data(), static_cast<int>(small.size()), "short:1:z"), -1);
  EXPECT_FALSE(Exists(want));
  std::vector<char> exact(want.size() + 1);
  EXPECT_EQ(MakeFileTempPath(exact.data(), static_cast<int>(exact.size()), "short:1:z"), 0);
  EXPECT_EQ(std::string(exact.data()), want);
}

// ---- the dialog ----

class FileDialog : public ::testing::Test, public utiltest::OnMachine {
 protected:
  // The three files are the ones the tests select by name. The path buffer starts as an empty
  // string followed by '#' bytes, which later reveal writes past its end.
  FileDialog() {
    machine.PutFile("C:\\a.txt", "a");
    machine.PutFile("C:\\b.txt", "b");
    machine.PutFile("C:\\work\\c.der", "c");
    plat::SetCurrentDirectoryPath("C:\\work");
    std::memset(path_, '#', sizeof path_);
    path_[0] = 0;
  }
  // The language is set outside this object and would outlast it, so tests that switch to 1033 put
  // 1042 back.
  ~FileDialog() override { ZRQV_SetLanguage(1042); }
  static std::vector<std::string> Types(Win& w) {
    std::vector<std::string> rows;
    for (int i = 0; i < w.ListCount(PLAT_FILEDLG_TYPES); ++i) rows.push_back(w.ListText(PLAT_FILEDLG_TYPES, i));
    return rows;
  }
  // The callee may fill 1024 bytes. The 16 after them, indexes 1024 to 1039, must still hold '#'.
  void ExpectGuardsKept() {
    for (size_t i = 1024; i < sizeof path_; ++i) ASSERT_EQ(path_[i], '#') << i;
  }
  Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  char path_[1024 + 16];
};

// Reads the expected text in the language current at the time of the call, so the language must be
// set first.
std::string Load(int id) {
  char buf[256] = {0};
  ZRQV_LoadString(ZRQV_GetLanguage(), 0, id, 0, buf, sizeof buf);
  return buf;
}

TEST_F(FileDialog, EachTypeHasItsTitleFilterAndDialogInBothLanguages) {
  // Indexed by dialog type; types 3 and 5 share title 1393.
  const int kTitle[] = {1390, 1391, 1392, 1393, 1394, 1393, 1395, 1396};
  for (int language : {1042, 1033}) {
    ZRQV_SetLanguage(language);
    for (int type = 0; type <= 8; ++type) {
      SCOPED_TRACE(testing::Message() << language << " type " << type);
      std::string caption, ok;
      std::vector<std::string> types;
      // The handler is registered before the call because the dialog is answered while
      // Do_GetFilePath is still running. It copies what it needs into locals, which are checked
      // once the dialog has closed.
      op_.OnFileDialog([&](Win& w) {
        caption = w.Caption();
        ok = w.Text(IDOK);
        types = Types(w);
        w.Click(IDCANCEL);
      });
      // A cancelled dialog must clear the proposed name, so the buffer starts with one.
      std::strcpy(path_, "x.bin");
      EXPECT_EQ(Do_GetFilePath(0, 0, type, 0, "C:\\work", path_), FALSE);
      EXPECT_STREQ(path_, "");
      EXPECT_EQ(CommDlgExtendedError(), 0u) << "cancel is no failure";
      // Type 8 has no title of its own and keeps type 7's.
      EXPECT_EQ(caption, Load(kTitle[type == 8 ? 7 : type]));
      // One title is compared with literal text. The other comparisons load both sides by id and
      // could agree even if the lookup gave nothing useful.
      if (language == 1033 && type == 0) {
        EXPECT_EQ(caption, "Select a file");
      }
      bool open = type == 0 || type == 7;
      // The button text is the same Korean wording under both languages: it does not follow
      // ZRQV_SetLanguage.
      EXPECT_EQ(ok, plat::Utf8ToAnsi(open ? "열기(&O)" : "저장(&S)"));
      std::vector<std::string> want;
      // Type 7 lists its own filter ahead of the common one, and the order is part of the
      // comparison.
      if (type == 7) want.push_back(Load(1404));
      want.push_back(Load(1355));
      EXPECT_EQ(types, want);
    }
  }
}

TEST_F(FileDialog, SaveProposesTheCallersNameAndOpenReturnsTheChoice) {
  std::string shown;
  op_.OnFileDialog([&](Win& w) {
    shown = w.Text(PLAT_FILEDLG_NAME);
    w.Click(IDOK);
  });
  std::strcpy(path_, "report.p7s");
  EXPECT_NE(Do_GetFilePath(0, 0, 2, 0, "C:\\work", path_), FALSE);
  EXPECT_EQ(shown, "report.p7s");
  EXPECT_STREQ(path_, "C:\\work\\report.p7s");
  EXPECT_EQ(plat::CurrentDirectory(), "C:\\work");

  op_.OnFileDialog([&](Win& w) {
    shown = w.Text(PLAT_FILEDLG_NAME);
    w.Type(PLAT_FILEDLG_NAME, "c.der");
    w.Click(IDOK);
  });
  // Unlike the save type above, an open type must ignore what the buffer holds, so the name field
  // is expected to be empty.
  std::strcpy(path_, "stale");
  EXPECT_NE(Do_GetFilePath(0, 0, 7, 0, "C:\\work", path_), FALSE);
  EXPECT_EQ(shown, "");
  EXPECT_STREQ(path_, "C:\\work\\c.der");
  ExpectGuardsKept();
}

TEST_F(FileDialog, SeveralFilesAreJoinedWithOneBackslashAndAnOverlongListFails) {
  op_.OnFileDialog([&](Win& w) {
    w.Type(PLAT_FILEDLG_NAME, "\"a.txt\" \"b.txt\"");
    w.Click(IDOK);
  });
  // The folder "C:\" already ends in a backslash, so adding another without looking would give
  // "C:\\a.txt".
  EXPECT_NE(Do_GetFilePath(0, 0, 0, 1, "C:\\", path_), FALSE);
  EXPECT_STREQ(path_, "C:\\a.txt|C:\\b.txt");

  // The 60 names alone come to 1,670 characters (10 of 27 and 50 of 28), well past the 1024-byte
  // buffer before any folder or separator is added.
  std::string typed;
  for (int i = 0; i < 60; ++i) {
    std::string file = "file_with_a_long_name_" + std::to_string(i) + ".txt";
    machine.PutFile("C:\\work\\" + file, "x");
    typed += "\"" + file + "\" ";
  }
  op_.OnFileDialog([&](Win& w) {
    w.Type(PLAT_FILEDLG_NAME, typed);
    w.Click(IDOK);
  });
  path_[0] = 0;
  EXPECT_EQ(Do_GetFilePath(0, 0, 0, 1, "C:\\work", path_), FALSE);
  EXPECT_STREQ(path_, "");
  // Cancel and overflow both return FALSE with an empty path. Only this error code tells them
  // apart, as it is 0 after a cancel.
  EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(FNERR_BUFFERTOOSMALL));
  ExpectGuardsKept();
}

TEST(FileSelection, TheExplorerListJoinsAsFullPaths) {
  using namespace std::string_literals;
  // The input is a folder followed by names, each ended by a zero, with an extra zero closing the
  // list. The s suffix keeps the embedded zeros, which a plain C string would stop at.
  EXPECT_EQ(util::JoinSelection("C:\\\0a.txt\0b.txt\0\0"s), "C:\\a.txt|C:\\b.txt");
  EXPECT_EQ(util::JoinSelection("C:\\dir\0a\0\0"s), "C:\\dir\\a");
  // A single entry is already a full path and comes back unchanged, whereas a folder with one
  // name, as in the line before, is still joined.
  EXPECT_EQ(util::JoinSelection("C:\\dir\\one.txt\0\0"s), "C:\\dir\\one.txt");
  EXPECT_EQ(util::JoinSelection("C:\\dir\0a"s), "C:\\dir\\a");  // an unterminated list ends at its end
}

}  // namespace
