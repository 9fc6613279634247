// The open and save dialogs through the operator, over a scratch machine with
// a folder of certificates: filters, proposed names, default extension,
// overwrite prompt, the current folder, multi-selection and its bounds.
#include <gtest/gtest.h>
#include <plat/machine.h>
#include <plat/text.h>
#include <plat/winpath.h>
#include <plat/shell.h>
#include <plat/test_operator.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine_fixture.h"

using plat::testop::Operator;
using plat::testop::Win;

namespace {

std::string A(const char* utf8) { return plat::Utf8ToAnsi(utf8); }

// Pairs of shown text and pattern, each ended by a NUL; the literal's own NUL supplies the empty
// string that ends the list. Patterns within a pair are split by semicolons.
const char kFilter[] = "Certificates (*.cer)\0*.cer;*.der\0Text (*.txt)\0*.txt\0All\0*.*\0";

class FileDialog : public ::testing::Test {
 protected:
  // 1042 is Korean, so tests on this fixture expect Korean texts unless a subclass passes another
  // language. The language goes in through Spec because it must be known when machine_ is built.
  explicit FileDialog(LANGID language = 1042) : machine_(Spec(language)) {
    machine_.PutFile("C:\\certs\\a.cer", "a");
    machine_.PutFile("C:\\certs\\b.der", "b");
    machine_.PutFile("C:\\certs\\note.txt", "n");
    machine_.PutFile("C:\\certs\\sub\\c.cer", "c");
    // Differs from the initial folder below, so a test can tell whether the dialog changed the
    // current folder.
    plat::SetCurrentDirectoryPath("C:\\");
    std::memset(&ofn_, 0, sizeof ofn_);
    ofn_.lStructSize = 76;  // as 32-bit callers write it
    ofn_.lpstrFilter = kFilter;
    ofn_.nFilterIndex = 1;
    ofn_.lpstrFile = file_;
    ofn_.nMaxFile = sizeof file_;
    ofn_.lpstrInitialDir = "C:\\certs";
  }
  static nimbra::test::MachineSpec Spec(LANGID language) {
    nimbra::test::MachineSpec s;
    s.language = language;
    return s;
  }
  // Reads the list as it stands now; calling it before and after a change of type shows the effect
  // of the filter.
  static std::vector<std::string> Rows(Win& w) {
    std::vector<std::string> rows;
    for (int i = 0; i < w.ListCount(PLAT_FILEDLG_LIST); ++i) rows.push_back(w.ListText(PLAT_FILEDLG_LIST, i));
    return rows;
  }

  nimbra::test::ScratchMachine machine_;
  Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  OPENFILENAMEA ofn_;
  // Starts empty, so no name is proposed. A test that wants one copies it in before the call.
  char file_[1024] = {};
};

TEST_F(FileDialog, OpenShowsTheFilteredFolderAndReturnsTheTypedNameWithItsParts) {
  char title[16];
  // The fill makes a write past the four bytes allowed below visible: title[4] must still be 'x'
  // at the end.
  std::memset(title, 'x', sizeof title);
  ofn_.lpstrFileTitle = title;
  ofn_.nMaxFileTitle = 4;  // "a.cer" does not fit: cut, terminated
  ofn_.lpstrTitle = "Import";
  ofn_.lpstrDefExt = "cer";
  ofn_.Flags = OFN_HIDEREADONLY | OFN_FILEMUSTEXIST;
  std::vector<std::string> first, second;
  op_.OnFileDialog([&](Win& w) {
    EXPECT_EQ(w.Caption(), "Import");
    EXPECT_EQ(w.Text(PLAT_FILEDLG_FOLDER), "C:\\certs");
    EXPECT_EQ(w.Text(IDOK), A("열기(&O)"));
    EXPECT_EQ(w.ListCount(PLAT_FILEDLG_TYPES), 3);
    first = Rows(w);
    w.Select(PLAT_FILEDLG_TYPES, 1);
    second = Rows(w);
    w.Select(PLAT_FILEDLG_TYPES, 0);
    w.Type(PLAT_FILEDLG_NAME, "a");  // the default extension completes it
    w.Click(IDOK);
  });
  ASSERT_TRUE(GetOpenFileNameA(&ofn_));
  EXPECT_EQ(first, (std::vector<std::string>{"[..]", "[sub]", "a.cer", "b.der"}));
  // The filter applies to files only; the parent and subfolder rows stay under both types.
  EXPECT_EQ(second, (std::vector<std::string>{"[..]", "[sub]", "note.txt"}));
  EXPECT_STREQ(file_, "C:\\certs\\a.cer");
  // "C:\certs\" is 9 characters, so the name starts at 9; "a." is 2 more, so the extension starts
  // at 11.
  EXPECT_EQ(ofn_.nFileOffset, 9);
  EXPECT_EQ(ofn_.nFileExtension, 11);
  EXPECT_EQ(ofn_.nFilterIndex, 1u);
  EXPECT_STREQ(title, "a.c");
  EXPECT_EQ(title[4], 'x');
  EXPECT_EQ(plat::CurrentDirectory(), "C:\\certs");  // no OFN_NOCHANGEDIR: the folder becomes current
}

TEST_F(FileDialog, NoChangeDirKeepsTheCurrentFolderAndTheIndexFollowsTheChosenType) {
  ofn_.Flags = OFN_NOCHANGEDIR;
  op_.OnFileDialog([&](Win& w) {
    // Rows count from 0 but nFilterIndex counts from 1, so row 2 comes back as 3.
    w.Select(PLAT_FILEDLG_TYPES, 2);
    w.Type(PLAT_FILEDLG_NAME, "sub");  // a folder typed: the dialog goes there
    w.Click(IDOK);
    EXPECT_EQ(w.Text(PLAT_FILEDLG_FOLDER), "C:\\certs\\sub");
    w.Type(PLAT_FILEDLG_NAME, "c.cer");
    w.Click(IDOK);
  });
  ASSERT_TRUE(GetOpenFileNameA(&ofn_));
  EXPECT_STREQ(file_, "C:\\certs\\sub\\c.cer");
  EXPECT_EQ(ofn_.nFilterIndex, 3u);
  // Still the folder set by the fixture, although the dialog moved to C:\certs\sub and a file was
  // chosen there.
  EXPECT_EQ(plat::CurrentDirectory(), "C:\\");
}

TEST_F(FileDialog, CancelReturnsZeroWithoutAnExtendedErrorAndLeavesTheBuffer) {
  std::strcpy(file_, "keep");
  op_.OnFileDialog([](Win& w) { w.Click(IDCANCEL); });
  EXPECT_FALSE(GetOpenFileNameA(&ofn_));
  // A zero code is how callers tell a cancel from a failure, since the dialog function returns
  // zero for both.
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_STREQ(file_, "keep");
}

TEST_F(FileDialog, AMissingFileIsRefusedWhenItMustExist) {
  ofn_.Flags = OFN_FILEMUSTEXIST;
  std::string warning;
  // The first OK raises a message box, which the handler queued below answers; the file dialog
  // stays open, so this handler can go on and name a file that exists.
  op_.OnFileDialog([](Win& w) {
    w.Type(PLAT_FILEDLG_NAME, "missing.cer");
    w.Click(IDOK);
    w.Clear(PLAT_FILEDLG_NAME);
    w.Type(PLAT_FILEDLG_NAME, "b.der");
    w.Click(IDOK);
  });
  op_.On([](Win& w) { return w.IsMessageBox(); }, [&](Win& b) {
    warning = b.MessageText();
    b.Click(IDOK);
  });
  ASSERT_TRUE(GetOpenFileNameA(&ofn_));
  EXPECT_STREQ(file_, "C:\\certs\\b.der");
  EXPECT_NE(warning.find(A("파일을 찾을 수 없습니다.")), std::string::npos) << warning;
}

TEST_F(FileDialog, SaveProposesTheCallersNameAndAsksBeforeReplacing) {
  std::strcpy(file_, "a");
  ofn_.lpstrDefExt = "cer";
  ofn_.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  std::vector<std::string> asked;
  op_.OnFileDialog([&](Win& w) {
    EXPECT_EQ(w.Caption(), A("다른 이름으로 저장"));
    EXPECT_EQ(w.Text(PLAT_FILEDLG_NAME), "a");
    w.Click(IDOK);  // "a.cer" exists: No keeps the dialog open
    w.Click(IDOK);  // Yes replaces
  });
  op_.On([](Win& w) { return w.IsMessageBox(); }, [&](Win& b) {
    asked.push_back(b.MessageText());
    // The text was pushed just before, so the size already counts this box: 1 at the first gives
    // No, 2 at the second gives Yes.
    b.Click(asked.size() == 1 ? IDNO : IDYES);
  }, 2);
  ASSERT_TRUE(GetSaveFileNameA(&ofn_));
  EXPECT_STREQ(file_, "C:\\certs\\a.cer");
  ASSERT_EQ(asked.size(), 2u);
  // The prompt names the full path with the default extension added, so the check for an existing
  // file is made on "a.cer", not on the "a" that was proposed.
  EXPECT_EQ(asked[0], "C:\\certs\\a.cer" + A("이(가) 이미 있습니다.\n바꾸시겠습니까?"));
}

// Centred over a shown owner, else on the screen: never with its title bar
// above the screen's top edge.
TEST_F(FileDialog, SaveOpensCentredOverItsOwnerWithItsTitleBarOnScreen) {
  // The centre is 300 + 400/2 = 500 across and 200 + 300/2 = 350 down, the values expected below.
  HWND owner = CreateWindowExA(0, "STATIC", "owner", WS_POPUP | WS_VISIBLE, 300, 200, 400, 300, 0, 0, 0, nullptr);
  ASSERT_TRUE(owner);
  for (HWND given : {owner, HWND(0)}) {
    SCOPED_TRACE(given ? "an owner" : "no owner");
    RECT r{};
    op_.OnFileDialog([&](Win& w) {
      // Must be read before the click, while the window still exists; r is declared outside the
      // handler so that it can be checked after the call.
      GetWindowRect(w.hwnd, &r);
      w.Click(IDCANCEL);
    });
    ofn_.hwndOwner = given;
    EXPECT_FALSE(GetSaveFileNameA(&ofn_));
    EXPECT_GE(r.top, 0);
    EXPECT_GE(r.left, 0);
    if (given) {
      // One pixel of tolerance allows for odd sizes, where halving rounds.
      EXPECT_NEAR((r.left + r.right) / 2, 500, 1);
      EXPECT_NEAR((r.top + r.bottom) / 2, 350, 1);
    }
  }
  DestroyWindow(owner);
}

// A class of its own because the language is fixed when the base builds its machine, before a test
// body runs; 1033 is US English.
class EnglishFileDialog : public FileDialog {
 protected:
  EnglishFileDialog() : FileDialog(1033) {}
};

TEST_F(EnglishFileDialog, SpeaksTheMachinesLanguage) {
  op_.OnFileDialog([](Win& w) {
    EXPECT_EQ(w.Caption(), "Save As");
    EXPECT_EQ(w.Text(IDOK), "&Save");
    w.Type(PLAT_FILEDLG_NAME, "\"new.cer\"");  // one quoted name stands for itself
    w.Click(IDOK);
  });
  ASSERT_TRUE(GetSaveFileNameA(&ofn_));
  EXPECT_STREQ(file_, "C:\\certs\\new.cer");
}

TEST_F(FileDialog, ExplorerMultiSelectionListsTheFolderThenEachName) {
  ofn_.Flags = OFN_EXPLORER | OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST;
  op_.OnFileDialog([](Win& w) {
    w.Type(PLAT_FILEDLG_NAME, "\"a.cer\" \"b.der\"");
    w.Click(IDOK);
  });
  ASSERT_TRUE(GetOpenFileNameA(&ofn_));
  const char want[] = "C:\\certs\0a.cer\0b.der\0";
  // A string comparison would stop at the NUL after the folder. sizeof want also counts the
  // literal's own NUL, so the double NUL that ends the list is checked too.
  EXPECT_EQ(std::memcmp(file_, want, sizeof want), 0);
  // The folder's 8 characters and its NUL put the first name at 9. A NUL stands where a single
  // selection has a backslash.
  EXPECT_EQ(ofn_.nFileOffset, 9);
}

TEST_F(FileDialog, MultiSelectionThatDoesNotFitIsRefusedWithinTheBuffer) {
  char small[24];
  // The array is larger than the size passed in nMaxFile, so a write past the stated end hits the
  // fill and not other memory.
  std::memset(small, '#', sizeof small);
  ofn_.lpstrFile = small;
  ofn_.nMaxFile = 16;  // "C:\certs\0a.cer\0b.der\0\0" takes 22
  ofn_.Flags = OFN_EXPLORER | OFN_ALLOWMULTISELECT;
  op_.OnFileDialog([](Win& w) {
    w.Type(PLAT_FILEDLG_NAME, "\"a.cer\" \"b.der\"");
    w.Click(IDOK);
  });
  EXPECT_FALSE(GetOpenFileNameA(&ofn_));
  EXPECT_EQ(CommDlgExtendedError(), DWORD(FNERR_BUFFERTOOSMALL));
  // On this error the buffer starts with the needed size as a 16-bit number, not with text: 9 for
  // the folder, 6 for each name and 1 for the closing NUL make 22.
  WORD need;
  std::memcpy(&need, small, sizeof need);
  EXPECT_EQ(need, 22);
  for (size_t i = 16; i < sizeof small; ++i) EXPECT_EQ(small[i], '#') << i;
}

TEST_F(FileDialog, MultiSelectedNamesNeverLeaveTheFolder) {
  // The file really exists one folder up, so the refusal cannot be put down to a missing file.
  machine_.PutFile("C:\\secret.cer", "s");
  ofn_.Flags = OFN_EXPLORER | OFN_ALLOWMULTISELECT;
  int refused = 0;
  op_.OnFileDialog([](Win& w) {
    w.Type(PLAT_FILEDLG_NAME, "\"a.cer\" \"..\\secret.cer\"");
    w.Click(IDOK);
    // The refused choice leaves the dialog open; without this click nothing would end the call.
    w.Click(IDCANCEL);
  });
  op_.On([](Win& w) { return w.IsMessageBox(); }, [&](Win& b) {
    ++refused;
    b.Click(IDOK);
  });
  EXPECT_FALSE(GetOpenFileNameA(&ofn_));
  EXPECT_EQ(refused, 1);
}

TEST_F(FileDialog, ARecordTooSmallFailsBeforeAnyDialog) {
  // Below the 76 bytes the fixture sets. No handler is queued, since the call must fail before a
  // dialog appears.
  ofn_.lStructSize = 60;
  EXPECT_FALSE(GetOpenFileNameA(&ofn_));
  EXPECT_EQ(CommDlgExtendedError(), DWORD(CDERR_STRUCTSIZE));
}

}  // namespace
