// The setup's parts in process: its boxes (texts byte-exact in both
// languages, buttons, answers), the progress dialog and its picture, and the
// trees it copies and deletes at high integrity without following links.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/gdi.h>
#include <plat/system.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/user.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "golden_snapshot.h"
#include "machine_fixture.h"
#include "setup.h"
#include "small_bmp.h"
#include "tables.h"

namespace fs = std::filesystem;
using plat::testop::Operator;
using plat::testop::Win;

namespace {

class SetupParts : public ::testing::Test {
 protected:
  // A Korean machine (code page 949), or an English one (1252).
  void Machine(LANGID language) {
    nimbra::test::MachineSpec spec;
    spec.language = language;
    spec.integrity = plat::kIntegrityHigh;
    machine_.reset();  // the old machine restores the root it replaced
    plat::MachineConfig config = nimbra::test::ScratchMachine::ConfigFor(spec);
    config.codepage = language == 1042 ? 949 : 1252;
    machine_ = std::make_unique<nimbra::test::ScratchMachine>(config);
  }
  // The setup's top picture in its folder, which becomes the current one.
  void PutTopPicture() {
    const fs::path here = machine_->Host("C:\\setup");
    fs::create_directories(here);
    std::ofstream(here / "topimg.bmp", std::ios::binary) << SmallBmp();
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\setup"));
  }
  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
};

TEST_F(SetupParts, BoxesShowTheirTextsByteForByteWithTheirButtons) {
  struct Case {
    LANGID language;
    int code;
    const char* file;
    const char* text;  // UTF-8
    UINT buttons;
  } cases[] = {
      {1042, 22, "QMJ.cfg",
       "TarvokVelmoraⓘ 설치에 필요한 파일들이 없습니다.\n\n프로그램을 설치 할 수 없습니다.\n\n[QMJ.cfg]", MB_OK},
      {1033, 22, "QMJ.cfg", "Files needed to install are not found  for instal.\n\nCan't install TarvokVelmoraII.\n\n[QMJ.cfg]",
       MB_OK},
      {1033, 2, nullptr, "Not found <Program Files> directory for Installing. \n\nInstallation is canceled.", MB_OK},
      {1033, 55, nullptr, "Compete to uninstall TarvokVelmoraII.", MB_OK},
      {1042, 11, nullptr,
       "레지스트리 설정 권한에 문제가 있어 프로그램을 설치하지 못했습니다.\n레지스트리 확인후 다시 설치해 주시기 바랍니다.", MB_OK},
      {1042, 100, nullptr,
       "레지스트리 설정 권한에 문제가 있어 프로그램을 설치하지 못했습니다.\n레지스트리 확인후 다시 설치해 주시기 바랍니다.", MB_OK},
      {1033, 20, "C:\\x\\a.dll",
       "Fail to copy files under installation.\n\nIf you want to continue to install program, please shut down web browser "
       "and OutLook Express/OutLook in use.\n\nthen press 'OK' button.\n\nor if you want to quit, press 'Cancel' "
       "button.\n\n[C:\\x\\a.dll]",
       MB_OKCANCEL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.language) + " code " + std::to_string(c.code));
    Machine(c.language);
    Operator op({.on_failure = PLAT_GTEST_FAILURE});
    op.On([](Win& w) { return w.IsMessageBox(); }, [](Win& w) { w.Click(IDOK); });
    qmrsetup::Setup setup({});
    setup.SetupMessage(c.code, c.file);
    ASSERT_EQ(op.MessageBoxes().size(), 1u);
    const auto& box = op.MessageBoxes()[0];
    EXPECT_EQ(box.text, plat::Utf8ToAnsi(c.text));
    EXPECT_EQ(box.caption, "TarvokVelmora");
    EXPECT_EQ(box.type, c.buttons | MB_SYSTEMMODAL);
  }
  // The English text of 132 is ours, but it is there: codes 11 and 100 share it.
  Machine(1033);
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.On([](Win& w) { return w.IsMessageBox(); }, [](Win& w) { w.Click(IDOK); }, 2);
  qmrsetup::Setup setup({});
  setup.SetupMessage(11, nullptr);
  setup.SetupMessage(100, nullptr);
  ASSERT_EQ(op.MessageBoxes().size(), 2u);
  EXPECT_FALSE(op.MessageBoxes()[0].text.empty());
  EXPECT_EQ(op.MessageBoxes()[0].text, op.MessageBoxes()[1].text);
}

TEST_F(SetupParts, TheCopyQuestionAnswersOneForOkAndZeroForCancel) {
  Machine(1042);
  for (auto [button, want] : {std::pair{IDOK, 1}, std::pair{IDCANCEL, 0}}) {
    Operator op({.on_failure = PLAT_GTEST_FAILURE});
    op.On([](Win& w) { return w.IsMessageBox(); }, [b = button](Win& w) { w.Click(b); });
    qmrsetup::Setup setup({});
    EXPECT_EQ(setup.SetupMessage(20, "C:\\a"), want);
  }
}

TEST_F(SetupParts, TheProgressDialogStepsItsBarShowsStepTextsAndDrawsThePicture) {
  Machine(1033);
  PutTopPicture();

  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  qmrsetup::Setup setup({});
  setup.CreateProgressDialog();
  HWND dlg = setup.Dialog();
  ASSERT_NE(dlg, HWND(0));
  Win w(dlg);
  EXPECT_EQ(w.TemplateId(), 101);
  EXPECT_EQ(w.Caption(), "Install TarvokVelmora");
  EXPECT_EQ(w.Progress(1001), 0);
  setup.SetupProgress(dlg, 0, 5);
  EXPECT_EQ(w.Text(1000), "Installing resources...");
  setup.SetupProgress(dlg, 0, 6);  // a step without a text keeps the last one
  EXPECT_EQ(w.Text(1000), "Installing resources...");
  EXPECT_EQ(w.Progress(1001), 20);
  setup.SetupProgress(dlg, 1, 9);
  EXPECT_EQ(w.Text(1000), "Deleting the CA Certificates...");

  const COLORREF kPicture = RGB(kSmallBmpRgb >> 16, (kSmallBmpRgb >> 8) & 0xFF, kSmallBmpRgb & 0xFF);
  InvalidateRect(dlg, nullptr, TRUE);
  plat::ui::PaintNow(dlg);
  EXPECT_EQ(plat::testop::ClientPixel(dlg, 5, 5), kPicture);
  EXPECT_EQ(plat::testop::ClientPixel(dlg, 6, 6), kPicture);
  EXPECT_NE(plat::testop::ClientPixel(dlg, 4, 4), kPicture);
  EXPECT_NE(plat::testop::ClientPixel(dlg, 7, 7), kPicture);
  setup.CloseProgressDialog();
}

// The progress dialog as a person sees it mid-install, in either language.
TEST_F(SetupParts, TheProgressDialogLooksAsKeptInBothLanguages) {
  for (auto [language, name] : {std::pair{LANGID(1042), "setup_101_ko.png"}, std::pair{LANGID(1033), "setup_101_en.png"}}) {
    SCOPED_TRACE(name);
    Machine(language);
    PutTopPicture();
    Operator op({.on_failure = PLAT_GTEST_FAILURE});
    qmrsetup::Setup setup({});
    setup.CreateProgressDialog();
    ASSERT_NE(setup.Dialog(), HWND(0));
    setup.SetupProgress(setup.Dialog(), 0, 5);
    nimbra::test::TempDir scratch;
    nimbra::test::ExpectLooksAsKept(Win(setup.Dialog()), scratch.path(), "tests/QMRSetup/golden", name);
    setup.CloseProgressDialog();
  }
}

// A package without one of its folders is refused before anything changes,
// with the plain box that names the folder (never the lister's debug text);
// a folder without the package names the first file of the install table
// (programs/QMRSetup/README.md says both).
TEST_F(SetupParts, AMissingPackageFolderIsNamedAndTheInstallStops) {
  struct Case {
    const char* options;
    const char* missing;
    bool package;  // the package's files beside the setup program
  } cases[] = {{"-s", "CertStorage", true}, {"-s -i c", "default", true}, {"-s -i c", "libNimbraUtil_QM.so", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    Machine(1033);
    PutTopPicture();
    machine_->PutFile("C:\\setup\\QMJ.cfg", "[viewer]\n");
    if (c.package) {
      machine_->PutFile("C:\\setup\\banner.bmp", SmallBmp());
      for (const char* row : qmrsetup::kInstallTable) machine_->PutFile("C:\\setup\\" + qmrsetup::ModuleFile(row), "x");
      for (const char* folder : {"CertStorage", "default"})
        if (std::string_view(folder) != c.missing)
          machine_->PutFile("C:\\setup\\" + std::string(folder) + "\\a.txt", "a");
    }
    Operator op({.on_failure = PLAT_GTEST_FAILURE});
    op.On([](Win& w) { return w.IsMessageBox(); }, [](Win& w) { w.Click(IDOK); });
    qmrsetup::Setup setup(qmrsetup::ReadOptions(c.options));
    EXPECT_EQ(setup.Run(), -1);
    ASSERT_EQ(op.MessageBoxes().size(), 1u);
    EXPECT_EQ(op.MessageBoxes()[0].text, "Files needed to install are not found  for instal.\n\nCan't install "
                                         "TarvokVelmoraII.\n\n[" + std::string(c.missing) + "]");
    EXPECT_FALSE(fs::exists(machine_->Host("C:\\Program Files\\Brenmoor")));
  }
  // A tree that cannot be listed is reported to the caller, and nothing is shown.
  Machine(1033);
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  qmrsetup::Setup setup({});
  fs::create_directories(machine_->Host("C:\\dst"));
  EXPECT_FALSE(setup.CopyTree("C:\\no such folder", "C:\\dst"));
  EXPECT_TRUE(op.MessageBoxes().empty());
}

// The box that ends an install, whole in either language.
TEST_F(SetupParts, TheLastBoxLooksAsKeptInBothLanguages) {
  for (auto [language, name] : {std::pair{LANGID(1042), "setup_done_ko.png"}, std::pair{LANGID(1033), "setup_done_en.png"}}) {
    SCOPED_TRACE(name);
    Machine(language);
    nimbra::test::TempDir scratch;
    Operator op({.on_failure = PLAT_GTEST_FAILURE});
    op.On([](Win& w) { return w.IsMessageBox(); },
          [&, name](Win& w) {
            nimbra::test::ExpectLooksAsKept(w, scratch.path(), "tests/QMRSetup/golden", name);
            w.Click(IDOK);
          });
    qmrsetup::Setup setup({});
    setup.SetupMessage(30, nullptr);
    ASSERT_EQ(op.MessageBoxes().size(), 1u);
  }
}

// At high integrity a link in a tree must never lead the setup outside it.
TEST_F(SetupParts, TreesAreCopiedAndDeletedWithoutFollowingLinks) {
  Machine(1042);
  machine_->PutFile("C:\\outside\\keep.txt", "keep");
  machine_->PutFile("C:\\src\\a.txt", "a");
  machine_->PutFile("C:\\src\\sub\\b.txt", "b");
  fs::create_directory_symlink(machine_->Host("C:\\outside"), machine_->Host("C:\\src\\link"));
  fs::create_directories(machine_->Host("C:\\dst"));
  qmrsetup::Setup setup({});
  setup.CopyTree("C:\\src", "C:\\dst");
  EXPECT_TRUE(fs::exists(machine_->Host("C:\\dst\\a.txt")));
  EXPECT_TRUE(fs::exists(machine_->Host("C:\\dst\\sub\\b.txt")));
  EXPECT_FALSE(fs::exists(machine_->Host("C:\\dst\\link")));  // passed over

  setup.DeleteTree("C:\\src\\", 1);
  EXPECT_TRUE(fs::exists(machine_->Host("C:\\outside\\keep.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(machine_->Host("C:\\src") / "link")));
  EXPECT_FALSE(fs::exists(machine_->Host("C:\\src\\sub")));
  EXPECT_FALSE(fs::exists(machine_->Host("C:\\src\\a.txt")));

  // Without bit 0 the subfolders stay.
  machine_->PutFile("C:\\dst\\sub\\c.txt", "c");
  setup.DeleteTree("C:\\dst\\", 0);
  EXPECT_FALSE(fs::exists(machine_->Host("C:\\dst\\a.txt")));
  EXPECT_TRUE(fs::exists(machine_->Host("C:\\dst\\sub\\c.txt")));
}

}  // namespace
