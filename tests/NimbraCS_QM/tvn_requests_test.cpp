// The session manager's requests: what a key lookup fills in the session,
// how refusals are stored, the random value and the token state exports,
// and key buffers that leave nothing behind when freed.
#include <gtest/gtest.h>

#include <NimbraUtil_QM.h>
#include <machine_fixture.h>
#include <tarvok/mem.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>
#include <memory>
#include <string>

#include <plat/sync.h>
#include <plat/system.h>
#include <plat/user.h>
#include <tarvok/bin.h>

#include "child_process.h"
#include "free_check.h"
#include "qv_common/torvane_config.h"
#include "tvn_link/link.h"
#include "tvn_peer.h"
#include "tvn_requests/requests.h"

namespace {

using tvntest::Peer;

// Each test starts from a zeroed session with two initialised cipher specs and a filled-in
// configuration. A test that talks to the session manager first redirects the port, either to a
// Peer through Serve or to a port that refuses connections. The configuration and the port belong
// to the process and not to the session, so they are set up and put back around every test.
class TvnRequests : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_;
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();

  void SetUp() override {
    // The clearing has to come before the two InitCipherSpec calls: done afterwards it would wipe
    // the buffer pointers they have just stored in the session.
    memset(s_.get(), 0, sizeof *s_);
    ASSERT_EQ(0, qvcs::InitCipherSpec(&s_->specEnc));
    ASSERT_EQ(0, qvcs::InitCipherSpec(&s_->specDec));
    auto& c = qvcs::TheTorvaneConfig();
    strcpy(c.TVNIP, "127.0.0.1");
    // The configured port must not be zero, because a zero here counts as an empty configuration
    // and requests end with -800 before any connection. The port actually reached is chosen by
    // SetTvnPortForTest.
    c.TVNPort = 3303;
  }
  // StoreFailuresAreReported has already freed specDec when it gets here, so freeing the same spec
  // twice has to stay harmless. The port override would outlast the test if it were not put back.
  void TearDown() override {
    qvcs::FreeCipherSpec(&s_->specEnc);
    qvcs::FreeCipherSpec(&s_->specDec);
    qvcs::SetTvnPortForTest(3303);
  }
  // The peer is already listening once it is constructed, so the client may connect before the
  // peer's thread reaches accept. A requestLength of 0 makes the peer answer without reading; the
  // request bytes then land in acks and peer.request stays empty.
  void Serve(Peer& peer, size_t requestLength, const std::string& answer) {
    qvcs::SetTvnPortForTest(peer.port());
    peer.Serve(requestLength, answer);
  }
  std::string ErrMsg() {
    char msg[1024] = {};
    // One byte less than the buffer is offered, so the zero-filled array still ends in a NUL when
    // the message fills it.
    QV_LastErrMsg(s_.get(), msg, sizeof msg - 1);
    return msg;
  }
};

// A SEARCH_ENC answer goes to the decryption side: specDec takes the algorithm and the session
// takes the encrypted secrets. SUBJECT, ISSUER and OFNPATH carry blanks around their values to
// show that these are trimmed, so "  cn=user  " is stored as "cn=user".
TEST_F(TvnRequests, SearchFillsDecryptionKeysAndSecrets) {
  Peer peer;
  const std::string req = "SEARCH_ENC\nSESSIONINFO=h:443:77\n";
  Serve(peer, req.size(),
        "OK\nBLOCK_ALGORITHM=31\nSID=sid1\nSUBJECT=  cn=user  \nISSUER=cn=ca \nLOCATION=1\nOFNPATH= C:\\k \n"
        "ENCPWD=aa\nENCICCARDPWD=bb\nENCRANDKEY=cc\n");
  EXPECT_EQ(0, qvcs::getSessionInfo(s_.get(), req.c_str(), "h:443"));
  // The peer's thread writes request and acks, so they may be read only after Join. Join returns
  // once the client has closed its socket, which also proves that the lookup does not keep the
  // connection open.
  peer.Join();
  EXPECT_EQ(req, peer.request);
  EXPECT_EQ(31, s_->specDec.block_algorithm);
  // 255 is the value InitCipherSpec leaves, so the encryption spec was not touched.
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

// The answer carries ENCPWD and ENCRANDKEY as well, but for a CONNECT_ENC request they must not
// reach the session. The 12 is the length of "CONNECT_ENC\n"; no Join is needed because nothing
// the peer recorded is read.
TEST_F(TvnRequests, ConnectFillsEncryptionKeysOnly) {
  Peer peer;
  Serve(peer, 12, "OK\nBLOCK_ALGORITHM=33\nENCPWD=aa\nENCRANDKEY=cc\n");
  EXPECT_EQ(0, qvcs::getSessionInfo(s_.get(), "CONNECT_ENC\n", "h:443"));
  EXPECT_EQ(33, s_->specEnc.block_algorithm);
  EXPECT_EQ(255, s_->specDec.block_algorithm);
  EXPECT_STREQ("", s_->szEncPwd);
  EXPECT_STREQ("", s_->szEncRandKey);
}

// A refusal is "NO" followed by a line with the code. The client still acknowledges it with
// "OK\n", returns the code as a number, records it as the last error with the gate address in the
// message, and leaves its text in szSID.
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
  // An earlier error is planted so that the last check can tell "nothing recorded" from "recorded
  // as -800": -905 must survive both calls.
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
  // Starting at -1 shows that the length is really written. It counts the trimmed text without its
  // terminator: "  0123abcd " becomes 8 characters.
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
  // Kind 1 succeeds either way and reports whether a password is stored, while kind 2 with an
  // empty random key fails with -1, a null text and length 0.
  for (auto [kind, encPwd, result, state] : {std::tuple{1, "ENCPWD=aa\n", 0, "AVAILABLE"},
                                             std::tuple{1, "", 0, "NOT_AVAILABLE"},
                                             std::tuple{2, "", -1, (const char*)nullptr}}) {
    SCOPED_TRACE(kind);
    Peer peer;
    // The same session serves all three rounds, so the second also shows that the "aa" answered in
    // the first does not linger. With length 0 the peer answers at once and the request text is
    // not checked.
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
  // FreePort's Peer is destroyed before the call returns, so the connection itself is refused and
  // no request is ever read.
  qvcs::SetTvnPortForTest(tvntest::FreePort());
  EXPECT_EQ(-904, qvcs::getSessionInfo(s_.get(), "CONNECT_ENC\n", "h"));
  EXPECT_EQ(-904, QV_LastErrCode(s_.get()));
  EXPECT_EQ(-904, qvcs::EndSessionRequest(s_.get(), "DELETE\n", "h"));
}

// Page text in any request line: a CR, LF (or NUL) in the gate address, the
// path, the security texts, subject or issuer is refused with -851 before any
// connection (none listens here: a request sent would fail with -904).
TEST_F(TvnRequests, ValuesThatWouldStartAnotherLineAreRefusedBeforeSending) {
  qvcs::SetTvnPortForTest(tvntest::FreePort());
  // These are writable arrays because the session keeps plain char pointers to them; they have to
  // outlive every call made in this test.
  char get[] = "GET", path[] = "/pay", gate[] = "bank:443";
  s_->szMethod = get;
  s_->szPath = path;
  s_->szGateAddr = gate;
  char badPath[] = "/pay\nSESSIONINFO=other:443", badGate[] = "bank:443\r\nDELETE";
  struct Case {
    const char* name;
    std::function<int()> call;
  };
  // Each case spoils exactly one value and leaves the others valid, so a -851 can be put down to
  // the value named in the case.
  const Case cases[] = {
      {"token state, gate", [&] { char* out = nullptr; int len = 0;
                                  return QV_GetSessionStateForToken(s_.get(), "h:1\nDELETE", 1, &out, &len); }},
      {"session end, gate", [&] { return QV_EndSession(s_.get(), "h:1\r\nSESSIONINFO=other"); }},
      {"lookup, gate", [&] { return qvcs::getSessionInfo(s_.get(), "SEARCH_ENC\n", "h\n"); }},
      {"key request, path", [&] { s_->szPath = badPath; return qvcs::FetchSessionKeys(s_.get(), qvcs::KeyVariant::Threaded); }},
      {"key request, gate", [&] { s_->szGateAddr = badGate; return qvcs::FetchSessionKeys(s_.get(), qvcs::KeyVariant::Threaded); }},
      {"key request, description", [&] { strcpy(s_->szSecDesc, "d\nPID=1"); return qvcs::FetchSessionKeys(s_.get(), qvcs::KeyVariant::NonThreaded); }},
      {"key request, extra option", [&] { strcpy(s_->szSecOptionExtra, "x\r"); return qvcs::FetchSessionKeys(s_.get(), qvcs::KeyVariant::Threaded); }},
      {"stored session, subject", [&] { return qvcs::SetSessionInfo(s_.get(), "bank:443", "cn=me\nLOCATION=9", "cn=ca", 1, "pw"); }},
      {"stored session, issuer", [&] { return qvcs::SetSessionInfo(s_.get(), "bank:443", "cn=me", "cn=ca\r", 1, "pw"); }},
      {"stored session, gate", [&] { return qvcs::SetSessionInfo(s_.get(), "bank:443\nX=1", "cn=me", "cn=ca", 1, "pw"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error code is cleared and the fields a previous case may have changed are restored.
    // Without this, a -851 left from the round before, or its bad path, would let a broken check
    // pass.
    s_->nErrCode = 0;
    s_->szPath = path;
    s_->szGateAddr = gate;
    s_->szSecDesc[0] = s_->szSecOptionExtra[0] = 0;
    // Only the sign of the result is compared, since the calls need not share one negative return
    // value; the exact reason is read from the stored error code.
    EXPECT_EQ(-1, c.call() < 0 ? -1 : 0);
    EXPECT_EQ(-851, QV_LastErrCode(s_.get()));
  }
  // The same calls with one-line values reach for the session manager.
  s_->nErrCode = 0;
  // -904 in place of -851 means the values passed the line check and the connection was tried.
  EXPECT_EQ(-904, qvcs::FetchSessionKeys(s_.get(), qvcs::KeyVariant::Threaded));
  EXPECT_EQ(-904, qvcs::SetSessionInfo(s_.get(), "bank:443", "cn=me", "cn=ca", 1, "pw"));
  // The explicit length keeps the NUL inside the string; built from the literal alone it would
  // stop at "h" and count as one line.
  const std::string nul("h\0x", 3);
  EXPECT_FALSE(qvcs::IsOneLine(nul));
  EXPECT_TRUE(qvcs::IsOneLine("cn=me,o=Test"));
}

// Unlike a key lookup, these requests send nothing after the peer's "OK", so acks stays empty.
// Only the hiding request carries the process id.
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

// One row of the request table: the session settings that choose the text, then the expected first
// line. longForm tells whether PATH, PID and SECOPTION lines accompany SESSIONINFO or it stands
// alone.
struct KeyCase {
  const char* method;
  int encMode, serverConnect, noPid;
  qvcs::KeyVariant variant;
  const char* first;
  bool longForm;
};

TEST_F(TvnRequests, KeyRequestTextsByMethodModeAndVariant) {
  using enum qvcs::KeyVariant;
  // In the threaded rows serverConnect picks direct for 1 and proxy for 2, while 7 falls back to
  // the same text as 0; noPid adds "_2" except for FETCH. In the non-threaded rows "_2" does not
  // appear, RESET asks for a direct connection even with serverConnect 2, and encMode 0x08 or 0x10
  // selects the ASYNC names. Mode 0x20 turns a GET into SEARCH_ENC.
  const KeyCase cases[] = {
      {"FETCH", 0, 0, 0, Threaded, "FETCH_ENC", false},
      {"FETCH", 0, 0, 1, Threaded, "FETCH_ENC", false},
      {"RESET", 0, 0, 0, Threaded, "CONNECTRESET_ENC", true},
      {"RESET", 0, 0, 1, Threaded, "CONNECTRESET_ENC_2", true},
      {"GET", 0, 1, 0, Threaded, "CONNECTDIRECT_ENC", true},
      {"POST", 0, 2, 1, Threaded, "CONNECTPROXY_ENC_2", true},
      {"POST", 0, 0, 0, Threaded, "CONNECT_ENC", true},
      {"GET", 0, 7, 1, Threaded, "CONNECT_ENC_2", true},
      {"GET", 0x20, 0, 0, NonThreaded, "SEARCH_ENC", false},
      {"POST", 0x08, 0, 0, NonThreaded, "GET_SEQ_NUM_ASYNC", false},
      {"FETCH", 0x10, 0, 0, NonThreaded, "FETCH_ENC_ASYNC", false},
      {"RESET", 0x10, 0, 0, NonThreaded, "CONNECTDIRECT_ENC_ASYNC", true},
      {"GET", 0x08, 0, 0, NonThreaded, "CONNECT_ENC_ASYNC", true},
      {"RESET", 0, 2, 1, NonThreaded, "CONNECTDIRECT_ENC", true},
      {"POST", 0, 0, 1, NonThreaded, "CONNECT_ENC", true},
      {"FETCH", 0, 0, 1, NonThreaded, "FETCH_ENC", false},
  };
  const std::string pid = std::to_string(ZRQV_GetCurrentProcessId());
  char path[] = "/login", gate[] = "bank:443";
  s_->szPath = path;
  s_->szGateAddr = gate;
  s_->nLimitPinNum = 3;
  s_->nLimitCertPassword = 5;
  s_->bCertLocSet = 1;
  s_->nCertLoc = 2;
  s_->nAvailableStorage = 7;
  s_->nSecContext = 1;
  s_->nSecOptionStorage = 4;
  strcpy(s_->szSecOptionExtra, "x y");
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.first);
    char method[8];
    strcpy(method, c.method);
    s_->szMethod = method;
    s_->nEncMode = c.encMode;
    s_->nServerConnect = c.serverConnect;
    s_->bNoPIDMode = c.noPid;
    const bool threaded = c.variant == Threaded;
    // With process id 1234 the line reads "bank:443:1234". Only the threaded variant with noPid
    // set drops the id; the non-threaded one keeps it whatever noPid says.
    const std::string server = std::string(gate) + (threaded && c.noPid ? "" : ":" + pid);
    std::string want = std::string(c.first) + "\n";
    if (!c.longForm) {
      want += "SESSIONINFO=" + server + "\n";
    } else {
      want += "PATH=/login\nSESSIONINFO=" + server + "\nPID=" + pid + "\n";
      if (threaded) want += "LIMITPWD=3;5\n";
      // The fields follow the values set above: bCertLocSet 1 gives TRUE, then nCertLoc 2,
      // nAvailableStorage 7, nSecContext 1 and nSecOptionStorage 4. The empty szSecDesc is written
      // as NULL, and szSecOptionExtra comes last.
      want += "SECOPTION=TRUE;2;7;1;4;NULL;x y;\n";
    }
    EXPECT_EQ(want, qvcs::KeyRequestText(*s_, c.variant));
  }
  // A 2 must give FALSE, so the flag is not simply tested for being nonzero. The two texts also
  // swap roles here: the description is filled and the extra option is written as NULL.
  s_->bCertLocSet = 2;
  strcpy(s_->szSecDesc, "desc");
  s_->szSecOptionExtra[0] = 0;
  EXPECT_EQ("FALSE;2;7;1;4;desc;NULL;", qvcs::SecOptionText(*s_));
}

// The cached key lives in specEnc.key. Whether a call asked the session manager is told by the
// port: with no listener, 0 means the stored key was used and -904 means a request was attempted.
TEST_F(TvnRequests, PostReusesTheKeysOfTheLastGetAndSearchAlwaysAsks) {
  const unsigned char keyBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  char keyHex[256] = {};
  ASSERT_EQ(0, ZRQV_Encryption_Hex(keyHex, keyBytes, sizeof keyBytes));
  char gate[] = "bank:443", path[] = "/", get[] = "GET", post[] = "POST";
  s_->szGateAddr = gate;
  s_->szPath = path;

  // A first POST in a new session has no key yet: it asks.
  s_->szMethod = post;
  qvcs::SetTvnPortForTest(tvntest::FreePort());
  EXPECT_EQ(-904, qvcs::FetchSessionKeys(s_.get(), qvcs::KeyVariant::Threaded));

  Peer peer;
  s_->szMethod = get;
  // The expected request comes from the same function the fetch uses, so its length tells the peer
  // exactly how much to read before it answers.
  const std::string req = qvcs::KeyRequestText(*s_, qvcs::KeyVariant::Threaded);
  Serve(peer, req.size(), std::string("OK\nKEY=") + keyHex + "\nENCRANDKEY=\n");
  EXPECT_EQ(0, qvcs::FetchSessionKeys(s_.get(), qvcs::KeyVariant::Threaded));
  peer.Join();
  EXPECT_EQ(req, peer.request);
  EXPECT_EQ(0, memcmp(keyBytes, s_->specEnc.key, sizeof keyBytes));

  // Nobody listens now: a POST that asked would fail.
  qvcs::SetTvnPortForTest(tvntest::FreePort());
  s_->szMethod = post;
  EXPECT_EQ(0, qvcs::FetchSessionKeys(s_.get(), qvcs::KeyVariant::Threaded));
  EXPECT_EQ(0, memcmp(keyBytes, s_->specEnc.key, sizeof keyBytes));
  // This mode makes the non-threaded request a SEARCH_ENC, which must go out even though the
  // method is still POST and a key is stored.
  s_->nEncMode = 0x20;
  EXPECT_EQ(-904, qvcs::FetchSessionKeys(s_.get(), qvcs::KeyVariant::NonThreaded));
  // A GET renews the keys before it asks.
  s_->szMethod = get;
  s_->nEncMode = 0;
  EXPECT_EQ(-904, qvcs::FetchSessionKeys(s_.get(), qvcs::KeyVariant::Threaded));
  // The first key byte was 1 after the successful GET. Finding 0 shows that a failed renewal does
  // not leave the old key in place for a later POST.
  EXPECT_EQ(0, s_->specEnc.key[0]);
}

// SetSessionInfo encrypts the password under specDec.key and sends it as hex; GetDecryptedPassword
// opens such hex with the same key. The test follows one password both ways and compares the
// middle step with an independent implementation.
TEST_F(TvnRequests, StoredPasswordComesBackThroughTheSessionKey) {
  const unsigned char key[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
  memcpy(s_->specDec.key, key, sizeof key);
  // Without this the SESSIONINFO line would carry the process id and the fixed head below would
  // not match.
  s_->bNoPIDMode = 1;
  const std::string head = "SETSESSIONINFO\nSESSIONINFO=bank:443\nSUBJECT=cn=me\nISSUER=cn=ca\nLOCATION=1\nENCPWD=";
  const std::string tail = "\nENCICCARDPWD=\n";
  Peer peer;
  // "pass-word-1" pads to one 16-byte block: 32 hex digits.
  Serve(peer, head.size() + 32 + tail.size(), "OK\n");
  {
    // The password leaves no copy behind in freed memory.
    static const char kClear[] = "pass-word-1";
    // The checker is optional because it cannot be used everywhere; the request has to be sent
    // either way, since the peer waits for it. Its scope ends before the later steps handle the
    // same clear text.
    std::optional<nimbra::test::FreeChecker> check;
    if (nimbra::test::FreeChecker::available()) check.emplace(kClear);
    EXPECT_EQ(0, qvcs::SetSessionInfo(s_.get(), "bank:443", "cn=me", "cn=ca", 1, kClear));
    if (check) {
      EXPECT_EQ(0u, check->hits()) << check->first_hit_size();
    }
  }
  peer.Join();
  ASSERT_EQ(head, peer.request.substr(0, head.size()));
  ASSERT_EQ(tail, peer.request.substr(head.size() + 32));
  const std::string hex = peer.request.substr(head.size(), 32);

  // The same cipher text under the same key as the OpenSSL command line makes.
  nimbra::test::TempDir dir;
  {
    // The temporary stream closes at the end of the statement, so the file is complete before
    // openssl opens it. No newline is written, as it would change the cipher text.
    std::ofstream(dir.path() / "plain", std::ios::binary) << "pass-word-1";
  }
  std::string keyHex;
  for (unsigned char b : key) keyHex += "0123456789abcdef"[b >> 4], keyHex += "0123456789abcdef"[b & 15];
  // OpenSSL 3 keeps SEED in its legacy provider, and naming one provider stops the default one
  // from loading by itself, so both are listed.
  nimbra::test::ChildProcess enc({.args = {"openssl", "enc", "-seed-cbc", "-K", keyHex, "-iv", std::string(32, '0'), "-in",
                                           (dir.path() / "plain").string(), "-provider", "legacy", "-provider", "default"},
                                  .capture_stdout = true});
  ASSERT_EQ(0, enc.Wait());
  std::string ct;
  for (unsigned char b : enc.Output()) ct += "0123456789abcdef"[b >> 4], ct += "0123456789abcdef"[b & 15];
  EXPECT_EQ(ct, hex);

  // Opened by location: 0 to 2 the password, 2 also the card PIN, 8 the random key.
  strcpy(s_->szEncPwd, hex.c_str());
  strcpy(s_->szEncICCardPwd, hex.c_str());
  strcpy(s_->szEncRandKey, hex.c_str());
  for (auto [loc, pwd, pin, rnd] : {std::tuple{1, true, false, false}, std::tuple{2, true, true, false},
                                    std::tuple{8, false, false, true}, std::tuple{5, false, false, false}}) {
    SCOPED_TRACE(loc);
    s_->nLocation = loc;
    KTO_BIN p{}, c{}, r{};
    // The stale content shows that the password output is emptied, not left alone, for locations
    // that have no password, such as 8 and 5.
    KTO_BIN_Set(&p, "stale", 5);
    EXPECT_EQ(0, qvcs::GetDecryptedPassword(s_.get(), &p, &c, &r));
    for (auto [bin, want] : {std::pair{&p, pwd}, std::pair{&c, pin}, std::pair{&r, rnd}}) {
      if (want) {
        ASSERT_NE(nullptr, bin->data);
        EXPECT_STREQ("pass-word-1", reinterpret_cast<char*>(bin->data));
        // The length is that of "pass-word-1" without the padding, while the string comparison
        // before it also needs a terminating NUL after the data.
        EXPECT_EQ(11u, bin->length);
      } else {
        EXPECT_EQ(nullptr, bin->data);
      }
      KTO_BIN_Reset(bin);
    }
  }
  // Nothing the opening freed, nor the caller's release, leaves the password behind.
  if (nimbra::test::FreeChecker::available()) {
    static const char kClear[] = "pass-word-1";
    nimbra::test::FreeChecker check(kClear);
    s_->nLocation = 1;
    KTO_BIN p{};
    EXPECT_EQ(0, qvcs::GetDecryptedPassword(s_.get(), &p, nullptr, nullptr));
    // The release happens while the checker is still counting, so the caller's own buffer is
    // covered too. The call also shows that null may be passed for outputs that are not wanted.
    KTO_BIN_Reset(&p);
    EXPECT_EQ(0u, check.hits()) << check.first_hit_size();
  }
  // A cipher text that does not open resets the output.
  s_->nLocation = 0;
  // These digits are only 4 bytes, not a whole 16-byte block, so decryption cannot succeed.
  strcpy(s_->szEncPwd, "00112233");
  KTO_BIN p{};
  KTO_BIN_Set(&p, "stale", 5);
  qvcs::GetDecryptedPassword(s_.get(), &p, nullptr, nullptr);
  EXPECT_EQ(nullptr, p.data);
  // The skip stands last so that the checks which do not need the memory checker have run by then.
  NIMBRA_SKIP_IF_NO_FREE_CHECK();
}

// A refusal by the session manager comes back with its own code. With the decryption spec freed
// there is no key to encrypt with: the call returns -1 and the stored code is -1300.
TEST_F(TvnRequests, StoreFailuresAreReported) {
  Peer peer;
  Serve(peer, 0, "NO\n-202\n");
  EXPECT_EQ(-202, qvcs::SetSessionInfo(s_.get(), "h:1", "s", "i", 0, "pw"));
  EXPECT_EQ(-202, QV_LastErrCode(s_.get()));
  qvcs::FreeCipherSpec(&s_->specDec);
  EXPECT_EQ(-1, qvcs::SetSessionInfo(s_.get(), "h:1", "s", "i", 0, "pw"));
  EXPECT_EQ(-1300, QV_LastErrCode(s_.get()));
  EXPECT_EQ(0u, ErrMsg().find("[Error Code] ")) << ErrMsg();
}

TEST_F(TvnRequests, CertManagerWaitsForItsOwnMessageAndReturnsForeignOnes) {
  // Another certificate-manager thread's message is already on the queue.
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), 1080, 0, 0x7777));
  Peer peer;
  Serve(peer, strlen("SHOWCERTMANAGER\n"), "OK\n");
  EXPECT_EQ(0, QV_ShowCertManager(s_.get()));
  peer.Join();
  EXPECT_EQ("SHOWCERTMANAGER\n", peer.request);
  EXPECT_EQ("OK\n", peer.acks);
  MSG m;
  // PeekMessageA does not wait, so a foreign message that was swallowed fails here at once and
  // cannot hang the test.
  ASSERT_TRUE(PeekMessageA(&m, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(1080u, m.message);
  EXPECT_EQ(0x7777, m.lParam);

  qvcs::SetTvnPortForTest(tvntest::FreePort());
  EXPECT_EQ(-1, QV_ShowCertManager(s_.get()));
  EXPECT_EQ(-904, QV_LastErrCode(s_.get()));
  // An empty configuration also gives -1 here, unlike getSessionInfo, which returns -800 for it.
  qvcs::TheTorvaneConfig().TVNPort = 0;
  EXPECT_EQ(-1, QV_ShowCertManager(s_.get()));
}

TEST(TvnCipherSpec, FreshBuffersAndNothingLeftWhenFreed) {
  QVCipherSpec spec{};
  ASSERT_EQ(0, qvcs::InitCipherSpec(&spec));
  EXPECT_EQ(255, spec.block_algorithm);
  EXPECT_EQ(255, spec.hash_algorithm);
  // Initialising must allocate all five buffers and start each with a zero byte; the POST key
  // reuse relies on a new session not looking as if it had a key.
  for (auto* b : {spec.mac_key, spec.key, spec.init_vector, spec.client_random, spec.server_random}) {
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0, b[0]);
  }
  EXPECT_EQ(-800, qvcs::FreeCipherSpec(nullptr));
  if (!nimbra::test::FreeChecker::available()) {
    // The spec is released before skipping, so the early exit does not leak its buffers.
    qvcs::FreeCipherSpec(&spec);
    GTEST_SKIP() << "another allocator owns free()";
  }
  static const char kSecret[] = "session-key-0123";
  // The secret is 16 characters and is copied without its NUL into two buffers. Both must be wiped
  // before they are freed, or the checker below would find the text in the released memory.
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
