// The file sign-and-verify dialog through the test operator over files the
// utility library signs at test time: the status line per entry, signing all
// files with a restart after a signer that already signed one, ending with the
// choice's error, saving an original, and opening: a plain file through the
// shell's choice of program, a signed archive named ".ZIP" as its content list.
#include <NimbraUI_QM.h>
#include <plat/comctl.h>
#include <plat/registry.h>
#include <plat/shell.h>
#include <plat/test_operator.h>

#include <cstring>
#include <memory>
#include <vector>

#include "child_process.h"
#include "file_ops_fixture.h"

namespace {

namespace fs = std::filesystem;
using fileops::Signer;
using nimbra::test::RunProgram;
using plat::testop::Operator;
using plat::testop::Win;

// Runs ZRGUI_FileSignVerify against dialog handlers queued beforehand. A test fills entries_
// through Add, sets options in s_ where needed, queues on op_ what to do in each window, and then
// calls Run; the checks inside the dialog happen during that call. Results come back through the
// return value, code_, text_ and the entries themselves. A closing HandlersLeft of 0 proves that
// the expected windows really appeared.
class FileSignVerify : public fileops::FileOps {
 protected:
  FileSignVerify() {
    MakeSigner(alice_, "alice");
    MakeSigner(bob_, "bob");
    Write("C:\\work\\a.txt", "a");
    Write("C:\\work\\b.txt", "b");
    // The certificate choice comes from this double and not from a real selection window, so the
    // tests queue no handler for it. It answers with alice until a test scripts something else.
    PlaceDialogs("libfake_NimbraUI_QM_choice.so");
    ScriptChoice(alice_, "alice");
  }
  // An entry as the utility library lists it; signed ones carry their data
  // and one signer.
  void Add(const std::string& path, const std::string& name, const Signer* signer = nullptr, int verified = 1) {
    auto& e = entries_.emplace_back();
    // The zero fill also ends both strings below, whose copies stop one byte short of the buffer,
    // and leaves a plain entry with no signers.
    std::memset(&e, 0, sizeof e);
    std::strncpy(e.path, path.c_str(), sizeof e.path - 1);
    std::strncpy(e.displayName, name.c_str(), sizeof e.displayName - 1);
    if (!signer) return;
    ASSERT_GT(KTO_CMS_GetCMSFromFile(&e.cms, nullptr, path.c_str(), -1), 0) << path;
    e.signers.certificate = signer->cert;
    e.signerCount = 1;
    e.verified = verified;
    if (!verified) {
      e.errCode = 2104;
      // The %s must reach the status line unchanged, which shows that the text is not used as a
      // format string.
      std::strcpy(e.errText, "digest differs %s");
    }
  }
  ~FileSignVerify() override {
    for (auto& e : entries_) KTO_BIN_Reset(&e.cms);
  }
  // Clears the code and text first, so that what a test reads afterwards comes from this call and
  // not from Sign or an earlier run. The library works on the entries in place, which is how
  // outputPath can be read after the return.
  int Run() {
    code_ = 0;
    text_[0] = 0;
    return ZRGUI_FileSignVerify(&s_, entries_.data(), int(entries_.size()), 0, &code_, text_);
  }

  Signer alice_, bob_;
  std::vector<SignedFileEntry> entries_;
  Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(FileSignVerify, StatusLineAndSignersFollowTheSelectedFile) {
  ASSERT_EQ(Sign("C:\\work\\a.txt", alice_), 0) << text_;
  ASSERT_EQ(Sign("C:\\work\\b.txt", bob_), 0) << text_;
  Add("C:\\work\\a.txt.sig", "a.txt", &alice_);
  Add("C:\\work\\report.doc", "report.doc");
  Add("C:\\work\\b.txt.sig", "b.txt", &bob_, 0);
  s_.verifyOption = 0x10;  // no saving of originals
  op_.OnDialog(5021, [&](Win& w) {
    EXPECT_EQ(w.Caption(), "Signed files");
    auto files = w.ReadList(3025);
    ASSERT_EQ(files.rows.size(), 3u);
    EXPECT_EQ(files.rows[0].cells.at(0), "a.txt");
    EXPECT_EQ(files.selected, 0);
    EXPECT_EQ(w.ReadList(3024).rows.size(), 1u) << "the first file's signer";
    EXPECT_FALSE(w.Enabled(3185));
    EXPECT_TRUE(w.Enabled(3184));
    // Row 2 comes before row 1 so that the plain file has an error text to clear; an empty status
    // on a fresh dialog would prove less.
    w.ClickRow(3025, 2);
    EXPECT_EQ(w.Text(3015), "The signature could not be verified.\r\n[Error Code=2104]digest differs %s");
    w.ClickRow(3025, 1);
    EXPECT_EQ(w.Text(3015), "") << "a plain file";
    EXPECT_EQ(w.ReadList(3024).rows.size(), 0u);
    w.ClickRow(3025, 0);
    EXPECT_EQ(w.Text(3015), "The signature is verified.");
    w.Click(IDOK);
  });
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(op_.HandlersLeft(), 0);
}

TEST_F(FileSignVerify, ASignerWhoAlreadySignedAFileIsWarnedAndAllFilesAreSignedAgainFromTheFirst) {
  ASSERT_EQ(Sign("C:\\work\\b.txt", alice_), 0) << text_;
  Add("C:\\work\\a.txt", "a.txt");
  Add("C:\\work\\b.txt.sig", "b.txt", &alice_);
  std::string warned;
  op_.OnDialog(5021, [&](Win& w) { w.Click(3184); });
  op_.On([](Win& w) { return w.IsMessageBox(); }, [&](Win& w) {
    warned = w.MessageText();
    EXPECT_EQ(w.Caption(), "Notice");
    // The new choice has to be scripted before the box closes, because signing then starts over
    // and asks again. The first pass has signed a.txt as alice and stopped at b.txt, which alice
    // signed before.
    ScriptChoice(bob_, "bob");
    w.Click(IDOK);
  });
  EXPECT_EQ(Run(), 0) << text_;
  EXPECT_NE(warned.find("alice"), std::string::npos) << warned;
  EXPECT_STREQ(entries_[0].outputPath, "C:\\work\\a.txt.sig");
  EXPECT_STREQ(entries_[1].outputPath, "C:\\work\\b.txt.sig.sig");
  EXPECT_NE(Signers(machine.Host("C:\\work\\a.txt.sig")).find("bob"), std::string::npos)
      << "the first file was signed again by the new choice";
  EXPECT_EQ(op_.HandlersLeft(), 0);
}

TEST_F(FileSignVerify, AFailedChoiceEndsWithItsErrorAndNoLocationStays) {
  Add("C:\\work\\a.txt", "a.txt");
  Script("NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx", "-1");
  op_.OnDialog(5021, [&](Win& w) { w.Click(3184); });
  EXPECT_EQ(Run(), -1);
  EXPECT_NE(code_, 0);
  EXPECT_STRNE(text_, "");

  // Selected-file mode with nothing selected: nothing happens.
  s_.signOption |= 0x80;
  op_.OnDialog(5021, [&](Win& w) {
    // state stays 0 while the mask names LVIS_SELECTED, and item -1 means every row, so the
    // message clears the whole selection.
    LVITEMA none{};
    none.stateMask = LVIS_SELECTED;
    SendMessageA(w.Item(3025), LVM_SETITEMSTATE, WPARAM(-1), LPARAM(&none));
    w.Click(3184);
    // A click that ended the dialog would have destroyed the window, so this has to be checked
    // before IDOK.
    EXPECT_TRUE(IsWindow(w.hwnd));
    w.Click(IDOK);
  });
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(op_.HandlersLeft(), 0);
}

TEST_F(FileSignVerify, SaveOriginalWritesTheContentOrTellsWhyNot) {
  ASSERT_EQ(Sign("C:\\work\\a.txt", alice_), 0) << text_;
  Add("C:\\work\\a.txt.sig", "a.txt", &alice_);
  Add("C:\\work\\report.doc", "report.doc");
  std::string unsignedText, cancelledText;
  op_.OnDialog(5021, [&](Win& w) {
    w.ClickRow(3025, 1);
    // No file dialog opens for an unsigned entry: of the three tries to save, only the two on row
    // 0 use up the queued file dialog handlers.
    w.Click(3185);
    unsignedText = w.Text(3015);
    w.ClickRow(3025, 0);
    w.Click(3185);  // cancelled below
    cancelledText = w.Text(3015);
    ASSERT_TRUE(w.RightClickRow(3025, 0));  // the menu's "save original"
    // The menu and the file dialog it leads to are served while pumping, so the status is read
    // only afterwards. Empty text means the save succeeded and the earlier cancel message is gone.
    op_.Pump();
    EXPECT_EQ(w.Text(3015), "");
    w.Click(IDOK);
  });
  // The file dialog handlers are used in the order queued: this one cancels the button's save, the
  // later one completes the menu's.
  op_.OnFileDialog([](Win& w) { w.Click(IDCANCEL); });
  op_.OnMenu([](plat::testop::MenuView& m) {
    EXPECT_EQ(m.Ids(), (std::vector<UINT>{12100, 12101, 12102}));
    m.Pick(12102);
  });
  op_.OnFileDialog([](Win& w) {
    EXPECT_EQ(w.Text(PLAT_FILEDLG_NAME), "a.txt");
    w.Clear(PLAT_FILEDLG_NAME);
    w.Type(PLAT_FILEDLG_NAME, "D:\\out\\a-original.txt");
    w.Click(IDOK);
  });
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(op_.HandlersLeft(), 0);
  EXPECT_NE(unsignedText, "");
  EXPECT_NE(cancelledText, "");
  EXPECT_NE(unsignedText, cancelledText);
  EXPECT_EQ(Read("D:\\out\\a-original.txt"), "a");
}

TEST_F(FileSignVerify, OpenShowsASignedArchivesContentAndOffersAPlainFileToTheShellsChoice) {
  // An archive signed under a name in upper case.
  // The utility library lists archives through the product's unzip library.
  const fs::path unzip = machine.Host(std::string(utiltest::kActiveX) + "libUnzip32.so");
  fs::copy_file(nimbra::test::BuildLibDir() / "libUnzip32.so", unzip, fs::copy_options::overwrite_existing);
  const fs::path dir = machine.Host("C:\\work\\pack");
  fs::create_directories(dir / "docs");
  std::ofstream(dir / "docs" / "in.txt") << "inside";
  // zip runs inside the pack folder, so the stored names are relative, such as docs/in.txt. With
  // -r it also stores an entry for the folder docs, which the list must leave out.
  ASSERT_EQ(RunProgram({"zip", "-q", "-r", machine.Host("C:\\work\\PACK.ZIP").string(), "docs"}, nullptr, dir), 0);
  ASSERT_EQ(Sign("C:\\work\\PACK.ZIP", alice_), 0) << text_;
  Add("C:\\work\\PACK.ZIP.sig", "PACK.ZIP", &alice_);
  Add("C:\\work\\report.doc", "report.doc");

  std::vector<std::string> zipRows, offered;
  op_.OnDialog(5021, [&](Win& w) {
    // Row 0 is selected at the start, so this opens the archive's content dialog; its handler runs
    // within this click.
    w.Click(3203);
    w.ClickRow(3025, 1);
    w.DoubleClickRow(3025, 1);
    w.Click(IDOK);
  });
  bool browsed = false;
  op_.OnDialog(3149, [&](Win& w) {
    for (const auto& r : w.ReadList(3157).rows) zipRows.push_back(r.cells.at(5));
    ASSERT_TRUE(w.RightClickRow(3157, 0));  // the menu's "save": a folder is asked for
    op_.Pump();
    EXPECT_TRUE(browsed);
    w.Click(IDOK);
  });
  op_.OnMenu([](plat::testop::MenuView& m) {
    EXPECT_EQ(m.Ids(), (std::vector<UINT>{12200, 12201}));
    m.Pick(12201);
  });
  op_.OnFolderDialog([&](Win& w) {
    browsed = true;
    w.Click(IDCANCEL);
  });
  op_.OnDialog(PLAT_OPENWITH_TEMPLATE, [&](Win& w) {
    offered.push_back(w.Text(PLAT_OPENWITH_FILE));
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(op_.HandlersLeft(), 0);
  EXPECT_EQ(zipRows, std::vector<std::string>{"docs\\in.txt"}) << "folders are not listed";
  EXPECT_EQ(offered, std::vector<std::string>{"C:\\work\\report.doc"});
}

// A signed file's original goes to the product's temporary folder and opens
// with the program of its type (the recording program here), by argument.
TEST_F(FileSignVerify, OpenExtractsASignedFilesOriginalAndStartsTheProgramOfItsType) {
  constexpr const char* kViewer = "C:\\Program Files\\Viewer\\viewer.exe";
  machine.config().integrity = plat::kIntegrityHigh;  // the classes are the machine's
  machine.Apply();
  // Two default values link the type to its program: .txt names txtfile, and txtfile's open
  // command names the viewer. The path is quoted since it contains a space, and %1 takes the file.
  for (auto [sub, value] : {std::pair<const char*, std::string>{".txt", "txtfile"},
                            {"txtfile\\shell\\open\\command", std::string("\"") + kViewer + "\" \"%1\""}}) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
    RegCloseKey(key);
  }
  fs::create_directories(machine.Host("C:\\Program Files\\Viewer"));
  fs::copy_file(nimbra::test::BuildBinDir() / "shell_recorder", machine.Host(kViewer));
  const fs::path record = tmp.path() / "record";
  Script("NIMBRA_FAKE_SHELL_RECORD", record.string());
  ASSERT_EQ(Sign("C:\\work\\a.txt", alice_), 0) << text_;
  Add("C:\\work\\a.txt.sig", "a.txt", &alice_);
  op_.OnDialog(5021, [&](Win& w) {
    w.Click(3203);
    EXPECT_EQ(w.Text(3015), "");
    w.Click(IDOK);
  });
  EXPECT_EQ(Run(), 0);
  ASSERT_TRUE(nimbra::test::WaitUntil([&] { return fs::exists(record); }, std::chrono::seconds(60)));
  std::ifstream in(record, std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), {}};
  char temp[1024] = "";
  GetNimbraTempPath(temp, sizeof temp);
  const std::string opened = std::string(temp) + "\\a.txt";
  // The null on each side makes this match a whole argument; a longer path that merely contains
  // the opened one would fail.
  EXPECT_NE(all.find(std::string(1, '\0') + opened + std::string(1, '\0')), std::string::npos) << all;
  EXPECT_EQ(Read(opened), "a");
}

}  // namespace
