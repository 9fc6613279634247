// The folder browser through the operator: flags as the callers pass them,
// the callback's messages, a typed folder and the shell allocator.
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

struct Calls {
  std::vector<UINT> msgs;
  std::vector<std::string> selections;
};

int CALLBACK Callback(HWND hwnd, UINT msg, LPARAM lp, LPARAM data) {
  // data is the lParam of BROWSEINFOA, so the Calls object must live until SHBrowseForFolderA
  // returns.
  auto& calls = *reinterpret_cast<Calls*>(data);
  // Logged before anything is sent: setting the selection below brings a BFFM_SELCHANGED back into
  // this function, and the test expects BFFM_INITIALIZED as the first entry.
  calls.msgs.push_back(msg);
  if (msg == BFFM_INITIALIZED) {
    // TRUE says that the last argument is a path string and not an item list.
    SendMessageA(hwnd, BFFM_SETSELECTIONA, TRUE, reinterpret_cast<LPARAM>("C:\\certs"));
    SendMessageA(hwnd, BFFM_SETSTATUSTEXTA, 0, reinterpret_cast<LPARAM>("choose one"));
  }
  if (msg == BFFM_SELCHANGED) {
    char path[MAX_PATH];
    // The item list is turned into text at once instead of keeping the pointer. "?" records a
    // selection without a file system path, so it shows up in the comparison.
    calls.selections.push_back(SHGetPathFromIDListA(reinterpret_cast<LPCITEMIDLIST>(lp), path) ? path : "?");
  }
  return 0;
}

class FolderDialog : public ::testing::Test {
 protected:
  FolderDialog() {
    machine_.PutFile("C:\\certs\\sub\\c.cer", "c");
    machine_.PutFile("C:\\certs\\other\\d.cer", "d");
    plat::SetCurrentDirectoryPath("C:\\");
    std::memset(&bi_, 0, sizeof bi_);
    bi_.pszDisplayName = display_;
    bi_.lpszTitle = "Where to import from";
    bi_.ulFlags = BIF_RETURNONLYFSDIRS | BIF_RETURNFSANCESTORS | BIF_EDITBOX | BIF_STATUSTEXT;
  }
  static std::string PathOf(LPITEMIDLIST pidl) {
    char path[MAX_PATH];
    std::string out = SHGetPathFromIDListA(pidl, path) ? path : "";
    LPMALLOC m = nullptr;
    EXPECT_EQ(SHGetMalloc(&m), S_OK);
    // The caller owns the list and must free it with the shell's allocator, and only after the
    // path has been read. Release then gives back the reference from SHGetMalloc.
    m->Free(pidl);
    m->Release();
    return out;
  }

  nimbra::test::ScratchMachine machine_;
  Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  BROWSEINFOA bi_;
  char display_[MAX_PATH] = {};
};

TEST_F(FolderDialog, CallbackPlacesTheSelectionAndATypedFolderIsReturned) {
  Calls calls;
  bi_.lpfn = Callback;
  bi_.lParam = reinterpret_cast<LPARAM>(&calls);
  op_.OnFolderDialog([](Win& w) {
    EXPECT_EQ(w.Text(PLAT_FOLDERDLG_TITLE), "Where to import from");
    EXPECT_EQ(w.Text(PLAT_FOLDERDLG_STATUS), "choose one");
    EXPECT_EQ(w.Caption(), plat::Utf8ToAnsi("폴더 찾아보기"));
    // The callback has already moved the dialog to C:\certs. Its folders are listed by name,
    // "other" before "sub", although "sub" was created first.
    EXPECT_EQ(w.ListText(PLAT_FOLDERDLG_LIST, 2), "sub");
    w.ClickListRow(PLAT_FOLDERDLG_LIST, 1);  // "other": a selection change
    // The typed name wins over the selected row and is taken from the listed folder: the result is
    // C:\certs\sub, not C:\certs\other\sub.
    w.Type(PLAT_FOLDERDLG_EDIT, "sub");
    w.Click(IDOK);
  });
  LPITEMIDLIST pidl = SHBrowseForFolderA(&bi_);
  ASSERT_NE(pidl, nullptr);
  EXPECT_EQ(PathOf(pidl), "C:\\certs\\sub");
  EXPECT_STREQ(display_, "sub");
  ASSERT_GE(calls.msgs.size(), 3u);
  EXPECT_EQ(calls.msgs[0], UINT(BFFM_INITIALIZED));
  // One entry from the callback's own selection and one from the clicked row; the typed name adds
  // none.
  EXPECT_EQ(calls.selections, (std::vector<std::string>{"C:\\certs", "C:\\certs\\other"}));
}

TEST_F(FolderDialog, WithoutATypedNameTheListedFolderIsReturned) {
  op_.OnFolderDialog([](Win& w) {
    EXPECT_FALSE(w.Visible(PLAT_FOLDERDLG_EDIT));
    w.Click(IDOK);
  });
  // Setting the flags after queueing the handler is fine, as bi_ is only passed on in the call
  // below.
  bi_.ulFlags = BIF_RETURNONLYFSDIRS | BIF_RETURNFSANCESTORS;  // no edit box
  LPITEMIDLIST pidl = SHBrowseForFolderA(&bi_);
  ASSERT_NE(pidl, nullptr);
  EXPECT_EQ(PathOf(pidl), "C:\\");
}

TEST_F(FolderDialog, AFolderThatDoesNotExistKeepsTheDialogAndCancelReturnsNull) {
  Calls calls;
  bi_.lpfn = Callback;
  bi_.lParam = reinterpret_cast<LPARAM>(&calls);
  // Adds validation to the fixture's flags, so that a typed name that does not exist is reported
  // to the callback.
  bi_.ulFlags |= BIF_VALIDATE;
  op_.OnFolderDialog([](Win& w) {
    w.Type(PLAT_FOLDERDLG_EDIT, "nowhere");
    w.Click(IDOK);
    // The failed OK left the dialog open; cancelling returns null, so there is no item list to
    // free.
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(SHBrowseForFolderA(&bi_), nullptr);
  EXPECT_EQ(std::count(calls.msgs.begin(), calls.msgs.end(), UINT(BFFM_VALIDATEFAILEDA)), 1);
}

}  // namespace
