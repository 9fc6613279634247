// PKCS #12 encoding: a chain of plain keys and their certificates into one
// file, written as OpenSSL 3's own export writes it by default so that every
// current reader opens it without legacy algorithms.
#include <tarvok/bin.h>
#include <tarvok/pkcs12_encode.h>
#include <plat/guard.h>
#include <plat/secure.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

#include "internal/owners.h"

namespace tarvok::pkcs12 {
namespace {

constexpr int kIterations = 2048;
constexpr int kCipher = NID_aes_256_cbc;  // PBES2 with PBKDF2-HMAC-SHA-256 for a cipher nid

using Bags = SafeBagStack;

// Moves a bag into the stack, which then owns it.
bool Push(STACK_OF(PKCS12_SAFEBAG) * bags, SafeBag bag) {
  if (!bag || !sk_PKCS12_SAFEBAG_push(bags, bag.get())) return false;
  bag.release();
  return true;
}

bool PushSafe(STACK_OF(PKCS7) * safes, PKCS7* p7) {
  P7Ptr owned(p7);
  if (!owned || !sk_PKCS7_push(safes, owned.get())) return false;
  owned.release();
  return true;
}

int Encode(KTO_BIN& out, const KTO_PKCS12_BAG& chain, const char* pw, int pwLength) {
  Bags certBags(sk_PKCS12_SAFEBAG_new_null());
  Bags keyBags(sk_PKCS12_SAFEBAG_new_null());
  if (!certBags || !keyBags) return KTO_PKCS12_ERR_MEMORY;
  for (const KTO_PKCS12_BAG* e = &chain; e; e = e->next) {
    if (!e->privateKey.data || !e->privateKey.length || !e->certificate.data || !e->certificate.length)
      return KTO_PKCS12_ERR_NO_PAIR;
    const unsigned char* p = e->certificate.data;
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(e->certificate.length)));
    if (!x || p != e->certificate.data + e->certificate.length) return KTO_PKCS12_ERR_CONTENT;
    p = e->privateKey.data;
    // The PrivateKeyInfo is taken as it stands (any key kind, attributes kept).
    P8Info p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(e->privateKey.length)));
    if (!p8 || p != e->privateKey.data + e->privateKey.length) return KTO_PKCS12_ERR_CONTENT;

    // The localKeyId pairing both bags: the SHA-1 of the certificate, as the CLI uses.
    unsigned char id[EVP_MAX_MD_SIZE];
    unsigned int idLength = 0;
    if (!X509_digest(x.get(), EVP_sha1(), id, &idLength)) return KTO_PKCS12_ERR_MEMORY;

    SafeBag certBag(PKCS12_SAFEBAG_create_cert(x.get()));
    if (!certBag || !PKCS12_add_localkeyid(certBag.get(), id, static_cast<int>(idLength)) ||
        !Push(certBags.get(), std::move(certBag)))
      return KTO_PKCS12_ERR_MEMORY;
    SafeBag keyBag(PKCS12_SAFEBAG_create_pkcs8_encrypt_ex(
        kCipher, pw, pwLength, nullptr, 0, kIterations, p8.get(), nullptr, nullptr));
    if (!keyBag || !PKCS12_add_localkeyid(keyBag.get(), id, static_cast<int>(idLength)) ||
        !Push(keyBags.get(), std::move(keyBag)))
      return KTO_PKCS12_ERR_MEMORY;
  }

  Pkcs7Stack safes(sk_PKCS7_new_null());
  if (!safes ||
      !PushSafe(safes.get(), PKCS12_pack_p7encdata_ex(kCipher, pw, pwLength, nullptr, 0, kIterations, certBags.get(),
                                                      nullptr, nullptr)) ||
      !PushSafe(safes.get(), PKCS12_pack_p7data(keyBags.get())))
    return KTO_PKCS12_ERR_MEMORY;
  P12Ptr p12(PKCS12_init_ex(NID_pkcs7_data, nullptr, nullptr));
  if (!p12 || !PKCS12_pack_authsafes(p12.get(), safes.get()) ||
      !PKCS12_set_mac(p12.get(), pw, pwLength, nullptr, 0, kIterations, EVP_sha256()))
    return KTO_PKCS12_ERR_MEMORY;
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12.get(), &der);
  if (n <= 0) return KTO_PKCS12_ERR_MEMORY;
  const int rc = KTO_BIN_Set(&out, der, static_cast<uint32_t>(n));
  OPENSSL_free(der);
  return rc == 0 ? 0 : KTO_PKCS12_ERR_MEMORY;
}

}  // namespace
}  // namespace tarvok::pkcs12

KTO_API int KTO_PKCS12_EncodePFXEx(KTO_BIN* out, int protection, const void* reserved1, const void* reserved2,
                                   const void* reserved3, const void* reserved4, const void* reserved5,
                                   const KTO_BIN* password, const KTO_PKCS12_BAG* chain) {
  return plat::Guarded(KTO_PKCS12_ERR_MEMORY, [&] {
    if (!out || !chain || !password || !password->data || !password->length || reserved1 || reserved2 ||
        reserved3 || reserved4 || reserved5)
      return KTO_PKCS12_ERR_ARGUMENT;
    if (protection != KTO_PKCS12_PROTECT_PBES2_AES256) return KTO_PKCS12_ERR_ALGORITHM;
    // The password as OpenSSL reads it: text with a NUL after its length.
    plat::SecureBytes text(password->data, password->data + password->length);
    text.push_back(0);
    return tarvok::pkcs12::Encode(*out, *chain, reinterpret_cast<const char*>(text.data()),
                                  static_cast<int>(password->length));
  });
}
