// KCDSA keys in certificate requests. OpenSSL has no KCDSA key type, so the
// request of a KCDSA key is built here as DER, its proof of possession signed
// by the toolkit's KCDSA (software keys) or the signing callback (keys the
// caller holds), and the finished CertReqMsg is handed to OpenSSL's client,
// which frames, protects and confirms it as it does its own.
#pragma once
#include <tarvok/bin.h>
#include <tarvok/cmp.h>

#include "cmp/keys.h"
#include "internal/util.h"

#include <openssl/crmf.h>
#include <openssl/x509.h>

#include <vector>

namespace tarvok::cmp {

// id-kcdsa of the toolkit's key tables (SubjectPublicKeyInfo algorithm).
inline constexpr uint8_t kKcdsaKeyOid[] = {0x2a, 0x83, 0x1a, 0x8c, 0x9a, 0x44, 0x01, 0x01};

// kcdsa1WithSHA1, the signature of proofs and of message protection: SHA-1
// rather than HAS-160, since the toolkit's table gives kcdsa1WithHAS160 the
// arc that also names SEED-CBC.
inline constexpr uint8_t kKcdsaSignOid[] = {0x2a, 0x83, 0x1a, 0x8c, 0x9a, 0x44, 0x01, 0x05};

struct KcdsaKey {
  std::vector<uint8_t> params;     // DER SEQUENCE {p, q, g}
  std::vector<uint8_t> publicKey;  // DER INTEGER y
  SecureBytes privateKey;          // DER INTEGER x; empty when the callback holds the key
  KTO_CMP_SIGN_CB sign = nullptr;  // signs when privateKey is empty
  int selector = 1;                // the callback's key selector
};

// A new software key over the domain parameters. 0 or 42010.
int GenerateKcdsa(Bytes params, KcdsaKey& out);
// The public half of a key the callbacks hold: a DER INTEGER y (the toolkit's
// encoding) with params, or a SubjectPublicKeyInfo of id-kcdsa, whose own
// parameters then win. 0 or 42010.
int KcdsaFromPublic(Bytes publicKey, Bytes params, KcdsaKey& out);
// The public half of a KCDSA certificate's key; false for any other.
bool KcdsaKeyOf(const X509* cert, KcdsaKey& out);
// A kcdsa1WithSHA1 signature over data, by the software key or through the
// signing callback (code 5, the key's selector). 0, 42003 or 42011 (callback), 42010.
int KcdsaSign(const KcdsaKey& key, Bytes data, OwnedBin& signature);
// The domain parameters of a KCDSA certificate; empty for any other.
std::vector<uint8_t> KcdsaParamsOf(const X509* cert);
// DER SubjectPublicKeyInfo: id-kcdsa with the domain parameters, BIT STRING y.
std::vector<uint8_t> KcdsaPublicInfo(const KcdsaKey& key);
// The CertReqMsg of a key: the template names subject (and, for a key update,
// the old certificate's issuer, with its id as the oldCertID control) and the
// key; the proof of possession is a KCDSA signature over the CertRequest.
// 0 or a code of the CMP range (42011 when the callback fails).
int KcdsaCertRequest(const KcdsaKey& key, const X509_NAME* subject, const X509* oldCert, OSSL_CRMF_MSG*& out);
// Whether the certificate holds exactly this KCDSA public key.
bool CertifiesKcdsa(const X509* cert, const KcdsaKey& key);

}  // namespace tarvok::cmp
