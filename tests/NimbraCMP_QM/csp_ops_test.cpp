// The CMP exports with keys on the emulated Windows CSP, against the test CA:
// the request's certificates are for the CSP's keys, a failed connection
// leaves no key set behind, and a key update keeps the old keys until the CA
// has issued the new certificates.
#include <NimbraCMP_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/csp.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmp_mock.h"
#include "cmp_ops/frame.h"
#include "cmp_test_ca.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "write_fault.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::CmpPki;
using nimbra::test::CmpTestCa;
using nimbra::test::RunProgram;

const char* const kProv = MS_ENHANCED_PROV_A;

const CmpPki& Pki() {
  static nimbra::test::TempDir dir;
  static CmpPki pki(dir.path());
  return pki;
}

// The outputs of one request or key update.
struct Issued {
  KTO_BIN signCert{}, signKey{}, kmCert{}, kmKey{}, random{}, caList{};
  char provider[256] = {};
  HCRYPTPROV signProvider = 0, kmProvider = 0;
  HCRYPTKEY signKeyHandle = 0, kmKeyHandle = 0;
  char* signContainer = nullptr;
  char* kmContainer = nullptr;
  char* dn = nullptr;
  char* validity = nullptr;
  int code = 0;
  char msg[1024] = {};
  ~Issued() {
    for (KTO_BIN* b : {&signCert, &signKey, &kmCert, &kmKey, &random, &caList}) KTO_BIN_Reset(b);
    for (char* t : {signContainer, kmContainer, dn, validity}) KTO_free(t);
    for (HCRYPTKEY k : {signKeyHandle, kmKeyHandle})
      if (k) CSP_DestroyKey(k);
    for (HCRYPTPROV p : {signProvider, kmProvider})
      if (p) CSP_ReleaseCSP(p);
  }
};

class CmpCspOps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Pki().ok()) << Pki().error;
    ZRQV_SetLanguage(1033);
    fs::path to = machine_.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
    fs::create_directories(to.parent_path());
    fs::copy_file(fs::path(NIMBRA_FAKES_DIR) / "libfake_NimbraUI_QM.so", to, fs::copy_options::overwrite_existing);
    machine_.PutFile("C:\\Program Files\\Brenmoor\\CertStorage\\root\\testca\\cert.der",
                     std::string(Pki().ca->cert().der.begin(), Pki().ca->cert().der.end()));
  }
  int Request(int caType, int port, Issued& out) {
    char host[] = "127.0.0.1", filter[] = "";
    return ZRQV_CERT_RequestEx(0, caType, 3, host, port, ref_.data(), secret_.data(), text_.data(), nullptr, nullptr,
                               0, &out.signCert, &out.signKey, nullptr, &out.kmCert, &out.kmKey, nullptr, &out.random,
                               &out.caList, filter, out.provider, &out.signProvider, &out.signKeyHandle,
                               &out.signContainer, &out.kmProvider, &out.kmKeyHandle, &out.kmContainer, &out.dn,
                               &out.validity, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               &out.code, out.msg);
  }
  int Renew(int port, Issued& old, const char* oldSignContainer, Issued& out, int caType = 0x100 | 3) {
    char host[] = "127.0.0.1";
    char provider[256];
    std::snprintf(provider, sizeof provider, "%s", kProv);
    std::string signContainer = oldSignContainer, kmContainer = old.kmContainer ? old.kmContainer : "";
    return ZRQV_CERT_RenewEx(
        0, caType, 3, host, port, 0, int(old.signCert.length), old.signCert.data, 0, nullptr,
        int(old.kmCert.length), old.kmCert.data, old.signProvider, old.signKeyHandle, signContainer.data(),
        old.kmProvider, old.kmKeyHandle, kmContainer.data(), &out.signCert, &out.signKey, nullptr, &out.kmCert, &out.kmKey, nullptr, &out.random,
        &out.caList, provider, &out.signProvider, &out.signKeyHandle, &out.signContainer, &out.kmProvider,
        &out.kmKeyHandle, &out.kmContainer, &out.dn, &out.validity, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, &out.code, out.msg);
  }
  // A signing pair issued on the CSP, and an old key-management key set
  // beside it with a certificate.
  void IssueWithOldKm(Issued& old) {
    {
      CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
      ASSERT_TRUE(ca.ok());
      ASSERT_EQ(0, Request(0x100 | 3, ca.port(), old)) << old.msg;
    }
    old.kmProvider = CSP_AcquireCSP(kProv, "old-km", 2);
    ASSERT_NE(0u, old.kmProvider);
    old.kmKeyHandle = CSP_GenerateRSAKeyPair(old.kmProvider, 1, &old.kmContainer);
    ASSERT_TRUE(old.kmKeyHandle && old.kmContainer);
    ASSERT_EQ(0, KTO_BIN_Set(&old.kmCert, Pki().user.der.data(), uint32_t(Pki().user.der.size())));
  }
  // The CSP key's modulus as openssl prints it (the blob holds it little-endian).
  std::string KeyModulus(HCRYPTPROV provider, HCRYPTKEY key) {
    void* header = nullptr;
    void* pub = nullptr;
    unsigned char* modulus = nullptr;
    if (CSP_ExportRSAKeyPair(provider, key, &header, &pub, &modulus) != 0) return "";
    RSAPUBKEY info{};
    std::memcpy(&info, pub, sizeof info);
    std::string hex;
    char two[3];
    for (int i = int(info.bitlen / 8) - 1; i >= 0; --i) {
      std::snprintf(two, sizeof two, "%02X", modulus[i]);
      hex += two;
    }
    KTO_free(header);
    KTO_free(pub);
    KTO_free(modulus);
    return hex;
  }
  std::string CertModulus(const KTO_BIN& cert) {
    auto p = (dir_.path() / "c.der").string();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(cert.data), cert.length);
    std::string out;
    EXPECT_EQ(0, RunProgram({"openssl", "x509", "-inform", "DER", "-in", p, "-noout", "-modulus"}, &out));
    size_t eq = out.find('=');
    std::string hex = eq == std::string::npos ? "" : out.substr(eq + 1);
    while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.pop_back();
    return hex;
  }
  // A two-pair request on the CSP: the old certificates and keys of a key update.
  void IssueTwoPairs(Issued& old) {
    CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
    ASSERT_TRUE(ca.ok());
    ASSERT_EQ(0, Request(3, ca.port(), old)) << old.code << " " << old.msg;
    ASSERT_TRUE(old.kmCert.length && old.kmKeyHandle && old.kmContainer);
  }
  // Whether the CSP key opens a content key that openssl encrypted to the
  // certificate (RSA PKCS #1 v1.5, the key transport of an envelope).
  bool OpensWhatWasSentTo(const KTO_BIN& cert, HCRYPTKEY key) {
    auto c = (dir_.path() / "to.der").string(), in = (dir_.path() / "cek.bin").string(),
         out = (dir_.path() / "cek.enc").string();
    std::ofstream(c, std::ios::binary).write(reinterpret_cast<const char*>(cert.data), cert.length);
    std::ofstream(in, std::ios::binary) << "content key 0123";
    if (RunProgram({"openssl", "pkeyutl", "-encrypt", "-certin", "-keyform", "DER", "-inkey", c, "-in", in, "-out", out}) != 0)
      return false;
    std::ifstream f(out, std::ios::binary);
    std::string ct((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string reversed(ct.rbegin(), ct.rend());  // CryptoAPI's byte order
    unsigned char* plain = nullptr;
    int n = 0;
    bool ok = CSP_CryptDecrypt(key, 0, TRUE, 0, reinterpret_cast<BYTE*>(reversed.data()), int(reversed.size()), &plain,
                               &n) &&
              std::string(reinterpret_cast<char*>(plain), size_t(n)) == "content key 0123";
    KTO_free(plain);
    return ok;
  }
  bool ContainerExists(const char* name) {
    HCRYPTPROV p = CSP_AcquireCSP(kProv, name, 0);
    if (p) CSP_ReleaseCSP(p);
    return p != 0;
  }

  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir dir_;
  nimbra::test::ScopedEnv choice_{"NIMBRA_FAKE_ZRGUI_SelectCSP_OUT", kProv};
  std::string ref_ = "mock", secret_ = "1234-5678", text_ = "0000";
};

TEST_F(CmpCspOps, RequestCertifiesTheCspKeyAndHandsItsHandlesOut) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  Issued got;
  ASSERT_EQ(0, Request(0x100 | 3, ca.port(), got)) << got.code << " " << got.msg;
  EXPECT_STREQ(kProv, got.provider);
  ASSERT_TRUE(got.signProvider && got.signKeyHandle && got.signContainer);
  EXPECT_EQ(CertModulus(got.signCert), KeyModulus(got.signProvider, got.signKeyHandle));
  EXPECT_EQ(0u, got.signKey.length);  // the key stays in the CSP
  EXPECT_EQ(20u, got.random.length);
  // The single-key bit made one key set.
  EXPECT_EQ(0u, got.kmKeyHandle);
  EXPECT_EQ(nullptr, got.kmContainer);
  EXPECT_EQ(0u, got.kmCert.length);
}

// The key-management key only decrypts: the CA sends its certificate
// encrypted to it, and the CSP's key opens it.
TEST_F(CmpCspOps, ATwoPairRequestGetsTheKeyManagementCertificateForTheCspsExchangeKey) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  Issued got;
  ASSERT_EQ(0, Request(3, ca.port(), got)) << got.code << " " << got.msg;
  EXPECT_EQ(1, ca.EncryptedCerts());
  EXPECT_EQ(CertModulus(got.signCert), KeyModulus(got.signProvider, got.signKeyHandle));
  ASSERT_TRUE(got.kmProvider && got.kmKeyHandle && got.kmContainer);
  EXPECT_EQ(CertModulus(got.kmCert), KeyModulus(got.kmProvider, got.kmKeyHandle));
  EXPECT_EQ(0u, got.kmKey.length);  // the key stays in the CSP
  EXPECT_TRUE(OpensWhatWasSentTo(got.kmCert, got.kmKeyHandle));
}

// A CA that refuses the key-management pair's proof of possession: the
// signing pair the CA already issued and confirmed is kept and handed out
// with the failure, and only the uncertified key-management key set goes.
TEST_F(CmpCspOps, ATwoPairRequestWhoseSecondPairIsRefusedKeepsTheIssuedSigningPair) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  ca.SetEncryptedCertMode(CmpTestCa::EncryptedCertMode::kRefuse);
  Issued got;
  EXPECT_EQ(-1, Request(3, ca.port(), got));
  EXPECT_EQ(211, got.code) << got.msg;
  ASSERT_GT(got.signCert.length, 0u);
  ASSERT_TRUE(got.signProvider && got.signKeyHandle && got.signContainer);
  EXPECT_EQ(CertModulus(got.signCert), KeyModulus(got.signProvider, got.signKeyHandle));
  EXPECT_TRUE(ContainerExists(got.signContainer));
  EXPECT_TRUE(got.dn && got.validity);
  EXPECT_EQ(20u, got.random.length);
  EXPECT_EQ(0u, got.kmCert.length);
  EXPECT_EQ(0u, got.kmKeyHandle);
  if (got.kmContainer) {
    EXPECT_FALSE(ContainerExists(got.kmContainer));
  }
}

// The default key set is where a request's keys go first. When it is there
// but cannot be read, or is no key set, it may hold the user's keys: the
// request names it with code 150 and makes no key set in its place or beside it.
TEST_F(CmpCspOps, ADefaultKeySetThatCannotBeOpenedIsNamedAndLeftAsItIs) {
  HCRYPTPROV def = CSP_AcquireCSP(kProv, nullptr, 2);
  ASSERT_NE(0u, def);
  CSP_ReleaseCSP(def);
  const fs::path keys = machine_.root() / "crypt" / "keys";
  fs::path file;
  for (auto& e : fs::recursive_directory_iterator(keys))
    if (e.is_regular_file()) file = e.path();
  ASSERT_FALSE(file.empty());
  const std::string user = machine_.config().user;
  struct Case {
    const char* name;
    void (*spoil)(const fs::path&);
  } cases[] = {
      {"it is no key set", [](const fs::path& f) { std::ofstream(f, std::ios::binary | std::ios::trunc) << "junk"; }},
      {"a folder stands in its place",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directories(f / "inside");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil(file);
    const auto kept = nimbra::test::TreeBytes(keys);
    Issued got;
    EXPECT_EQ(-1, Request(3, 1, got));
    EXPECT_EQ(150, got.code);
    EXPECT_NE(std::string(got.msg).find("(" + user + ")"), std::string::npos) << got.msg;
    EXPECT_EQ(0u, got.signProvider);
    EXPECT_EQ(nimbra::test::TreeBytes(keys), kept) << "a key set was changed or made";
  }
}

TEST_F(CmpCspOps, AConnectionFailureAfterKeyGenerationLeavesNoKeySet) {
  Issued got;
  EXPECT_EQ(-1, Request(3, 1, got));
  EXPECT_EQ(210, got.code);
  EXPECT_EQ(0u, got.signProvider);
  // The default key set was made and deleted again: a new one can be made there.
  EXPECT_FALSE(ContainerExists(nullptr));
}

TEST_F(CmpCspOps, KeyUpdateKeepsTheOldKeysUntilTheNewCertificatesAreIssued) {
  Issued old;
  ASSERT_NO_FATAL_FAILURE(IssueWithOldKm(old));
  std::string oldSign = old.signContainer, oldKm = old.kmContainer;

  // A failed exchange: the old decryption key is still there.
  {
    Issued failed;
    EXPECT_EQ(-1, Renew(1, old, oldSign.c_str(), failed));
    EXPECT_EQ(210, failed.code);
    EXPECT_TRUE(ContainerExists(oldKm.c_str()));
    EXPECT_TRUE(ContainerExists(oldSign.c_str()));
  }

  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "", "");
  ASSERT_TRUE(ca.ok());
  Issued renewed;
  ASSERT_EQ(0, Renew(ca.port(), old, oldSign.c_str(), renewed)) << renewed.code << " " << renewed.msg;
  EXPECT_EQ(CertModulus(renewed.signCert), KeyModulus(renewed.signProvider, renewed.signKeyHandle));
  EXPECT_EQ(0, renewed.code);
  // No new certificate came back for the key-management key: the old one
  // stays, with its certificate, to open what was sent to it.
  EXPECT_EQ(0u, renewed.kmCert.length);
  EXPECT_TRUE(ContainerExists(oldKm.c_str()));
  EXPECT_FALSE(ContainerExists(oldSign.c_str()));
  ASSERT_TRUE(renewed.signContainer);
  EXPECT_TRUE(ContainerExists(renewed.signContainer));
}

// Without the single-key bit both pairs are renewed: the new key-management
// certificate comes encrypted to the CSP's new exchange key, and only then do
// the old key-management key and certificate go.
TEST_F(CmpCspOps, AKeyUpdateWithoutTheSingleKeyBitRenewsBothPairsOnTheCsp) {
  Issued old;
  ASSERT_NO_FATAL_FAILURE(IssueTwoPairs(old));
  std::string oldSign = old.signContainer, oldKm = old.kmContainer;
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "", "");
  ASSERT_TRUE(ca.ok());
  Issued renewed;
  ASSERT_EQ(0, Renew(ca.port(), old, oldSign.c_str(), renewed, 3)) << renewed.code << " " << renewed.msg;
  EXPECT_EQ(1, ca.EncryptedCerts());
  EXPECT_EQ(CertModulus(renewed.signCert), KeyModulus(renewed.signProvider, renewed.signKeyHandle));
  ASSERT_TRUE(renewed.kmProvider && renewed.kmKeyHandle && renewed.kmContainer);
  EXPECT_EQ(CertModulus(renewed.kmCert), KeyModulus(renewed.kmProvider, renewed.kmKeyHandle));
  EXPECT_TRUE(ContainerExists(renewed.kmContainer));
  EXPECT_FALSE(ContainerExists(oldKm.c_str()));
  EXPECT_FALSE(ContainerExists(oldSign.c_str()));
}

// A key update the CA confirms for the signing pair and then refuses for the
// key-management one: the new signing pair is the user's at the CA, so it is
// handed out with the failure; the old key-management key and its
// certificate stay, and no uncertified key set is left.
TEST_F(CmpCspOps, AKeyUpdateWhoseSecondPairIsRefusedHandsOutTheConfirmedSigningPair) {
  Issued old;
  ASSERT_NO_FATAL_FAILURE(IssueTwoPairs(old));
  std::string oldSign = old.signContainer, oldKm = old.kmContainer;
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "", "");
  ASSERT_TRUE(ca.ok());
  ca.SetEncryptedCertMode(CmpTestCa::EncryptedCertMode::kRefuse);
  Issued renewed;
  EXPECT_EQ(-1, Renew(ca.port(), old, oldSign.c_str(), renewed, 3));
  EXPECT_EQ(212, renewed.code) << renewed.msg;
  ASSERT_GT(renewed.signCert.length, 0u);
  ASSERT_TRUE(renewed.signProvider && renewed.signKeyHandle && renewed.signContainer);
  EXPECT_EQ(CertModulus(renewed.signCert), KeyModulus(renewed.signProvider, renewed.signKeyHandle));
  EXPECT_TRUE(ContainerExists(renewed.signContainer));
  EXPECT_TRUE(renewed.dn && renewed.validity);
  EXPECT_EQ(0u, renewed.kmCert.length);
  EXPECT_EQ(0u, renewed.kmKeyHandle);
  if (renewed.kmContainer) {
    EXPECT_FALSE(ContainerExists(renewed.kmContainer));
  }
  EXPECT_TRUE(ContainerExists(oldKm.c_str()));
  EXPECT_TRUE(OpensWhatWasSentTo(old.kmCert, old.kmKeyHandle));
}

// A key update that fails once both pairs were issued: a lying CA (its
// encrypted certificate does not open with the new key, or opens to a
// certificate for another key), or an answer whose texts and CA list cannot
// be read after the exchange. The old key-management key stays and still
// opens what was sent to its certificate, and no new key-management key set
// is left. A lie in the second transaction comes after the CA confirmed the
// signing pair: that pair is handed out with the failure, as a refusal's is;
// an unreadable answer hands out nothing and removes nothing.
TEST_F(CmpCspOps, AKeyUpdateThatFailsAfterBothPairsWereIssuedKeepsTheOldKeys) {
  using Mode = CmpTestCa::EncryptedCertMode;
  struct {
    const char* name;
    Mode mode;
    bool unreadableAnswer;
    int code;
    bool signingHandedOut;
  } cases[] = {{"a CA encrypting to another key", Mode::kToAnotherKey, false, 212, true},
               {"a CA certifying another key", Mode::kForAnotherKey, false, 212, true},
               {"an answer unreadable after the exchange", Mode::kHonest, true, 116, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Issued old;
    ASSERT_NO_FATAL_FAILURE(IssueTwoPairs(old));
    std::string oldSign = old.signContainer, oldKm = old.kmContainer;
    CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "", "");
    ASSERT_TRUE(ca.ok());
    ca.SetEncryptedCertMode(c.mode);
    Issued renewed;
    nimbra::cmp::SetAnswerFaultForTest(c.unreadableAnswer);
    int rc = Renew(ca.port(), old, oldSign.c_str(), renewed, 3);
    nimbra::cmp::SetAnswerFaultForTest(false);
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(c.code, renewed.code) << renewed.msg;
    EXPECT_EQ(1, ca.EncryptedCerts());
    EXPECT_EQ(0u, renewed.kmCert.length);
    EXPECT_EQ(0u, renewed.kmKeyHandle);
    if (renewed.kmContainer) {
      EXPECT_FALSE(ContainerExists(renewed.kmContainer));
    }
    if (c.signingHandedOut) {
      ASSERT_GT(renewed.signCert.length, 0u);
      ASSERT_TRUE(renewed.signProvider && renewed.signKeyHandle && renewed.signContainer);
      EXPECT_EQ(CertModulus(renewed.signCert), KeyModulus(renewed.signProvider, renewed.signKeyHandle));
    } else {
      EXPECT_EQ(0u, renewed.signCert.length);
      EXPECT_EQ(nullptr, renewed.signContainer);
      EXPECT_TRUE(ContainerExists(oldSign.c_str()));
    }
    EXPECT_TRUE(ContainerExists(oldKm.c_str()));
    EXPECT_TRUE(OpensWhatWasSentTo(old.kmCert, old.kmKeyHandle));
  }
}

// Revocation of a two-pair certificate on the CSP, signed with the CSP's
// signing key: both certificates are revoked, and a CA that refuses either
// makes the call fail (the key-management one is not asked for when the
// signing one is refused).
TEST_F(CmpCspOps, RevocationRevokesBothCertificatesAndReportsAFailureOfEither) {
  Issued old;
  ASSERT_NO_FATAL_FAILURE(IssueTwoPairs(old));
  const long sign = CmpTestCa::SerialOf({old.signCert.data, old.signCert.length}),
             km = CmpTestCa::SerialOf({old.kmCert.data, old.kmCert.length});
  ASSERT_NE(sign, km);
  for (const auto& c : CmpTestCa::TwoPairRevocations(sign, km)) {
    SCOPED_TRACE(c.name);
    CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "", "");
    ASSERT_TRUE(ca.ok());
    ca.RefuseRevocationOf(c.refused);
    char host[] = "127.0.0.1";
    int code = 0;
    char msg[1024] = {};
    EXPECT_EQ(c.rc, ZRQV_CERT_Revoke(0, 3, 3, host, ca.port(), 1, old.signProvider, int(old.signCert.length),
                                     old.signCert.data, 0, nullptr, int(old.kmCert.length), old.kmCert.data, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, &code, msg));
    EXPECT_EQ(c.rc ? 213 : 0, code) << msg;
    EXPECT_EQ(c.asked, ca.RevocationSerials());
  }
}

TEST_F(CmpCspOps, AnOldCertificateThatCannotBeRemovedAfterSuccessStillReturnsTheNewOnes) {
  Issued old;
  {
    CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_, secret_);
    ASSERT_TRUE(ca.ok());
    ASSERT_EQ(0, Request(0x100 | 3, ca.port(), old)) << old.msg;
  }
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "", "");
  ASSERT_TRUE(ca.ok());
  Issued renewed;
  // The old signing container's name is wrong: its removal fails.
  ASSERT_EQ(0, Renew(ca.port(), old, "no-such-container", renewed)) << renewed.msg;
  EXPECT_EQ(161, renewed.code);
  EXPECT_NE(nullptr, std::strstr(renewed.msg, "could not be removed")) << renewed.msg;
  EXPECT_GT(renewed.signCert.length, 0u);
  EXPECT_TRUE(renewed.dn && renewed.validity);
  EXPECT_TRUE(ContainerExists(old.signContainer));
}

}  // namespace
