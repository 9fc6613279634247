// Server session keys for the block-encryption tests: the test chooses them,
// the session manager stand-in hands them out (in its hex cipher), and the
// test's own peer (openssl and hashlib, peer_crypto.py) seals and opens texts
// under them.
#pragma once
#include <gtest/gtest.h>

#include <NimbraCS_QM.h>
#include <NimbraSSL_QM.h>
#include <NimbraUtil_QM.h>
#include <arpa/inet.h>
#include <machine_fixture.h>
#include <plat/system.h>
#include <tarvok/mem.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qv_common/torvane_config.h"
#include "torvane_standin.h"
#include "tvn_requests/requests.h"

namespace blocktest {

using Bytes = std::vector<unsigned char>;

inline std::string Hex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}
inline std::string Hex(const std::string& s) { return Hex(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }
inline std::string Unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return s;
}

// One direction's keys. Block code 36 encrypts with AES-128-CBC (first 16 key
// bytes, 16 IV bytes); hash code 11 is the SHA-1 MAC.
struct Keys {
  unsigned char mac[20], key[40], iv[40], cr[32], sr[32];
  int seq;
  explicit Keys(unsigned char seed, int sequence = 0x1234) : seq(sequence) {
    unsigned char v = seed;
    for (auto& b : mac) b = v += 7;
    for (auto& b : key) b = v += 13;
    for (auto& b : iv) b = v += 17;
    for (auto& b : cr) b = v += 19;
    for (auto& b : sr) b = v += 23;
  }
  static std::string HexKey(const unsigned char* p, size_t n) {
    std::string out(2 * (n + 16) + 1, '\0');
    EXPECT_EQ(0, ZRQV_Encryption_Hex(out.data(), p, int(n)));
    out.resize(strlen(out.c_str()));
    return out;
  }
  // The key answer as the session manager sends it.
  std::string Answer(const std::string& sid) const {
    return "OK\nBLOCK_ALGORITHM=36\nHASH_ALGORITHM=11\nMAC_KEY=" + HexKey(mac, 20) + "\nKEY=" + HexKey(key, 40) +
           "\nINIT_VECTOR=" + HexKey(iv, 40) + "\nCLIENT_RANDOM=" + HexKey(cr, 32) + "\nSERVER_RANDOM=" +
           HexKey(sr, 32) + "\nSEQUENCE_NUM=" + std::to_string(seq) + "\nSID=" + sid + "\nENCRANDKEY=\n";
  }
  std::string K16() const { return Hex(key, 16); }
  std::string Iv16() const { return Hex(iv, 16); }
  std::string Mac() const { return Hex(mac, 20); }
};

// The test's peer: the script's output line, empty on failure.
inline std::string PeerRun(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", (nimbra::test::SourceDir() / "tests/NimbraCS_QM/peer_crypto.py").string()});
  std::string out;
  if (nimbra::test::RunProgram(args, &out) != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
inline std::string Seal(const Keys& k, const std::string& plain) {
  return PeerRun({"seal", "aes-128-cbc", k.K16(), k.Iv16(), k.Mac(), Hex(plain)});
}
// The plain text of "cipher;MAC" under k (with a key of the caller's when given).
inline std::string Open(const Keys& k, const std::string& text, const std::string& keyHex = {}) {
  return Unhex(PeerRun({"open", "aes-128-cbc", keyHex.empty() ? k.K16() : keyHex, k.Iv16(), k.Mac(), text}));
}

inline nimbra::test::MachineSpec HighIntegrity() {
  nimbra::test::MachineSpec s;
  s.integrity = plat::kIntegrityHigh;  // the session manager is told through its window
  return s;
}

class BlockFixture : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_{HighIntegrity()};
  nimbra::test::TempDir dir_;
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();
  std::unique_ptr<nimbra::test::torvane::Torvane> tvn_;
  const std::string pid_ = std::to_string(ZRQV_GetCurrentProcessId());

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
  // Starts the stand-in with these answers (word to the answer's text).
  void StartTvn(const std::map<std::string, std::string>& answers) {
    // A restart: the running stand-in's published port must not be read as the new one's.
    tvn_.reset();
    std::filesystem::remove(dir_.path() / "ready.txt");
    std::ofstream f(dir_.path() / "answers.txt");
    for (const auto& [word, text] : answers) f << "[" << word << "]\n" << text;
    f.close();
    tvn_ = std::make_unique<nimbra::test::torvane::Torvane>(
        dir_.path(), std::vector<std::string>{"--port", "0", "--answers", (dir_.path() / "answers.txt").string()});
    ASSERT_GT(tvn_->port(), 0) << tvn_->NoPortReason();
    qvcs::SetTvnPortForTest(tvn_->port());
  }
  // The stand-in again, as the session manager on this machine's fixed port:
  // the machine serves that port on the stand-in's picked one, so the
  // processes the product starts (the broker, the CSP server) reach it too,
  // and no other test run on the host is in its way.
  void StandInOnTheFixedPort() {
    tvn_.reset();
    const auto own = dir_.path() / "tvn-fixed";  // a folder of its own: the first one's ready file stays behind
    std::filesystem::create_directories(own);
    tvn_ = std::make_unique<nimbra::test::torvane::Torvane>(own, std::vector<std::string>{"--port", "0"});
    ASSERT_GT(tvn_->port(), 0) << tvn_->NoPortReason();
    machine_.config().loopback_ports[3303] = tvn_->port();
    machine_.Apply();
    qvcs::SetTvnPortForTest(0);
    ASSERT_EQ(tvn_->port(), qvcs::TvnPort());
  }
  // The key requests the stand-in received, in order.
  std::vector<std::string> KeyRequests() {
    std::vector<std::string> out;
    for (auto& e : tvn_->Events())
      if (e["channel"] == "tcp" && e["word"] != "TVNVISIBLE" && e["word"] != "TVNINVISIBLE") out.push_back(e["request"]);
    return out;
  }
  std::string ErrMsg() {
    char msg[256] = {};
    QV_LastErrMsg(s_.get(), msg, sizeof msg - 1);
    return msg;
  }
};

// A toolkit text released with the test.
struct Out {
  char* p = nullptr;
  int n = -7;
  ~Out() { KTO_free(p); }
};

}  // namespace blocktest
