// A session record's life: constructed with fresh key buffers, its server
// session ended at the session manager, destroyed with nothing left.
#include <gtest/gtest.h>

#include <NimbraUtil_QM.h>
#include <machine_fixture.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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
    // The record is filled with 0x5A first, so the zeros and null-free keys checked later must
    // come from the constructor and not from a clean allocation.
    memset(s_.get(), 0x5A, sizeof *s_);
    ASSERT_EQ(0, PerformObjectConstructor(s_.get()));
  }
  void TearDown() override {
    // The port is pointed at one without a listener, so the destructor never talks to a test's
    // finished peer and must still return 0.
    qvcs::SetTvnPortForTest(tvntest::FreePort());
    EXPECT_EQ(0, PerformObjectDestructor(s_.get()));
    EXPECT_EQ(nullptr, s_->specEnc.key);
    EXPECT_EQ(nullptr, s_->specDec.mac_key);
    // The port is a process-wide setting, so it is put back for the tests that follow.
    qvcs::SetTvnPortForTest(3303);
  }
};

TEST_F(Lifecycle, ConstructorGivesAZeroedRecordWithFreshKeys) {
  EXPECT_EQ(0, s_->nLocation);
  EXPECT_STREQ("", s_->szSID);
  EXPECT_EQ(255, s_->specEnc.block_algorithm);
  EXPECT_EQ(255, s_->specDec.hash_algorithm);
  ASSERT_NE(nullptr, s_->specEnc.key);
  // Reading index 39 relies on a key buffer of at least 40 bytes.
  EXPECT_EQ(0, s_->specEnc.key[39]);
  EXPECT_NE(s_->specEnc.key, s_->specDec.key);
  // The configuration was read (defaults included): requests can be made.
  EXPECT_NE(0, qvcs::TheTorvaneConfig().TVNPort);
}

TEST_F(Lifecycle, TheDestructorLeavesNoSecretInTheCallersRecord) {
  ASSERT_EQ(0, QV_SetPinNum(s_.get(), "24682468"));
  strcpy(s_->szEncPwd, "a1b2c3d4e5");
  strcpy(s_->szEncICCardPwd, "f6a7b8");
  strcpy(s_->szEncRandKey, "c9d0e1");
  strcpy(s_->szCertReqPassword, "request-pw");
  // TearDown destroys the same record again, so a second call on an already destroyed record has
  // to succeed.
  ASSERT_EQ(0, PerformObjectDestructor(s_.get()));
  // Each view spans the whole array by sizeof, so bytes left behind a terminator count as a
  // leftover too.
  const std::pair<const char*, std::string_view> fields[] = {
      {"szPin", {s_->szPin, sizeof s_->szPin}},
      {"szEncPwd", {s_->szEncPwd, sizeof s_->szEncPwd}},
      {"szEncICCardPwd", {s_->szEncICCardPwd, sizeof s_->szEncICCardPwd}},
      {"szEncRandKey", {s_->szEncRandKey, sizeof s_->szEncRandKey}},
      {"szCertReqPassword", {s_->szCertReqPassword, sizeof s_->szCertReqPassword}},
  };
  for (const auto& [name, bytes] : fields)
    EXPECT_EQ(std::string(bytes.size(), '\0'), std::string(bytes)) << name;
}

TEST_F(Lifecycle, EndSessionSendsDeleteWithOrWithoutProcessId) {
  const std::string pid = std::to_string(ZRQV_GetCurrentProcessId());
  for (int noPid : {0, 1}) {
    SCOPED_TRACE(noPid);
    s_->bNoPIDMode = noPid;
    // With process id 1234 the second line is "SESSIONINFO=bank:443:1234"; with bNoPIDMode set it
    // ends at "bank:443".
    const std::string req = "DELETE\nSESSIONINFO=bank:443" + (noPid ? std::string() : ":" + pid) + "\n";
    Peer peer;
    qvcs::SetTvnPortForTest(peer.port());
    peer.Serve(req.size(), "OK\n");
    // An old session id is planted so that its clearing can be seen.
    strcpy(s_->szSID, "old");
    EXPECT_EQ(0, QV_EndSession(s_.get(), "bank:443"));
    // The peer has to be joined before its request and acks are read.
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
    // The line after "NO" becomes the session's last code, while the call itself returns just -1.
    peer.Serve(0, "NO\n-202\n");
    EXPECT_EQ(-1, QV_EndSession(s_.get(), "bank:443"));
    EXPECT_EQ(-202, QV_LastErrCode(s_.get()));
  }
  qvcs::SetTvnPortForTest(tvntest::FreePort());
  // With no listener there is no answer to take a code from, and the stored code is -904.
  EXPECT_EQ(-1, QV_EndSession(s_.get(), "bank:443"));
  EXPECT_EQ(-904, QV_LastErrCode(s_.get()));
}

}  // namespace
