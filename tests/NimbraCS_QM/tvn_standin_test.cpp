// The session manager stand-in as a real second process: keys fetched over
// its line protocol and opened by the library, a password stored and brought
// back, the record of every request text, and the stand-in's faults as seen
// by each connect variant.
#include <gtest/gtest.h>

#include <NimbraCS_QM.h>
#include <NimbraUtil_QM.h>
#include <machine_fixture.h>
#include <tarvok/bin.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "qv_common/torvane_config.h"
#include "torvane_standin.h"
#include "tvn_link/link.h"
#include "tvn_requests/requests.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::torvane::Torvane;

std::string Hex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

class TvnStandIn : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir dir_;
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();
  std::string gate_ = "bank.example:443";
  std::string method_ = "GET", path_ = "/login";

  void SetUp() override {
    memset(s_.get(), 0, sizeof *s_);
    ASSERT_EQ(0, qvcs::InitCipherSpec(&s_->specEnc));
    ASSERT_EQ(0, qvcs::InitCipherSpec(&s_->specDec));
    s_->szGateAddr = gate_.data();
    s_->szMethod = method_.data();
    s_->szPath = path_.data();
    auto& c = qvcs::TheTorvaneConfig();
    strcpy(c.TVNIP, "127.0.0.1");
    c.TVNPort = 3303;
  }
  void TearDown() override {
    qvcs::FreeCipherSpec(&s_->specEnc);
    qvcs::FreeCipherSpec(&s_->specDec);
    qvcs::SetTvnPortForTest(3303);
    qvcs::tvn::SetLineWaitMs(qvcs::tvn::kLineWaitMs);
  }
  std::unique_ptr<Torvane> Start(const std::string& answers) {
    // A ready file left by an earlier stand-in would name its port.
    fs::remove(dir_.path() / "ready.txt");
    std::ofstream(dir_.path() / "answers.txt") << answers;
    auto tv = std::make_unique<Torvane>(dir_.path(),
                                        std::vector<std::string>{"--port", "0", "--answers", (dir_.path() / "answers.txt").string()});
    EXPECT_GT(tv->port(), 0);
    qvcs::SetTvnPortForTest(tv->port());
    return tv;
  }
  // The dump's keys of one session, by name (plain hex).
  std::map<std::string, std::string> Dumped(const std::string& session) {
    std::ifstream in(dir_.path() / "keys.txt");
    std::string line;
    while (std::getline(in, line)) {
      std::map<std::string, std::string> m;
      std::stringstream ss(line);
      std::string f;
      while (std::getline(ss, f, '\t')) m[f.substr(0, f.find('='))] = f.substr(f.find('=') + 1);
      if (m["session"] == session) return m;
    }
    return {};
  }
  static void ExpectSpec(const QVCipherSpec& spec, std::map<std::string, std::string> keys) {
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(31, spec.block_algorithm);
    EXPECT_EQ(11, spec.hash_algorithm);
    EXPECT_EQ(keys["MAC_KEY"], Hex(spec.mac_key, 20));
    EXPECT_EQ(keys["KEY"], Hex(spec.key, 16));
    EXPECT_EQ(keys["INIT_VECTOR"], Hex(spec.init_vector, 16));
    EXPECT_EQ(keys["CLIENT_RANDOM"], Hex(spec.client_random, 32));
    EXPECT_EQ(keys["SERVER_RANDOM"], Hex(spec.server_random, 32));
  }
};

TEST_F(TvnStandIn, KeysAndAStoredPasswordComeBackEndToEnd) {
  auto tv = Start("[STANDIN]\nKEYDUMP=" + (dir_.path() / "keys.txt").string() + "\n");
  const std::string session = gate_ + ":" + std::to_string(ZRQV_GetCurrentProcessId());

  ASSERT_EQ(0, qvcs::FetchSessionKeys(s_.get(), qvcs::KeyVariant::Threaded));
  struct stat st {};
  ASSERT_EQ(0, stat((dir_.path() / "keys.txt").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ExpectSpec(s_->specEnc, Dumped(session));

  const std::string search = "SEARCH_ENC\nSESSIONINFO=" + session + "\n";
  ASSERT_EQ(0, qvcs::getSessionInfo(s_.get(), search.c_str(), gate_.c_str()));
  ExpectSpec(s_->specDec, Dumped(session));
  EXPECT_EQ(0, s_->szEncPwd[0]);

  ASSERT_EQ(0, qvcs::SetSessionInfo(s_.get(), gate_.c_str(), "cn=me", "cn=ca", 1, "pass-word-1"));
  ASSERT_EQ(0, qvcs::getSessionInfo_NB(s_.get(), search.c_str(), gate_.c_str()));
  EXPECT_STREQ("cn=me", s_->szSubject);
  EXPECT_STREQ("cn=ca", s_->szIssuer);
  EXPECT_EQ(1, s_->nLocation);
  tarvok::OwnedBin pwd;
  EXPECT_EQ(0, qvcs::GetDecryptedPassword(s_.get(), pwd.get(), nullptr, nullptr));
  EXPECT_EQ("pass-word-1", std::string(reinterpret_cast<const char*>(pwd.get()->data), pwd.get()->length));

  // The session ends: its keys leave the stand-in, and a new look-up gets new ones.
  const std::string end = "DELETE\nSESSIONINFO=" + session + "\n";
  EXPECT_EQ(0, qvcs::EndSessionRequest(s_.get(), end.c_str(), gate_.c_str()));
  ASSERT_TRUE(tv->WaitFor({{"channel", "ack"}, {"word", "DELETE"}}));
  EXPECT_TRUE(Dumped(session).empty());
  // An ack is recorded when its connection ends, which may come after the
  // next request's: wait for all five before reading the record.
  ASSERT_TRUE(nimbra::test::WaitUntil([&] {
    auto events = tv->Events();
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.at("channel") == "ack"; }) >= 5;
  }));

  // The record holds every request text as sent, each acknowledged, the password masked.
  std::vector<std::string> requests, acks;
  for (const auto& e : tv->Events()) {
    if (e.at("channel") == "tcp") requests.push_back(e.at("request"));
    if (e.at("channel") == "ack") acks.push_back(e.at("word") + "/" + e.at("ack"));
  }
  const std::string pid = std::to_string(ZRQV_GetCurrentProcessId());
  const std::vector<std::string> want = {
      "CONNECT_ENC\nPATH=/login\nSESSIONINFO=" + session + "\nPID=" + pid + "\nLIMITPWD=***\nSECOPTION=FALSE;0;0;0;0;NULL;NULL;\n",
      search,
      "SETSESSIONINFO\nSESSIONINFO=" + session + "\nSUBJECT=cn=me\nISSUER=cn=ca\nLOCATION=1\nENCPWD=***\nENCICCARDPWD=\n",
      search,
      end};
  EXPECT_EQ(want, requests);
  // Acks are recorded as each connection ends, in no fixed order.
  std::vector<std::string> wantAcks = {"CONNECT_ENC/OK", "DELETE/OK", "SEARCH_ENC/OK", "SEARCH_ENC/OK", "SETSESSIONINFO/"};
  std::sort(acks.begin(), acks.end());
  EXPECT_EQ(wantAcks, acks);
}

// One stand-in plays every fault, each on its own request word.
TEST_F(TvnStandIn, FaultsByConnectVariant) {
  auto tv = Start(
      "[STANDIN]\nFAULT=CONNECT_ENC:close\nFAULT=FETCH_ENC:unknownkey\nFAULT=SEARCH_ENC:silence\n"
      "FAULT=SETSESSIONINFO:silence\nFAULT=PROCESSDIE:close\n"
      "[CONNECTDIRECT_ENC]\nERROR\n-201\n[DELETE]\nERROR\n-201\n");
  // A silent stand-in costs each of its rows this wait; an answering one must
  // answer within it, also in a sanitizer build on a loaded machine.
  qvcs::tvn::SetLineWaitMs(2000);
  using qvcs::tvn::SocketConnect;
  using qvcs::tvn::SocketConnectNB;
  struct Row {
    const char* request;
    int want;
    const char* ack;  // what the stand-in records as the client's acknowledgement
  };
  const Row keyRows[] = {{"GET_SEQ_NUM_ASYNC\nSESSIONINFO=a\n", 0, "OK"},
                         {"CONNECTDIRECT_ENC\nSESSIONINFO=a\nSECOPTION=x\n", -201, "OK"},
                         {"CONNECT_ENC\nSESSIONINFO=a\nSECOPTION=x\n", -905, "ERROR"},
                         {"FETCH_ENC\nSESSIONINFO=a\n", -906, "ERROR"},
                         {"SEARCH_ENC\nSESSIONINFO=a\n", -905, ""}};
  for (auto connect : {&SocketConnect, &SocketConnectNB}) {
    for (const Row& r : keyRows) {
      SCOPED_TRACE(std::string(connect == &SocketConnect ? "blocking " : "non-blocking ") + r.request);
      QVCipherSpec spec{};
      ASSERT_EQ(0, qvcs::InitCipherSpec(&spec));
      char sid[128] = {};
      qvcs::tvn::AnswerTargets t;
      t.sid = sid;
      t.spec = &spec;
      EXPECT_EQ(r.want, connect(qvcs::tvn::USE_NORMAL, "127.0.0.1", tv->port(), r.request, t));
      if (r.want == 0) {
        EXPECT_EQ(31, spec.block_algorithm);
      }
      if (r.want == -201) {
        EXPECT_STREQ("-201", sid);
      }
      qvcs::FreeCipherSpec(&spec);
    }
  }
  const Row storeRows[] = {{"SETSESSIONINFO\nSESSIONINFO=a\nENCICCARDPWD=\n", -905, ""},
                           {"DELETE\nSESSIONINFO=a\n", -201, "OK"},
                           {"PROCESSDIE\nPID=1\n", 0, ""}};
  for (const Row& r : storeRows) {
    SCOPED_TRACE(r.request);
    EXPECT_EQ(r.want, qvcs::tvn::SocketConnect2(qvcs::tvn::USE_NORMAL, "127.0.0.1", tv->port(), r.request));
  }
  // What each client sent back, as the stand-in saw it (the silent ones record none).
  std::multimap<std::string, std::string> acks;
  ASSERT_TRUE(tv->WaitFor({{"channel", "ack"}, {"word", "PROCESSDIE"}}));
  for (const auto& e : tv->Events())
    if (e.at("channel") == "ack") acks.emplace(e.at("word"), e.at("ack"));
  for (const Row& r : keyRows) {
    const std::string word = std::string(r.request).substr(0, std::string(r.request).find('\n'));
    if (word == "SEARCH_ENC") {
      EXPECT_EQ(0u, acks.count(word));
      continue;
    }
    ASSERT_EQ(2u, acks.count(word)) << word;
    for (auto [it, end] = acks.equal_range(word); it != end; ++it) EXPECT_EQ(r.ack, it->second) << word;
  }
}

// A session manager whose window is up before it listens: each variant's
// tries outlast the delay and the exchange goes through.
TEST_F(TvnStandIn, SlowListenerIsReachedWithinEachBudget) {
  qvcs::tvn::SetRetryPauseDivisor(1);
  for (int variant : {0, 1, 2}) {
    SCOPED_TRACE(variant);
    auto tv = Start("[STANDIN]\nLISTEN_DELAY_MS=300\n");
    QVCipherSpec spec{};
    ASSERT_EQ(0, qvcs::InitCipherSpec(&spec));
    qvcs::tvn::AnswerTargets t;
    t.spec = &spec;
    const char* req = "FETCH_ENC\nSESSIONINFO=a\n";
    const int rc = variant == 0   ? qvcs::tvn::SocketConnect(qvcs::tvn::USE_NORMAL, "127.0.0.1", tv->port(), req, t)
                   : variant == 1 ? qvcs::tvn::SocketConnectNB(qvcs::tvn::USE_NORMAL, "127.0.0.1", tv->port(), req, t)
                                  : qvcs::tvn::SocketConnect2(qvcs::tvn::USE_NORMAL, "127.0.0.1", tv->port(), req);
    EXPECT_EQ(0, rc);
    if (variant != 2) {
        EXPECT_EQ(31, spec.block_algorithm);
      }
    qvcs::FreeCipherSpec(&spec);
  }
  qvcs::tvn::SetRetryPauseDivisor(1);
}

// A number setting reaches the session manager's window as copy data of kind 2
// naming the setting.
TEST_F(TvnStandIn, NumberSettingIsToldToTheSessionManager) {
  // At high integrity the message takes the window, not the fixed TCP port.
  machine_.config().integrity = plat::kIntegrityHigh;
  machine_.Apply();
  auto tv = Start("");
  QV_SetEnvNUM(s_.get(), "LIMIT_PIN", 3);
  auto e = tv->WaitFor({{"channel", "copydata"}, {"kind", "2"}});
  ASSERT_TRUE(e);
  EXPECT_EQ("LIMIT_PIN", e->at("data"));
  EXPECT_EQ("window", e->at("via"));
  QV_SetEnvNUM(s_.get(), nullptr, 1);  // nothing to tell, no crash
}

}  // namespace
