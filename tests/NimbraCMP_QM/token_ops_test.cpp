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
              nullptr, nullptr, nullptr, nullptr, &random_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, token, &signId_, &signPub_, &signPriv_, nullptr,
              nullptr, nullptr, &code_, msg_);
  }
  void TearDown() override {
    for (KTO_BIN* b : {&signCert_, &random_, &signId_}) KTO_BIN_Reset(b);
    Pkcs11SoftHsm::TearDown();
  }

  std::string ref_ = "mock", secret_ = "1234-5678", text_ = "0000";
  KTO_BIN signCert_{}, random_{}, signId_{};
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

// Without the single-key bit: the token's new key-management key cannot
// prove possession to the CA, no certificate comes back for it, so the old
// key-management key stays on the token (it still opens what was sent to the
// old certificate) and the new one goes.
TEST_F(CmpTokenOps, AKeyUpdateWithoutTheSingleKeyBitKeepsTheOldKeyManagementKey) {
  KTO_PKCS11_CTX& ctx = OpenAndLogin();
  {
    nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, ref_, secret_);
    ASSERT_TRUE(ca.ok());
    ASSERT_EQ(0, Run(true, 0x100 | 3, ca.port(), secret_.c_str(), &ctx)) << code_ << " " << msg_;
  }
  ASSERT_EQ(0, Peer(Tool({"--keypairgen", "--key-type", "rsa:1024", "--id", "99", "--label", "old-km"})));
  const auto hasOldKm = [] {
    std::string out;
    Peer(Tool({"--list-objects"}), &out);
    return out.find("ID:         99") != std::string::npos;
  };
  ASSERT_TRUE(hasOldKm());
  int before = Objects();
  nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, "", "");
  ASSERT_TRUE(ca.ok());
  KTO_BIN oldCert = signCert_, oldId = signId_;
  signCert_ = KTO_BIN{};
  signId_ = KTO_BIN{};
  std::vector<uint8_t> oldKmCert = CmpPkiOnce().server.der;
  uint8_t kmIdByte = 0x99;
  KTO_BIN oldKmId{1, &kmIdByte};
  char host[] = "127.0.0.1";
  KTO_BIN newCert{}, newId{}, newKmCert{}, newKmId{};
  ASSERT_EQ(0, ZRQV_CERT_RenewEx(0, 3, 8, host, ca.port(), 0, int(oldCert.length), oldCert.data, 0, nullptr,
                                 int(oldKmCert.size()), oldKmCert.data(), 0, 0, nullptr, 0, 0, nullptr, &newCert,
                                 nullptr, nullptr, &newKmCert, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &ctx, &oldId,
                                 &oldKmId, &newId, nullptr, nullptr, &newKmId, nullptr, nullptr, &code_, msg_))
      << code_ << " " << msg_;
  EXPECT_GT(newCert.length, 0u);
  EXPECT_EQ(0u, newKmCert.length);
  EXPECT_TRUE(hasOldKm());
  // The old signing pair went, the new one came; no new key-management key stayed.
  EXPECT_EQ(before, Objects());
  for (KTO_BIN* b : {&oldCert, &oldId, &newCert, &newId, &newKmCert, &newKmId}) KTO_BIN_Reset(b);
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
