// Hashes and PKCS #1 v1.5 signatures: signatures leave and enter little-endian.
#include <openssl/rsa.h>
#include <plat/guard.h>
#include <plat/handles.h>

#include <cstring>

#include "crypt_internal.h"

using namespace plat;
using namespace plat::crypt;

namespace {

// Hashes data through OpenSSL and makes or checks RSA signatures over the result, behind
// CryptoAPI-style handles. CryptCreateHash fixes the algorithm and the provider; data then flows
// through CryptHashData until the first call that needs the value closes the hash in Finish. From
// there the value is cached in the HashObject, so reading, signing and verifying share the same
// bytes. CryptSetHashParam skips the digest and stores a finished value, which is the way
// CALG_SSL3_SHAMD5 gets one. Signing loads its private key from the provider's container on each
// call, while verifying takes a key handle.
constexpr size_t kShaMd5Length = 36;  // MD5 then SHA-1 of the handshake

// The digest of a hash algorithm; null for CALG_SSL3_SHAMD5 (its value is set whole).
const EVP_MD* DigestOf(ALG_ID alg) {
  switch (alg) {
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_SHA_384: return EVP_sha384();
    case CALG_SHA_512: return EVP_sha512();
    default: return nullptr;
  }
}
bool IsSha2(ALG_ID alg) { return alg == CALG_SHA_256 || alg == CALG_SHA_384 || alg == CALG_SHA_512; }

// The 36 bytes are MD5's 16 plus SHA-1's 20. For other algorithms DigestOf must not be null, which
// holds because CryptCreateHash refuses an alg it does not know.
size_t SizeOf(const HashObject& h) { return h.alg == CALG_SSL3_SHAMD5 ? kShaMd5Length : size_t(EVP_MD_get_size(DigestOf(h.alg))); }

// The hash value; the hash takes no more data afterwards.
bool Finish(HashObject& h) {
  // A digest context can be finalised only once, so later callers get the cached value.
  if (h.done) return true;
  if (!h.md) return false;  // CALG_SSL3_SHAMD5 before its value was set
  unsigned char v[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestFinal_ex(h.md, v, &n) != 1) return false;
  h.value.assign(v, v + n);
  h.done = true;
  return true;
}

// A context for PKCS #1 v1.5 with the hash's DigestInfo (none for
// CALG_SSL3_SHAMD5 or with CRYPT_NOHASHOID).
EVP_PKEY_CTX* Pkcs1(EVP_PKEY* k, const HashObject& h, DWORD flags, bool sign) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  // With md null, PKCS #1 padding goes round the bare hash bytes with no DigestInfo; with md set,
  // OpenSSL also expects the value to have that digest's length.
  const EVP_MD* md = (flags & CRYPT_NOHASHOID) ? nullptr : DigestOf(h.alg);
  bool ok = ctx && (sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 && (!md || EVP_PKEY_CTX_set_signature_md(ctx, md) == 1);
  if (!ok) {
    // Freeing a null ctx does nothing, so this covers a failed allocation as well as a failed
    // setup. The caller frees a returned context.
    EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

CRYPT_API BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto p = Lookup<ProvObject>(prov, ERROR_INVALID_HANDLE);
    if (!p) return FALSE;
    if (!hash) return Fail(ERROR_INVALID_PARAMETER);
    if (key) return Fail(NTE_BAD_KEY);
    if (flags) return Fail(NTE_BAD_FLAGS);
    // The base provider predates SHA-2.
    if ((!DigestOf(alg) && alg != CALG_SSL3_SHAMD5) || (IsSha2(alg) && !p->info.sha2)) return Fail(NTE_BAD_ALGID);
    auto h = std::make_shared<HashObject>();
    // The hash shares ownership of the provider object, because CryptSignHashA later reads the
    // folder and container name from it.
    h->prov = p;
    h->alg = alg;
    // CALG_SSL3_SHAMD5 leaves md null, and CryptHashData and Finish recognise it by that.
    if (const EVP_MD* md = DigestOf(alg)) {
      h->md = EVP_MD_CTX_new();
      if (!h->md || EVP_DigestInit_ex(h->md, md, nullptr) != 1) return Fail(NTE_FAIL);
    }
    *hash = AllocHandle(h);
    return TRUE;
  });
}

CRYPT_API BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto h = Lookup<HashObject>(hash, ERROR_INVALID_HANDLE);
    if (!h) return FALSE;
    if (flags) return Fail(NTE_BAD_FLAGS);
    if (length && !data) return Fail(ERROR_INVALID_PARAMETER);
    // Tested before done, so a CALG_SSL3_SHAMD5 hash answers NTE_BAD_ALGID even after its value
    // was set.
    if (!h->md) return Fail(NTE_BAD_ALGID);
    if (h->done) return Fail(NTE_BAD_HASH_STATE);
    return EVP_DigestUpdate(h->md, data, length) == 1 ? TRUE : Fail(NTE_FAIL);
  });
}

CRYPT_API BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto h = Lookup<HashObject>(hash, ERROR_INVALID_HANDLE);
    if (!h) return FALSE;
    if (flags) return Fail(NTE_BAD_FLAGS);
    auto dword = [&](DWORD v) { return PutBytes(ByteView(reinterpret_cast<const uint8_t*>(&v), sizeof v), data, length); };
    switch (param) {
      case HP_ALGID:
        return dword(h->alg);
      case HP_HASHSIZE:
        return dword(DWORD(SizeOf(*h)));
      case HP_HASHVAL:
        // Asking for the size must not call Finish, or the caller could add no more data
        // afterwards.
        if (!data) {
          if (!length) return Fail(ERROR_INVALID_PARAMETER);
          *length = DWORD(SizeOf(*h));
          return TRUE;
        }
        // This closes the hash even if the buffer then proves too short; a retry still works
        // because the value is kept.
        if (!Finish(*h)) return Fail(NTE_BAD_HASH_STATE);
        return PutBytes(h->value, data, length);
      default:
        return Fail(NTE_BAD_TYPE);
    }
  });
}

CRYPT_API BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto h = Lookup<HashObject>(hash, ERROR_INVALID_HANDLE);
    if (!h) return FALSE;
    if (flags) return Fail(NTE_BAD_FLAGS);
    if (param != HP_HASHVAL) return Fail(NTE_BAD_TYPE);
    if (!data) return Fail(ERROR_INVALID_PARAMETER);
    // The call carries no length, so data must point to at least SizeOf bytes: 32 for
    // CALG_SHA_256, 36 for CALG_SSL3_SHAMD5. Anything hashed before is left out of the value.
    h->value.assign(data, data + SizeOf(*h));
    h->done = true;
    return TRUE;
  });
}

CRYPT_API BOOL CryptDestroyHash(HCRYPTHASH hash) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    // The lookup checks the handle's kind, so a key or provider handle passed here is not
    // released.
    if (!Lookup<HashObject>(hash, ERROR_INVALID_HANDLE)) return FALSE;
    ReleaseHandle(hash);
    return TRUE;
  });
}

CRYPT_API BOOL CryptSignHashA(HCRYPTHASH hash, DWORD spec, LPCSTR, DWORD flags, BYTE* signature, DWORD* length) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto h = Lookup<HashObject>(hash, ERROR_INVALID_HANDLE);
    if (!h) return FALSE;
    if (!length) return Fail(ERROR_INVALID_PARAMETER);
    if (flags & ~CRYPT_NOHASHOID) return Fail(NTE_BAD_FLAGS);
    // Checked before slot(), which would take any value other than AT_SIGNATURE as the exchange
    // key.
    if (spec != AT_SIGNATURE && spec != AT_KEYEXCHANGE) return Fail(NTE_BAD_KEY);
    const ProvObject& p = *h->prov;
    if (!p.container) return Fail(NTE_NO_KEY);
    auto c = LoadContainer(p.folder, *p.container);
    if (!c || !c->slot(spec).present) return Fail(NTE_NO_KEY);
    EvpKey k = PrivateKeyFromBlob(c->slot(spec).key);
    if (!k) return Fail(NTE_BAD_KEYSET);
    const size_t mod = ModulusBytes(k.get());
    // The size query and the short-buffer answer both come before Finish, so neither closes the
    // hash. A 1024-bit key reports 128 bytes.
    if (!signature) {
      *length = DWORD(mod);
      return TRUE;
    }
    if (*length < mod) {
      *length = DWORD(mod);
      return Fail(ERROR_MORE_DATA);
    }
    if (!Finish(*h)) return Fail(NTE_BAD_HASH_STATE);
    EVP_PKEY_CTX* ctx = Pkcs1(k.get(), *h, flags, true);
    std::vector<uint8_t> sig(mod);
    size_t n = mod;
    // The n == mod test matters because exactly mod bytes are reversed and copied out below.
    bool ok = ctx && EVP_PKEY_sign(ctx, sig.data(), &n, h->value.data(), h->value.size()) == 1 && n == mod;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return Fail(NTE_FAIL);
    // OpenSSL writes the signature big-endian; callers expect it little-endian.
    auto le = ReverseBytes(sig);
    std::memcpy(signature, le.data(), mod);
    *length = DWORD(mod);
    PLAT_TRACE("crypt", "CryptSignHash alg %#x spec %u", h->alg, spec);
    return TRUE;
  });
}

CRYPT_API BOOL CryptVerifySignatureA(HCRYPTHASH hash, const BYTE* signature, DWORD length, HCRYPTKEY pubKey, LPCSTR,
                                     DWORD flags) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto h = Lookup<HashObject>(hash, ERROR_INVALID_HANDLE);
    if (!h) return FALSE;
    auto k = Lookup<KeyObject>(pubKey, NTE_BAD_KEY);
    if (!k) return FALSE;
    if (!signature) return Fail(ERROR_INVALID_PARAMETER);
    if (flags & ~CRYPT_NOHASHOID) return Fail(NTE_BAD_FLAGS);
    // Verifying closes the hash just as signing does.
    if (!Finish(*h)) return Fail(NTE_BAD_HASH_STATE);
    auto be = ReverseBytes(ByteView(signature, length));
    EVP_PKEY_CTX* ctx = Pkcs1(k->pkey.get(), *h, flags, false);
    // A signature of the wrong length, a mismatch and a context that could not be set up all end
    // as NTE_BAD_SIGNATURE.
    bool ok = ctx && EVP_PKEY_verify(ctx, be.data(), be.size(), h->value.data(), h->value.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok ? TRUE : Fail(NTE_BAD_SIGNATURE);
  });
}
