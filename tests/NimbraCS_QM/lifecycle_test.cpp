// A session record's life: constructed with fresh key buffers, its server
// session ended at the session manager, destroyed with nothing left.
#include <gtest/gtest.h>

#include <NimbraUtil_QM.h>
#include <machine_fixture.h>

#include <cstring>
#include <memory>
#include <string>

#include "qv_common/torvane_config.h"
#include "tvn_peer.h"
#include "tvn_requests/requests.h"

namespace {

using tvntest::Peer;

class Lifecycle : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_;
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();

  void SetUp() override {
    // Nobody listens on the session manager's port while constructing.
    qvcs::SetTvnPortForTest(tvntest::FreePort());
    memset(s_.get(), 0x5A, sizeof *s_);
    ASSERT_EQ(0, PerformObjectConstructor(s_.get()));
  }
  void TearDown() override {
    qvcs::SetTvnPortForTest(tvntest::FreePort());
    EXPECT_EQ(0, PerformObjectDestructor(s_.get()));
    EXPECT_EQ(nullptr, s_->specEnc.key);
    EXPECT_EQ(nullptr, s_->specDec.mac_key);
    qvcs::SetTvnPortForTest(3303);
  }
};

TEST_F(Lifecycle, ConstructorGivesAZeroedRecordWithFreshKeys) {
  EXPECT_EQ(0, s_->nLocation);
  EXPECT_STREQ("", s_->szSID);
  EXPECT_EQ(255, s_->specEnc.block_algorithm);
  EXPECT_EQ(255, s_->specDec.hash_algorithm);
  ASSERT_NE(nullptr, s_->specEnc.key);
  EXPECT_EQ(0, s_->specEnc.key[39]);
  EXPECT_NE(s_->specEnc.key, s_->specDec.key);
  // The configuration was read (defaults included): requests can be made.
  EXPECT_NE(0, qvcs::TheTorvaneConfig().TVNPort);
}

TEST_F(Lifecycle, EndSessionSendsDeleteWithOrWithoutProcessId) {
  const std::string pid = std::to_string(ZRQV_GetCurrentProcessId());
  for (int noPid : {0, 1}) {
    SCOPED_TRACE(noPid);
    s_->bNoPIDMode = noPid;
    const std::string req = "DELETE\nSESSIONINFO=bank:443" + (noPid ? std::string() : ":" + pid) + "\n";
    Peer peer;
    qvcs::SetTvnPortForTest(peer.port());
    peer.Serve(req.size(), "OK\n");
    strcpy(s_->szSID, "old");
    EXPECT_EQ(0, QV_EndSession(s_.get(), "bank:443"));
    peer.Join();
    EXPECT_EQ(req, peer.request);
    EXPECT_EQ("OK\n", peer.acks);
    EXPECT_STREQ("", s_->szSID);
  }
}

TEST_F(Lifecycle, EndSessionFailuresAreStoredAndGiveMinusOne) {
  {
    Peer peer;
    qvcs::SetTvnPortForTest(peer.port());
    peer.Serve(0, "NO\n-202\n");
    EXPECT_EQ(-1, QV_EndSession(s_.get(), "bank:443"));
    EXPECT_EQ(-202, QV_LastErrCode(s_.get()));
  }
  qvcs::SetTvnPortForTest(tvntest::FreePort());
  EXPECT_EQ(-1, QV_EndSession(s_.get(), "bank:443"));
  EXPECT_EQ(-904, QV_LastErrCode(s_.get()));
}

}  // namespace
