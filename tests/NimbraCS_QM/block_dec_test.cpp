// Block decryption of replies the test's peer sealed under keys the session
// manager stand-in hands out: every decoder row, the lookups sent, and the
// keystroke pieces of a form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "block_dec/block_dec.h"
#include "block_fixture.h"
#include "free_check.h"
#include <plat/secure.h>

namespace {

using blocktest::Keys;
using blocktest::Out;

class BlockDec : public blocktest::BlockFixture {
 protected:
  const Keys keys_{0x21};
  void SetUp() override {
    BlockFixture::SetUp();
    StartTvn({{"SEARCH_ENC", keys_.Answer("sid-dec")}});
  }
};

TEST_F(BlockDec, EachDecoderRowOpensItsForm) {
  const std::string plain = "balance=1,000,000&name=\xc8\xab";
  // Swapped key bytes: block 36 opens with Camellia under 32 key bytes, each pair exchanged.
  std::string swapped(reinterpret_cast<const char*>(keys_.key), 32);
  // Exchanges bytes 0 and 1, 2 and 3, up to 30 and 31; testing i + 1 keeps the partner index
  // inside the string.
  for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  const std::string revCipher = blocktest::PeerRun({"raw", "camellia-256-cbc", blocktest::Hex(swapped),
                                                    keys_.Iv16(), blocktest::Hex(plain)});
  const std::string base64Form = blocktest::Seal(keys_, plain);
  ASSERT_FALSE(base64Form.empty());
  // The cut keeps the ';' itself, so this part can be appended straight to another Base64 text.
  // With an empty seal, find would give npos and substr would throw, hence the check above.
  const std::string macPart = base64Form.substr(base64Form.find(';'));
  std::string revText;
  {
    // The swapped form carries the same MAC over the plain text.
    std::string bytes = blocktest::Unhex(revCipher);
    // Zeroed so the text is terminated when it is joined as a C string below. The 25 plain bytes
    // fill two 16-byte blocks, and those 32 bytes make 44 Base64 characters.
    char b64[512] = {};
    ZRSSL_Encode_Base64(b64, reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    revText = b64 + macPart;
  }
  // Bare cipher bytes with neither Base64 nor MAC. They may contain zeros, so the length has to
  // travel with them.
  const std::string raw = blocktest::Unhex(blocktest::PeerRun({"raw", "aes-128-cbc", keys_.K16(), keys_.Iv16(), blocktest::Hex(plain)}));

  // Modes 0x00 and 0x01 open the Base64 form, 0x02 and 0x03 the swapped one, 0x04 the raw bytes.
  // The rows expecting -1 give a mode a form meant for another, or pass a non-null extra to 0x01
  // or 0x03.
  struct Case {
    int mode;
    const char* extra;
    std::string cipher;
    int result;
  } cases[] = {
      {0x00, nullptr, base64Form, 0}, {0x01, nullptr, base64Form, 0}, {0x01, "extra", base64Form, -1},
      {0x03, "extra", base64Form, -1}, {0x03, nullptr, revText, 0},  {0x02, nullptr, revText, 0},
      {0x02, nullptr, base64Form, -1}, {0x04, nullptr, raw, 0},       {0x00, nullptr, raw, -1},
  };
  for (const Case& c : cases) {
    // Mode and extra in one number: mode 0x01 traces as 10 without the extra argument and as 11
    // with it.
    SCOPED_TRACE(c.mode * 10 + (c.extra != nullptr));
    s_->nDecMode = c.mode;
    // The session is shared by all rows, so the code is cleared to make sure a -102 comes from
    // this row's call.
    s_->nErrCode = 0;
    // Out starts with n = -7, so the 0 expected after a refusal shows that the call wrote the
    // length itself.
    Out out;
    EXPECT_EQ(c.result, QV_BlockDecEx(s_.get(), "bank:443", c.cipher.data(), int(c.cipher.size()), c.extra, &out.p, &out.n));
    if (c.result == 0) {
      ASSERT_NE(nullptr, out.p);
      EXPECT_EQ(plain, std::string(out.p, size_t(out.n)));
    } else {
      EXPECT_EQ(nullptr, out.p);
      EXPECT_EQ(0, out.n);
      EXPECT_EQ(-102, QV_LastErrCode(s_.get()));
    }
  }
  // One lookup per call, naming the browser's process.
  auto requests = KeyRequests();
  // Refused rows count as well: nine rows give nine requests, so a call ending in -1 has still
  // done its lookup.
  ASSERT_EQ(std::size(cases), requests.size());
  EXPECT_EQ("SEARCH_ENC\nSESSIONINFO=bank:443:" + pid_ + "\n", requests[0]);
}

TEST_F(BlockDec, TextFormAndNoProcessIdMode) {
  const std::string sealed = blocktest::Seal(keys_, "ok");
  s_->bNoPIDMode = 1;
  Out out;
  ASSERT_EQ(0, QV_BlockDec(s_.get(), "bank:443", sealed.c_str(), nullptr, &out.p, &out.n));
  EXPECT_STREQ("ok", out.p);
  // The length leaves out the terminator that the string comparison above relies on.
  EXPECT_EQ(2, out.n);
  EXPECT_EQ("sid-dec", std::string(s_->szSID));
  ASSERT_EQ(1u, KeyRequests().size());
  EXPECT_EQ("SEARCH_ENC\nSESSIONINFO=bank:443\n", KeyRequests()[0]);
}

TEST_F(BlockDec, FileFormLooksUpOnceAndAlwaysNamesTheProcess) {
  s_->bNoPIDMode = 1;
  s_->nDecMode = 0x04;
  for (const std::string chunk : {"first chunk", "second chunk"}) {
    // Both chunks start from the same key and IV, so the second opens only if no CBC state is
    // carried over from the first.
    const std::string raw = blocktest::Unhex(blocktest::PeerRun({"raw", "aes-128-cbc", keys_.K16(), keys_.Iv16(), blocktest::Hex(chunk)}));
    Out out;
    ASSERT_EQ(0, QV_BlockDecFile(s_.get(), "bank:443", raw.data(), int(raw.size()), nullptr, &out.p, &out.n));
    EXPECT_EQ(chunk, std::string(out.p, size_t(out.n)));
  }
  auto requests = KeyRequests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("SEARCH_ENC\nSESSIONINFO=bank:443:" + pid_ + "\n", requests[0]);
}

TEST_F(BlockDec, LookupFailureKeepsItsCode) {
  tvn_.reset();  // no session manager and no program to start: unreachable
  s_->nErrCode = 0;
  Out out;
  EXPECT_EQ(-1, QV_BlockDec(s_.get(), "bank:443", "abc;def", nullptr, &out.p, &out.n));
  EXPECT_EQ(nullptr, out.p);
  // Text that cannot be opened gives -102 elsewhere; here the lookup's own code must survive
  // instead.
  EXPECT_EQ(-904, QV_LastErrCode(s_.get()));
}

// A lookup that is refused, or answered without keys, leaves nothing to
// decrypt with: the keys of the lookup before it are never used.
TEST_F(BlockDec, AFailedLookupNeverDecryptsWithTheKeysOfAnEarlierOne) {
  const std::string sealed = blocktest::Seal(keys_, "the balance");
  ASSERT_FALSE(sealed.empty());
  const char* answers[] = {"NO\n0\n", "NO\nbusy\n", "NO\n5\n", "OK\nSID=sid-2\nENCRANDKEY=\n"};
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    StartTvn({{"SEARCH_ENC", keys_.Answer("sid-dec")}});
    Out first;
    ASSERT_EQ(0, QV_BlockDec(s_.get(), "bank:443", sealed.c_str(), nullptr, &first.p, &first.n));
    EXPECT_EQ("the balance", std::string(first.p, size_t(first.n)));
    StartTvn({{"SEARCH_ENC", answer}});
    Out out;
    // This is the very text that opened a moment ago, so a success here could come from leftover
    // keys alone.
    EXPECT_EQ(-1, QV_BlockDec(s_.get(), "bank:443", sealed.c_str(), nullptr, &out.p, &out.n));
    EXPECT_EQ(nullptr, out.p);
    EXPECT_EQ(0, out.n);
  }
}

// A toolkit copy of a form text, as a page's szPlain is.
char* Form(const std::string& text) {
  // The extra zeroed byte terminates the text. It must be a toolkit block because the decoder
  // swaps the pointer in place and the tests release whatever it holds with KTO_free.
  char* p = static_cast<char*>(KTO_calloc(1, text.size() + 1));
  memcpy(p, text.data(), text.size());
  return p;
}

constexpr char kBegin[] = "<!---BEGIN_SKS_ENC--->", kEnd[] = "<!---END_SKS_ENC--->";

TEST_F(BlockDec, KeystrokePiecesAreReplacedOneLookupEach) {
  const std::string form = std::string("id=kim&pw=") + kBegin + blocktest::Seal(keys_, "s3cret") + kEnd +
                           "&pin=" + kBegin + blocktest::Seal(keys_, "4321") + kEnd + "&end=1";
  Out text;
  text.p = Form(form);
  EXPECT_EQ(0, qvcs::DecodeSecKeyStrokeData(s_.get(), "bank:443", &text.p));
  EXPECT_STREQ("id=kim&pw=s3cret&pin=4321&end=1", text.p);
  EXPECT_EQ(2u, KeyRequests().size());

  // Unmarked text passes unchanged, without a lookup.
  char* before = text.p;
  EXPECT_EQ(0, qvcs::DecodeSecKeyStrokeData(s_.get(), "bank:443", &text.p));
  // The pointer is compared, not the text: the same block must come back.
  EXPECT_EQ(before, text.p);
  EXPECT_EQ(2u, KeyRequests().size());
}

TEST_F(BlockDec, KeystrokePiecesThatCannotBeOpened) {
  struct Case {
    std::string form;
    size_t lookups;
  } cases[] = {
      {std::string("pw=") + kBegin + kEnd, 1},                                       // empty piece: looked up, refused
      {std::string("pw=") + kBegin + blocktest::Seal(keys_, "s3cret"), 0},            // no end marker
      {std::string("pw=") + kEnd + kBegin + "abc", 0},                                // end before begin
      {std::string("a=") + kBegin + blocktest::Seal(Keys(0x55), "x") + kEnd, 1},      // other keys
  };
  size_t lookups = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    Out text;
    text.p = Form(c.form);
    EXPECT_EQ(-1, qvcs::DecodeSecKeyStrokeData(s_.get(), "bank:443", &text.p));
    // A failed call must leave the caller's form as it was, markers included.
    EXPECT_EQ(c.form, text.p);
    lookups += c.lookups;
    EXPECT_EQ(lookups, KeyRequests().size());
  }
}

TEST_F(BlockDec, NoFreedBlockKeepsAKeystrokePiece) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  static const char kSecret[] = "keystroke-Zq81x";
  // Two pieces, because the form already holds the first one in the clear while the second is
  // being replaced.
  const std::string form = std::string("a=") + kBegin + blocktest::Seal(keys_, kSecret) + kEnd + "&b=" + kBegin +
                           blocktest::Seal(keys_, kSecret) + kEnd;
  char* text = Form(form);
  {
    // Started after the form is sealed, to keep the test's own temporaries out of the count.
    nimbra::test::FreeChecker check(kSecret);
    ASSERT_EQ(0, qvcs::DecodeSecKeyStrokeData(s_.get(), "bank:443", &text));
    EXPECT_STREQ("a=keystroke-Zq81x&b=keystroke-Zq81x", text);
    // The result holds the secret twice; freeing it unwiped would be a hit caused by the test
    // itself.
    plat::WipeText(text);
    KTO_free(text);
    EXPECT_EQ(0u, check.hits()) << "block of " << check.first_hit_size();
  }
}

}  // namespace
