// The session manager's requests: what a key lookup fills in the session,
// how refusals are stored, the random value and the token state exports,
// and key buffers that leave nothing behind when freed.
#include <gtest/gtest.h>

#include <NimbraUtil_QM.h>
#include <machine_fixture.h>
#include <tarvok/mem.h>

#include <cstring>
#include <memory>
#include <string>

#include "free_check.h"
#include "qv_common/torvane_config.h"
#include "tvn_link/link.h"
#include "tvn_peer.h"
#include "tvn_requests/requests.h"

namespace {

using tvntest::Peer;

class TvnRequests : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_;
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();

  void SetUp() override {
    memset(s_.get(), 0, sizeof *s_);
    ASSERT_EQ(0, qvcs::InitCipherSpec(&s_->specEnc));
    ASSERT_EQ(0, qvcs::InitCipherSpec(&s_->specDec));
    auto& c = qvcs::TheTorvaneConfig();
    strcpy(c.TVNIP, "127.0.0.1");
    c.TVNPort = 3303;
  }
  void TearDown() override {
    qvcs::FreeCipherSpec(&s_->specEnc);
    qvcs::FreeCipherSpec(&s_->specDec);
    qvcs::SetTvnPortForTest(3303);
  }
  void Serve(Peer& peer, size_t requestLength, const std::string& answer) {
    qvcs::SetTvnPortForTest(peer.port());
    peer.Serve(requestLength, answer);
  }
  std::string ErrMsg() {
    char msg[1024] = {};
    QV_LastErrMsg(s_.get(), msg, sizeof msg - 1);
    return msg;
  }
};

TEST_F(TvnRequests, SearchFillsDecryptionKeysAndSecrets) {
  Peer peer;
  const std::string req = "SEARCH_ENC\nSESSIONINFO=h:443:77\n";
  Serve(peer, req.size(),
        "OK\nBLOCK_ALGORITHM=31\nSID=sid1\nSUBJECT=  cn=user  \nISSUER=cn=ca \nLOCATION=1\nOFNPATH= C:\\k \n"
        "ENCPWD=aa\nENCICCARDPWD=bb\nENCRANDKEY=cc\n");
  EXPECT_EQ(0, qvcs::getSessionInfo(s_.get(), req.c_str(), "h:443"));
  peer.Join();
  EXPECT_EQ(req, peer.request);
  EXPECT_EQ(31, s_->specDec.block_algorithm);
  EXPECT_EQ(255, s_->specEnc.block_algorithm);
  EXPECT_STREQ("sid1", s_->szSID);
  EXPECT_STREQ("cn=user", s_->szSubject);
  EXPECT_STREQ("cn=ca", s_->szIssuer);
  EXPECT_STREQ("C:\\k", s_->OFNpath);
  EXPECT_EQ(1, s_->nLocation);
  EXPECT_STREQ("aa", s_->szEncPwd);
  EXPECT_STREQ("bb", s_->szEncICCardPwd);
  EXPECT_STREQ("cc", s_->szEncRandKey);
}

TEST_F(TvnRequests, ConnectFillsEncryptionKeysOnly) {
  Peer peer;
  Serve(peer, 12, "OK\nBLOCK_ALGORITHM=33\nENCPWD=aa\nENCRANDKEY=cc\n");
  EXPECT_EQ(0, qvcs::getSessionInfo(s_.get(), "CONNECT_ENC\n", "h:443"));
  EXPECT_EQ(33, s_->specEnc.block_algorithm);
  EXPECT_EQ(255, s_->specDec.block_algorithm);
  EXPECT_STREQ("", s_->szEncPwd);
  EXPECT_STREQ("", s_->szEncRandKey);
}

TEST_F(TvnRequests, RefusalIsStoredWithTheGateAddress) {
  Peer peer;
  Serve(peer, 12, "NO\n-201\n");
  EXPECT_EQ(-201, qvcs::getSessionInfo(s_.get(), "CONNECT_ENC\n", "bank.example:443"));
  peer.Join();
  EXPECT_EQ("OK\n", peer.acks);
  EXPECT_EQ(-201, QV_LastErrCode(s_.get()));
  EXPECT_NE(std::string::npos, ErrMsg().find("[hostname] : bank.example:443")) << ErrMsg();
  EXPECT_STREQ("-201", s_->szSID);
}

TEST_F(TvnRequests, EmptyConfigurationGivesMinus800WithoutError) {
  qvcs::TheTorvaneConfig().TVNPort = 0;
  QV_SetErrorCodeMsg(s_.get(), 0, -905, nullptr);
  EXPECT_EQ(-800, qvcs::getSessionInfo(s_.get(), "CONNECT_ENC\n", "h"));
  EXPECT_EQ(-800, qvcs::EndSessionRequest(s_.get(), "DELETE\n", "h"));
  EXPECT_EQ(-905, QV_LastErrCode(s_.get()));
}

TEST_F(TvnRequests, RandomValueIsTrimmedAndOwnedByTheCaller) {
  Peer peer;
  const std::string req = "REQUESTRANDOM\nMODE=12\n";
  Serve(peer, req.size(), "OK\nRANDOM=  0123abcd \n");
  char* out = nullptr;
  int len = -1;
  EXPECT_EQ(0, QV_GetXid(s_.get(), 12, &out, &len));
  peer.Join();
  EXPECT_EQ(req, peer.request);
  ASSERT_NE(nullptr, out);
  EXPECT_STREQ("0123abcd", out);
  EXPECT_EQ(8, len);
  KTO_free(out);
}

TEST_F(TvnRequests, TokenStateByKind) {
  for (auto [kind, encPwd, result, state] : {std::tuple{1, "ENCPWD=aa\n", 0, "AVAILABLE"},
                                             std::tuple{1, "", 0, "NOT_AVAILABLE"},
                                             std::tuple{2, "", -1, (const char*)nullptr}}) {
    SCOPED_TRACE(kind);
    Peer peer;
    Serve(peer, 0, std::string("OK\n") + encPwd + "ENCRANDKEY=\n");
    char* out = nullptr;
    int len = -1;
    EXPECT_EQ(result, QV_GetSessionStateForToken(s_.get(), "h:1", kind, &out, &len));
    if (state) {
      ASSERT_NE(nullptr, out);
      EXPECT_STREQ(state, out);
      EXPECT_EQ(static_cast<int>(strlen(state)), len);
      KTO_free(out);
    } else {
      EXPECT_EQ(nullptr, out);
      EXPECT_EQ(0, len);
    }
  }
}

TEST_F(TvnRequests, UnreachableSessionManagerIsStored) {
  qvcs::SetTvnPortForTest(tvntest::FreePort());
  EXPECT_EQ(-904, qvcs::getSessionInfo(s_.get(), "CONNECT_ENC\n", "h"));
  EXPECT_EQ(-904, QV_LastErrCode(s_.get()));
  EXPECT_EQ(-904, qvcs::EndSessionRequest(s_.get(), "DELETE\n", "h"));
}

TEST_F(TvnRequests, TrayIconRequestsAreNotAcknowledged) {
  const std::string pid = std::to_string(ZRQV_GetCurrentProcessId());
  for (auto [visible, req] : {std::pair{1, std::string("TVNVISIBLE\n")},
                              std::pair{0, "TVNINVISIBLE\nPID=" + pid + "\n"}}) {
    SCOPED_TRACE(visible);
    Peer peer;
    Serve(peer, req.size(), "OK\n");
    EXPECT_EQ(0, qvcs::ShowTrayIcon(visible));
    peer.Join();
    EXPECT_EQ(req, peer.request);
    EXPECT_EQ("", peer.acks);
  }
}

TEST(TvnCipherSpec, FreshBuffersAndNothingLeftWhenFreed) {
  QVCipherSpec spec{};
  ASSERT_EQ(0, qvcs::InitCipherSpec(&spec));
  EXPECT_EQ(255, spec.block_algorithm);
  EXPECT_EQ(255, spec.hash_algorithm);
  for (auto* b : {spec.mac_key, spec.key, spec.init_vector, spec.client_random, spec.server_random}) {
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0, b[0]);
  }
  EXPECT_EQ(-800, qvcs::FreeCipherSpec(nullptr));
  if (!nimbra::test::FreeChecker::available()) {
    qvcs::FreeCipherSpec(&spec);
    GTEST_SKIP() << "another allocator owns free()";
  }
  static const char kSecret[] = "session-key-0123";
  memcpy(spec.key, kSecret, sizeof kSecret - 1);
  memcpy(spec.mac_key, kSecret, sizeof kSecret - 1);
  {
    nimbra::test::FreeChecker check(kSecret);
    EXPECT_EQ(0, qvcs::FreeCipherSpec(&spec));
    EXPECT_EQ(0u, check.hits());
  }
  EXPECT_EQ(nullptr, spec.key);
}

}  // namespace
