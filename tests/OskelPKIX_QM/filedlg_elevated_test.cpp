// The workflow's file dialog and move where writes go through the bridge
// (Windows 7, medium integrity): the real elevated broker shows the dialog in
// its own process, and this test answers it over the window bus; the move
// takes the broker for the files this process is refused.
#include <gtest/gtest.h>
#include <OskelPKIX_QM.h>
#include <plat/com.h>
#include <plat/fs.h>
#include <plat/machine.h>
#include <plat/shell.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/winpath.h>
#include <qvUACWrapper_QM.h>
#include <uac/interfaces.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "machine_fixture.h"
#include "installer.h"
#include "test_pki.h"
#include "write_fault.h"

using plat::testop::RemoteDialog;

namespace {

class Elevated : public ::testing::Test {
 protected:
  void Start(const std::string& elevation = "grant") {
    nimbra::test::MachineSpec spec;
    spec.os = nimbra::test::MachineSpec::Os::Win7;
    spec.integrity = plat::kIntegrityMedium;
    spec.elevation = elevation;
    machine_ = std::make_unique<nimbra::test::ScratchMachine>(spec);
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
    plat::testop::OfferDialogsOnBus(true);
    machine_->PutFile("C:\\work\\a.cer", "a");
    machine_->PutFile("C:\\work\\b.der", "b");
    std::memset(name_, '#', sizeof name_);
    name_[0] = '\0';
  }
  ~Elevated() override { plat::testop::OfferDialogsOnBus(false); }

  // Answers the broker's dialog with this caption from a thread of the test,
  // while this thread waits in the call.
  int Answered(const std::string& caption, std::function<void(RemoteDialog&)> answer,
               const std::function<int()>& call) {
    std::thread t([&] {
      auto d = RemoteDialog::Wait(caption);
      ASSERT_TRUE(d) << "no dialog from the broker";
      EXPECT_NE(d->ProcessId(), DWORD(getpid())) << "the dialog ran in this process";
      answer(*d);
    });
    int r = call();
    t.join();
    return r;
  }
  void ExpectGuardsKept() {
    for (size_t i = KTO_FILEPATH_SIZE; i < sizeof name_; ++i) ASSERT_EQ(name_[i], '#') << i;
  }
  std::string Read(const std::string& winpath) {
    return nimbra::test::ReadText(machine_->Host(winpath));
  }
  bool Exists(const std::string& winpath) { return GetFileAttributesA(winpath.c_str()) != INVALID_FILE_ATTRIBUTES; }

  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
  char name_[KTO_FILEPATH_SIZE + 16];
};

TEST_F(Elevated, TheBrokerShowsTheDialogWithItsTitleAndTheChoiceComesBack) {
  Start();
  ASSERT_EQ(CheckVista(1), 1);
  std::strcpy(name_, "draft.p7s");
  int r = Answered(
      plat::Utf8ToAnsi("서명 파일 저장"),
      [](RemoteDialog& d) {
        EXPECT_TRUE(d.Type(PLAT_FILEDLG_NAME, "signed"));  // the default extension is the proposed name's
        EXPECT_TRUE(d.Click(IDOK));
      },
      [&] { return KTO_GetFilePath(1042, 0, 2, 0, "C:\\work", name_); });
  EXPECT_NE(r, 0);
  EXPECT_STREQ(name_, "C:\\work\\signed.p7s");
  ExpectGuardsKept();
  EXPECT_EQ(GetpIUAC(), nullptr);  // the call's own connection is closed again

  // Several files, joined as in this process.
  r = Answered(
      "Select file",
      [](RemoteDialog& d) {
        d.Type(PLAT_FILEDLG_NAME, "\"a.cer\" \"b.der\"");
        d.Click(IDOK);
      },
      [&] { return KTO_GetFilePath(1033, 0, 0, KTO_FILEPATH_MULTISELECT, "C:\\work", name_); });
  EXPECT_NE(r, 0);
  EXPECT_STREQ(name_, "C:\\work\\a.cer|C:\\work\\b.der");
}

TEST_F(Elevated, CancelAListTooLongAndNoBrokerGiveZero) {
  Start();
  std::strcpy(name_, "draft.p7s");
  int r = Answered(
      "Save signed file", [](RemoteDialog& d) { d.Click(IDCANCEL); },
      [&] { return KTO_GetFilePath(1033, 0, 2, 0, "C:\\work", name_); });
  EXPECT_EQ(r, 0);
  EXPECT_STREQ(name_, "");

  // 40 names whose joined list passes 1,024 bytes: nothing cut, nothing past the buffer.
  std::string typed;
  for (int i = 0; i < 40; ++i) {
    std::string file = "certificate_file_" + std::to_string(100 + i) + ".cer";
    machine_->PutFile("C:\\work\\" + file, "x");
    typed += "\"" + file + "\" ";
  }
  std::strcpy(name_, "old");
  r = Answered(
      "Select file",
      [&](RemoteDialog& d) {
        d.Type(PLAT_FILEDLG_NAME, typed);
        d.Click(IDOK);
      },
      [&] { return KTO_GetFilePath(1033, 0, 0, KTO_FILEPATH_MULTISELECT, "C:\\work", name_); });
  EXPECT_EQ(r, 0);
  EXPECT_STREQ(name_, "");
  ExpectGuardsKept();
}

TEST_F(Elevated, RefusedElevationShowsNoDialog) {
  Start("refuse");
  std::strcpy(name_, "kept.p7s");
  EXPECT_EQ(KTO_GetFilePath(1033, 0, 2, 0, "C:\\work", name_), 0);
  EXPECT_STREQ(name_, "kept.p7s");
  EXPECT_FALSE(RemoteDialog::Wait({}, 200));
}

// A data folder of the product, which only the broker may write.
const std::string kProtected = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\Download\\";

// A document of n bytes of letters.
std::string Document(int n) {
  std::string body;
  for (int i = 0; i < n; ++i) body += char('a' + i % 23);
  return body;
}

TEST_F(Elevated, MovesIntoAndOutOfProtectedFoldersThroughTheBroker) {
  Start();
  const std::string& prot = kProtected;
  machine_->PutFile(prot + "readme.txt", "r");
  const std::string body = Document(20000);
  machine_->PutFile("C:\\work\\doc.bin", body);

  // This process may not write there itself.
  EXPECT_EQ(KTO_File_Create((prot + "probe").c_str()), -1);

  EXPECT_EQ(KTO_CopyFile("C:\\work\\doc.bin", (prot + "doc.bin").c_str()), 0);
  EXPECT_EQ(Read(prot + "doc.bin"), body);
  EXPECT_FALSE(Exists("C:\\work\\doc.bin"));
  EXPECT_EQ(GetpIUAC(), nullptr);

  // Out of the protected folder: the source is removed by the broker too.
  EXPECT_EQ(KTO_CopyFile((prot + "doc.bin").c_str(), "C:\\work\\back.bin"), 0);
  EXPECT_EQ(Read("C:\\work\\back.bin"), body);
  EXPECT_FALSE(Exists(prot + "doc.bin"));

  // One file spelt two ways is left alone.
  EXPECT_EQ(KTO_CopyFile((prot + "readme.txt").c_str(), "c:/program files/BRENMOOR/tarvokweb/activex/DOWNLOAD/README.TXT"), 1);
  EXPECT_EQ(Read(prot + "readme.txt"), "r");

  // A target the broker may not replace (it has another link): failure, the
  // source stays, the target is untouched, the connection the call used is ended.
  machine_->PutFile(prot + "linked.bin", "old");
  std::filesystem::create_hard_link(machine_->Host(prot + "linked.bin"), machine_->Host("C:\\work\\other-name"));
  ASSERT_EQ(qvUACInitialize(), 0);
  EXPECT_EQ(KTO_CopyFile("C:\\work\\back.bin", (prot + "linked.bin").c_str()), -1);
  EXPECT_EQ(Read("C:\\work\\back.bin"), body);
  EXPECT_EQ(Read(prot + "linked.bin"), "old");
  EXPECT_EQ(GetpIUAC(), nullptr);
}

// A save into a protected folder through the broker that fails midway (a
// file-size limit the broker starts under: the disk fills after 50,000 bytes
// of a 200 KB file) keeps the user's earlier file of that name byte for byte,
// leaves nothing beside it, keeps the source and fails.
TEST_F(Elevated, ABrokeredMoveFailingMidwayKeepsTheEarlierTarget) {
  Start();
  const std::string& prot = kProtected;
  machine_->PutFile(prot + "doc.bin", "the user's earlier file of this name");
  const std::string body = Document(200000);
  machine_->PutFile("C:\\work\\doc.bin", body);
  const auto folder = machine_->Host(prot + "doc.bin").parent_path();
  const auto before = nimbra::test::TreeBytes(folder);
  int connected = -1, moved = 0;
  {
    nimbra::test::FileSizeLimit full(50000);
    connected = qvUACInitialize();  // the broker starts under the limit
    moved = KTO_CopyFile("C:\\work\\doc.bin", (prot + "doc.bin").c_str());
  }
  ASSERT_EQ(connected, 0);
  EXPECT_EQ(moved, -1);
  while (GetpIUAC()) qvUACUnInitialize();
  EXPECT_EQ(nimbra::test::TreeBytes(folder), before);
  EXPECT_EQ(Read("C:\\work\\doc.bin"), body);
}

}  // namespace
