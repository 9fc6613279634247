/*
 * Computes and checks signatures, generates domain parameters and key pairs, reports key lengths
 * and converts public keys between DER and number objects. A signature id is looked up in
 * kSignAlgs, and the row's key kind selects the RSA, DSA or KCDSA routine. RSA and DSA take the
 * input as already hashed (or raw, for the raw RSA id), while KCDSA also needs a record with
 * domain parameters and may find a finished digest there. Generated material is built in local
 * buffers and copied to the caller's KTO_BIN at the end. The public-key objects own their two
 * numbers, which may be one and the same pointer.
 */
#include <plat/guard.h>
#include <tarvok/constants.h>
#include <tarvok/errors.h>
#include <tarvok/sign.h>

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "internal/dh.h"
#include "internal/hasher.h"
#include "internal/pkey.h"

namespace tarvok {
namespace {

// Splits a signature id into the key kind that picks the routine and the digest handed to it. The
// switches on kind send everything except RSA and DSA to the KCDSA code, so a row of a new kind
// needs its own case there.
struct SignAlg {
  int id;
  int kind;
  int digest;
};
// The signature ids the toolkit can compute (ECDSA and EC-KCDSA ids are
// known by the PKI core's tables only).
constexpr SignAlg kSignAlgs[] = {
    {KTO_SIGN_RSA_MD2, KTO_KEY_RSA, KTO_DIGEST_MD2},           {KTO_SIGN_RSA_MD5, KTO_KEY_RSA, KTO_DIGEST_MD5},
    {KTO_SIGN_RSA_SHA1, KTO_KEY_RSA, KTO_DIGEST_SHA1},         {KTO_SIGN_RSA_SHA256, KTO_KEY_RSA, KTO_DIGEST_SHA256},
    {KTO_SIGN_RSA_SHA384, KTO_KEY_RSA, KTO_DIGEST_SHA384},     {KTO_SIGN_RSA_SHA512, KTO_KEY_RSA, KTO_DIGEST_SHA512},
    {KTO_SIGN_RSA_RAW, KTO_KEY_RSA, KTO_DIGEST_NONE},          {KTO_SIGN_DSA_SHA1, KTO_KEY_DSA, KTO_DIGEST_SHA1},
    {KTO_SIGN_KCDSA_SHA1, KTO_KEY_KCDSA, KTO_DIGEST_SHA1},     {KTO_SIGN_KCDSA_HAS160, KTO_KEY_KCDSA, KTO_DIGEST_HAS160},
    {KTO_SIGN_KCDSA_SHA256, KTO_KEY_KCDSA, KTO_DIGEST_SHA256}, {KTO_SIGN_KCDSA_SHA384, KTO_KEY_KCDSA, KTO_DIGEST_SHA384},
    {KTO_SIGN_KCDSA_SHA512, KTO_KEY_KCDSA, KTO_DIGEST_SHA512},
};

// The result points into the constant table and is never freed. Null means an unknown id, which
// callers report as KTO_ERR_CSP_SIGN_ID.
const SignAlg* find_alg(int id) {
  for (const auto& a : kSignAlgs)
    if (a.id == id) return &a;
  return nullptr;
}

// Signs digestBytes as they stand; nothing is hashed here, so the caller passes the finished
// digest. As in rsa_sign, the first call yields the largest size and the second the real one,
// because a DER-coded DSA signature varies in length.
int dsa_sign(Bytes privateKey, Bytes digestBytes, std::vector<uint8_t>& sig) {
  Pkey key = dsa_private(privateKey);
  if (!key) return KTO_ERR_CSP_KEY;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), nullptr, &n, digestBytes.data(), digestBytes.size()) != 1)
    return KTO_ERR_CSP_SIGN;
  sig.resize(n);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, digestBytes.data(), digestBytes.size()) != 1) return KTO_ERR_CSP_SIGN;
  sig.resize(n);
  return 0;
}

int dsa_verify(Bytes publicKey, Bytes digestBytes, Bytes sig) {
  Pkey key = dsa_public(publicKey);
  if (!key) return KTO_ERR_CSP_KEY;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return KTO_ERR_CSP_VERIFY;
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digestBytes.data(), digestBytes.size()) == 1 ? 0 : KTO_ERR_CSP_VERIFY;
}

// Signing needs the signer's public key in the record as well as the domain parameters. The
// pointer tests come first so that kcdsa_domain, which fills d, runs only on a record that has
// both.
bool kcdsa_record(const KTO_KCDSA_PARAM* rec, KcdsaDomain& d) {
  return rec && rec->domainParams && rec->publicKey && rec->publicKey->length && kcdsa_domain(view(rec->domainParams), d);
}

// A DSA key object built from domain parameters (for key generation).
Pkey dsa_from_domain(const KcdsaDomain& d) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  OSSL_PARAM* params = nullptr;
  // The builder keeps references to these numbers until OSSL_PARAM_BLD_to_param copies them, so d
  // must outlive that call. After it the builder can go, whether or not params was made.
  if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, d.p.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, d.q.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, d.g.get()) == 1)
    params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (!params) return nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  EVP_PKEY* k = nullptr;
  // The result needs no test of its own: k stays null when the import fails, and the caller sees a
  // null Pkey.
  if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1) EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_KEY_PARAMETERS, params);
  OSSL_PARAM_free(params);
  return Pkey(k);
}

}  // namespace
}  // namespace tarvok

using namespace tarvok;

KTO_API int KTO_CSP_ComputeSignature(KTO_BIN* signature, const KTO_BIN* input, const KTO_BIN* privateKey, int signAlgId,
                                     const KTO_KCDSA_PARAM* record) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!signature || !input || !privateKey) return KTO_ERR_CSP_ARG;
    const SignAlg* alg = find_alg(signAlgId);
    if (!alg) return KTO_ERR_CSP_SIGN_ID;
    std::vector<uint8_t> sig;
    int rc;
    switch (alg->kind) {
      case KTO_KEY_RSA: rc = rsa_sign(view(privateKey), alg->digest, view(input), sig); break;
      case KTO_KEY_DSA: rc = dsa_sign(view(privateKey), view(input), sig); break;
      default: {
        KcdsaDomain d;
        if (!kcdsa_record(record, d)) return KTO_ERR_CSP_DOMAIN;
        // A non-empty hash in the record takes the place of input, and the flag given tells
        // kcdsa_sign which of the two it receives. input must be non-null even then, because it is
        // checked on entry.
        bool given = record->hash && record->hash->length;
        rc = kcdsa_sign(d, view(privateKey), view(record->publicKey), alg->digest, given ? view(record->hash) : view(input), given, sig);
      }
    }
    if (rc) return rc;
    return set_bin(signature, sig) ? 0 : KTO_ERR_CSP_MEMORY;
  });
}

KTO_API int KTO_CSP_VerifySignature(const KTO_BIN* signature, const KTO_BIN* input, const KTO_BIN* publicKey, int signAlgId,
                                    const KTO_KCDSA_PARAM* record) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!signature || !input || !publicKey) return KTO_ERR_CSP_ARG;
    const SignAlg* alg = find_alg(signAlgId);
    if (!alg) return KTO_ERR_CSP_SIGN_ID;
    switch (alg->kind) {
      // Verification returns straight from each case, since it has no output to copy; 0 means that
      // the signature matched.
      case KTO_KEY_RSA: return rsa_verify(view(publicKey), alg->digest, view(input), view(signature));
      case KTO_KEY_DSA: return dsa_verify(view(publicKey), view(input), view(signature));
      default: {
        KcdsaDomain d;
        // The key to check against is the caller's public key; the record
        // supplies the parameters and, when given, the finished digest.
        if (!record || !record->domainParams || !kcdsa_domain(view(record->domainParams), d)) return KTO_ERR_CSP_DOMAIN;
        bool given = record->hash && record->hash->length;
        return kcdsa_verify(d, view(publicKey), alg->digest, given ? view(record->hash) : view(input), given, view(signature));
      }
    }
  });
}

// When arg is given it must point to an int32_t holding the size; a null arg means 128. DSA and
// KCDSA share one generator and one encoding, so parameters made for either kind have the same
// form.
KTO_API int KTO_CSP_GenerateParam(KTO_BIN* params, int keyKind, const void* arg) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!params) return KTO_ERR_CSP_ARG;
    int pbytes = arg ? *static_cast<const int32_t*>(arg) : 128;
    if (keyKind == KTO_KEY_DH) {
      std::vector<uint8_t> der;
      if (int rc = dh_paramgen(pbytes, der)) return rc;
      return set_bin(params, der) ? 0 : KTO_ERR_CSP_MEMORY;
    }
    if (keyKind != KTO_KEY_DSA && keyKind != KTO_KEY_KCDSA) return KTO_ERR_CSP_KEY_KIND;
    KcdsaDomain d;
    if (int rc = kcdsa_paramgen(pbytes, d)) return rc;
    std::vector<uint8_t> der;
    if (!kcdsa_encode_domain(d, der)) return KTO_ERR_CSP_PARAMGEN;
    return set_bin(params, der) ? 0 : KTO_ERR_CSP_MEMORY;
  });
}

// Each branch fills priv and pub, and only the common end writes to the caller's outputs, so a
// failed generation leaves both as they were.
KTO_API int KTO_CSP_GenerateKeyPair(KTO_BIN* privateKey, KTO_BIN* publicKey, int keyKind, const KTO_KEYGEN_PARAM* record) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!privateKey || !publicKey || !record) return KTO_ERR_CSP_ARG;
    SecureBytes priv;
    std::vector<uint8_t> pub;
    if (keyKind == KTO_KEY_DH) {
      if (!record->domainParams) return KTO_ERR_CSP_DOMAIN;
      if (int rc = dh_keygen(view(record->domainParams), priv, pub)) return rc;
    } else if (keyKind == KTO_KEY_RSA) {
      const int bits = record->modulusBytes * 8;
      // The accepted range is 64 to 2048 modulus bytes; 256, for example, gives a 2048-bit key.
      if (bits < 512 || bits > 16384) return KTO_ERR_CSP_ARG;
      PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
      BIGNUM* e = BN_new();
      EVP_PKEY* raw = nullptr;
      // A public exponent of zero or less selects 65537. The && chain stops at the first failure,
      // so the key is generated only once every setting has been accepted.
      bool ok = ctx && e && BN_set_word(e, record->publicExponent > 0 ? static_cast<BN_ULONG>(record->publicExponent) : 65537) &&
                EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1 &&
                EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e) == 1 && EVP_PKEY_keygen(ctx.get(), &raw) == 1;
      BN_free(e);
      // Wrapped before ok is tested, so the key is freed on the failure path too. raw stays usable
      // below because key still holds it.
      Pkey key(raw);
      if (!ok || !encode_private(raw, priv) || !encode_public(raw, pub)) return KTO_ERR_CSP_KEYGEN;
    } else if (keyKind == KTO_KEY_DSA || keyKind == KTO_KEY_KCDSA) {
      KcdsaDomain d;
      if (!record->domainParams || !kcdsa_domain(view(record->domainParams), d)) return KTO_ERR_CSP_DOMAIN;
      if (keyKind == KTO_KEY_KCDSA) {
        if (int rc = kcdsa_keygen(d, priv, pub)) return rc;
      } else {
        // OpenSSL generates a DSA key from a context made on a key object that holds only the
        // domain parameters. If that object could not be built, ctx is null and the test below
        // reports it.
        Pkey params = dsa_from_domain(d);
        PkeyCtx ctx(params ? EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr) : nullptr);
        EVP_PKEY* raw = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) return KTO_ERR_CSP_KEYGEN;
        Pkey key(raw);
        if (!encode_private(raw, priv) || !encode_public(raw, pub)) return KTO_ERR_CSP_KEYGEN;
      }
    } else {
      return KTO_ERR_CSP_KEY_KIND;
    }
    // The caller gets both halves or neither: if one copy fails, the other output is emptied as
    // well.
    if (!set_bin(privateKey, priv) || !set_bin(publicKey, pub)) {
      reset_bin(privateKey);
      reset_bin(publicKey);
      return KTO_ERR_CSP_MEMORY;
    }
    return 0;
  });
}

KTO_API int KTO_CSP_GetKeyLength(int* bytes, int keyKind, const KTO_BIN* domainParams, const KTO_BIN* publicKey) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    // Once the pointer is known to be good the length is set to 0, so every later error leaves 0
    // behind.
    if (!bytes) return KTO_ERR_CSP_ARG;
    *bytes = 0;
    if (keyKind == KTO_KEY_RSA) {
      // Bits are rounded up to whole bytes: 2048 gives 256, and 1025 gives 129.
      Pkey k = rsa_public(view(publicKey));
      if (!k) return KTO_ERR_CSP_KEY;
      *bytes = (EVP_PKEY_get_bits(k.get()) + 7) / 8;
      return 0;
    }
    if (keyKind == KTO_KEY_DSA || keyKind == KTO_KEY_KCDSA) {
      KcdsaDomain d;
      // Domain parameters take precedence, and the length is then that of p. Without them a DSA
      // key still works, as its encoding carries the parameters; a KCDSA key is a lone number and
      // cannot tell the length, hence the domain error.
      if (domainParams && domainParams->length) {
        if (!kcdsa_domain(view(domainParams), d)) return KTO_ERR_CSP_DOMAIN;
        *bytes = BN_num_bytes(d.p.get());
        return 0;
      }
      if (keyKind == KTO_KEY_DSA) {
        Pkey k = dsa_public(view(publicKey));
        if (!k) return KTO_ERR_CSP_KEY;
        *bytes = (EVP_PKEY_get_bits(k.get()) + 7) / 8;
        return 0;
      }
      return KTO_ERR_CSP_DOMAIN;
    }
    return KTO_ERR_CSP_KEY_KIND;
  });
}

// ---- Public-key objects ----

KTO_API ZRC_PKEY_PUBLICKEY* ZRC_PKEY_PublicKey_New(void) {
  // Zeroed memory matters: both number pointers start null and equal, so FromBinary and Free never
  // see stray values.
  return static_cast<ZRC_PKEY_PUBLICKEY*>(KTO_calloc(1, sizeof(ZRC_PKEY_PUBLICKEY)));
}

KTO_API void ZRC_PKEY_PublicKey_Free(ZRC_PKEY_PUBLICKEY* key) {
  if (!key) return;
  // The KCDSA form may hold one number in both places: free it once.
  if (key->num2 != key->num1) KTO_BigInt_Free(key->num2);
  KTO_BigInt_Free(key->num1);
  KTO_free(key);
}

namespace {

// Goes through little-endian bytes. The size is rounded up to 4-byte words: 3 bytes (65537) need
// one word, 257 bytes need 65. The caller owns the result; null means failure.
KTO_BIGINT* to_bigint(const BIGNUM* v) {
  int n = BN_num_bytes(v);
  SecureBytes le(static_cast<size_t>(n));
  if (n && BN_bn2lebinpad(v, le.data(), n) != n) return nullptr;
  KTO_BIGINT* b = KTO_BigInt_New((n + 3) / 4);
  if (b && KTO_BigInt_SetByteArray(b, le.data(), n) != 0) {
    KTO_BigInt_Free(b);
    return nullptr;
  }
  return b;
}

Bn from_bigint(const KTO_BIGINT* b) {
  // BN_lebin2bn reads a magnitude only, so a negative number would lose its sign; it is refused
  // along with null.
  if (!b || b->sign < 0) return nullptr;
  int n = KTO_BigInt_GetByteLength(b);
  SecureBytes le(static_cast<size_t>(n));
  if (n && KTO_BigInt_GetByteArray(b, le.data(), n) != 0) return nullptr;
  return Bn(BN_lebin2bn(le.data(), n, nullptr));
}

}  // namespace

// Decodes into fresh numbers first and touches key only when both exist, so a failed call leaves
// the old contents intact. On success the object owns the new numbers.
KTO_API int ZRC_PKEY_PublicKey_FromBinary(ZRC_PKEY_PUBLICKEY* key, int keyKind, const unsigned char* data, int length,
                                          const KTO_BIN* /*domainParams*/) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!key || !data || length <= 0) return KTO_ERR_CSP_ARG;
    Bytes der(data, static_cast<size_t>(length));
    KTO_BIGINT *a = nullptr, *b = nullptr;
    if (keyKind == KTO_KEY_RSA) {
      Pkey k = rsa_public(der);
      BIGNUM *n = nullptr, *e = nullptr;
      if (!k || EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
          EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        // The first number may have been allocated before the second one failed, so both are
        // released.
        BN_free(n);
        BN_free(e);
        return KTO_ERR_CSP_KEY;
      }
      a = to_bigint(n);
      b = to_bigint(e);
      BN_free(n);
      BN_free(e);
    } else if (keyKind == KTO_KEY_KCDSA) {
      DerReader r(der);
      Bn y;
      if (!r.read_uint(y) || !r.at_end()) return KTO_ERR_CSP_KEY;
      a = to_bigint(y.get());
      // KCDSA has a single public number, and both fields share it. Every place that frees the
      // pair must compare the pointers first, or the number would be freed twice.
      b = a;
    } else {
      return KTO_ERR_CSP_KEY_KIND;
    }
    if (!a || !b) {
      if (b != a) KTO_BigInt_Free(b);
      KTO_BigInt_Free(a);
      return KTO_ERR_CSP_MEMORY;
    }
    // The old pair may itself be a shared KCDSA number, whatever kind is being loaded now.
    if (key->num2 != key->num1) KTO_BigInt_Free(key->num2);
    KTO_BigInt_Free(key->num1);
    key->keyKind = keyKind;
    key->num1 = a;
    key->num2 = b;
    return 0;
  });
}

// *length is the capacity of out on entry and the bytes written on success. RSA gives a SEQUENCE
// of num1 and num2, KCDSA a bare INTEGER of num1.
KTO_API int ZRC_PKEY_PublicKey_ToBinary(const ZRC_PKEY_PUBLICKEY* key, unsigned char* out, int* length) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!key || !length || *length < 0 || (!out && *length)) return KTO_ERR_CSP_ARG;
    std::vector<uint8_t> der;
    if (key->keyKind == KTO_KEY_RSA) {
      Bn n = from_bigint(key->num1), e = from_bigint(key->num2);
      if (!n || !e || BN_is_zero(n.get()) || BN_is_zero(e.get())) return KTO_ERR_CSP_KEY;
      std::vector<uint8_t> body;
      // The numbers go into body first because the SEQUENCE header needs their total length. With
      // a 1024-bit modulus and exponent 65537 they take 132 and 5 bytes, and the 3-byte header
      // makes 140.
      if (!der_put_uint(body, n.get()) || !der_put_uint(body, e.get())) return KTO_ERR_CSP_KEY;
      der_put(der, 0x30, body);
    } else if (key->keyKind == KTO_KEY_KCDSA) {
      Bn y = from_bigint(key->num1);
      if (!y || BN_is_zero(y.get()) || !der_put_uint(der, y.get())) return KTO_ERR_CSP_KEY;
    } else {
      return KTO_ERR_CSP_KEY_KIND;
    }
    // Tested before out is touched. A null out is allowed only with capacity 0, and since der is
    // never empty here, that case ends on this line.
    if (der.size() > static_cast<size_t>(*length)) return KTO_ERR_CSP_BUFFER;
    std::memcpy(out, der.data(), der.size());
    *length = static_cast<int>(der.size());
    return 0;
  });
}
