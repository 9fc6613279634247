// The CMP exports with keys on a SoftHSM2 token, against the test CA: the
// certificate is for the token's new key, and a failed exchange or
// connection leaves no new object on the token.
#include <NimbraCMP_QM.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmp_mock.h"
#include "cmp_test_ca.h"
#include "softhsm_support.h"

namespace {

// The CA's own PKI (the token suite's PKI is another one).
const nimbra::test::CmpPki& CmpPkiOnce() {
  static nimbra::test::TempDir dir;
  static nimbra::test::CmpPki pki(dir.path());
  return pki;
}

class CmpTokenOps : public Pkcs11SoftHsm {
 protected:
  void SetUp() override {
    Pkcs11SoftHsm::SetUp();
    ASSERT_TRUE(CmpPkiOnce().ok()) << CmpPkiOnce().error;
    ZRQV_SetLanguage(1033);
    // The CA's root is in the store: a new certificate must chain to it.
    machine_.PutFile("C:\\Program Files\\Brenmoor\\CertStorage\\root\\cmpca\\cert.der",
                     std::string(CmpPkiOnce().ca->cert().der.begin(), CmpPkiOnce().ca->cert().der.end()));
  }
  // The token's objects as pkcs11-tool lists them.
  int Objects() {
    std::string out;
    EXPECT_EQ(0, Peer(Tool({"--list-objects"}), &out));
    int n = 0;
    for (size_t at = 0; (at = out.find(" Object;", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  int Run(bool re, int caType, int port, const char* secret, KTO_PKCS11_CTX* token) {
    auto fn = re ? ZRQV_CERT_ReRequestEx : ZRQV_CERT_RequestEx;
    char host[] = "127.0.0.1";
    std::string s = secret;
    return fn(0, caType, 8, host, port, ref_.data(), s.data(), text_.data(), nullptr, nullptr, 0, &signCert_, nullptr,
              nullptr, &kmCert_, nullptr, nullptr, &random_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, token, &signId_, &signPub_, &signPriv_, nullptr,
              nullptr, nullptr, &code_, msg_);
  }
  void TearDown() override {
    for (KTO_BIN* b : {&signCert_, &kmCert_, &random_, &signId_}) KTO_BIN_Reset(b);
    Pkcs11SoftHsm::TearDown();
  }

  std::string ref_ = "mock", secret_ = "1234-5678", text_ = "0000";
  // Whether the token's key of this id opens a content key encrypted to its
  // public key (RSA PKCS #1 v1.5, the key transport of an envelope).
  bool OpensWhatWasSentTo(const std::string& idHex) {
    std::string pub = (work_.path() / "km.pub").string(), in = (work_.path() / "cek.bin").string(),
                ct = (work_.path() / "cek.enc").string(), pt = (work_.path() / "cek.out").string();
    WriteFile(in, "content key 0123");
    std::string plain;
    return Peer(Tool({"--read-object", "--type", "pubkey", "--id", idHex, "-o", pub})) == 0 &&
           Peer({"openssl", "pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", pub, "-in", in, "-out",
                 ct}) == 0 &&
           Peer(Tool({"--decrypt", "--id", idHex, "-m", "RSA-PKCS", "--input-file", ct, "--output-file", pt})) == 0 &&
           Peer({"cat", pt}, &plain) == 0 && plain == "content key 0123";
  }
  // The public key of a certificate and of the token's key of this id, as openssl prints them.
  bool CertifiesTokenKey(const KTO_BIN& cert, const std::string& idHex) {
    std::string tok = (work_.path() / "key.pub").string(), crt = (work_.path() / "key.der").string();
    WriteFile(crt, std::string(reinterpret_cast<const char*>(cert.data), cert.length));
    std::string fromToken, fromCert;
    return Peer(Tool({"--read-object", "--type", "pubkey", "--id", idHex, "-o", tok})) == 0 &&
           Peer({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", tok}, &fromToken) == 0 &&
           Peer({"openssl", "x509", "-inform", "DER", "-in", crt, "-noout", "-pubkey"}, &fromCert) == 0 &&
           !fromToken.empty() && fromToken == fromCert;
  }
  static std::string Hex(const KTO_BIN& b) {
    std::string hex;
    char two[3];
    for (uint32_t i = 0; i < b.length; ++i) snprintf(two, sizeof two, "%02x", b.data[i]), hex += two;
    return hex;
  }

  KTO_BIN signCert_{}, kmCert_{}, random_{}, signId_{};
  unsigned long signPub_ = 0, signPriv_ = 0;
  int code_ = 0;
  char msg_[1024] = {};
};

TEST_F(CmpTokenOps, ReRequestCertifiesTheTokensNewKey) {
  KTO_PKCS11_CTX& ctx = OpenAndLogin();
  nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  ASSERT_EQ(0, Run(true, 0x100 | 3, ca.port(), secret_.c_str(), &ctx)) << code_ << " " << msg_;
  EXPECT_NE(0u, signPub_);
  EXPECT_NE(0u, signPriv_);
  ASSERT_GT(signId_.length, 0u);
  // The certificate's key is the token's public key of that identifier.
  std::string hex;
  char b[3];
  for (uint32_t i = 0; i < signId_.length; ++i) snprintf(b, sizeof b, "%02x", signId_.data[i]), hex += b;
  std::string tok = (work_.path() / "new.pub").string(), crt = (work_.path() / "new.der").string();
  ASSERT_EQ(0, Peer(Tool({"--read-object", "--type", "pubkey", "--id", hex, "-o", tok})));
  WriteFile(crt, std::string(reinterpret_cast<char*>(signCert_.data), signCert_.length));
  std::string fromToken, fromCert;
  ASSERT_EQ(0, Peer({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", tok}, &fromToken));
  ASSERT_EQ(0, Peer({"openssl", "x509", "-inform", "DER", "-in", crt, "-noout", "-pubkey"}, &fromCert));
  EXPECT_EQ(fromToken, fromCert);
}

TEST_F(CmpTokenOps, KeyUpdateSignedWithTheOldTokenKeyReplacesItOnTheToken) {
  KTO_PKCS11_CTX& ctx = OpenAndLogin();
  {
    nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, ref_, secret_);
    ASSERT_TRUE(ca.ok());
    ASSERT_EQ(0, Run(true, 0x100 | 3, ca.port(), secret_.c_str(), &ctx)) << code_ << " " << msg_;
  }
  // The CA's answers are signed with its certificate, in the store.
  nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, "", "");
  ASSERT_TRUE(ca.ok());
  KTO_BIN oldCert = signCert_, oldId = signId_;
  signCert_ = KTO_BIN{};
  signId_ = KTO_BIN{};
  int before = Objects();
  char host[] = "127.0.0.1";
  KTO_BIN newCert{}, newId{};
  unsigned long pub = 0, priv = 0;
  ASSERT_EQ(0, ZRQV_CERT_RenewEx(0, 0x100 | 3, 8, host, ca.port(), 0, int(oldCert.length), oldCert.data, 0, nullptr,
                                 0, nullptr, 0, 0, nullptr, 0, 0, nullptr, &newCert, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, &ctx, &oldId, nullptr, &newId, &pub, &priv,
                                 nullptr, nullptr, nullptr, &code_, msg_))
      << code_ << " " << msg_;
  EXPECT_NE(0u, pub);
  EXPECT_GT(newCert.length, 0u);
  // The old pair went, the new pair came: as many objects as before.
  EXPECT_EQ(before, Objects());
  ASSERT_GT(newId.length, 0u);
  EXPECT_FALSE(newId.length == oldId.length && std::memcmp(newId.data, oldId.data, newId.length) == 0);
  for (KTO_BIN* b : {&oldCert, &oldId, &newCert, &newId}) KTO_BIN_Reset(b);
}

// The token's key-management key only decrypts: the CA sends its
// certificate encrypted to it, and the token opens it.
TEST_F(CmpTokenOps, ATwoPairRequestGetsTheKeyManagementCertificateForTheTokensKey) {
  KTO_PKCS11_CTX& ctx = OpenAndLogin();
  nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  ASSERT_EQ(0, Run(false, 3, ca.port(), secret_.c_str(), &ctx)) << code_ << " " << msg_;
  EXPECT_EQ(1, ca.EncryptedCerts());
  EXPECT_GT(signCert_.length, 0u);
  ASSERT_GT(kmCert_.length, 0u);
  EXPECT_NE(0, KTO_BIN_Cmp(&signCert_, &kmCert_));
}

// Key updates of a two-pair certificate on the token, whose old
// key-management key (id 99) must open what was sent to it until a new
// certificate for its successor is in place: an honest CA renews both pairs
// and the old key goes; a lying CA (its encrypted certificate does not open,
// or is for another key) gets nothing taken, and the old key stays and opens.
struct TokenKmUpdate {
  const char* name;
  nimbra::test::CmpTestCa::EncryptedCertMode mode;
  bool renewed;
};
class CmpTokenKmUpdate : public CmpTokenOps, public ::testing::WithParamInterface<TokenKmUpdate> {};

TEST_P(CmpTokenKmUpdate, AKeyUpdateWithoutTheSingleKeyBitRenewsBothPairsOrKeepsTheOldKeyManagementKey) {
  const TokenKmUpdate& c = GetParam();
  KTO_PKCS11_CTX& ctx = OpenAndLogin();
  {
    nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, ref_, secret_);
    ASSERT_TRUE(ca.ok());
    ASSERT_EQ(0, Run(true, 0x100 | 3, ca.port(), secret_.c_str(), &ctx)) << code_ << " " << msg_;
  }
  ASSERT_EQ(0, Peer(Tool({"--keypairgen", "--key-type", "rsa:1024", "--id", "99", "--label", "old-km"})));
  ASSERT_TRUE(OpensWhatWasSentTo("99"));
  int before = Objects();
  nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, "", "");
  ASSERT_TRUE(ca.ok());
  ca.SetEncryptedCertMode(c.mode);
  KTO_BIN oldCert = signCert_, oldId = signId_;
  signCert_ = KTO_BIN{};
  signId_ = KTO_BIN{};
  std::vector<uint8_t> oldKmCert = CmpPkiOnce().server.der;
  uint8_t kmIdByte = 0x99;
  KTO_BIN oldKmId{1, &kmIdByte};
  char host[] = "127.0.0.1";
  KTO_BIN newCert{}, newId{}, newKmCert{}, newKmId{};
  int rc = ZRQV_CERT_RenewEx(0, 3, 8, host, ca.port(), 0, int(oldCert.length), oldCert.data, 0, nullptr,
                             int(oldKmCert.size()), oldKmCert.data(), 0, 0, nullptr, 0, 0, nullptr, &newCert,
                             nullptr, nullptr, &newKmCert, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &ctx, &oldId, &oldKmId,
                             &newId, nullptr, nullptr, &newKmId, nullptr, nullptr, &code_, msg_);
  EXPECT_EQ(1, ca.EncryptedCerts());
  if (c.renewed) {
    ASSERT_EQ(0, rc) << code_ << " " << msg_;
    EXPECT_GT(newCert.length, 0u);
    ASSERT_GT(newKmCert.length, 0u);
    EXPECT_TRUE(CertifiesTokenKey(newKmCert, Hex(newKmId)));
    EXPECT_FALSE(OpensWhatWasSentTo("99"));
  } else {
    // The lie is in the second transaction, after the CA confirmed the new
    // signing pair: that pair is handed out with the failure, and the old
    // key-management key stays.
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(212, code_) << msg_;
    ASSERT_GT(newCert.length, 0u);
    EXPECT_TRUE(CertifiesTokenKey(newCert, Hex(newId)));
    EXPECT_EQ(0u, newKmCert.length);
    EXPECT_TRUE(OpensWhatWasSentTo("99"));
  }
  // Old pairs replaced by new ones, and no uncertified key left behind.
  EXPECT_EQ(before, Objects());
  for (KTO_BIN* b : {&oldCert, &oldId, &newCert, &newId, &newKmCert, &newKmId}) KTO_BIN_Reset(b);
}
using KmMode = nimbra::test::CmpTestCa::EncryptedCertMode;
INSTANTIATE_TEST_SUITE_P(Cas, CmpTokenKmUpdate,
                         ::testing::Values(TokenKmUpdate{"HonestCa", KmMode::kHonest, true},
                                           TokenKmUpdate{"CaEncryptingToAnotherKey", KmMode::kToAnotherKey, false},
                                           TokenKmUpdate{"CaCertifyingAnotherKey", KmMode::kForAnotherKey, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Revocation of a two-pair certificate on the token, signed with the
// token's signing key: both certificates are revoked, and a CA that refuses
// either makes the call fail.
TEST_F(CmpTokenOps, RevocationRevokesBothCertificatesAndReportsAFailureOfEither) {
  KTO_PKCS11_CTX& ctx = OpenAndLogin();
  {
    nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, ref_, secret_);
    ASSERT_TRUE(ca.ok());
    ASSERT_EQ(0, Run(true, 3, ca.port(), secret_.c_str(), &ctx)) << code_ << " " << msg_;
  }
  const long sign = nimbra::test::CmpTestCa::SerialOf({signCert_.data, signCert_.length}),
             km = nimbra::test::CmpTestCa::SerialOf({kmCert_.data, kmCert_.length});
  ASSERT_NE(sign, km);
  for (const auto& c : nimbra::test::CmpTestCa::TwoPairRevocations(sign, km)) {
    SCOPED_TRACE(c.name);
    nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, "", "");
    ASSERT_TRUE(ca.ok());
    ca.RefuseRevocationOf(c.refused);
    char host[] = "127.0.0.1";
    EXPECT_EQ(c.rc, ZRQV_CERT_Revoke(0, 3, 8, host, ca.port(), 1, 0, int(signCert_.length), signCert_.data, 0,
                                     nullptr, int(kmCert_.length), kmCert_.data, nullptr, nullptr, &ctx, &signId_,
                                     nullptr, &code_, msg_));
    EXPECT_EQ(c.rc ? 213 : 0, code_) << msg_;
    EXPECT_EQ(c.asked, ca.RevocationSerials());
  }
}

TEST_F(CmpTokenOps, AFailedExchangeLeavesNoNewObjectOnTheToken) {
  int before = Objects();
  ASSERT_GT(before, 0);
  nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  for (bool re : {false, true}) {
    KTO_PKCS11_CTX& ctx = OpenAndLogin();
    EXPECT_EQ(-1, Run(re, 0x100 | 3, ca.port(), "0000-0000", &ctx)) << re;
    EXPECT_EQ(211, code_) << msg_;
    EXPECT_EQ(before, Objects()) << re;
  }
}

TEST_F(CmpTokenOps, AnUnreachableCaIs210BeforeAnyTokenKeyExists) {
  int before = Objects();
  KTO_PKCS11_CTX& ctx = OpenAndLogin();
  EXPECT_EQ(-1, Run(false, 3, 1, secret_.c_str(), &ctx));
  EXPECT_EQ(210, code_);
  EXPECT_EQ(0u, signPub_);
  EXPECT_EQ(before, Objects());
}

}  // namespace
