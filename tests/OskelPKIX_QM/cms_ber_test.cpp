// Signed messages other producers stream (BER: indefinite lengths, string
// pieces) verify here, and a signer whose contentType attribute names
// another type than the message carries is refused.
#include "envelope_support.h"

namespace {

using namespace envelope_test;

// The same constant feeds openssl through content.txt and the library as detached content, so both
// sides work on equal bytes.
constexpr char kContent[] = "streamed content, signed by openssl";

class CmsBerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pki.user1Cert.empty()) << "the openssl PKI could not be made";
    WriteHost(dir.path() / "content.txt", kContent);
  }
  // Signs content.txt as user 1 in the test's own folder. openssl leaves the content out unless
  // extra holds -nodetach. Each call overwrites signed.der, so the bytes are returned.
  std::string OpensslSign(std::vector<std::string> extra) {
    std::vector<std::string> args = {"cms", "-sign", "-binary", "-in", "content.txt", "-signer", pki.Pem("user1.crt").string(),
                                     "-inkey", pki.Pem("user1.key").string(), "-outform", "DER", "-out", "signed.der"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(Openssl(args, dir.path()), 0);
    return ReadHost(dir.path() / "signed.der");
  }
  // Returns the library's code and leaves the judgement to the caller. For an attached message
  // that verifies, it also checks that the content handed back is the whole text, with the string
  // pieces joined.
  int Verify(const std::string& message, bool detached) {
    Buf msg(message), content{std::string(kContent)};
    KTO_CMS_DATA m = MemoryData(msg.get(), detached ? KTO_CMS_KIND_MEMORY_DETACHED : KTO_CMS_KIND_MEMORY);
    if (detached) m.extra = *content.get();
    KTO_CMS_SIGNED_DATA sd{};
    KTO_CMS_CTX ctx{};
    Buf digest;
    int rc = KTO_VerifySignData(0, &ctx, &sd, nullptr, digest.get(), nullptr, &m, 1);
    if (!detached && rc == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(sd.content.data), sd.content.length), kContent);
    }
    KTO_CMS_SignedData_Reset(&sd);
    return rc;
  }
  const Pki& pki = GetPki();
  nimbra::test::TempDir dir;
};

TEST_F(CmsBerTest, StreamedSignaturesVerifyAttachedAndDetached) {
  std::string attached = OpensslSign({"-stream", "-nodetach"});
  ASSERT_GE(attached.size(), 2u);
  // A second octet of 0x80 means indefinite length. Without this check the test could pass on
  // plain DER and prove nothing about streaming.
  ASSERT_EQ(static_cast<unsigned char>(attached[1]), 0x80) << "openssl wrote a definite length";
  EXPECT_EQ(Verify(attached, false), 0);
  EXPECT_EQ(Verify(OpensslSign({"-stream"}), true), 0);
  // Without signed attributes the signature covers the joined pieces themselves.
  EXPECT_EQ(Verify(OpensslSign({"-stream", "-nodetach", "-noattr"}), false), 0);
}

TEST_F(CmsBerTest, DecodeCmsReadsAStreamedContentInfo) {
  Buf msg(OpensslSign({"-stream", "-nodetach"})), inner;
  int type = 0;
  ASSERT_EQ(KTO_DecodeCMS(inner.get(), &type, msg.get()), 0);
  EXPECT_EQ(type, KTO_CMS_TYPE_SIGNED);
  ASSERT_GE(inner.get()->length, 2u);
  EXPECT_EQ(inner.get()->data[0], 0x30);
  EXPECT_NE(inner.get()->data[1], 0x80) << "the inner value is handed out in DER";
}

TEST_F(CmsBerTest, ContentTypeAttributeMustNameTheCarriedType) {
  std::string message = OpensslSign({"-nodetach"});
  ASSERT_EQ(Verify(message, false), 0);
  // Relabel the encapsulated content as digestedData; the signed attribute still says data.
  const std::string data = Unhex("06092a864886f70d010701");
  // The first match is the encapsulated content's type; the outer type ends in 02, and the signed
  // attribute comes later in the message.
  size_t at = message.find(data);
  ASSERT_NE(at, std::string::npos);
  // Changing the last octet from 01 to 05 keeps the lengths intact and leaves the signed
  // attributes, and so their signature, untouched.
  message[at + data.size() - 1] = 0x05;
  EXPECT_EQ(Verify(message, false), KTO_CMS_ERR_SIGNATURE);
}

TEST_F(CmsBerTest, NestingBeyondTheBoundIsRefused) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "\x30\x80";
  // Forty openings of two octets are closed by 80 zero octets, forty end marks of two, so the
  // nesting is balanced and not cut short.
  deep += std::string(80, '\0');
  EXPECT_EQ(Verify(deep, false), KTO_ASN_ERR_DECODE);
}

}  // namespace
