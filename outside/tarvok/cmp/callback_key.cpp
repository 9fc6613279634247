// Keys held by the caller's callbacks (CSP and token media): an RSA public key
// whose EVP_PKEY runs through a private engine, never registered as a
// default, whose key method signs whole messages and decrypts through the
// callbacks. OpenSSL's CMP code signs with EVP_DigestSign (proofs of
// possession, protection), which hands the engine's method the whole DER.
// The engine API is the only OpenSSL 3.0 seam that gives a key method the
// message rather than its digest without writing a provider.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "cmp/keys.h"

#include <tarvok/bin.h>

#include <openssl/engine.h>
#include <openssl/rsa.h>

#include <cstring>
#include <mutex>

namespace tarvok::cmp {
namespace {

struct Callbacks {
  KTO_CMP_SIGN_CB sign;
  KTO_CMP_DECRYPT_CB decrypt;
  int selector;
};

int g_exIndex = -1;
ENGINE* g_engine = nullptr;
EVP_PKEY_METHOD* g_method = nullptr;

const Callbacks* CallbacksOf(EVP_PKEY_CTX* pctx) {
  EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(pctx);
  const RSA* rsa = pkey ? EVP_PKEY_get0_RSA(pkey) : nullptr;
  return rsa ? static_cast<const Callbacks*>(RSA_get_ex_data(rsa, g_exIndex)) : nullptr;
}

// The signing callback's code of a digest.
int SignatureCode(const EVP_MD* md) {
  switch (md ? EVP_MD_get_type(md) : NID_undef) {
    case NID_sha1: return 1;
    case NID_sha256: return 7;
    case NID_sha384: return 8;
    case NID_sha512: return 9;
    default: return 0;
  }
}

int DigestSign(EVP_MD_CTX* mctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs, size_t tbslen) {
  EVP_PKEY_CTX* pctx = EVP_MD_CTX_get_pkey_ctx(mctx);
  const Callbacks* cb = CallbacksOf(pctx);
  EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(pctx);
  if (!cb || !cb->sign || !pkey || !siglen) return 0;
  size_t size = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  if (!sig) {
    *siglen = size;
    return 1;
  }
  int code = SignatureCode(EVP_MD_CTX_get0_md(mctx));
  if (!code || tbslen > UINT32_MAX) return 0;
  KTO_BIN data{static_cast<uint32_t>(tbslen), const_cast<unsigned char*>(tbs)};
  OwnedBin out;
  if (cb->sign(out.get(), &data, code, cb->selector) != 0) return 0;
  if (out.empty() || out.view().size() > *siglen) return 0;
  std::memcpy(sig, out.view().data(), out.view().size());
  *siglen = out.view().size();
  return 1;
}

int Decrypt(EVP_PKEY_CTX* pctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen) {
  const Callbacks* cb = CallbacksOf(pctx);
  EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(pctx);
  if (!cb || !cb->decrypt || !pkey || !outlen || inlen > UINT32_MAX) return 0;
  if (!out) {
    *outlen = static_cast<size_t>(EVP_PKEY_get_size(pkey));
    return 1;
  }
  KTO_BIN cipher{static_cast<uint32_t>(inlen), const_cast<unsigned char*>(in)};
  OwnedBin plain;
  if (cb->decrypt(plain.get(), &cipher) != 0 || plain.view().size() > *outlen) return 0;
  std::memcpy(out, plain.view().data(), plain.view().size());
  *outlen = plain.view().size();
  return 1;
}

int Methods(ENGINE*, EVP_PKEY_METHOD** method, const int** nids, int nid) {
  static const int kNids[] = {EVP_PKEY_RSA};
  if (!method) {
    *nids = kNids;
    return 1;
  }
  *method = nid == EVP_PKEY_RSA ? g_method : nullptr;
  return *method != nullptr;
}

void FreeCallbacks(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Callbacks*>(ptr); }

bool Setup() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    g_exIndex = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCallbacks);
    const EVP_PKEY_METHOD* rsa = EVP_PKEY_meth_find(EVP_PKEY_RSA);
    g_method = EVP_PKEY_meth_new(EVP_PKEY_RSA, 0);
    g_engine = ENGINE_new();
    if (g_exIndex < 0 || !rsa || !g_method || !g_engine) return;
    // RSA's own method for everything else (padding and digest controls).
    EVP_PKEY_meth_copy(g_method, rsa);
    EVP_PKEY_meth_set_digestsign(g_method, DigestSign);
    int (*decryptInit)(EVP_PKEY_CTX*) = nullptr;
    int (*rsaDecrypt)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t) = nullptr;
    EVP_PKEY_meth_get_decrypt(rsa, &decryptInit, &rsaDecrypt);
    EVP_PKEY_meth_set_decrypt(g_method, decryptInit, Decrypt);
    ok = ENGINE_set_id(g_engine, "tarvok-callback-keys") && ENGINE_set_name(g_engine, "Tarvok callback keys") &&
         ENGINE_set_pkey_meths(g_engine, Methods);
  });
  return ok;
}

}  // namespace

int CallbackKey(X509* cert, KTO_CMP_SIGN_CB sign, KTO_CMP_DECRYPT_CB decrypt, int selector, Pkey& out) {
  EVP_PKEY* pub = cert ? X509_get0_pubkey(cert) : nullptr;
  if (!pub) return KTO_ERR_CMP_KEY;
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(pub, &der);
  if (n <= 0) return KTO_ERR_CMP_KEY;
  int rc = CallbackKeyFromPublic(Bytes(der, static_cast<size_t>(n)), sign, decrypt, selector, out);
  OPENSSL_free(der);
  return rc;
}

int CallbackKeyFromPublic(Bytes publicKey, KTO_CMP_SIGN_CB sign, KTO_CMP_DECRYPT_CB decrypt, int selector,
                          Pkey& out) {
  if (!sign || publicKey.empty() || !Setup()) return KTO_ERR_CMP_UNSUPPORTED;
  // The toolkit's RSA public key is a DER RSAPublicKey; a SubjectPublicKeyInfo is read too.
  const unsigned char* p = publicKey.data();
  RSA* rsa = d2i_RSAPublicKey(nullptr, &p, static_cast<long>(publicKey.size()));
  if (!rsa) {
    p = publicKey.data();
    rsa = d2i_RSA_PUBKEY(nullptr, &p, static_cast<long>(publicKey.size()));
  }
  if (!rsa) return KTO_ERR_CMP_KEY;
  auto* cb = new Callbacks{sign, decrypt, selector};
  if (!RSA_set_ex_data(rsa, g_exIndex, cb)) {
    delete cb;
    RSA_free(rsa);
    return KTO_ERR_CMP_MEMORY;
  }
  Pkey key(EVP_PKEY_new());
  if (!key || !EVP_PKEY_assign_RSA(key.get(), rsa)) {
    RSA_free(rsa);
    return KTO_ERR_CMP_MEMORY;
  }
  if (!EVP_PKEY_set1_engine(key.get(), g_engine)) return KTO_ERR_CMP_UNSUPPORTED;
  out = std::move(key);
  return 0;
}

}  // namespace tarvok::cmp
