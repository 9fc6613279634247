// KTO_PKC_GetHashAlg over self-signed certificates that openssl makes with
// each digest and key kind.
#include <Tarvok.h>
#include <gtest/gtest.h>
#include <machine_fixture.h>
#include <test_pki.h>

#include <string>
#include <vector>

namespace {

using nimbra::test::RunProgram;

// One certificate to make with openssl and the answer expected for it. A row with an error rc
// carries digest -7, the value the test preloads, so such a row also checks that a failed call
// leaves the output untouched.
struct Row {
  const char* name;
  const char* keyAlg;  // openssl genpkey -algorithm
  const char* md;      // empty: the key kind has no digest choice
  int rc;
  int digest;
};

class HashAlg : public ::testing::TestWithParam<Row> {
 protected:
  // gtest builds a new fixture object for each row, so key.pem and cert.der never carry over from
  // one row to the next.
  nimbra::test::TempDir tmp;
};

TEST_P(HashAlg, AnswersTheToolkitIdOfTheSignaturesDigest) {
  const Row& r = GetParam();
  auto key = tmp.path() / "key.pem", der = tmp.path() / "cert.der";
  std::vector<std::string> gen{"openssl", "genpkey", "-algorithm", r.keyAlg, "-out", key.string()};
  // 1024 bits still leave room for the longest digest: PKCS #1 v1.5 with SHA-512 needs 19 + 64 +
  // 11 = 94 of the 128 bytes.
  if (std::string(r.keyAlg) == "RSA") gen.insert(gen.end(), {"-pkeyopt", "rsa_keygen_bits:1024"});
  // An EC key cannot be generated without a curve, while ED25519 takes no parameter and gets
  // neither option.
  if (std::string(r.keyAlg) == "EC") gen.insert(gen.end(), {"-pkeyopt", "ec_paramgen_curve:P-256"});
  ASSERT_EQ(RunProgram(gen), 0);
  std::vector<std::string> req{"openssl", "req", "-x509", "-new", "-key", key.string(), "-subj", "/CN=t",
                               "-days", "1", "-outform", "DER", "-out", der.string()};
  // An empty md points straight at its terminating zero, so no digest option is added; "sha256"
  // becomes "-sha256".
  if (*r.md) req.push_back(std::string("-") + r.md);
  ASSERT_EQ(RunProgram(req), 0);
  auto bytes = nimbra::test::ReadBytes(der);
  KTO_BIN bin{static_cast<uint32_t>(bytes.size()), bytes.data()};
  int digest = -7;
  EXPECT_EQ(KTO_PKC_GetHashAlg(&digest, &bin), r.rc);
  EXPECT_EQ(digest, r.digest);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, HashAlg,
    ::testing::Values(Row{"RsaSha1", "RSA", "sha1", 0, 3}, Row{"RsaSha256", "RSA", "sha256", 0, 6},
                      Row{"RsaSha384", "RSA", "sha384", 0, 7}, Row{"RsaSha512", "RSA", "sha512", 0, 8},
                      Row{"RsaMd5", "RSA", "md5", 0, 2}, Row{"EcdsaSha256", "EC", "sha256", 0, 6},
                      Row{"EcdsaSha1", "EC", "sha1", 0, 3},
                      Row{"RsaSha224HasNoToolkitId", "RSA", "sha224", KTO_ASN_ERR_NOT_FOUND, -7},
                      Row{"Ed25519HasNoDigest", "ED25519", "", KTO_ASN_ERR_NOT_FOUND, -7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HashAlgInput, RefusesWhatIsNotACertificate) {
  int digest = -7;
  // The header 30 82 01 00 promises 256 content bytes and only two follow; the next array is a
  // complete empty SEQUENCE with one stray byte after it.
  uint8_t cut[] = {0x30, 0x82, 0x01, 0x00, 0x30, 0x03};
  uint8_t trailing[] = {0x30, 0x00, 0x00};
  KTO_BIN a{sizeof cut, cut}, b{sizeof trailing, trailing}, empty{0, nullptr};
  EXPECT_EQ(KTO_PKC_GetHashAlg(&digest, &a), KTO_ASN_ERR_DECODE);
  EXPECT_EQ(KTO_PKC_GetHashAlg(&digest, &b), KTO_ASN_ERR_DECODE);
  EXPECT_EQ(KTO_PKC_GetHashAlg(&digest, &empty), KTO_ASN_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(KTO_PKC_GetHashAlg(nullptr, &a), KTO_ASN_ERR_INVALID_ARGUMENT);
  // One check at the end covers the three refused calls that were given &digest.
  EXPECT_EQ(digest, -7);
}

}  // namespace
