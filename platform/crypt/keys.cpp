// Keys: generation, the container's user keys, key blobs, key parameters,
// RSA encryption and decryption (PKCS #1 v1.5, little-endian as CryptoAPI).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <plat/guard.h>
#include <plat/handles.h>

#include <cstring>

#include "crypt_internal.h"

namespace plat::crypt {

// Creates, loads, imports and exports RSA keys, keeps their parameters, and encrypts or decrypts
// single PKCS #1 blocks. Generated and imported private keys go through Persist first and get a
// handle from NewKey only once that succeeds. Private keys are stored as blobs: PrivateBlobOf
// writes them, and ParseBlob with RsaFromParts reads and checks them again for CryptGetUserKey,
// signing and import. A handle holds its own parsed key, but the certificate and identity random
// of a persisted key stay in the container and are read or changed there on each call. Blob
// numbers and cipher texts are little-endian, so cipher texts are reversed on their way to and
// from OpenSSL.
size_t ModulusBytes(EVP_PKEY* k) { return size_t(EVP_PKEY_get_size(k)); }

// Turns OpenSSL's big-endian output into CryptoAPI's order and back: 01 02 03 becomes 03 02 01.
// The result is an ordinary vector, and the callers here pass only signatures and cipher texts,
// not key material.
std::vector<uint8_t> ReverseBytes(ByteView v) { return std::vector<uint8_t>(v.rbegin(), v.rend()); }

}  // namespace plat::crypt

using namespace plat;
using namespace plat::crypt;

namespace {

// Clears each number before freeing it, since the same pointer type carries private exponents and
// primes.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// OpenSSL allocates the number because b starts null. If the key lacks the parameter the result is
// empty, so callers test it before use.
Bn BnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(k, name, &b);
  return Bn(b);
}

// Accepts a key spec as well as an algorithm id: CryptGenKey may be given AT_SIGNATURE, while a
// blob header carries CALG_RSA_SIGN. 0 means neither kind of key.
DWORD SpecOfAlg(ALG_ID alg) {
  if (alg == AT_SIGNATURE || alg == CALG_RSA_SIGN) return AT_SIGNATURE;
  if (alg == AT_KEYEXCHANGE || alg == CALG_RSA_KEYX) return AT_KEYEXCHANGE;
  return 0;
}
// Any spec other than AT_SIGNATURE gives CALG_RSA_KEYX, so the caller must have validated the
// spec.
ALG_ID AlgOfSpec(DWORD spec) { return spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX; }

// Takes over k and shares the provider. persisted may be true only when the provider has a
// container, because StoredParam and CryptSetKeyParam dereference the container name without
// testing it.
HCRYPTKEY NewKey(const std::shared_ptr<ProvObject>& prov, DWORD spec, EvpKey k, bool persisted, bool exportable,
                 bool has_private) {
  auto obj = std::make_shared<KeyObject>();
  obj->prov = prov;
  obj->spec = spec;
  obj->pkey = std::move(k);
  obj->persisted = persisted;
  obj->exportable = exportable;
  obj->has_private = has_private;
  return AllocHandle(obj);
}

// Puts a new private key into the provider's container (keys of a verify
// context stay in memory).
bool Persist(ProvObject& p, DWORD spec, EVP_PKEY* k, bool exportable) {
  // Reports success with nothing written; the callers pass !ephemeral as persisted, so the handle
  // knows its key lives in memory only.
  if (p.ephemeral) return true;
  if (!p.container) return Fail(NTE_BAD_KEYSET);
  SecureBytes blob = PrivateBlobOf(k, spec);
  if (blob.empty()) return Fail(NTE_FAIL);
  const DWORD e = EditContainer(p.folder, *p.container, [&](Container& c) -> DWORD {
    KeySlot& s = c.slot(spec);
    // Resetting the slot drops the old key's certificate and identity random, which would
    // otherwise appear to belong to the new key.
    s = KeySlot{};
    s.present = true;
    s.exportable = exportable;
    s.key = std::move(blob);
    return 0;
  });
  return e ? Fail(e) : true;
}

// Builds a public key when d is null and a key pair otherwise, in which case all the other numbers
// must be given too. The numbers are only borrowed, and any failure returns null.
EvpKey RsaFromParts(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q,
                    const BIGNUM* dp, const BIGNUM* dq, const BIGNUM* qinv) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  // The builder keeps pointers to the numbers and copies them only in OSSL_PARAM_BLD_to_param, so
  // they must stay alive until then.
  bool ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  if (ok && d)
    ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d) && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p) &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q) &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  OSSL_PARAM_BLD_free(bld);
  if (!params) return nullptr;
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &k, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);  // secret numbers sit in secure memory, cleared when freed
  // k is still null if the context or the import failed, so out is then empty and the check below
  // is skipped.
  EvpKey out(k);
  if (out && d) {
    // A blob whose parts do not belong together would sign wrongly: refuse it.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(out.get(), nullptr);
    bool good = check && EVP_PKEY_pairwise_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!good) out.reset();
  }
  return out;
}

// A key blob: header, RSAPUBKEY, then the little-endian numbers.
struct Blob {
  BLOBHEADER head{};
  RSAPUBKEY rsa{};
  EvpKey key;
};

std::optional<Blob> ParseBlob(ByteView bytes) {
  // Reading field by field in little-endian order avoids casting caller bytes to a struct. The two
  // headers take 8 + 12 = 20 bytes.
  ByteReader r(bytes);
  Blob b;
  if (!r.U8(b.head.bType) || !r.U8(b.head.bVersion) || !r.U16LE(b.head.reserved) || !r.U32LE(b.head.aiKeyAlg) ||
      !r.U32LE(b.rsa.magic) || !r.U32LE(b.rsa.bitlen) || !r.U32LE(b.rsa.pubexp))
    return std::nullopt;
  const bool priv = b.head.bType == PRIVATEKEYBLOB;
  // The type and the magic must agree, and bitlen is bounded before any size is computed from it.
  // CryptGenKey accepts the same range, so what it stores can be read back.
  if ((b.head.bType != PUBLICKEYBLOB && !priv) || b.rsa.magic != (priv ? RSA2_MAGIC : RSA1_MAGIC) ||
      b.rsa.bitlen < 384 || b.rsa.bitlen > 16384 || b.rsa.bitlen % 8 || b.rsa.pubexp == 0)
    return std::nullopt;
  // The modulus and d take the full width, the primes and CRT numbers half of it rounded up. 1024
  // bits give 128 and 64 bytes; 1032 bits give 129 and 65.
  const size_t full = b.rsa.bitlen / 8, half = (b.rsa.bitlen + 15) / 16;
  // Reads the next n bytes as one number, or returns null when the blob is too short. Numbers of a
  // private blob are marked secure, which is also what makes the parameter builder place its
  // copies in secure memory.
  auto num = [&](size_t n) -> Bn {
    ByteView v;
    if (!r.Bytes(n, v)) return nullptr;
    BIGNUM* x = priv ? BN_secure_new() : BN_new();
    if (x && !BN_lebin2bn(v.data(), int(v.size()), x)) {
      BN_clear_free(x);
      x = nullptr;
    }
    return Bn(x);
  };
  Bn n = num(full);
  Bn e(BN_new());
  if (!n || !e || !BN_set_word(e.get(), b.rsa.pubexp)) return std::nullopt;
  if (!priv) {
    // Trailing bytes make the blob invalid, for public and private keys alike.
    if (!r.empty()) return std::nullopt;
    b.key = RsaFromParts(n.get(), e.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  } else {
    // The declarators run left to right, so their order is the blob's layout and must match the
    // names array in PrivateBlobOf. A 1024-bit private blob is 20 + 128 + 5 * 64 + 128 = 596
    // bytes.
    Bn p = num(half), q = num(half), dp = num(half), dq = num(half), qinv = num(half), d = num(full);
    if (!p || !q || !dp || !dq || !qinv || !d || !r.empty()) return std::nullopt;
    b.key = RsaFromParts(n.get(), e.get(), d.get(), p.get(), q.get(), dp.get(), dq.get(), qinv.get());
  }
  if (!b.key) return std::nullopt;
  return b;
}

// The stored certificate or identity random of a key.
std::vector<uint8_t> StoredParam(const KeyObject& k, DWORD param) {
  // A persisted key is looked up in its container on every call, so a change made through another
  // handle or process is seen. An empty result covers both a value that was not set and a
  // container or slot that is gone.
  if (!k.persisted) return param == KP_CERTIFICATE ? k.cert : k.vid;
  auto c = LoadContainer(k.prov->folder, *k.prov->container);
  if (!c || !c->slot(k.spec).present) return {};
  return param == KP_CERTIFICATE ? c->slot(k.spec).cert : c->slot(k.spec).vid;
}

// The length of the DER element at p, read from its header (KP_CERTIFICATE
// comes without a length, as on Windows); 0 when the header is not one.
size_t DerLength(const BYTE* p) {
  if (p[0] != 0x30) return 0;
  // Short form: the second byte is the content length, so 30 45 gives 2 + 69 = 71.
  if (p[1] < 0x80) return 2 + p[1];
  // Long form: the low seven bits count the length bytes that follow. 30 82 03 10 has two of them,
  // len is 0x310 = 784, and the result is 2 + 2 + 784 = 788.
  size_t n = p[1] & 0x7F;
  // Zero length bytes would mean the indefinite form, which DER does not allow. The limit of three
  // is ample, as the caller refuses anything above kMaxCert.
  if (n == 0 || n > 3) return 0;
  size_t len = 0;
  for (size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
  return 2 + n + len;
}

}  // namespace

namespace plat::crypt {

EvpKey PrivateKeyFromBlob(ByteView blob) {
  auto b = ParseBlob(blob);
  // A well-formed public blob is refused as well, so a non-null result has its private part.
  if (!b || b->head.bType != PRIVATEKEYBLOB) return nullptr;
  // The key is a member of b, not a local variable, so it has to be moved explicitly.
  return std::move(b->key);
}

// The reverse of ParseBlob, with an empty result on failure. The order of names is the order of
// the numbers in the blob.
SecureBytes PrivateBlobOf(EVP_PKEY* k, DWORD spec) {
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,
                         OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                         OSSL_PKEY_PARAM_RSA_D};
  Bn e = BnParam(k, OSSL_PKEY_PARAM_RSA_E);
  Bn n = BnParam(k, OSSL_PKEY_PARAM_RSA_N);
  // The exponent must fit the 32-bit pubexp field, and ParseBlob accepts only bit lengths
  // divisible by 8, so a key that could not be read back is refused here.
  if (!e || !n || BN_num_bits(e.get()) > 32 || BN_num_bits(n.get()) % 8) return {};
  const DWORD bits = DWORD(BN_num_bits(n.get()));
  const size_t full = bits / 8, half = (bits + 15) / 16;
  SecureBytes out;
  ByteWriter<SecureBytes> w(out);
  w.U8(PRIVATEKEYBLOB);
  w.U8(CUR_BLOB_VERSION);
  w.U16LE(0);
  w.U32LE(AlgOfSpec(spec));
  w.U32LE(RSA2_MAGIC);
  w.U32LE(bits);
  w.U32LE(uint32_t(BN_get_word(e.get())));
  for (size_t i = 0; i < std::size(names); ++i) {
    Bn v = BnParam(k, names[i]);
    // Index 0 is the modulus and 6 is d, the two full-width numbers. Shorter values are padded
    // with zeros at the high end, because the reader relies on fixed widths.
    const size_t width = (i == 0 || i == 6) ? full : half;
    if (!v) return {};
    size_t at = out.size();
    out.resize(at + width);
    // Written straight into the wiping buffer: no copy elsewhere.
    if (BN_bn2lebinpad(v.get(), out.data() + at, int(width)) < 0) return {};
  }
  return out;
}

}  // namespace plat::crypt

CRYPT_API BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto p = Lookup<ProvObject>(prov, ERROR_INVALID_HANDLE);
    if (!p) return FALSE;
    if (!key) return Fail(ERROR_INVALID_PARAMETER);
    DWORD spec = SpecOfAlg(alg);
    if (!spec) return Fail(NTE_BAD_ALGID);
    // The upper half of flags is the key length: RSA1024BIT_KEY is 0x04000000, and shifted right
    // by 16 that is 0x400 = 1024. Zero selects the default of 1024.
    DWORD bits = flags >> 16;
    if (!bits) bits = 1024;
    if (bits < 384 || bits > 16384 || bits % 8 || (flags & 0xFFFF & ~CRYPT_EXPORTABLE)) return Fail(NTE_BAD_FLAGS);
    // Persist would refuse this as well, but testing here avoids generating a key that has nowhere
    // to go.
    if (!p->ephemeral && !p->container) return Fail(NTE_BAD_KEYSET);
    if (FailsHere("CryptGenKey")) return Fail(NTE_FAIL);
    EvpKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
    if (!k) return Fail(NTE_FAIL);
    bool exportable = flags & CRYPT_EXPORTABLE;
    // Stored before the handle is made, so a failed write leaves the caller without a handle to a
    // key that would later be missing.
    if (!Persist(*p, spec, k.get(), exportable)) return FALSE;
    PLAT_TRACE("crypt", "CryptGenKey spec %u bits %u", spec, bits);
    *key = NewKey(p, spec, std::move(k), !p->ephemeral, exportable, true);
    return TRUE;
  });
}

CRYPT_API BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD spec, HCRYPTKEY* key) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto p = Lookup<ProvObject>(prov, ERROR_INVALID_HANDLE);
    if (!p) return FALSE;
    if (!key) return Fail(ERROR_INVALID_PARAMETER);
    // Must precede slot(), which maps every value but AT_SIGNATURE to the exchange slot.
    if (spec != AT_SIGNATURE && spec != AT_KEYEXCHANGE) return Fail(NTE_BAD_KEY);
    if (!p->container) return Fail(NTE_NO_KEY);
    auto c = LoadContainer(p->folder, *p->container);
    // A container that cannot be loaded gives NTE_BAD_KEYSET, while a good container with an empty
    // slot gives NTE_NO_KEY, so callers can tell the two apart.
    if (!c) return Fail(NTE_BAD_KEYSET);
    const KeySlot& s = c->slot(spec);
    if (!s.present) return Fail(NTE_NO_KEY);
    EvpKey k = PrivateKeyFromBlob(s.key);
    if (!k) return Fail(NTE_BAD_KEYSET);
    *key = NewKey(p, spec, std::move(k), true, s.exportable, true);
    return TRUE;
  });
}

CRYPT_API BOOL CryptDestroyKey(HCRYPTKEY key) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (!Lookup<KeyObject>(key, ERROR_INVALID_HANDLE)) return FALSE;
    ReleaseHandle(key);
    return TRUE;
  });
}

CRYPT_API BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY expKey, DWORD blobType, DWORD flags, BYTE* data, DWORD* length) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto k = Lookup<KeyObject>(key, ERROR_INVALID_HANDLE);
    if (!k) return FALSE;
    if (expKey || flags) return Fail(NTE_BAD_FLAGS);
    // Private keys do not leave through this call, whatever the key's exportable flag says.
    if (blobType != PUBLICKEYBLOB) return Fail(NTE_BAD_TYPE);
    if (FailsHere("CryptExportKey")) return Fail(NTE_FAIL);
    Bn n = BnParam(k->pkey.get(), OSSL_PKEY_PARAM_RSA_N), e = BnParam(k->pkey.get(), OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e || BN_num_bits(e.get()) > 32) return Fail(NTE_BAD_KEY);
    // Rounds up to whole bytes, so a modulus of 1023 significant bits is written as 1024 bits in
    // 128 bytes.
    const DWORD bits = DWORD(BN_num_bits(n.get()) + 7) / 8 * 8;
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.U8(PUBLICKEYBLOB);
    w.U8(CUR_BLOB_VERSION);
    w.U16LE(0);
    w.U32LE(AlgOfSpec(k->spec));
    w.U32LE(RSA1_MAGIC);
    w.U32LE(bits);
    w.U32LE(uint32_t(BN_get_word(e.get())));
    std::vector<uint8_t> mod(bits / 8);
    BN_bn2lebinpad(n.get(), mod.data(), int(mod.size()));
    w.Bytes(mod);
    return PutBytes(out, data, length);
  });
}

CRYPT_API BOOL CryptImportKey(HCRYPTPROV prov, const BYTE* data, DWORD length, HCRYPTKEY pubKey, DWORD flags,
                              HCRYPTKEY* key) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto p = Lookup<ProvObject>(prov, ERROR_INVALID_HANDLE);
    if (!p) return FALSE;
    if (!data || !key) return Fail(ERROR_INVALID_PARAMETER);
    // pubKey would name a key that decrypts the blob; only plain blobs are taken.
    if (pubKey || (flags & ~CRYPT_EXPORTABLE)) return Fail(NTE_BAD_FLAGS);
    auto b = ParseBlob(ByteView(data, length));
    if (!b) return Fail(NTE_BAD_DATA);
    DWORD spec = SpecOfAlg(b->head.aiKeyAlg);
    if (!spec) return Fail(NTE_BAD_ALGID);
    // Public keys stay in memory even when the provider has a container, and they have no private
    // part, so CryptDecrypt and CryptSetKeyParam refuse them.
    if (b->head.bType == PUBLICKEYBLOB) {
      *key = NewKey(p, spec, std::move(b->key), false, true, false);
      return TRUE;
    }
    bool exportable = flags & CRYPT_EXPORTABLE;
    // Importing into a container replaces whatever key its slot for this spec held.
    if (!Persist(*p, spec, b->key.get(), exportable)) return FALSE;
    *key = NewKey(p, spec, std::move(b->key), !p->ephemeral, exportable, true);
    return TRUE;
  });
}

CRYPT_API BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto k = Lookup<KeyObject>(key, ERROR_INVALID_HANDLE);
    if (!k) return FALSE;
    if (flags) return Fail(NTE_BAD_FLAGS);
    auto dword = [&](DWORD v) { return PutBytes(ByteView(reinterpret_cast<const uint8_t*>(&v), sizeof v), data, length); };
    switch (param) {
      case KP_ALGID:
        return dword(AlgOfSpec(k->spec));
      case KP_KEYLEN:
        return dword(DWORD(EVP_PKEY_get_bits(k->pkey.get())));
      case KP_CERTIFICATE:
      case KP_VID_RANDOM: {
        auto v = StoredParam(*k, param);
        // A value stored with no bytes cannot be told from one that was not set; both give
        // NTE_NOT_FOUND.
        if (v.empty()) return Fail(NTE_NOT_FOUND);
        return PutBytes(v, data, length);
      }
      default:
        return Fail(NTE_BAD_TYPE);
    }
  });
}

CRYPT_API BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto k = Lookup<KeyObject>(key, ERROR_INVALID_HANDLE);
    if (!k) return FALSE;
    if (!data) return Fail(ERROR_INVALID_PARAMETER);
    if (flags) return Fail(NTE_BAD_FLAGS);
    std::vector<uint8_t> value;
    if (param == KP_CERTIFICATE) {
      // The certificate arrives without a length, so its own DER header supplies one, capped at
      // kMaxCert before the parser runs.
      size_t n = DerLength(data);
      const unsigned char* p = data;
      X509* x = (n && n <= kMaxCert) ? d2i_X509(nullptr, &p, long(n)) : nullptr;
      // d2i_X509 moves p past what it consumed, so this demands that the certificate fill exactly
      // the length its header claims. The parsed object serves only as a check; the raw bytes are
      // what is kept.
      bool whole = x && size_t(p - data) == n;
      X509_free(x);
      if (!whole) return Fail(CRYPT_E_ASN1_BADTAG);
      value.assign(data, data + n);
    } else if (param == KP_VID_RANDOM) {
      // Here data points to a blob structure, not to the bytes themselves as for KP_CERTIFICATE. A
      // blob of length 0 is accepted and clears the value.
      auto* blob = reinterpret_cast<const CRYPT_DATA_BLOB*>(data);
      if (blob->cbData > kMaxVid || (blob->cbData && !blob->pbData)) return Fail(NTE_BAD_LEN);
      value.assign(blob->pbData, blob->pbData + blob->cbData);
    } else {
      return Fail(NTE_BAD_TYPE);
    }
    if (!k->has_private) return Fail(NTE_BAD_KEY);
    if (!k->persisted) {
      (param == KP_CERTIFICATE ? k->cert : k->vid) = std::move(value);
      return TRUE;
    }
    const DWORD e = EditContainer(k->prov->folder, *k->prov->container, [&](Container& c) -> DWORD {
      KeySlot& s = c.slot(k->spec);
      // The slot may have been emptied since the handle was opened. Returning an error from the
      // change makes EditContainer fail with that code.
      if (!s.present) return NTE_BAD_KEYSET;
      (param == KP_CERTIFICATE ? s.cert : s.vid) = std::move(value);
      return 0;
    });
    return e ? Fail(e) : TRUE;
  });
}

CRYPT_API BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length,
                            DWORD bufferLength) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto k = Lookup<KeyObject>(key, ERROR_INVALID_HANDLE);
    if (!k) return FALSE;
    if (!length) return Fail(ERROR_INVALID_PARAMETER);
    if (hash) return Fail(NTE_BAD_HASH);
    if (!final || flags) return Fail(NTE_BAD_FLAGS);
    const size_t mod = ModulusBytes(k->pkey.get());
    // PKCS #1 v1.5 padding needs at least 11 bytes, so a 1024-bit key takes up to 128 - 11 = 117
    // bytes. Key lengths start at 384 bits, so the subtraction cannot wrap. The test also applies
    // to a size query.
    if (*length > mod - 11) return Fail(NTE_BAD_LEN);
    if (!data) {
      *length = DWORD(mod);
      return TRUE;
    }
    if (bufferLength < mod) {
      *length = DWORD(mod);
      return Fail(ERROR_MORE_DATA);
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k->pkey.get(), nullptr);
    // data is both input and output, so the cipher text is built in its own buffer and copied back
    // only on success.
    std::vector<uint8_t> out(mod);
    size_t outlen = mod;
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, out.data(), &outlen, data, *length) == 1 && outlen == mod;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return Fail(NTE_FAIL);
    // Only the cipher text is reversed; the plain text is passed to OpenSSL in the caller's order.
    auto le = ReverseBytes(out);
    std::memcpy(data, le.data(), mod);
    *length = DWORD(mod);
    return TRUE;
  });
}

CRYPT_API BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* length) {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto k = Lookup<KeyObject>(key, ERROR_INVALID_HANDLE);
    if (!k) return FALSE;
    if (!data || !length) return Fail(ERROR_INVALID_PARAMETER);
    if (hash) return Fail(NTE_BAD_HASH);
    if (!final || flags) return Fail(NTE_BAD_FLAGS);
    if (!k->has_private) return Fail(NTE_BAD_KEY);
    const size_t mod = ModulusBytes(k->pkey.get());
    // Exactly one RSA block is accepted, for example 128 bytes for a 1024-bit key.
    if (*length != mod) return Fail(NTE_BAD_DATA);
    std::vector<uint8_t> be = ReverseBytes(ByteView(data, mod));
    // The plain text is decrypted into a wiping buffer, so no copy stays behind in freed memory.
    SecureBytes out(mod);
    size_t outlen = mod;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k->pkey.get(), nullptr);
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, out.data(), &outlen, be.data(), be.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return Fail(NTE_BAD_DATA);
    // The plain text is shorter than the block it came from, so it fits in the caller's buffer.
    // The bytes after outlen still hold the old cipher text, and the new *length marks where the
    // result ends.
    std::memcpy(data, out.data(), outlen);
    *length = DWORD(outlen);
    return TRUE;
  });
}
