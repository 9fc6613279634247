// KCDSA keys through the toolkit's CMP client, software keys and keys held by
// callbacks, against our own CA, which checks every KCDSA proof of possession
// with the toolkit's KCDSA (it has no outside peer).
#include <tarvok/bin.h>
#include <tarvok/cmp.h>
#include <tarvok/constants.h>
#include <tarvok/pkc.h>
#include <tarvok/sign.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cmp_mock.h"
#include "cmp_test_ca.h"
#include "machine_fixture.h"
#include "test_pki.h"

namespace {

using nimbra::test::CmpPki;
using nimbra::test::CmpTestCa;
using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

const CmpPki& Pki() {
  static nimbra::test::TempDir dir;
  static CmpPki pki(dir.path());
  return pki;
}

KTO_BIN Bin(View v) { return KTO_BIN{static_cast<uint32_t>(v.size()), const_cast<uint8_t*>(v.data())}; }
Bytes Of(const KTO_BIN* b) { return b && b->data ? Bytes(b->data, b->data + b->length) : Bytes(); }

// Domain parameters of 1,024 bits, made once per process.
const Bytes& Params() {
  static const Bytes params = [] {
    KTO_BIN b{};
    const int32_t pBytes = 128;
    EXPECT_EQ(0, KTO_CSP_GenerateParam(&b, KTO_KEY_KCDSA, &pBytes));
    Bytes out = Of(&b);
    KTO_BIN_Reset(&b);
    return out;
  }();
  return params;
}

struct Pair {
  Bytes x, y;  // DER INTEGERs
};

Pair NewPair() {
  KTO_BIN priv{}, pub{};
  KTO_BIN params = Bin(Params());
  KTO_KEYGEN_PARAM gen{0, 0, &params};
  EXPECT_EQ(0, KTO_CSP_GenerateKeyPair(&priv, &pub, KTO_KEY_KCDSA, &gen));
  Pair p{Of(&priv), Of(&pub)};
  KTO_BIN_Reset(&priv);
  KTO_BIN_Reset(&pub);
  return p;
}

int Sign(View x, View y, View params, View data, int id, KTO_BIN* out) {
  KTO_BIN kx = Bin(x), ky = Bin(y), kp = Bin(params), in = Bin(data);
  KTO_KCDSA_PARAM record{&kp, &ky, nullptr};
  return KTO_CSP_ComputeSignature(out, &in, &kx, id, &record);
}

bool Verify(View y, View params, View data, View signature, int id) {
  KTO_BIN ky = Bin(y), kp = Bin(params), in = Bin(data), sig = Bin(signature);
  KTO_KCDSA_PARAM record{&kp, &ky, nullptr};
  return KTO_CSP_VerifySignature(&sig, &in, &ky, id, &record) == 0;
}

// The CA's check: the toolkit's KCDSA under the signature algorithm sent.
bool VerifyPop(View params, View y, View signedDer, View algOid, View signature) {
  static const uint8_t kSha1[] = {0x2a, 0x83, 0x1a, 0x8c, 0x9a, 0x44, 0x01, 0x05};
  static const uint8_t kHas160[] = {0x2a, 0x83, 0x1a, 0x8c, 0x9a, 0x44, 0x01, 0x04};
  int id = std::ranges::equal(algOid, kSha1) ? KTO_SIGN_KCDSA_SHA1
           : std::ranges::equal(algOid, kHas160) ? KTO_SIGN_KCDSA_HAS160
                                                  : 0;
  return id && Verify(y, params, signedDer, signature, id);
}

struct CertKey {
  int kind = 0;
  Bytes key, params;
};

CertKey KeyOf(const KTO_BIN* cert) {
  CertKey k;
  KTO_BIN key{}, params{};
  EXPECT_EQ(0, KTO_PKC_GetPubKeyInfo(cert, &key, &params, &k.kind));
  k.key = Of(&key);
  k.params = Of(&params);
  KTO_BIN_Reset(&key);
  KTO_BIN_Reset(&params);
  return k;
}

// The certificate is a KCDSA one over Params(); when x is given, a
// signature made with it verifies under the certificate's key.
void ExpectKcdsaCert(const KTO_BIN* cert, const Bytes& x = {}) {
  ASSERT_TRUE(cert);
  CertKey k = KeyOf(cert);
  EXPECT_EQ(KTO_KEY_KCDSA, k.kind);
  EXPECT_EQ(Params(), k.params);
  if (x.empty()) return;
  const std::string probe = "probe";
  KTO_BIN sig{};
  ASSERT_EQ(0, Sign(x, k.key, k.params, View(reinterpret_cast<const uint8_t*>(probe.data()), probe.size()),
                    KTO_SIGN_KCDSA_SHA1, &sig));
  EXPECT_TRUE(Verify(k.key, k.params, View(reinterpret_cast<const uint8_t*>(probe.data()), probe.size()), Of(&sig),
                     KTO_SIGN_KCDSA_SHA1));
  KTO_BIN_Reset(&sig);
}

// A CA certificate with a KCDSA key, as a CA of that kind hands out (signed
// by the RSA test CA: only its key matters here).
Bytes KcdsaCaCert(const Bytes& y) {
  FILE* f = fopen(Pki().ca->cert().key_pem.c_str(), "r");
  EVP_PKEY* caKey = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  X509* x = X509_new();
  ASN1_STRING* p = ASN1_STRING_new();
  ASN1_STRING_set(p, Params().data(), int(Params().size()));
  auto* key = static_cast<unsigned char*>(OPENSSL_memdup(y.data(), y.size()));
  X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(x), OBJ_txt2obj("1.2.410.200004.1.1", 1), V_ASN1_SEQUENCE, p, key,
                         int(y.size()));
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("KCDSA CA"), -1, -1, 0);
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 5);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, name);
  X509_NAME_free(name);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  Bytes der;
  unsigned char* out = nullptr;
  int n = caKey && X509_sign(x, caKey, EVP_sha256()) > 0 ? i2d_X509(x, &out) : 0;
  if (n > 0) der.assign(out, out + n);
  OPENSSL_free(out);
  X509_free(x);
  EVP_PKEY_free(caKey);
  return der;
}

Bytes RsaKeyDer(const std::filesystem::path& pem) {
  FILE* f = fopen(pem.c_str(), "r");
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  unsigned char* der = nullptr;
  int n = k ? i2d_PrivateKey(k, &der) : 0;
  Bytes out(der, der + std::max(n, 0));
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  return out;
}

// The key the signing callback holds, and what it was asked.
Pair g_key;
std::vector<int> g_selectors, g_codes;

int SignCallback(KTO_BIN* out, KTO_BIN* data, int code, int selector) {
  g_selectors.push_back(selector);
  g_codes.push_back(code);
  if (code != 5 || g_key.x.empty()) return -1;
  return Sign(g_key.x, g_key.y, Params(), View(data->data, data->length), KTO_SIGN_KCDSA_SHA1, out);
}

int g_pairCalls = 0;

// A token pair made during the exchange: the callback's key, its parameters
// taken from the list's kind-5 entry.
int MakePair(void*, KTO_BIN* publicKey, KTO_BIN* domainParams, KTO_BIN* keyId, void*, void*, int, int sizeCode,
             KTO_CMP_KEY_PARAM* list, int keyAlg, KTO_BIN*, void*, int signing) {
  ++g_pairCalls;
  if (keyAlg != 5 || signing != 1 || sizeCode != KTO_CMP_SIZE_PROFILE || list[0].kind != 5 || !list[0].value)
    return 31001;
  KTO_BIN_Set(keyId, "id", 2);
  KTO_BIN_Set(domainParams, list[0].value->data, list[0].value->length);
  return KTO_BIN_Set(publicKey, g_key.y.data(), uint32_t(g_key.y.size()));
}

class CmpKcdsa : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Pki().ok()) << Pki().error;
    ASSERT_FALSE(Params().empty());
    machine_.PutFile("C:\\Program Files\\Brenmoor\\CertStorage\\root\\testca\\cert.der",
                     std::string(Pki().ca->cert().der.begin(), Pki().ca->cert().der.end()));
    g_key = NewPair();
    pub_ = Bin(g_key.y);
    g_selectors.clear();
    g_codes.clear();
    g_pairCalls = 0;
  }
  void TearDown() override { KTO_CMP_OpResult_Reset(&result_); }

  // A CA answering under PBM (ir, cr) or with its signature (kur).
  std::unique_ptr<CmpTestCa> Ca(int op) {
    const auto& ca = Pki().ca->cert();
    auto c = op == KTO_CMP_OP_KUR
                 ? std::make_unique<CmpTestCa>(ca.cert_pem, ca.key_pem, "", "")
                 : std::make_unique<CmpTestCa>(ca.cert_pem, ca.key_pem, ref_, secret_);
    c->SetKcdsaVerifier(VerifyPop);
    return c;
  }

  int Run(CmpTestCa& ca, int op) {
    int fd = KTO_Bind("127.0.0.1", ca.port());
    EXPECT_GE(fd, 0);
    int rc = KTO_CMP_Client(&result_, fd, op, &req_, &ca_);
    KTO_Close(fd);
    return rc;
  }

  // ir and cr under PBM; kur signed with the user's software RSA key (the
  // new key's parameters in the request).
  void Prepare(int op, bool callbackHeld) {
    if (op == KTO_CMP_OP_KUR) {
      req_.kurOldCert = &oldCert_;
      req_.kurOldKey = &oldKey_;
      req_.kurKeyID = 5;
      req_.kurDomainParams = &params_;
      if (callbackHeld) req_.kurSignPublicKey = &pub_;
    } else {
      req_.referenceNumber = ref_.data();
      req_.authorisationCode = secret_.data();
      req_.keyID = 5;
      req_.domainParams = &params_;
      if (callbackHeld) req_.signPublicKey = &pub_;
    }
    if (callbackHeld) ca_.signCallback = SignCallback;
  }

  // The certificate of the operation's new signing key and its software key.
  const KTO_BIN* NewCert(int op) const { return op == KTO_CMP_OP_KUR ? result_.kurSignCert : result_.signCert; }
  const KTO_BIN* NewKey(int op) const { return op == KTO_CMP_OP_KUR ? result_.kurSignKey : result_.signKey; }
  const KTO_BIN* Companion(int op) const {
    return op == KTO_CMP_OP_KUR ? result_.kurSignCompanion : result_.signCompanion;
  }

  nimbra::test::ScratchMachine machine_;
  KTO_CMP_RESULT result_{};
  KTO_CMP_REQUEST req_{};
  KTO_CMP_CA ca_{};
  std::string ref_ = "kcdsa-ref", secret_ = "5555-6666";
  Bytes oldKeyDer_ = RsaKeyDer(Pki().user.key_pem);
  KTO_BIN oldCert_ = Bin(Pki().user.der), oldKey_ = Bin(oldKeyDer_), params_ = Bin(Params());
  KTO_BIN pub_{};
};

struct OpCase {
  const char* name;
  int op;
};
const OpCase kOps[] = {{"ir", KTO_CMP_OP_IR}, {"cr", KTO_CMP_OP_CR}, {"kur", KTO_CMP_OP_KUR}};

TEST_F(CmpKcdsa, SoftwareKeysAreCertifiedWithAProofTheCaVerifiesWithTheToolkit) {
  for (const OpCase& c : kOps) {
    SCOPED_TRACE(c.name);
    auto ca = Ca(c.op);
    ASSERT_TRUE(ca->ok());
    req_ = {};
    Prepare(c.op, false);
    ASSERT_EQ(0, Run(*ca, c.op)) << (result_.errorText2 ? result_.errorText2 : "");
    EXPECT_EQ(std::vector<bool>{true}, ca->KcdsaPops());
    // The key handed out is the certificate's: DER INTEGER x, and the
    // companion value is the certificate's SubjectPublicKeyInfo.
    ASSERT_TRUE(NewKey(c.op));
    ExpectKcdsaCert(NewCert(c.op), Of(NewKey(c.op)));
    const unsigned char* p = NewCert(c.op)->data;
    X509* cert = d2i_X509(nullptr, &p, long(NewCert(c.op)->length));
    ASSERT_TRUE(cert);
    unsigned char* spki = nullptr;
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
    EXPECT_EQ(Bytes(spki, spki + n), Of(Companion(c.op)));
    OPENSSL_free(spki);
    X509_free(cert);
    KTO_CMP_OpResult_Reset(&result_);
  }
}

TEST_F(CmpKcdsa, AFirstRequestTakesItsParametersFromAKcdsaCaCertificateAndMakesAnRsaKeyManagementPair) {
  auto ca = Ca(KTO_CMP_OP_IR);
  ASSERT_TRUE(ca->ok());
  Bytes caCert = KcdsaCaCert(NewPair().y);
  ASSERT_FALSE(caCert.empty());
  KTO_BIN rsaCa = Bin(Pki().ca->cert().der), kcdsaCa = Bin(caCert);
  Prepare(KTO_CMP_OP_IR, false);
  req_.domainParams = nullptr;
  req_.caCert1 = &rsaCa;
  req_.caCert2 = &kcdsaCa;
  req_.wantKmKey = 1;
  ASSERT_EQ(0, Run(*ca, KTO_CMP_OP_IR)) << (result_.errorText2 ? result_.errorText2 : "");
  ExpectKcdsaCert(result_.signCert, Of(result_.signKey));
  // KCDSA only signs: the second pair is RSA, proven by OpenSSL's own proof.
  ASSERT_TRUE(result_.kmCert && result_.kmKey);
  EXPECT_EQ(KTO_KEY_RSA, KeyOf(result_.kmCert).kind);
  EXPECT_EQ(std::vector<bool>{true}, ca->KcdsaPops());
}

TEST_F(CmpKcdsa, KeysHeldByTheCallbackProveOwnershipThroughItWithKcdsaCodeFive) {
  for (const OpCase& c : kOps) {
    SCOPED_TRACE(c.name);
    auto ca = Ca(c.op);
    ASSERT_TRUE(ca->ok());
    req_ = {};
    ca_ = {};
    g_selectors.clear();
    g_codes.clear();
    Prepare(c.op, true);
    ASSERT_EQ(0, Run(*ca, c.op)) << (result_.errorText2 ? result_.errorText2 : "");
    EXPECT_EQ(std::vector<bool>{true}, ca->KcdsaPops());
    ExpectKcdsaCert(NewCert(c.op));
    EXPECT_EQ(g_key.y, KeyOf(NewCert(c.op)).key);
    EXPECT_EQ(nullptr, NewKey(c.op)) << "the key stays with the medium";
    // One proof, by the new key; a key update's protection stays with the old software key.
    EXPECT_EQ(std::vector<int>{1}, g_selectors);
    EXPECT_EQ(std::vector<int>{5}, g_codes);
    KTO_CMP_OpResult_Reset(&result_);
  }
}

TEST_F(CmpKcdsa, ATokenPairMadeDuringTheExchangeGetsTheRequestParametersAndIsCertified) {
  auto ca = Ca(KTO_CMP_OP_IR);
  ASSERT_TRUE(ca->ok());
  KTO_BIN signId{};
  Prepare(KTO_CMP_OP_IR, true);
  req_.signPublicKey = nullptr;
  ca_.medium = 8;
  ca_.genKeyPairCallback = MakePair;
  ca_.signKeyId = &signId;
  ASSERT_EQ(0, Run(*ca, KTO_CMP_OP_IR)) << (result_.errorText2 ? result_.errorText2 : "");
  EXPECT_EQ(1, g_pairCalls);
  EXPECT_EQ(g_key.y, KeyOf(result_.signCert).key);
  EXPECT_EQ(std::vector<bool>{true}, ca->KcdsaPops());
  KTO_BIN_Reset(&signId);
}

// A token's two-pair request under a KCDSA profile names kind 5 for the
// second pair too; the key-pair callback is asked for an RSA key-management
// key (only RSA decrypts), and that is the key certified, its certificate
// opened through the decryption callback.
EVP_PKEY* g_tokenKmKey = nullptr;
Bytes g_tokenKmPublic;
std::vector<int> g_tokenPairKinds;

int MakeKcdsaSigningAndRsaKmPair(void*, KTO_BIN* publicKey, KTO_BIN* domainParams, KTO_BIN* keyId, void*, void*, int,
                                 int, KTO_CMP_KEY_PARAM* list, int keyAlg, KTO_BIN*, void*, int signing) {
  g_tokenPairKinds.push_back(keyAlg);
  KTO_BIN_Set(keyId, signing ? "s" : "k", 1);
  if (signing == 1 && keyAlg == 5 && list[0].kind == 5 && list[0].value) {
    KTO_BIN_Set(domainParams, list[0].value->data, list[0].value->length);
    return KTO_BIN_Set(publicKey, g_key.y.data(), uint32_t(g_key.y.size()));
  }
  if (signing == 0 && keyAlg == 1)
    return KTO_BIN_Set(publicKey, g_tokenKmPublic.data(), uint32_t(g_tokenKmPublic.size()));
  return 31012;
}

// DER RSAPublicKey, as the token's encoder gives a public key.
Bytes TokenEncodingOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PublicKey(key, &der);
  Bytes out(der, der + std::max(n, 0));
  OPENSSL_free(der);
  return out;
}

int DecryptWithTokenKm(KTO_BIN* plain, KTO_BIN* cipher) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(g_tokenKmKey, nullptr);
  size_t n = 0;
  Bytes out;
  bool ok = c && EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_decrypt(c, nullptr, &n, cipher->data, cipher->length) == 1 &&
            (out.resize(n), true) && EVP_PKEY_decrypt(c, out.data(), &n, cipher->data, cipher->length) == 1;
  EVP_PKEY_CTX_free(c);
  return ok && KTO_BIN_Set(plain, out.data(), uint32_t(n)) == 0 ? 0 : -1;
}

TEST_F(CmpKcdsa, ATokenTwoPairRequestUnderAKcdsaProfileCertifiesTheRsaKeyManagementKeyTheTokenMade) {
  g_tokenKmKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
  ASSERT_TRUE(g_tokenKmKey);
  g_tokenKmPublic = TokenEncodingOf(g_tokenKmKey);
  ASSERT_FALSE(g_tokenKmPublic.empty());
  g_tokenPairKinds.clear();
  auto ca = Ca(KTO_CMP_OP_IR);
  ASSERT_TRUE(ca->ok());
  KTO_BIN signId{}, kmId{};
  Prepare(KTO_CMP_OP_IR, true);
  req_.signPublicKey = nullptr;
  req_.wantKmKey = 1;
  req_.kmKeyID = 5;  // the profile's kind, as a request on a token passes it
  ca_.medium = 8;
  ca_.genKeyPairCallback = MakeKcdsaSigningAndRsaKmPair;
  ca_.decryptCallback = DecryptWithTokenKm;
  ca_.signKeyId = &signId;
  ca_.kmKeyId = &kmId;
  EXPECT_EQ(0, Run(*ca, KTO_CMP_OP_IR)) << (result_.errorText2 ? result_.errorText2 : "");
  EXPECT_EQ((std::vector<int>{5, 1}), g_tokenPairKinds);
  EXPECT_EQ(g_key.y, KeyOf(result_.signCert).key);
  ASSERT_TRUE(result_.kmCert);
  EXPECT_EQ(KTO_KEY_RSA, KeyOf(result_.kmCert).kind);
  EXPECT_EQ(g_tokenKmPublic, KeyOf(result_.kmCert).key);
  EXPECT_EQ(1, ca->EncryptedCerts());
  EXPECT_EQ(nullptr, result_.kmKey) << "the key stays on the token";
  for (KTO_BIN* b : {&signId, &kmId}) KTO_BIN_Reset(b);
  EVP_PKEY_free(g_tokenKmKey);
  g_tokenKmKey = nullptr;
}

// A KCDSA old key, in software (DER INTEGER x) or held by the signing
// callback (selector 2), protects a key update and a revocation: every
// message of the transaction carries its KCDSA signature, which the CA checks.
TEST_F(CmpKcdsa, AKcdsaOldKeyProtectsKeyUpdatesAndRevocations) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "callback" : "software");
    // The old certificate, from a first request of the same kind of key.
    Bytes oldCert, oldX;
    {
      auto ca = Ca(KTO_CMP_OP_IR);
      ASSERT_TRUE(ca->ok());
      req_ = {};
      ca_ = {};
      Prepare(KTO_CMP_OP_IR, held);
      ASSERT_EQ(0, Run(*ca, KTO_CMP_OP_IR)) << (result_.errorText2 ? result_.errorText2 : "");
      oldCert = Of(result_.signCert);
      oldX = Of(result_.signKey);
      KTO_CMP_OpResult_Reset(&result_);
    }
    KTO_BIN cert = Bin(oldCert), x = Bin(oldX);
    for (int op : {KTO_CMP_OP_KUR, KTO_CMP_OP_RR}) {
      SCOPED_TRACE(op);
      auto ca = Ca(KTO_CMP_OP_KUR);
      ASSERT_TRUE(ca->ok());
      req_ = {};
      ca_ = {};
      g_selectors.clear();
      g_codes.clear();
      if (held) ca_.signCallback = SignCallback;
      if (op == KTO_CMP_OP_KUR) {
        req_.kurOldCert = &cert;
        req_.kurOldKey = held ? nullptr : &x;
        req_.kurKeyID = 5;
        req_.kurDomainParams = &params_;
      } else {
        req_.rrCert = &cert;
        req_.rrKey = held ? nullptr : &x;
        req_.rrReason = 1;
      }
      ASSERT_EQ(0, Run(*ca, op)) << (result_.errorText2 ? result_.errorText2 : "");
      // The request and its confirmation (a revocation has none).
      size_t messages = op == KTO_CMP_OP_KUR ? 2 : 1;
      EXPECT_EQ(std::vector<bool>(messages, true), ca->KcdsaProtections());
      if (held) {
        EXPECT_EQ(std::vector<int>(messages, 2), g_selectors);
        EXPECT_EQ(std::vector<int>(messages, 5), g_codes);
      }
      if (op == KTO_CMP_OP_KUR) {
        EXPECT_EQ(std::vector<bool>{true}, ca->KcdsaPops());
        ExpectKcdsaCert(result_.kurSignCert, Of(result_.kurSignKey));
      }
      KTO_CMP_OpResult_Reset(&result_);
    }
  }
}

TEST_F(CmpKcdsa, AKcdsaOldKeyThatIsNotTheCertificatesIsRefused) {
  Bytes oldCert;
  {
    auto ca = Ca(KTO_CMP_OP_IR);
    ASSERT_TRUE(ca->ok());
    Prepare(KTO_CMP_OP_IR, false);
    ASSERT_EQ(0, Run(*ca, KTO_CMP_OP_IR));
    oldCert = Of(result_.signCert);
    KTO_CMP_OpResult_Reset(&result_);
  }
  KTO_BIN cert = Bin(oldCert);
  // Another key signs: the CA finds the protection false and refuses.
  {
    Bytes otherX = NewPair().x;
    KTO_BIN x = Bin(otherX);
    auto ca = Ca(KTO_CMP_OP_KUR);
    ASSERT_TRUE(ca->ok());
    req_ = {};
    req_.rrCert = &cert;
    req_.rrKey = &x;
    EXPECT_EQ(KTO_ERR_CMP_REJECTED, Run(*ca, KTO_CMP_OP_RR));
    EXPECT_EQ(std::vector<bool>{false}, ca->KcdsaProtections());
    KTO_CMP_OpResult_Reset(&result_);
  }
  // No KCDSA key at all (an RSA key's DER, no callback): nothing is sent.
  {
    auto ca = Ca(KTO_CMP_OP_KUR);
    ASSERT_TRUE(ca->ok());
    req_ = {};
    ca_ = {};
    req_.rrCert = &cert;
    req_.rrKey = &oldKey_;
    EXPECT_EQ(KTO_ERR_CMP_KEY, Run(*ca, KTO_CMP_OP_RR));
    req_.rrKey = nullptr;
    EXPECT_EQ(KTO_ERR_CMP_KEY, Run(*ca, KTO_CMP_OP_RR));
    EXPECT_TRUE(ca->Requests().empty());
  }
}

TEST_F(CmpKcdsa, FailuresAreReportedAndAProofByAnotherKeyIsRejectedByTheCa) {
  // The callback signs with a key other than the one the request names.
  {
    auto ca = Ca(KTO_CMP_OP_IR);
    ASSERT_TRUE(ca->ok());
    Prepare(KTO_CMP_OP_IR, true);
    Pair other = NewPair();
    KTO_BIN otherPub = Bin(other.y);
    req_.signPublicKey = &otherPub;
    EXPECT_EQ(KTO_ERR_CMP_REJECTED, Run(*ca, KTO_CMP_OP_IR));
    EXPECT_EQ(std::vector<bool>{false}, ca->KcdsaPops());
    EXPECT_EQ(nullptr, result_.signCert);
    KTO_CMP_OpResult_Reset(&result_);
  }
  // The CA certifies another KCDSA key: the certificate is refused.
  {
    auto ca = Ca(KTO_CMP_OP_IR);
    ASSERT_TRUE(ca->ok());
    ca->IssueKcdsaFor(NewPair().y);
    req_ = {};
    Prepare(KTO_CMP_OP_IR, false);
    EXPECT_EQ(KTO_ERR_CMP_KEY_MISMATCH, Run(*ca, KTO_CMP_OP_IR));
    EXPECT_EQ(nullptr, result_.signCert);
    EXPECT_EQ(nullptr, result_.signKey);
    KTO_CMP_OpResult_Reset(&result_);
  }
  // Refused before anything is sent: no parameters for a software key, a
  // failing callback, a public key that is no KCDSA key.
  struct {
    const char* name;
    std::function<void()> change;
    int code;
  } cases[] = {
      {"no parameters", [&] { req_.domainParams = nullptr; }, KTO_ERR_CMP_ARG},
      {"callback fails", [&] { g_key.x.clear(); ca_.signCallback = SignCallback; req_.signPublicKey = &pub_; },
       KTO_ERR_CMP_CALLBACK},
      {"not a key", [&] { static uint8_t junk[] = {0x04, 0x01, 0x00}; static KTO_BIN j{3, junk};
                          ca_.signCallback = SignCallback; req_.signPublicKey = &j; },
       KTO_ERR_CMP_KEY},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ca = Ca(KTO_CMP_OP_IR);
    ASSERT_TRUE(ca->ok());
    req_ = {};
    ca_ = {};
    Prepare(KTO_CMP_OP_IR, false);
    c.change();
    EXPECT_EQ(c.code, Run(*ca, KTO_CMP_OP_IR));
    EXPECT_TRUE(ca->Requests().empty());
    EXPECT_EQ(nullptr, result_.signCert);
    KTO_CMP_OpResult_Reset(&result_);
  }
}

}  // namespace
