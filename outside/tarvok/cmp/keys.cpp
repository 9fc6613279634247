#include "cmp/keys.h"

#include <tarvok/mem.h>

#include <openssl/rsa.h>

#include <cstring>

namespace tarvok::cmp {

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

X509* DecodeCert(Bytes der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != der.data() + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

OSSL_CMP_MSG* DecodeMessage(Bytes der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  OSSL_CMP_MSG* m = d2i_OSSL_CMP_MSG(nullptr, &p, static_cast<long>(der.size()));
  if (m && p != der.data() + der.size()) {
    OSSL_CMP_MSG_free(m);
    return nullptr;
  }
  return m;
}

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

bool EncodePrivateKey(EVP_PKEY* key, SecureBytes& out) {
  return Encode([&](unsigned char** p) { return i2d_PrivateKey(key, p); }, out);
}

bool EncodePublicInfo(EVP_PKEY* key, SecureBytes& out) {
  return Encode([&](unsigned char** p) { return i2d_PUBKEY(key, p); }, out);
}

}  // namespace tarvok::cmp
