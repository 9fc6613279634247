// CA type 202: in its preliminary step the two CA certificates come from the
// certificate store or their directory (slapd), a fetched one is used and
// stored only when it chains to a root the store holds, and operation 9 runs before the
// request; then KCDSA software keys are requested, updated and revoked.
#include <NimbraCMP_QM.h>

#include "cmp_mock.h"
#include "cmp_test_ca.h"
#include "trust_fixture.h"

#include <tarvok/certinfo.h>
#include <tarvok/constants.h>
#include <tarvok/errors.h>
#include <tarvok/ldap.h>
#include <tarvok/pkc.h>
#include <tarvok/sign.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <span>

namespace {

using namespace trusttest;

const nimbra::test::CmpPki& CmpPkiOnce() {
  static nimbra::test::TempDir dir;
  static nimbra::test::CmpPki pki(dir.path());
  return pki;
}

std::string DnText(const std::vector<uint8_t>& der) {
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, der.data(), int(der.size()), 1, info.get()) != 0) return "";
  return info->subjectDN;
}

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

KTO_BIN Bin(View v) { return KTO_BIN{uint32_t(v.size()), const_cast<uint8_t*>(v.data())}; }
Bytes Of(const KTO_BIN& b) { return b.data ? Bytes(b.data, b.data + b.length) : Bytes(); }

// KCDSA domain parameters of 1,024 bits, made once per process.
const Bytes& KcdsaParams() {
  static const Bytes params = [] {
    tarvok::OwnedBin b;
    const int32_t pBytes = 128;
    EXPECT_EQ(0, KTO_CSP_GenerateParam(b.get(), KTO_KEY_KCDSA, &pBytes));
    return Of(*b.get());
  }();
  return params;
}

bool KcdsaVerify(View params, View y, View data, View algOid, View signature) {
  static const uint8_t kSha1[] = {0x2a, 0x83, 0x1a, 0x8c, 0x9a, 0x44, 0x01, 0x05};
  if (!std::ranges::equal(algOid, kSha1)) return false;
  KTO_BIN ky = Bin(y), kp = Bin(params), in = Bin(data), sig = Bin(signature);
  KTO_KCDSA_PARAM record{&kp, &ky, nullptr};
  return KTO_CSP_VerifySignature(&sig, &in, &ky, KTO_SIGN_KCDSA_SHA1, &record) == 0;
}

// A KCDSA CA certificate (the first CA certificate of type 202, whose
// parameters the request's keys take), issued by the CMP test CA.
Bytes KcdsaCaCert() {
  tarvok::OwnedBin priv, pub, params(KcdsaParams());
  KTO_KEYGEN_PARAM gen{0, 0, params.get()};
  EXPECT_EQ(0, KTO_CSP_GenerateKeyPair(priv.get(), pub.get(), KTO_KEY_KCDSA, &gen));
  FILE* f = fopen(CmpPkiOnce().ca->cert().key_pem.c_str(), "r");
  EVP_PKEY* caKey = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  const unsigned char* p = CmpPkiOnce().ca->cert().der.data();
  X509* issuer = d2i_X509(nullptr, &p, long(CmpPkiOnce().ca->cert().der.size()));
  X509* x = X509_new();
  ASN1_STRING* ap = ASN1_STRING_new();
  ASN1_STRING_set(ap, KcdsaParams().data(), int(KcdsaParams().size()));
  auto* y = static_cast<unsigned char*>(OPENSSL_memdup(pub.view().data(), pub.view().size()));
  X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(x), OBJ_txt2obj("1.2.410.200004.1.1", 1), V_ASN1_SEQUENCE, ap, y,
                         int(pub.view().size()));
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("KR"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("KCDSA CMP CA"), -1,
                             -1, 0);
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 77);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509_NAME_free(name);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  Bytes der;
  unsigned char* out = nullptr;
  int n = caKey && X509_sign(x, caKey, EVP_sha256()) > 0 ? i2d_X509(x, &out) : 0;
  if (n > 0) der.assign(out, out + n);
  OPENSSL_free(out);
  X509_free(x);
  X509_free(issuer);
  EVP_PKEY_free(caKey);
  return der;
}

// The certificate holds a KCDSA key over the CA's parameters, and a
// signature by the software key (DER INTEGER x) verifies under it.
void ExpectKcdsaPair(const KTO_BIN& cert, const KTO_BIN& x) {
  tarvok::OwnedBin y, params;
  int kind = 0;
  ASSERT_EQ(0, KTO_PKC_GetPubKeyInfo(&cert, y.get(), params.get(), &kind));
  EXPECT_EQ(KTO_KEY_KCDSA, kind);
  EXPECT_EQ(KcdsaParams(), Of(*params.get()));
  static const uint8_t probe[] = "probe";
  KTO_BIN in{sizeof probe, const_cast<uint8_t*>(probe)};
  KTO_KCDSA_PARAM record{params.get(), y.get(), nullptr};
  tarvok::OwnedBin sig;
  ASSERT_EQ(0, KTO_CSP_ComputeSignature(sig.get(), &in, &x, KTO_SIGN_KCDSA_SHA1, &record));
  EXPECT_EQ(0, KTO_CSP_VerifySignature(sig.get(), &in, y.get(), KTO_SIGN_KCDSA_SHA1, &record));
}

class CmpType202 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CmpPkiOnce().ok()) << CmpPkiOnce().error;
    ZRQV_SetLanguage(1033);
    MakeStorage(machine_);
    // The CMP CA's root is the store's root (kind 1): the second CA certificate.
    ASSERT_EQ(0, PutToStorage(1, CmpPkiOnce().ca->cert().der));
  }
  // Runs a request of type 202; the CA records what it got.
  int Request(nimbra::test::CmpTestCa& ca, std::string first, std::string second) {
    char host[] = "127.0.0.1";
    KTO_BIN cert{}, key{};
    int rc = ZRQV_CERT_RequestEx(0, 202, 0, host, ca.port(), ref_.data(), secret_.data(), text_.data(),
                                 second.data(), first.data(), 0, &cert, &key, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, &code_, msg_);
    KTO_BIN_Reset(&cert);
    KTO_BIN_Reset(&key);
    return rc;
  }
  // The first request the CA got was operation 9 (a genm body, [21]).
  static bool StartedWithGenm(nimbra::test::CmpTestCa& ca) {
    auto requests = ca.Requests();
    if (requests.empty()) return false;
    const auto& m = requests[0];
    // SEQUENCE { header SEQUENCE, body ... }: both lengths in long form here.
    size_t at = 2 + (m[1] & 0x80 ? (m[1] & 0x7f) : 0);
    size_t hlen = m[at + 1], head = 2;
    if (hlen & 0x80) {
      size_t k = hlen & 0x7f;
      hlen = 0;
      for (size_t i = 0; i < k; ++i) hlen = (hlen << 8) | m[at + 2 + i];
      head += k;
    }
    return m.at(at + head + hlen) == 0xB5;
  }

  nimbra::test::ScratchMachine machine_{HighMachine()};
  std::string ref_ = "mock", secret_ = "1234-5678", text_ = "0000";
  int code_ = 0;
  char msg_[1024] = {};
};

TEST_F(CmpType202, CertificatesInTheStoreNeedNoDirectory) {
  ASSERT_EQ(0, PutToStorage(3, CmpPkiOnce().server.der));
  nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  Request(ca, DnText(CmpPkiOnce().server.der), DnText(CmpPkiOnce().ca->cert().der));
  EXPECT_TRUE(StartedWithGenm(ca)) << code_ << " " << msg_;
}

TEST_F(CmpType202, AMissingCertificateWithoutDirectoryEndsWithTheLdapText) {
  nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  EXPECT_EQ(-1, Request(ca, "cn=Nobody,c=KR", DnText(CmpPkiOnce().ca->cert().der)));
  EXPECT_NE(0, code_);
  EXPECT_NE(std::string(KTO_LDAP_GetErrorReason(code_, 1)), "");
  EXPECT_STREQ(KTO_LDAP_GetErrorReason(code_, 1), msg_);
  EXPECT_TRUE(ca.Requests().empty());
}

TEST_F(CmpType202, AFetchedCertificateIsUsedAndStoredOnlyWhenItChainsToAStoreRoot) {
  Directory ldap;
  ASSERT_TRUE(ldap.Start());
  ASSERT_TRUE(ldap.AddOrganization("Test"));
  nimbra::test::TempDir otherDir;
  TestCa other(otherDir.path(), "/C=KR/O=Test/CN=Stranger CA");
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE(ldap.AddEntry("cn=Mock CMP Server,o=Test,c=KR", "Mock CMP Server",
                            {{"userCertificate;binary", CmpPkiOnce().server.der}}));
  ASSERT_TRUE(ldap.AddEntry("cn=Stranger CA,o=Test,c=KR", "Stranger CA",
                            {{"userCertificate;binary", other.cert().der}}));
  nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  std::string serverDn = DnText(CmpPkiOnce().server.der), strangerDn = DnText(other.cert().der);
  std::string rootDn = DnText(CmpPkiOnce().ca->cert().der);

  // Chains to the store's root: fetched, used and stored.
  Request(ca, ldap.Server() + "/" + serverDn, rootDn);
  EXPECT_TRUE(StartedWithGenm(ca)) << code_ << " " << msg_;
  char* root = ZRQV_Get_CertStorage_Root();
  tarvok::OwnedBin found;
  EXPECT_EQ(0, KTO_GetCertificateFromStorage(root, 3, serverDn.c_str(), found.get()));

  // A self-signed stranger: refused before anything is sent, never stored.
  nimbra::test::CmpTestCa ca2(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca2.ok());
  EXPECT_EQ(-1, Request(ca2, ldap.Server() + "/" + strangerDn, rootDn));
  EXPECT_EQ(KTO_LDAP_ERR_DECODE, code_);
  EXPECT_STREQ(KTO_LDAP_GetErrorReason(KTO_LDAP_ERR_DECODE, 1), msg_);
  EXPECT_TRUE(ca2.Requests().empty());
  tarvok::OwnedBin none;
  EXPECT_NE(0, KTO_GetCertificateFromStorage(root, 3, strangerDn.c_str(), none.get()));
  ZRQV_Free(root);
}

// The whole life of a type-202 user with software keys: the request takes
// the KCDSA parameters of the first CA certificate, the key update and the
// revocation are protected by the KCDSA old key, and every key matches its
// certificate.
TEST_F(CmpType202, KcdsaSoftwareKeysAreRequestedUpdatedAndRevoked) {
  ASSERT_FALSE(KcdsaParams().empty());
  Bytes kcdsaCa = KcdsaCaCert();
  ASSERT_FALSE(kcdsaCa.empty());
  ASSERT_EQ(0, PutToStorage(3, kcdsaCa));
  const auto& pki = CmpPkiOnce();
  char host[] = "127.0.0.1";
  std::string first = DnText(kcdsaCa), second = DnText(pki.ca->cert().der);

  // The CMP client's trust store holds the CA: new certificates chain to it.
  machine_.PutFile("C:\\Program Files\\Brenmoor\\CertStorage\\root\\cmpca\\cert.der",
                   std::string(pki.ca->cert().der.begin(), pki.ca->cert().der.end()));
  tarvok::OwnedBin cert, key, kmCert, kmKey, random, caList;
  char* dn = nullptr;
  char* validity = nullptr;
  {
    nimbra::test::CmpTestCa ca(pki.ca->cert().cert_pem, pki.ca->cert().key_pem, ref_, secret_);
    ASSERT_TRUE(ca.ok());
    ca.SetKcdsaVerifier(KcdsaVerify);
    ASSERT_EQ(0, ZRQV_CERT_RequestEx(0, 202, 0, host, ca.port(), ref_.data(), secret_.data(), text_.data(),
                                     second.data(), first.data(), 0, cert.get(), key.get(), nullptr, kmCert.get(),
                                     kmKey.get(), nullptr, random.get(), caList.get(), nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, &dn, &validity, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &code_, msg_))
        << code_ << " " << msg_;
    EXPECT_TRUE(StartedWithGenm(ca));
    EXPECT_EQ(std::vector<bool>{true}, ca.KcdsaPops());
    ExpectKcdsaPair(*cert.get(), *key.get());
    // KCDSA only signs: the key-management pair is RSA.
    tarvok::OwnedBin kmPublic, kmParams;
    int kind = 0;
    ASSERT_EQ(0, KTO_PKC_GetPubKeyInfo(kmCert.get(), kmPublic.get(), kmParams.get(), &kind));
    EXPECT_EQ(KTO_KEY_RSA, kind);
  }
  KTO_free(dn);
  KTO_free(validity);
  dn = validity = nullptr;

  // The key update's answers are signed by the CA of the old certificate.
  nimbra::test::CmpTestCa ca(pki.ca->cert().cert_pem, pki.ca->cert().key_pem, "", "");
  ASSERT_TRUE(ca.ok());
  ca.SetKcdsaVerifier(KcdsaVerify);
  tarvok::OwnedBin newCert, newKey, newKmCert, newKmKey, newRandom, newCaList;
  Bytes oldCert = Of(*cert.get()), oldKey = Of(*key.get());
  ASSERT_EQ(0, ZRQV_CERT_Renew(0, 202, 0, host, ca.port(), int(oldCert.size()), oldCert.data(), int(oldKey.size()),
                               oldKey.data(), 0, nullptr, 0, 0, nullptr, 0, 0, nullptr, newCert.get(), newKey.get(),
                               newKmCert.get(), newKmKey.get(), newRandom.get(), newCaList.get(), nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, &dn, &validity, &code_, msg_))
      << code_ << " " << msg_;
  KTO_free(dn);
  KTO_free(validity);
  // The request and its confirmation, each signed by the old KCDSA key.
  EXPECT_EQ(std::vector<bool>(2, true), ca.KcdsaProtections());
  ExpectKcdsaPair(*newCert.get(), *newKey.get());
  EXPECT_NE(oldKey, Of(*newKey.get()));

  Bytes revoked = Of(*newCert.get()), revokedKey = Of(*newKey.get());
  EXPECT_EQ(0, ZRQV_CERT_Revoke(0, 202, 0, host, ca.port(), 1, 0, int(revoked.size()), revoked.data(),
                                int(revokedKey.size()), revokedKey.data(), 0, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, &code_, msg_))
      << code_ << " " << msg_;
  EXPECT_EQ(std::vector<bool>(3, true), ca.KcdsaProtections());
}

}  // namespace
