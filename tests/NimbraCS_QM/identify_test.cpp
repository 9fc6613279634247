// Identification: the identification dialog (its double) and the joined text
// enveloped for the server certificate, opened by `openssl cms -decrypt`.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "free_check.h"
#include "guard_page.h"
#include "sign_fixture.h"

namespace {

using namespace signtest;

class Identify : public SignFixture {
 protected:
  Signer server_;
  void SetUp() override {
    SignFixture::SetUp();
    PlaceFakeDialogs();
    server_ = MakeSigner("/C=KR/O=Sign Test/OU=servers/CN=bank server");
    Env("NIMBRA_FAKE_VID_RANDOM", "r4-random-value");
  }
  // The server's opening of the result: the joined text, or a mark.
  std::string ServerOpens(const std::string& hex) {
    // The result is the bare EnvelopedData: openssl reads it inside its ContentInfo.
    const std::string ed = Unhex(hex);
    const std::string oid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x03", 11);
    const std::string body = oid + "\xa0" + DerLength(ed.size()) + ed;
    return CmsDecrypt("\x30" + DerLength(body.size()) + body, server_);
  }
  int Run(const std::string& page, int option, char* id, blocktest::Out& out) {
    const std::string pem = ReadText(server_.cert.cert_pem);
    return QV_VerifyAndGetVID(s_.get(), gate_.c_str(), pem.c_str(), page.c_str(), "", option, id, &out.p, &out.n);
  }
  std::string RandomB64() { return "cjQtcmFuZG9tLXZhbHVl"; }  // "r4-random-value"
};

TEST_F(Identify, TheServerReadsIdRandomTextAndCertificate) {
  const std::string longPage(10000, 'p');
  struct Case {
    const char* name;
    int option;
    std::string page, first;
  } cases[] = {
      {"the ID number first", 0, "login page", "9001011234567"},
      {"NULL in its place with 0x2", 0x2, "login page", "NULL"},
      {"a page text of 10,000 characters", 0, longPage, "9001011234567"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    Choose(0, SoftwareRecord(signer_), 0);
    Env("NIMBRA_FAKE_ZRGUI_Select_Cert_IdentifyEx", "0");
    HandRecord(SoftwareRecord(signer_));
    char id[1024] = "9001011234567";
    blocktest::Out out;
    ASSERT_EQ(0, Run(c.page, c.option, id, out)) << ErrMsg();
    const std::string text = ServerOpens(std::string(out.p, size_t(out.n)));
    const std::string expected =
        c.first + ";" + RandomB64() + ";" + c.page + ";" + ReadText(signer_.cert.cert_pem);
    std::string got = text;
    std::erase(got, '\r');
    EXPECT_EQ(expected, got);
    auto calls = Logged("ZRGUI_Select_Cert_IdentifyEx");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(c.option & 0x2 ? "1" : "0", calls[0][11]) << "the skip flag";
    EXPECT_EQ("1", calls[0][27]);
  }
}

// The page's text is all of its buffer the call may know of: the dialog's
// number comes back where it fits there, and only there.
TEST_F(Identify, TheIdNumberComesBackAsTheDialogLeftItWithinThePagesText) {
  Env("NIMBRA_FAKE_ZRGUI_Select_Cert_IdentifyEx", "0");
  Env("NIMBRA_FAKE_ID_NUMBER", "8002022345678");
  struct Case {
    std::string page, back;
  } cases[] = {{"0000000000000", "8002022345678"}, {"", ""}, {"123", "123"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    HandRecord(SoftwareRecord(signer_));
    nimbra::test::GuardedBuffer id(c.page.size() + 1);
    ASSERT_NE(nullptr, id.data());
    memcpy(id.data(), c.page.c_str(), c.page.size() + 1);
    blocktest::Out out;
    ASSERT_EQ(0, Run("p", 0, id.data(), out)) << ErrMsg();
    EXPECT_EQ(c.back, std::string(id.data()));
    EXPECT_EQ(0u, ServerOpens(std::string(out.p, size_t(out.n))).rfind("8002022345678;", 0));
  }
}

TEST_F(Identify, DialogResultsHaveTheirCodes) {
  struct Case {
    int dialog, code;
  } cases[] = {{-1, -1201}, {-2, 128}, {-3, 107}, {-4, -1701}, {-7, -2200}, {-8, -2016}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialog);
    Env("NIMBRA_FAKE_ZRGUI_Select_Cert_IdentifyEx", std::to_string(c.dialog));
    char id[1024] = "1";
    blocktest::Out out;
    EXPECT_EQ(-1, Run("p", 0, id, out));
    EXPECT_EQ(c.code, LastCode());
    EXPECT_EQ(nullptr, out.p);
    EXPECT_EQ(0, out.n);
  }
}

}  // namespace

namespace {

// Unwiped copies in freed blocks of many sizes, as earlier tests and helpers
// leave them: a block the call reuses must not count for what it held before.
void LeaveStaleCopiesInTheHeap(const char* secret) {
  const size_t len = std::strlen(secret);
  std::vector<char*> blocks;
  for (size_t n = 32; n < 8192; n += 8) {
    char* b = static_cast<char*>(std::malloc(n));
    std::memset(b, 'x', n);
    std::memcpy(b + n - len - 1, secret, len);
    blocks.push_back(b);
  }
  for (char* b : blocks) std::free(b);
}

TEST_F(Identify, NoFreedBlockKeepsTheIdNumberOrTheRandom) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  Env("NIMBRA_FAKE_ZRGUI_Select_Cert_IdentifyEx", "0");
  const std::string pem = ReadText(server_.cert.cert_pem);
  char id[1024] = "9001011234567";
  for (const char* secret : {"9001011234567", "r4-random-value", "cjQtcmFuZG9tLXZhbHVl"}) {
    SCOPED_TRACE(secret);
    HandRecord(SoftwareRecord(signer_));
    LeaveStaleCopiesInTheHeap(secret);
    nimbra::test::FreeChecker check(secret);
    blocktest::Out one;
    ASSERT_EQ(0, QV_VerifyAndGetVID(s_.get(), gate_.c_str(), pem.c_str(), "page", "", 0, id, &one.p, &one.n));
    EXPECT_EQ(0u, check.hits()) << "block of " << check.first_hit_size();
  }
}

}  // namespace
