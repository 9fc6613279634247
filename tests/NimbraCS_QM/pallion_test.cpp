// The browser-restart helper's exchange against a listener of the test's own,
// and the user's choice through the restart question.
#include <gtest/gtest.h>

#include <OskelPKIX_QM.h>
#include <machine_fixture.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tvn_link/link.h"
#include "tvn_link/pallion.h"
#include "tvn_link/tvn_process.h"
#include "tvn_peer.h"

namespace {

using namespace qvcs::tvn;
using tvntest::Peer;

class Pallion : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_;
  plat::testop::Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  // Value-initialised for each test, passed to every exchange in it, and freed in TearDown.
  QVSession* session_ = new QVSession{};
  const std::string req_ = "CHECKRESTART\n";

  void SetUp() override { ZRQV_SetLanguage(1033); }
  void TearDown() override { delete session_; }
  // Runs one whole exchange: the peer is told the request's length and its scripted answer before
  // the client connects. Join comes before peer.request is read here, and callers look at
  // peer.acks only after this returns.
  int Exchange(Peer& peer, int type, const std::string& answer, bool closeAfter = false) {
    peer.Serve(req_.size(), answer, closeAfter);
    int rc = SocketConnect_Pallion(type, "127.0.0.1", peer.port(), session_, req_.c_str());
    peer.Join();
    EXPECT_EQ(req_, peer.request);
    return rc;
  }
};

// A NO answer hands back the number on its second line, so "NO\n-201\n" gives -201. A second line
// other than RESTART=value gives -906, and an unknown first word gives -905 with nothing
// acknowledged.
TEST_F(Pallion, AnswersWithoutAQuestion) {
  struct Case {
    int type;
    const char* answer;
    int result;
    const char* acks;
    // Set only for the answer that stops after OK, where the client still expects a RESTART line.
    bool closeAfter = false;
  } cases[] = {
      {kPallionQuery, "OK\nRESTART=TRUE\n", 1, "OK\n"},
      {kPallionQuery, "OK\nRESTART=FALSE\n", 0, "OK\n"},
      {kPallionAsk, "OK\nRESTART=NO\n", 0, "OK\n"},
      {kPallionQuery, "OK\nREBOOT=TRUE\n", -906, "ERROR\n"},
      {kPallionQuery, "OK\nRESTART\n", -906, "ERROR\n"},
      {kPallionQuery, "OK\n", -905, "ERROR\n", true},
      {kPallionQuery, "NO\n-201\n", -201, "OK\n"},
      {kPallionQuery, "X\n", -905, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Peer peer;
    EXPECT_EQ(c.result, Exchange(peer, c.type, c.answer, c.closeAfter));
    EXPECT_EQ(c.acks, peer.acks);
  }
}

TEST_F(Pallion, UserChoosesWhetherToRestart) {
  char question[1024] = {};
  ASSERT_GT(ZRQV_LoadString(1033, 0, 10226, 0, question, sizeof question), 0);
  for (auto [button, result, acks] : {std::tuple{IDYES, 1, "CONTINUE\nOK\n"}, std::tuple{IDNO, -3, "STOP\nOK\n"}}) {
    SCOPED_TRACE(button);
    // Registered before the exchange, because the question comes up while SocketConnect_Pallion is
    // still running.
    op_.OnMessageBox(question, [b = button](plat::testop::Win& w) { w.Click(b); });
    Peer peer;
    // The last OK replies to the user's choice; after STOP the result is still -3.
    EXPECT_EQ(result, Exchange(peer, kPallionAsk, "OK\nRESTART=TRUE\nOK\n"));
    EXPECT_EQ(acks, peer.acks);
  }
  // The helper refuses after the choice: its code.
  op_.OnMessageBox(question, [](plat::testop::Win& w) { w.Click(IDYES); });
  Peer peer;
  EXPECT_EQ(-17, Exchange(peer, kPallionAsk, "OK\nRESTART=TRUE\nNO\n-17\n"));
  EXPECT_EQ("CONTINUE\nOK\n", peer.acks);
  // Zero left shows that the question came up in all three exchanges.
  EXPECT_EQ(0, op_.HandlersLeft());
}

TEST_F(Pallion, HelperMissingOrNotStartable) {
  const int port = tvntest::FreePort();
  // This call must precede PutFile: without the program file the result is -904, with an
  // unstartable one -903.
  EXPECT_EQ(-904, SocketConnect_Pallion(kPallionQuery, "127.0.0.1", port, session_, req_.c_str()));
  machine_.PutFile(HelperProgramPath("Pallion.exe"), "not a program");
  EXPECT_EQ(-903, SocketConnect_Pallion(kPallionQuery, "127.0.0.1", port, session_, req_.c_str()));
}

}  // namespace
