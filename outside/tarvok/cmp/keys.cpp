#include "cmp/keys.h"

#include <tarvok/mem.h>

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

namespace tarvok::cmp {

namespace {

// A whole DER value and nothing after it; null otherwise.
template <class T>
T* DecodeWholeDer(Bytes der, T* (*d2i)(T**, const unsigned char**, long), void (*release)(T*)) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  T* value = d2i(nullptr, &p, static_cast<long>(der.size()));
  if (value && p != der.data() + der.size()) {
    release(value);
    return nullptr;
  }
  return value;
}

}  // namespace

EVP_PKEY* GenerateRsa(int bits) { return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)); }

EVP_PKEY* DecodePrivateKey(Bytes der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (!k) {
    p = der.data();
    k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  }
  return k;
}

X509* DecodeCert(Bytes der) { return DecodeWholeDer(der, d2i_X509, X509_free); }

OSSL_CMP_MSG* DecodeMessage(Bytes der) { return DecodeWholeDer(der, d2i_OSSL_CMP_MSG, OSSL_CMP_MSG_free); }

char* NewText(const std::string& s) {
  if (s.empty()) return nullptr;
  auto* p = static_cast<char*>(KTO_malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

namespace {

template <class F>
bool Encode(F f, SecureBytes& out) {
  unsigned char* der = nullptr;
  int n = f(&der);
  if (n <= 0) return false;
  out.assign(der, der + n);
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return true;
}

}  // namespace

// The RSA structure's ASN.1 template is the one codec of OpenSSL 3.0 that
// leaves no copy of the key's numbers in freed memory; its calls are marked
// deprecated there, with no replacement that keeps that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// The one owner of a deprecated type, beside the only decoder that needs it
// (inside the warning's exemption, which a template instantiated later is not).
struct RsaKeyFree {
  void operator()(RSA* k) const { RSA_free(k); }
};
using RsaPtr = std::unique_ptr<RSA, RsaKeyFree>;

// A whole DER RSAPrivateKey through the ASN.1 template: its numbers are
// cleared when freed, and the template leaves no other copy behind (the
// provider's decoder does).
RSA* DecodeRsaPrivateKeyOnly(Bytes der) { return DecodeWholeDer(der, d2i_RSAPrivateKey, RSA_free); }

// The RSAPrivateKey inside a PKCS #8 PrivateKeyInfo for rsaEncryption; the
// info's octets are cleansed when it is freed.
RSA* DecodeRsaFromPrivateKeyInfo(Bytes der) {
  P8Info info(
      DecodeWholeDer(der, d2i_PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free));
  if (!info) return nullptr;
  const ASN1_OBJECT* oid = nullptr;
  const unsigned char* inner = nullptr;
  int innerLen = 0;
  if (PKCS8_pkey_get0(&oid, &inner, &innerLen, nullptr, info.get()) != 1 || OBJ_obj2nid(oid) != NID_rsaEncryption ||
      innerLen <= 0)
    return nullptr;
  return DecodeRsaPrivateKeyOnly(Bytes(inner, static_cast<size_t>(innerLen)));
}

}  // namespace

bool NormalisePrivateKey(Bytes der, SecureBytes& out) {
  if (der.empty()) return false;
  RsaPtr rsa(DecodeRsaPrivateKeyOnly(der));
  if (!rsa) rsa.reset(DecodeRsaFromPrivateKeyInfo(der));
  if (rsa) return Encode([&](unsigned char** p) { return i2d_RSAPrivateKey(rsa.get(), p); }, out);
  // Another kind of key: OpenSSL's general decoder and encoder.
  Pkey key(DecodePrivateKey(der));
  return key && EncodePrivateKey(key.get(), out);
}

#pragma GCC diagnostic pop

bool EncodePrivateKey(EVP_PKEY* key, SecureBytes& out) {
  return Encode([&](unsigned char** p) { return i2d_PrivateKey(key, p); }, out);
}

bool EncodePublicInfo(EVP_PKEY* key, SecureBytes& out) {
  return Encode([&](unsigned char** p) { return i2d_PUBKEY(key, p); }, out);
}

}  // namespace tarvok::cmp
