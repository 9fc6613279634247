// The TCP path of the session manager's channel on its fixed port 3303, for a
// process below high integrity on Windows 7, against the stand-in: on a
// picked host port that the machine serves its port 3303 on.
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/ipc.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "child_process.h"
#include "machine_fixture.h"
#include "torvane_standin.h"
#include "session/tvn_channel.h"

namespace {

using nimbra::test::torvane::Torvane;

TEST(TvnPort, MessagesTravelAsSendMessageRequests) {
  nimbra::test::ScratchMachine m;  // Windows 7, medium integrity
  nimbra::test::TempDir dir;
  Torvane tvn(dir.path(), {"--port", "0"});
  ASSERT_GT(tvn.port(), 0);
  m.config().loopback_ports[3303] = tvn.port();
  m.Apply();
  char abc[] = "abc";
  COPYDATASTRUCT cds{TORVANE_DATA_MPHONE, 3, abc};
  EXPECT_EQ(ZRQV_SendMsgToTVN(TORVANE_MSG_COPYDATA, 0, &cds), 0);
  EXPECT_TRUE(tvn.WaitFor({{"channel", "tcp"}, {"word", "SENDMESSAGE"},
                           {"request", "SENDMESSAGE\nMSG=74\nPARAM=0\nCOPYDATA=16$3$abc\n"}}));
  EXPECT_TRUE(tvn.WaitFor({{"channel", "copydata"}, {"kind", "16"}, {"data", "abc"}, {"via", "tcp"}}));
  EXPECT_EQ(ZRQV_SendMsgToTVN(TORVANE_MSG_LANGUAGE, 1033, nullptr), 0);
  EXPECT_TRUE(tvn.WaitFor({{"channel", "tcp"}, {"request", "SENDMESSAGE\nMSG=1094\nPARAM=1033\nCOPYDATA=NONE\n"}}));
  // Over TCP the session manager decides: the window path's filter does not apply.
  EXPECT_EQ(ZRQV_SendMsgToTVN(1000, 3, nullptr), 0);
  EXPECT_TRUE(tvn.WaitFor({{"channel", "tcp"}, {"request", "SENDMESSAGE\nMSG=1000\nPARAM=3\nCOPYDATA=NONE\n"}}));
}

// A local process on the session manager's port that accepts (the kernel
// does, from its backlog) and never answers: the call returns once the reply
// line's wait has passed instead of holding the caller.
TEST(TvnPort, ASilentListenerHoldsTheCallOnlyForTheLineWait) {
  nimbra::test::ScratchMachine m;
  int port = 0;
  int silent = nimbra::test::ListenOnLoopback(&port);
  ASSERT_GE(silent, 0);
  m.config().loopback_ports[3303] = port;
  m.Apply();
  util::tvn::SetLineWaitForTests(300);
  auto started = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [] { return ZRQV_SendMsgToTVN(TORVANE_MSG_PROMPT_BEGIN, 0, nullptr); });
  bool returned = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  auto took = std::chrono::steady_clock::now() - started;
  close(silent);  // resets a connection still waiting, so a failing run ends too
  EXPECT_EQ(call.get(), 0);
  util::tvn::SetLineWaitForTests(0);
  EXPECT_TRUE(returned) << "the call still waited for the silent listener";
  EXPECT_GE(took, std::chrono::milliseconds(250));  // the wait was spent, not skipped
}

}  // namespace
