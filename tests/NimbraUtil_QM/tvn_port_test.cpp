// The TCP path of the session manager's channel on its fixed port 3303, for a
// process below high integrity on Windows 7, against the stand-in: on a
// picked host port that the machine serves its port 3303 on.
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/ipc.h>

#include "machine_fixture.h"
#include "torvane_standin.h"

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

}  // namespace
