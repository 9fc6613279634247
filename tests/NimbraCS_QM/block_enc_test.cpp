// Block encryption against the session manager stand-in: what it is told,
// which key requests it receives, and texts opened by the test's own peer
// (openssl and hashlib) under the keys it handed out; the worker protocol on
// one thread's queue; every mode of the non-threaded form.
#include <gtest/gtest.h>

#include <plat/sync.h>
#include <plat/user.h>

#include <signal.h>

#include <atomic>
#include <cstring>
#include <string>

#include "block_fixture.h"
#include "free_check.h"
#include "qv_common/vklog.h"

namespace {

using blocktest::Keys;
using blocktest::Out;

// Allocated by the toolkit because Set and TearDown release szPlain with KTO_free.
char* Text(const std::string& text) {
  char* p = static_cast<char*>(KTO_calloc(1, text.size() + 1));
  memcpy(p, text.data(), text.size());
  return p;
}

class BlockEnc : public blocktest::BlockFixture {
 protected:
  // Two unrelated key sets: the connect requests hand out enc_, SEARCH_ENC hands out dec_. Opening
  // a text under one of them tells which lookup supplied its keys.
  const Keys enc_{0x31}, dec_{0x77, 0x0102};
  // Must be writable, since encryption upper-cases the method in place. Eight bytes hold the
  // longest one used, "RESET", with its terminator. The session merely points at this buffer and
  // at the two strings below.
  char method_[8] = {};
  std::string path_ = "/bank/transfer.jsp";
  std::string gate_ = "bank.example:443";

  void SetUp() override {
    BlockFixture::SetUp();
    // The worker's result is awaited on this thread's queue, so the session has to name this
    // thread.
    s_->tID = GetCurrentThreadId();
    s_->szPath = path_.data();
    s_->szGateAddr = gate_.data();
  }
  void TearDown() override {
    // The cases share this thread's queue: a result one case left behind
    // would end the next case's wait before its own worker answers.
    MSG msg;
    while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
    }
    // The base TearDown frees the cipher specs alone, so the buffers hanging off the session are
    // released here first.
    KTO_free(s_->szPlain);
    KTO_free(s_->lpCipher);
    KTO_free(s_->lpCipherData);
    BlockFixture::TearDown();
  }
  // The connect words answer with the same keys but different SIDs, so the SID in front of a
  // cipher text shows which request was answered. An empty argument means the normal key answer.
  void Start(const std::string& connectAnswer = {}) {
    StartTvn({{"CONNECT_ENC", connectAnswer.empty() ? enc_.Answer("sid-enc") : connectAnswer},
              {"CONNECTDIRECT_ENC", enc_.Answer("sid-direct")},
              {"CONNECT_ENC_ASYNC", enc_.Answer("sid-async")},
              {"GET_SEQ_NUM_ASYNC", enc_.Answer("sid-seq")},
              {"SEARCH_ENC", dec_.Answer("sid-ss")}});
  }
  // Frees the previous form before setting the next, so cases can call it repeatedly. An empty
  // plain text becomes a null szPlain, which is how a call without a form is expressed.
  void Set(const char* method, const std::string& plain) {
    strcpy(method_, method);
    s_->szMethod = method_;
    KTO_free(s_->szPlain);
    s_->szPlain = plain.empty() ? nullptr : Text(plain);
  }
  int Enc(Out& out) { return QV_BlockEnc(s_.get(), 1, 2, 3, 4, 5, 6, &out.p, &out.n); }
  int EncNT(Out& out) { return QV_BlockEncNT(s_.get(), 0, 0, 0, 0, 0, 0, &out.p, &out.n); }
};

TEST_F(BlockEnc, GetThenPostReusesTheKeysAndTellsTheSessionManager) {
  Start();
  strcpy(s_->szVKeyOption, "QV_VKEY_TRANSKEY&1&bank:443");
  strcpy(s_->szSkarvelConfData, "init|install");
  s_->bPageFlag = 1;
  // Given in lower case on purpose: the call must accept it and leave "GET" in the session.
  Set("get", "amount=100&to=1234");
  Out get;
  ASSERT_EQ(0, Enc(get));
  EXPECT_STREQ("GET", s_->szMethod);
  std::string text(get.p, size_t(get.n));
  ASSERT_EQ(0u, text.find("sid-enc;"));
  // "sid-enc;" is 8 characters, so the sealed part starts at offset 8.
  EXPECT_EQ("amount=100&to=1234", blocktest::Open(enc_, text.substr(8)));
  EXPECT_EQ(0, s_->hThread) << "the worker was joined and its handle closed";

  Set("POST", "memo=x");
  Out post;
  ASSERT_EQ(0, Enc(post));
  // A POST result carries no SID prefix, so the whole text is the sealed part.
  EXPECT_EQ("memo=x", blocktest::Open(enc_, post.p));

  // The GET fetched the keys with the long form; the POST sent no request.
  auto requests = KeyRequests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(0u, requests[0].find("CONNECT_ENC\nPATH=/bank/transfer.jsp\nSESSIONINFO=bank.example:443:" + pid_ + "\n"));
  // LIMITPWD marks the long request form; the non-threaded calls below must not send it.
  EXPECT_NE(std::string::npos, requests[0].find("LIMITPWD="));

  ASSERT_TRUE(tvn_->WaitFor({{"channel", "copydata"}, {"kind", "64"}, {"data", "QV_VKEY_TRANSKEY&1&bank:443"}}));
  // The process id is inserted at the '|': "init|install" is sent as "init|<pid>|install".
  ASSERT_TRUE(tvn_->WaitFor({{"channel", "copydata"}, {"kind", "4"}, {"data", "init|" + pid_ + "|install"}}));
  auto flags = tvn_->WaitFor({{"channel", "copydata"}, {"kind", "128"}});
  ASSERT_TRUE(flags);
  // The flags arrive as a fixed 32-byte block: 10 characters of text and 22 zero bytes.
  EXPECT_EQ(std::string("TRUE&FALSE") + std::string(22, '\0'), (*flags)["data"]);
}

TEST_F(BlockEnc, EmptyFormAndRefusedCalls) {
  Start();
  Set("GET", "");
  Out empty;
  ASSERT_EQ(0, Enc(empty));
  // Without a form the result is the bare SID, with no ';' after it.
  EXPECT_STREQ("sid-enc", empty.p);

  Set("PUT", "x");
  Out put;
  EXPECT_EQ(-1, Enc(put));
  EXPECT_EQ(-1005, QV_LastErrCode(s_.get()));
  // A refused method is left in the session as it was given.
  EXPECT_STREQ("PUT", s_->szMethod);
  EXPECT_EQ(nullptr, put.p);

  // A keystroke piece that cannot be opened stops the call before any request.
  s_->bSKSEncrypt = 1;
  Set("GET", "pw=<!---BEGIN_SKS_ENC--->abc");
  Out sks;
  EXPECT_EQ(-1, Enc(sks));
  EXPECT_EQ(-102, QV_LastErrCode(s_.get()));
  // The one request belongs to the empty form at the start; neither the PUT nor the broken piece
  // added another.
  EXPECT_EQ(1u, KeyRequests().size());
}

TEST_F(BlockEnc, KeystrokePiecesAreOpenedBeforeEncryption) {
  Start();
  s_->bSKSEncrypt = 1;
  // The piece is sealed under dec_ and the result is opened under enc_, so the form passes through
  // both key sets within one call.
  Set("GET", "id=kim&pw=<!---BEGIN_SKS_ENC--->" + blocktest::Seal(dec_, "s3cret") + "<!---END_SKS_ENC--->");
  Out out;
  ASSERT_EQ(0, Enc(out));
  std::string text(out.p, size_t(out.n));
  EXPECT_EQ("id=kim&pw=s3cret", blocktest::Open(enc_, text.substr(text.find(';') + 1)));
  // The opened form takes the place of the marked one in the session.
  EXPECT_STREQ("id=kim&pw=s3cret", s_->szPlain);
}

TEST_F(BlockEnc, FailingWorkerGivesItsLookupCode) {
  // The second line of an ERROR answer is the code the caller must get back from QV_LastErrCode.
  Start("ERROR\n-201\n");
  Set("GET", "a=1");
  Out out;
  EXPECT_EQ(-1, Enc(out));
  EXPECT_EQ(-201, QV_LastErrCode(s_.get()));
  EXPECT_EQ(nullptr, out.p);
  EXPECT_EQ(0, out.n);
  EXPECT_EQ(0, s_->hThread);
}

TEST_F(BlockEnc, FileLogLinesOfEachEnd) {
  Start("ERROR\n-201\n");
  ASSERT_EQ(0, qvcs::TheVKLog().Open("NimbraCS", 1));
  Set("GET", "a=1");
  Out failed, wrong;
  EXPECT_EQ(-1, Enc(failed));
  Set("PUT", "a=1");
  EXPECT_EQ(-1, Enc(wrong));
  Set("GET", "");
  // Null outputs are refused without a log line, which is why three entries are expected although
  // three calls failed and the first of them logged two.
  EXPECT_EQ(-1, QV_BlockEnc(s_.get(), 0, 0, 0, 0, 0, 0, nullptr, nullptr));
  std::ifstream f(machine_.Host(qvcs::TheVKLog().path()));
  std::string log((std::istreambuf_iterator<char>(f)), {});
  std::vector<std::string> ends;
  // The tag "(NimbraCS) " is 11 characters long; skipping it and stopping at the newline leaves
  // the message without its varying line head.
  for (size_t at = log.find("(NimbraCS) "); at != std::string::npos; at = log.find("(NimbraCS) ", at + 1))
    ends.push_back(log.substr(at + 11, log.find('\n', at) - at - 11));
  EXPECT_EQ(ends, (std::vector<std::string>{"<ssl_proc> Start", "<BlockEncEx> End - WM_ENC_FAILED",
                                            "<BlockEncEx> End - method incorrect ( neither GET(RESET) nor POST)"}));
}

TEST_F(BlockEnc, ForeignResultIsPostedBackAndTheWaitGoesOn) {
  Start();
  Set("GET", "a=1");
  // Queued before the call, so the wait meets this result, whose lParam belongs to no session
  // here, ahead of its own worker's.
  PostThreadMessageA(GetCurrentThreadId(), 1071, 0, 424242);
  Out out;
  ASSERT_EQ(0, Enc(out));
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, 0, 1071, 1071, PM_REMOVE));
  EXPECT_EQ(424242, msg.lParam);
  // Nothing else may remain in the result range: the call's own result was consumed and the
  // foreign one was posted back once.
  EXPECT_FALSE(PeekMessageA(&msg, 0, 1071, 1082, PM_REMOVE));
}

// The page's window starts a second encryption while the first waits: the
// inner waiter sees the outer worker's result first and posts it back.
struct Nested {
  QVSession* inner = nullptr;
  QVSession* outer = nullptr;
  // Neither 0 nor -1, so a window procedure that never ran cannot pass for a finished call.
  int result = -9;
  std::string text;
};
// The window procedure gets its sessions through this pointer; it must be set before the message
// is posted and is cleared once the window is gone.
Nested* g_nested = nullptr;

LRESULT CALLBACK PageProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != WM_USER + 1) return DefWindowProcA(hwnd, msg, wp, lp);
  // The outer worker has posted its result before this encryption starts.
  WaitForSingleObject(g_nested->outer->hThread, INFINITE);
  Out out;
  // Runs a second wait inside the message dispatch of the outer one, on the same thread and queue.
  g_nested->result = QV_BlockEnc(g_nested->inner, 0, 0, 0, 0, 0, 0, &out.p, &out.n);
  if (out.p) g_nested->text.assign(out.p, size_t(out.n));
  return 0;
}

TEST_F(BlockEnc, TwoEncryptionsOverlapOnOneThread) {
  Start();
  // Built by hand in the same steps as the fixture's session: zeroed first, then both cipher specs
  // initialised. TearDown does not know it, so the test releases it at the end.
  auto inner = std::make_unique<QVSession>();
  memset(inner.get(), 0, sizeof *inner);
  ASSERT_EQ(0, qvcs::InitCipherSpec(&inner->specEnc));
  ASSERT_EQ(0, qvcs::InitCipherSpec(&inner->specDec));
  char innerMethod[] = "POST";
  inner->szMethod = innerMethod;
  inner->szGateAddr = gate_.data();
  inner->szPath = path_.data();
  inner->szPlain = Text("inner=2");
  inner->tID = GetCurrentThreadId();
  Nested nested;
  nested.inner = inner.get();
  nested.outer = s_.get();
  g_nested = &nested;

  WNDCLASSA wc{};
  wc.lpfnWndProc = PageProc;
  wc.lpszClassName = "BlockEncPage";
  RegisterClassA(&wc);
  HWND page = CreateWindowExA(0, "BlockEncPage", "page", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
  ASSERT_NE(HWND(0), page);
  // Posted before the outer worker exists, so it stands ahead of that worker's result in the queue
  // and the outer wait dispatches it first.
  PostMessageA(page, WM_USER + 1, 0, 0);
  Set("GET", "outer=1");
  Out out;
  ASSERT_EQ(0, Enc(out));
  std::string text(out.p, size_t(out.n));
  // Each session must get its own text back; a mixed-up result would open to the other one's form.
  EXPECT_EQ("outer=1", blocktest::Open(enc_, text.substr(text.find(';') + 1)));
  EXPECT_EQ(0, nested.result);
  EXPECT_EQ("inner=2", blocktest::Open(enc_, nested.text));
  EXPECT_EQ(0, inner->hThread);
  DestroyWindow(page);
  g_nested = nullptr;
  KTO_free(inner->szPlain);
  KTO_free(inner->lpCipher);
  qvcs::FreeCipherSpec(&inner->specEnc);
  qvcs::FreeCipherSpec(&inner->specDec);
}

// Posted messages come before a quit: a worker that answered before the wait
// began would win. The stand-in is held until the wait has taken the quit.
std::atomic<pid_t> g_heldStandIn{-1};
// A WH_GETMESSAGE hook sees a message as it is taken from the queue, which is the moment the wait
// has received the quit.
LRESULT CALLBACK ReleaseStandInOnQuit(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION && reinterpret_cast<const MSG*>(lp)->message == WM_QUIT) kill(g_heldStandIn, SIGCONT);
  return CallNextHookEx(0, code, wp, lp);
}

TEST_F(BlockEnc, QuitEndsTheWaitWithTheWorkerJoined) {
  Start();
  Set("GET", "a=1");
  g_heldStandIn = tvn_->pid();
  // kill() with 0 or -1 would signal a whole group of processes, so the pid is checked before any
  // signal is sent.
  ASSERT_GT(g_heldStandIn, 0);
  HHOOK hook = SetWindowsHookExA(WH_GETMESSAGE, ReleaseStandInOnQuit, 0, GetCurrentThreadId());
  ASSERT_NE(HHOOK(0), hook);
  struct Resume {
    HHOOK hook;
    ~Resume() {
      UnhookWindowsHookEx(hook);
      kill(g_heldStandIn, SIGCONT);
    }
  } resume{hook};
  ASSERT_EQ(0, kill(g_heldStandIn, SIGSTOP));
  PostQuitMessage(0);
  Out out;
  EXPECT_EQ(-1, Enc(out));
  EXPECT_EQ(-1007, QV_LastErrCode(s_.get()));
  EXPECT_EQ(0, s_->hThread);
  // The worker had finished its work before the call returned.
  EXPECT_NE(nullptr, s_->lpCipher);
  MSG msg;
  while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
  }
}

// The derived key of the asynchronous modes: the first two key bytes XORed
// with the sequence number as stored (network order) read as a host word.
std::string DerivedKey(const Keys& k) {
  unsigned char key[16];
  memcpy(key, k.key, 16);
  key[0] ^= static_cast<unsigned char>(k.seq >> 8);
  key[1] ^= static_cast<unsigned char>(k.seq & 0xFF);
  return blocktest::Hex(key, 16);
}
// Client random, server random and the sequence number, high byte first: 32 + 32 + 2 = 66 bytes,
// which is 88 Base64 characters without padding.
std::string Suffix(const Keys& k) {
  unsigned char raw[66];
  memcpy(raw, k.cr, 32);
  memcpy(raw + 32, k.sr, 32);
  raw[64] = static_cast<unsigned char>(k.seq >> 8);
  raw[65] = static_cast<unsigned char>(k.seq & 0xFF);
  char b64[96] = {};
  ZRSSL_Encode_Base64(b64, raw, sizeof raw);
  return b64;
}

TEST_F(BlockEnc, NonThreadedModes) {
  Start();
  // The explicit length of 10 keeps the zero byte, which shows that binary input is taken by its
  // count and not as a string.
  std::string bin = std::string("\x01\x00\xff binary", 10);
  // The rows share one session and their order matters: the 0x01 POST has an empty word because it
  // reuses the keys the GET before it fetched.
  struct Case {
    int mode;
    const char* method;
    const char* word;
  } cases[] = {
      {0x00, "GET", "CONNECT_ENC"},       {0x01, "GET", "CONNECT_ENC"},       {0x01, "POST", ""},
      {0x04, "RESET", "CONNECTDIRECT_ENC"}, {0x08, "GET", "CONNECT_ENC_ASYNC"}, {0x10, "GET", "CONNECT_ENC_ASYNC"},
      {0x10, "POST", "GET_SEQ_NUM_ASYNC"}, {0x20, "GET", "SEARCH_ENC"},
  };
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + c.method);
    s_->nEncMode = c.mode;
    // Text and binary input are both set in every row, so the plain text that comes back shows
    // which one the mode reads: the text for 0x00 and 0x08, the binary for the others.
    Set(c.method, "form=1");
    s_->pPlainBin = reinterpret_cast<unsigned char*>(bin.data());
    s_->nPlainBin = int(bin.size());
    Out out;
    ASSERT_EQ(0, EncNT(out));
    ASSERT_NE(nullptr, out.p);
    ASSERT_EQ(s_->nCipherData, out.n);
    const std::string all(out.p, size_t(out.n));
    const std::string text = all.substr(0, strlen(out.p));
    const bool withSid = std::string(c.method) != "POST";
    switch (c.mode) {
      case 0x00:  // the bare cipher text
        EXPECT_EQ("form=1", blocktest::Open(enc_, text));
        EXPECT_EQ(all.size(), text.size());
        break;
      case 0x01:
      case 0x20: {
        const Keys& k = c.mode == 0x20 ? dec_ : enc_;
        const std::string sid = c.mode == 0x20 ? "sid-ss;" : "sid-enc;";
        std::string cipher = withSid ? text.substr(sid.size()) : text;
        if (withSid) {
          EXPECT_EQ(sid, text.substr(0, sid.size()));
        }
        EXPECT_EQ(bin, blocktest::Open(k, cipher));
        // With a SID the reported length is the cipher text plus a fixed 128, whatever the SID's
        // size. For "sid-enc;" 8 of those bytes are text and 120 lie past the terminator.
        EXPECT_EQ(cipher.size() + (withSid ? 128 : 0), all.size());
        break;
      }
      case 0x04:
        // Opened from the full reported length, since raw cipher bytes may contain zeros that
        // would cut the string short.
        EXPECT_EQ(blocktest::Hex(bin), blocktest::PeerRun({"openraw", "aes-128-cbc", enc_.K16(), enc_.Iv16(), blocktest::Hex(all)}));
        break;
      case 0x08:
      case 0x10: {
        const std::string sid = withSid ? "sid-async;" : "";
        ASSERT_EQ(sid, text.substr(0, sid.size()));
        // The sealed part has a ';' of its own before the MAC, so the suffix is found from the
        // end.
        const size_t last = text.rfind(';');
        EXPECT_EQ(Suffix(enc_), text.substr(last + 1));
        EXPECT_EQ(88u, text.size() - last - 1);
        const std::string cipher = text.substr(sid.size(), last - sid.size());
        EXPECT_EQ(c.mode == 0x08 ? std::string("form=1") : bin, blocktest::Open(enc_, cipher, DerivedKey(enc_)));
        // The length is the same with and without a SID. With "sid-async;" the text takes 10 +
        // cipher + 1 + 88, leaving 96 bytes behind it; for the POST 106 are left.
        EXPECT_EQ(cipher.size() + 195, all.size());
        if (c.mode == 0x08) {
          EXPECT_EQ(nullptr, s_->lpCipher);
        }
        break;
      }
    }
    if (*c.word) {
      ++requests;
      auto sent = KeyRequests();
      ASSERT_EQ(requests, sent.size());
      EXPECT_EQ(0u, sent.back().find(std::string(c.word) + "\n"));
      EXPECT_EQ(std::string::npos, sent.back().find("LIMITPWD="));
    }
  }
}

TEST_F(BlockEnc, NoFreedBlockKeepsTheDerivedKey) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  Start();
  s_->nEncMode = 0x10;
  Set("GET", "");
  std::string bin = "binary";
  s_->pPlainBin = reinterpret_cast<unsigned char*>(bin.data());
  s_->nPlainBin = int(bin.size());
  const std::string key = blocktest::Unhex(DerivedKey(enc_));
  // Declared after the key string, so the checker is destroyed before that string releases its own
  // copy.
  nimbra::test::FreeChecker check(key);
  Out out;
  ASSERT_EQ(0, EncNT(out));
  EXPECT_EQ(0u, check.hits()) << "block of " << check.first_hit_size();
}

TEST_F(BlockEnc, NonThreadedAsyncWithoutInput) {
  Start();
  s_->nEncMode = 0x10;
  Set("GET", "");
  Out out;
  ASSERT_EQ(0, EncNT(out));
  // As in the other modes with a SID, the length is not the text's: 129 is reported for 9
  // characters.
  EXPECT_EQ(129, out.n);
  EXPECT_STREQ("sid-async", out.p);
}

}  // namespace
