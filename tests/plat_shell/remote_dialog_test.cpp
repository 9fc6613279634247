// A dialog in a second process, answered from this test over the window bus:
// the answer lands in the other process's dialog, messages and all.
#include <gtest/gtest.h>
#include <plat/shell.h>
#include <plat/test_operator.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "machine_fixture.h"

using plat::testop::RemoteDialog;

namespace {

// The other process starts and opens its dialog; this bounds only a hang
// (a sanitizer build on a loaded machine takes seconds, never a minute).
constexpr uint32_t kDialogMs = 60000;

class RemoteFileDialog : public ::testing::Test {
 protected:
  RemoteFileDialog() {
    machine_.PutFile("C:\\work\\a.cer", "a");
    plat::testop::OfferDialogsOnBus(true);
  }
  ~RemoteFileDialog() override { plat::testop::OfferDialogsOnBus(false); }

  // Runs the child while a thread of the test answers its dialog.
  std::string Run(const char* title, const std::function<void(RemoteDialog&)>& answer) {
    std::thread t([&] {
      auto d = RemoteDialog::Wait(title, kDialogMs);
      ASSERT_TRUE(d);
      EXPECT_NE(d->ProcessId(), DWORD(getpid()));
      answer(*d);
    });
    std::string out;
    nimbra::test::RunProgram({(nimbra::test::BuildBinDir() / "shell_dialog_child").string(), "C:\\work", title}, &out);
    t.join();
    return out;
  }

  nimbra::test::ScratchMachine machine_;
};

TEST_F(RemoteFileDialog, TypedNamesAndButtonsReachTheOtherProcess) {
  EXPECT_EQ(Run("Pick one", [](RemoteDialog& d) {
              EXPECT_TRUE(d.Type(PLAT_FILEDLG_NAME, "a.cer"));
              EXPECT_TRUE(d.Click(IDOK));
            }),
            "C:\\work\\a.cer\n");
  EXPECT_EQ(Run("Pick another", [](RemoteDialog& d) { EXPECT_TRUE(d.Click(IDCANCEL)); }), "cancelled 0\n");
}

TEST_F(RemoteFileDialog, AMessageBoxOfTheOtherProcessIsOfferedToo) {
  // A missing file: the dialog says so in a box of its own, which is answered, then the choice.
  EXPECT_EQ(Run("Pick twice", [](RemoteDialog& d) {
              d.Type(PLAT_FILEDLG_NAME, "missing.cer");
              d.Click(IDOK);
              auto box = RemoteDialog::Wait("Pick twice", kDialogMs);
              ASSERT_TRUE(box);
              EXPECT_TRUE(box->Click(IDOK));
              d.Type(PLAT_FILEDLG_NAME, "a.cer");
              d.Click(IDOK);
            }),
            "C:\\work\\a.cer\n");
}

TEST(RemoteDialogs, NotOfferedUnlessAsked) {
  nimbra::test::ScratchMachine machine;
  plat::testop::OfferDialogsOnBus(false);
  EXPECT_FALSE(RemoteDialog::Wait({}, 100));
}

}  // namespace
