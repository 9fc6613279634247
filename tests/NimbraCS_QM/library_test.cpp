// The library's process-wide start and end: the key-database folder chosen at
// load, and the process-end message that a browser process sends when it
// ends, by the session manager's mailslot or else over TCP.
#include <gtest/gtest.h>

#include <NimbraCS_QM.h>
#include <machine_fixture.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "lifecycle/process_state.h"
#include "torvane_standin.h"
#include "tvn_peer.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::ChildOptions;
using nimbra::test::ChildProcess;

class LibraryEnd : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir dir_;

  // Runs the browser stand-in to its end (its session talks to sessionPort,
  // its end to diePort): its process id.
  int RunBrowser(const fs::path& program, const std::string& mode, int sessionPort, int diePort) {
    ChildProcess child(ChildOptions{
        .args = {program.string(), std::to_string(sessionPort), mode, std::to_string(diePort)}});
    EXPECT_TRUE(child.started());
    EXPECT_EQ(0, child.Wait());
    return child.pid();
  }
  fs::path Browser() const { return nimbra::test::BuildBinDir() / "cs_session_child"; }
  // The shell's program: a host program without an ending is known by its
  // name and ".exe".
  fs::path Explorer() {
    fs::path p = machine_.Host("C:\\Windows\\explorer");
    if (!fs::exists(p)) fs::copy_file(Browser(), p);
    return p;
  }
};

TEST_F(LibraryEnd, MailslotCarriesTheProcessEndOnlyAfterASession) {
  // At high integrity the utility library's window messages take the window,
  // not the fixed TCP port.
  machine_.config().integrity = plat::kIntegrityHigh;
  machine_.Apply();
  nimbra::test::torvane::Torvane tv(dir_.path(), {"--port", "0"});
  ASSERT_GT(tv.port(), 0);
  RunBrowser(Browser(), "none", tv.port(), tv.port());
  const int pid = RunBrowser(Browser(), "session", tv.port(), tv.port());
  const int explorer = RunBrowser(Explorer(), "session", tv.port(), tv.port());
  ASSERT_TRUE(tv.WaitFor({{"channel", "processdie"}, {"pid", std::to_string(explorer)}}));
  std::vector<std::string> seen;
  for (const auto& e : tv.Events()) {
    if (e.at("channel") == "processdie") seen.push_back(e.at("pid") + "/" + e.at("noproccheck") + "/" + e.at("via"));
    EXPECT_NE("PROCESSDIE", e.count("word") ? e.at("word") : "") << "no TCP message beside the mailslot";
  }
  const std::vector<std::string> want = {std::to_string(pid) + "/0/mailslot", std::to_string(explorer) + "/1/mailslot"};
  EXPECT_EQ(want, seen);
}

TEST_F(LibraryEnd, WithoutTheMailslotTheProcessEndGoesOverTcp) {
  for (bool shell : {false, true}) {
    SCOPED_TRACE(shell ? "explorer" : "browser");
    tvntest::Peer peer;
    peer.Serve(0, "OK\n", true);
    const int pid = RunBrowser(shell ? Explorer() : Browser(), "session", tvntest::FreePort(), peer.port());
    peer.Join();
    // The peer answered before the request was read: read what the client sent.
    std::string all = peer.request + peer.acks;
    EXPECT_EQ("PROCESSDIE\nPID=" + std::to_string(pid) + (shell ? ":NO_PROCCHECK" : "") + "\nOK\n", all);
  }
}

TEST(LibraryStart, KeyFolderOnTheSystemDriveWhenThereIsNoDriveC) {
  nimbra::test::ScratchMachine machine({.system_drive = 'D'});
  machine.SetDrive('C', plat::DriveType::CdRom, false);
  EXPECT_EQ(0, PerformDLLAttachJob());
  EXPECT_STREQ("D:\\TarvokSSL\\key\\", qvcs::KeyDbDirectory());
  EXPECT_TRUE(fs::is_directory(machine.Host("D:\\TarvokSSL\\key")));

  // Below high integrity the Windows folder takes no new folder: yessign
  // is made where it may be.
  nimbra::test::ScratchMachine usual(nimbra::test::MachineSpec{.integrity = plat::kIntegrityHigh});
  EXPECT_EQ(0, PerformDLLAttachJob());
  EXPECT_STREQ("C:\\TarvokSSL\\Key\\", qvcs::KeyDbDirectory());
  EXPECT_TRUE(fs::is_directory(usual.Host("C:\\Windows\\yessign")));
}

}  // namespace
