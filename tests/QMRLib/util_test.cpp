// The engine's utility exports: Base64 and hex as the mail code has always
// written them, the algorithm name tables, fresh random bytes, and the content
// type of CMS blocks made by `openssl cms`.
#include <gtest/gtest.h>

#include <QMRLib.h>
#include <machine_fixture.h>
#include <tarvok/mem.h>
#include <test_pki.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "qmjUtil/mime_codec.h"
#include "qmjUtil/utility.h"

namespace {

using nimbra::test::RunProgram;
using nimbra::test::TempDir;

// Hands back the decoded bytes and leaves the export's return value in n, so a test can check
// both. The bytes are copied by count, which keeps zero bytes, and before the export's buffer is
// released.
std::string ExportDecoded(const std::string& text, int& n) {
  char* out = nullptr;
  n = qmjSMIME_Base64Decoding(&out, text.data(), int(text.size()));
  std::string bytes = n > 0 ? std::string(out, size_t(n)) : std::string();
  qmjSMIME_free(out);
  return bytes;
}

TEST(QmrUtility, Base64DecodingKeepsTheMalformedRule) {
  int n = 0;
  EXPECT_EQ(ExportDecoded("QUJD", n), "ABC");
  EXPECT_EQ(n, 3);
  // The expected text is built by count because a literal of zero characters would convert to an
  // empty string.
  EXPECT_EQ(ExportDecoded("====", n), std::string(4, '\0'));  // nothing decoded: one zero byte a character
  EXPECT_EQ(n, 4);
  // The line break splits a group of four: QU and JD must still join into QUJD.
  EXPECT_EQ(ExportDecoded("QU\r\nJD", n), "ABC");
  char* out = nullptr;
  EXPECT_EQ(qmjSMIME_Base64Decoding(&out, "QUJD", -1), -1);
  EXPECT_EQ(qmjSMIME_Base64Decoding(nullptr, "QUJD", 4), -1);
}

// A layer's body is decoded over itself: every text must come out as the
// buffer decoder gives it, lines, padding and the malformed rule included.
TEST(QmrUtility, DecodingInPlaceGivesTheBufferDecodersBytes) {
  std::string long_lines;
  // Each line holds 72 characters, or 18 groups, and decodes to 54 bytes; the 40 lines make 2160
  // bytes out of 2960 characters.
  for (int i = 0; i < 40; ++i) long_lines += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAx\r\n";
  // Besides whole groups, these put padding first, midway and last, cut groups short, and use
  // bytes outside the alphabet; \x80 and \xff are negative where char is signed.
  const std::string cases[] = {
      "",          "QUJD",       "QUJDREVG",    "QUJD\r\nREVG", "QUI=QUJD", "QQ==",        "=QUJD",
      "Q=JD",      "QUJDRA",     "QU\x80\xffJD", "====",         "QUJ DRE VG", "QUJDREVGRw", long_lines,
      long_lines + "QQ==\r\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    unsigned char* bytes = nullptr;
    size_t n = 0;
    ASSERT_TRUE(qmj::Base64DecodeBuffer(text.data(), text.size(), &bytes, &n));
    // The length comes from n, so the comparison below also catches an in-place result left at the
    // wrong size.
    const std::string want(reinterpret_cast<const char*>(bytes), n);
    std::free(bytes);
    std::string in_place = text;
    qmj::Base64DecodeInPlace(in_place);
    EXPECT_EQ(in_place, want);
  }
}

TEST(QmrUtility, BinToStrWritesLowerCaseHexAndRefusesSizesThatOverflow) {
  const unsigned char bytes[] = {0x0A, 0xFF};
  char* text = nullptr;
  int len = 0;
  // The return value counts the input bytes (2), while len receives the number of hex digits (4).
  EXPECT_EQ(qmjSMIME_BinToStr(bytes, 2, &text, &len), 2);
  EXPECT_STREQ(text, "0aff");
  EXPECT_EQ(len, 4);
  qmjSMIME_free(text);
  // Two digits a byte turn 0x40000000 into 2^31, one more than an int holds. The array has only
  // two bytes, so a refusal has to come before the input is read.
  for (int bad : {-1, 0x40000000, 0x7fffffff}) {
    // A non-null marker, never dereferenced, shows that the refusal itself sets the pointer to
    // null.
    text = reinterpret_cast<char*>(1);
    EXPECT_EQ(qmjSMIME_BinToStr(bytes, bad, &text, &len), 0) << bad;
    EXPECT_EQ(text, nullptr) << bad;
  }
}

TEST(QmrUtility, AlgorithmNamesByExport) {
  using Fn = void (*)(int, char*);
  // Codes are read per export: 8 is SEED in one table, RSA-SEED in another and unknown to a third.
  // An empty text means the export writes an empty string, unlike null.
  struct Case {
    Fn fn;
    int code;
    const char* text;  // null: the buffer stays as it was
  } cases[] = {
      {qmjSMIME_GetEncAlgString, 8, "SEED"},          {qmjSMIME_GetEncAlgString, 12, "ARIA"},
      {qmjSMIME_GetEncAlgString, 7, nullptr},         {qmjSMIME_GetEnvAlgString, 8, "RSA-SEED"},
      {qmjSMIME_GetEnvAlgString, 9, "RSA-ARIA"},      {qmjSMIME_GetEnvAlgString, 12, nullptr},
      {qmjSMIME_GetKEKAlgString, 9, "PKCS5-SEED"},    {qmjSMIME_GetKEKAlgString, 8, nullptr},
      {qmjSMIME_GetSignAlgString, 2, "SHA1 With RSAEncryption"},
      {qmjSMIME_GetSignAlgString, 6, "SHA1 With KCDSAEncryption"},
      {qmjSMIME_GetSignAlgString, 8, "OTHER With RSA"}, {qmjSMIME_GetSignAlgString, 7, ""},
  };
  for (const auto& c : cases) {
    // Refilled for each case, so a name left by the previous one cannot pass for an untouched
    // buffer.
    char buf[64] = "untouched";
    c.fn(c.code, buf);
    EXPECT_STREQ(buf, c.text ? c.text : "untouched") << c.code;
  }
}

TEST(QmrUtility, RandomGivesFreshToolkitBytes) {
  char *a = nullptr, *b = nullptr;
  ASSERT_EQ(qmjSMIME_Random(32, &a), 0);
  ASSERT_EQ(qmjSMIME_Random(32, &b), 0);
  // Two independent 32-byte draws match with a chance of 1 in 2^256, so equality means repeated
  // output.
  EXPECT_NE(std::memcmp(a, b, 32), 0);
  // These buffers go back through KTO_free, not the qmjSMIME_free used for the decoded and hex
  // texts.
  KTO_free(a);
  KTO_free(b);
}

TEST(QmrUtility, MailContentTypeOfOpensslCmsOutput) {
  TempDir dir;
  nimbra::test::TestCa ca(dir.path() / "ca", "/C=KR/O=Test/CN=Mail CA");
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto user = ca.Issue("/C=KR/O=Test/CN=Recipient");
  ASSERT_FALSE(user.der.empty());
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(dir.path() / "plain") << "Content-Type: text/plain\r\n\r\nhello\r\n";
  const std::string plain = (dir.path() / "plain").string(), out = (dir.path() / "out.der").string();
  // Type 3 is enveloped data for a recipient's certificate, type 6 data encrypted under a shared
  // key, whose 32 hex digits give the 16 bytes AES-128 takes.
  struct Case {
    std::vector<std::string> args;
    int type;
  } cases[] = {
      {{"openssl", "cms", "-encrypt", "-in", plain, "-outform", "DER", "-out", out, "-aes128",
        user.cert_pem.string()},
       3},
      {{"openssl", "cms", "-EncryptedData_encrypt", "-in", plain, "-outform", "DER", "-out", out, "-aes128",
        "-secretkey", "009e604a6e419cd6a010ed980eea3d8a"},
       6},
  };
  for (const auto& c : cases) {
    // Both cases write the same output file, so each must succeed and be read before the next
    // runs.
    ASSERT_EQ(RunProgram(c.args), 0) << c.args[2];
    auto der = nimbra::test::ReadBytes(out);
    std::string b64 = qmj::MimeBase64EncodeText(der.data(), der.size());
    int type = 0;
    EXPECT_EQ(qmjSMIME_GetMailContentType(int(b64.size()), b64.c_str(), &type), 0) << c.args[2];
    EXPECT_EQ(type, c.type) << c.args[2];
  }
  int type = 0;
  // QUJD is valid Base64 but decodes to ABC, which is no CMS block.
  EXPECT_NE(qmjSMIME_GetMailContentType(4, "QUJD", &type), 0);
}

}  // namespace
