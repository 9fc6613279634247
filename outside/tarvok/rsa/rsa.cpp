/*
 * Turns DER keys into OpenSSL key objects and uses them for PKCS #1 v1.5 signatures and for RSA
 * encryption and decryption. Every key enters through decode, which parses public keys afresh on
 * each call and fetches private ones through the key cache. Signing and verifying both build the
 * padded content with signed_block, so the two sides must stay in step. The exported functions
 * check their pointers, load the key, set the padding with set_scheme and make two OpenSSL calls,
 * one for the size and one for the data. Results reach the caller through set_bin.
 */
#include <plat/guard.h>
#include <tarvok/constants.h>
#include <tarvok/errors.h>
#include <tarvok/rsa.h>

#include <algorithm>
#include <bit>

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "internal/der.h"
#include "internal/hasher.h"
#include "internal/pkey.h"
#include "rsa/key_cache.h"

namespace tarvok {
namespace {

// Tries the type's own encoding first and, for public keys only, SubjectPublicKeyInfo second. Null
// means that no form matched the whole input; a failed attempt frees whatever it decoded.
Pkey parse(int type, bool priv, Bytes der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  EVP_PKEY* k = priv ? d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size()))
                     : d2i_PublicKey(type, nullptr, &p, static_cast<long>(der.size()));
  // d2i moves p past what it consumed, so p must land exactly on the end; a valid key followed by
  // extra bytes is refused.
  if (k && p == der.data() + der.size()) return Pkey(k);
  EVP_PKEY_free(k);
  if (priv) return nullptr;
  // The first attempt may have moved p, so the second must start again from the beginning.
  p = der.data();
  k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  // SubjectPublicKeyInfo names its own algorithm, so the type has to be checked here: an EC key
  // would decode well but must not pass as RSA.
  if (k && p == der.data() + der.size() && EVP_PKEY_get_base_id(k) == type) return Pkey(k);
  EVP_PKEY_free(k);
  return nullptr;
}

// A two-prime RSAPrivateKey read by hand and handed to OpenSSL as numbers:
// its DER decoder copies the input into buffers it frees unwiped. The numbers
// pass through wiping buffers only; null when der is not of this form.
Pkey parse_rsa_private(Bytes der) {
  DerReader outer(der);
  Bytes body;
  if (!outer.read(0x30, body) || !outer.at_end()) return nullptr;
  DerReader in(body);
  Bytes version;
  // Version 0 is the two-prime form. Any other version returns null, and decode then tries parse.
  if (!in.read(0x02, version) || version.size() != 1 || version[0] != 0) return nullptr;
  // The order is that of the fields in RSAPrivateKey, because the loop pairs the i-th INTEGER with
  // the i-th name.
  static const char* const kNames[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                       OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                       OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                       OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  constexpr size_t kCount = sizeof kNames / sizeof kNames[0];
  // The OSSL_PARAM entries point into these buffers instead of copying them, so they must stay
  // alive and unmoved until EVP_PKEY_fromdata returns.
  SecureBytes numbers[kCount];
  OSSL_PARAM params[kCount + 1];
  for (size_t i = 0; i < kCount; ++i) {
    Bytes c;
    // A set top bit means a negative INTEGER, which no RSA number can be. Positive numbers with a
    // high first byte carry a leading zero: 00 C3 05 passes and is reversed to 05 C3 00, where the
    // zero is a harmless top byte.
    if (!in.read(0x02, c) || c.empty() || (c[0] & 0x80)) return nullptr;
    // OpenSSL takes the numbers in the host's byte order.
    numbers[i].assign(c.begin(), c.end());
    if constexpr (std::endian::native == std::endian::little) std::reverse(numbers[i].begin(), numbers[i].end());
    params[i] = OSSL_PARAM_construct_BN(kNames[i], numbers[i].data(), numbers[i].size());
  }
  if (!in.at_end()) return nullptr;
  params[kCount] = OSSL_PARAM_construct_end();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* k = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_KEYPAIR, params) != 1)
    return nullptr;
  return Pkey(k);
}

// Private keys come from the bounded cache of parsed keys.
Pkey decode(int type, bool priv, Bytes der) {
  // For private keys, type doubles as the cache's kind. The lambda gives up ownership with
  // release(), and the reference Get returns is owned by the Pkey made here.
  if (!priv) return parse(type, priv, der);
  return Pkey(keycache::Get(type, der, [&] {
    // A null from parse_rsa_private is not final: other encodings still get their chance with
    // OpenSSL's own decoder in parse.
    if (type == EVP_PKEY_RSA)
      if (Pkey k = parse_rsa_private(der)) return k.release();
    return parse(type, priv, der).release();
  }));
}

// The DER prefix of DigestInfo for each digest an RSA signature id can name.
Bytes digest_info_prefix(int digestId) {
  // The tables are static because the returned Bytes only views them. An id without a table, such
  // as KTO_DIGEST_HAS160, gives an empty view, which signed_block takes as a refusal.
  static const uint8_t md2[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
  static const uint8_t md5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
  static const uint8_t sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  static const uint8_t sha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  static const uint8_t sha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
  static const uint8_t sha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
  switch (digestId) {
    case KTO_DIGEST_MD2: return md2;
    case KTO_DIGEST_MD5: return md5;
    case KTO_DIGEST_SHA1: return sha1;
    case KTO_DIGEST_SHA256: return sha256;
    case KTO_DIGEST_SHA384: return sha384;
    case KTO_DIGEST_SHA512: return sha512;
    default: return {};
  }
}

// What goes under the PKCS #1 type-1 padding: the DigestInfo, or the bytes.
bool signed_block(int digestId, Bytes input, std::vector<uint8_t>& block) {
  // Digest id 0 signs the input as it stands, with no DigestInfo around it.
  if (!digestId) {
    block.assign(input.begin(), input.end());
    return true;
  }
  Bytes prefix = digest_info_prefix(digestId);
  // The input must already be the digest, so its length has to match the id exactly. For SHA-256,
  // 19 prefix bytes and 32 digest bytes make a block of 51.
  if (prefix.empty() || input.size() != digest_size(digestId)) return false;
  block.assign(prefix.begin(), prefix.end());
  block.insert(block.end(), input.begin(), input.end());
  return true;
}

// Returns 0 or an error code. The context must already be initialised for encryption or
// decryption, since the padding settings belong to that operation. schemeParam is read for OAEP
// only.
int set_scheme(EVP_PKEY_CTX* ctx, int scheme, const void* schemeParam) {
  if (scheme == KTO_RSA_SCHEME_PKCS1) return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 ? 0 : KTO_ERR_CSP_SCHEME;
  if (scheme != KTO_RSA_SCHEME_OAEP) return KTO_ERR_CSP_SCHEME;
  auto* op = static_cast<const KTO_RSA_OAEP_PARAM*>(schemeParam);
  // Id 0 means SHA1 for each of the two digests separately: digestId SHA256 with mgfDigestId 0
  // gives SHA256 for the label hash and SHA1 for MGF1. A null parameter block gives SHA1 for both.
  auto name = [](int id) -> const char* {
    switch (id) {
      case 0:
      case KTO_DIGEST_SHA1: return "SHA1";
      case KTO_DIGEST_SHA256: return "SHA256";
      case KTO_DIGEST_SHA384: return "SHA384";
      case KTO_DIGEST_SHA512: return "SHA512";
      default: return nullptr;
    }
  };
  const char* md = name(op ? op->digestId : 0);
  const char* mgf = name(op ? op->mgfDigestId : 0);
  if (!md || !mgf) return KTO_ERR_CSP_DIGEST_ID;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, md, nullptr) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, mgf, nullptr) != 1)
    return KTO_ERR_CSP_SCHEME;
  if (op && op->label && op->label->length) {
    // On success the context takes over the label and frees it later, so it needs a copy from
    // OpenSSL's allocator. On failure the copy is still ours and is freed below.
    auto* l = static_cast<unsigned char*>(OPENSSL_memdup(op->label->data, op->label->length));
    if (!l || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, l, static_cast<int>(op->label->length)) != 1) {
      OPENSSL_free(l);
      return KTO_ERR_CSP_SCHEME;
    }
  }
  return 0;
}

}  // namespace

Pkey rsa_public(Bytes der) { return decode(EVP_PKEY_RSA, false, der); }
Pkey rsa_private(Bytes der) { return decode(EVP_PKEY_RSA, true, der); }
Pkey dsa_public(Bytes der) { return decode(EVP_PKEY_DSA, false, der); }
Pkey dsa_private(Bytes der) { return decode(EVP_PKEY_DSA, true, der); }

bool encode_public(EVP_PKEY* k, std::vector<uint8_t>& out) {
  unsigned char* p = nullptr;
  // DSA public keys travel as SubjectPublicKeyInfo, which carries their
  // parameters; RSA public keys as RSAPublicKey.
  int n = EVP_PKEY_get_base_id(k) == EVP_PKEY_DSA ? i2d_PUBKEY(k, &p) : i2d_PublicKey(k, &p);
  if (n <= 0) return false;
  out.assign(p, p + n);
  OPENSSL_free(p);
  return true;
}

// The encoding holds the private numbers, so OpenSSL's temporary buffer is wiped as it is freed.
bool encode_private(EVP_PKEY* k, SecureBytes& out) {
  unsigned char* p = nullptr;
  int n = i2d_PrivateKey(k, &p);
  if (n <= 0) return false;
  out.assign(p, p + n);
  OPENSSL_clear_free(p, static_cast<size_t>(n));
  return true;
}

// No digest is set on the context, so OpenSSL only pads and signs the block it is given. The
// padding takes at least 11 bytes: a 256-byte modulus leaves room for a block of up to 245.
int rsa_sign(Bytes privateKey, int digestId, Bytes input, std::vector<uint8_t>& sig) {
  Pkey key = rsa_private(privateKey);
  if (!key) return KTO_ERR_CSP_KEY;
  std::vector<uint8_t> block;
  if (!signed_block(digestId, input, block)) return KTO_ERR_CSP_ARG;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &n, block.data(), block.size()) != 1)
    return KTO_ERR_CSP_SIGN;
  sig.resize(n);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, block.data(), block.size()) != 1) return KTO_ERR_CSP_SIGN;
  // The first call gave an upper bound; the second sets n to the length actually written.
  sig.resize(n);
  return 0;
}

int rsa_verify(Bytes publicKey, int digestId, Bytes input, Bytes sig) {
  Pkey key = rsa_public(publicKey);
  if (!key) return KTO_ERR_CSP_KEY;
  std::vector<uint8_t> block;
  if (!signed_block(digestId, input, block)) return KTO_ERR_CSP_ARG;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return KTO_ERR_CSP_VERIFY;
  // A wrong signature and a failed operation both come back as KTO_ERR_CSP_VERIFY, while an input
  // of the wrong digest length has already left with KTO_ERR_CSP_ARG.
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), block.data(), block.size()) == 1 ? 0 : KTO_ERR_CSP_VERIFY;
}

}  // namespace tarvok

KTO_API int KTO_CSP_PublicEncrypt(KTO_BIN* out, const KTO_BIN* in, const KTO_BIN* publicKey, int scheme, void* schemeParam) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!out || !in || !publicKey) return KTO_ERR_CSP_ARG;
    tarvok::Pkey key = tarvok::rsa_public(tarvok::view(publicKey));
    if (!key) return KTO_ERR_CSP_KEY;
    tarvok::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1) return KTO_ERR_CSP_ENCRYPT;
    // This has to follow the init call and precede the size query, which runs with the chosen
    // padding.
    if (int rc = tarvok::set_scheme(ctx.get(), scheme, schemeParam)) return rc;
    auto v = tarvok::view(in);
    size_t n = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, v.data(), v.size()) != 1) return KTO_ERR_CSP_ENCRYPT;
    std::vector<uint8_t> c(n);
    if (EVP_PKEY_encrypt(ctx.get(), c.data(), &n, v.data(), v.size()) != 1) return KTO_ERR_CSP_ENCRYPT;
    c.resize(n);
    return tarvok::set_bin(out, c) ? 0 : KTO_ERR_CSP_MEMORY;
  });
}

KTO_API int KTO_CSP_PrivateDecrypt(KTO_BIN* out, const KTO_BIN* in, const KTO_BIN* privateKey, int scheme, void* schemeParam) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!out || !in || !privateKey) return KTO_ERR_CSP_ARG;
    tarvok::Pkey key = tarvok::rsa_private(tarvok::view(privateKey));
    if (!key) return KTO_ERR_CSP_KEY;
    tarvok::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return KTO_ERR_CSP_DECRYPT;
    if (int rc = tarvok::set_scheme(ctx.get(), scheme, schemeParam)) return rc;
    auto v = tarvok::view(in);
    size_t n = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, v.data(), v.size()) != 1) return KTO_ERR_CSP_DECRYPT;
    // The size query reports room for the largest result, and the real length is known only after
    // decryption: with a 256-byte key and a 16-byte message, n goes from 256 to 16. The plaintext
    // stays in a SecureBytes until set_bin hands it over.
    tarvok::SecureBytes p(n);
    if (EVP_PKEY_decrypt(ctx.get(), p.data(), &n, v.data(), v.size()) != 1) return KTO_ERR_CSP_DECRYPT;
    p.resize(n);
    return tarvok::set_bin(out, p) ? 0 : KTO_ERR_CSP_MEMORY;
  });
}
