// KCDSA (TTAK.KO-12.0001/R3), written from the standard; OpenSSL has no KCDSA.
//   public key   y = g^(x^-1 mod q) mod p
//   Z            = y mod 2^l   (l: the digest's block length in bits)
//   signing      W = g^k mod p, R = h(W), H = h(Z || M), E = (R xor H) mod q,
//                S = x (k - E) mod q
//   verifying    E = (R xor H) mod q, W' = y^S g^E mod p, h(W') == R
// When the digest is longer than q, R and H keep their last |q| bytes.
#include <plat/guard.h>
#include <tarvok/constants.h>
#include <tarvok/errors.h>
#include <tarvok/kcdsa.h>

#include <openssl/dsa.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "internal/hasher.h"
#include "internal/pkey.h"

namespace tarvok {
namespace {

Bn bn_new() { return Bn(BN_secure_new()); }

// Width of R and H in bytes: the digest length, cut to the length of q.
size_t tag_len(const KcdsaDomain& d, int digestId) {
  return std::min(digest_size(digestId), static_cast<size_t>(BN_num_bytes(d.q.get())));
}

bool hash_tail(int digestId, Bytes in, size_t keep, SecureBytes& out) {
  std::vector<uint8_t> h;
  if (!digest(digestId, in, h)) return false;
  out.assign(h.end() - static_cast<ptrdiff_t>(keep), h.end());
  plat::Wipe(h.data(), h.size());
  return true;
}

bool read_y(Bytes der, Bn& y) {
  DerReader r(der);
  return r.read_uint(y) && r.at_end();
}

bool domain_ok(const KcdsaDomain& d) {
  return d.p && d.q && d.g && BN_num_bits(d.q.get()) >= 128 && BN_cmp(d.q.get(), d.p.get()) < 0 && !BN_is_zero(d.g.get()) &&
         !BN_is_one(d.g.get()) && BN_cmp(d.g.get(), d.p.get()) < 0 && BN_is_odd(d.p.get());
}

// H = h(Z || data) cut to tag length, or the given digest.
bool message_tag(const KcdsaDomain& d, const BIGNUM* y, int digestId, Bytes data, bool hashGiven, SecureBytes& h) {
  size_t keep = tag_len(d, digestId);
  if (hashGiven) {
    if (data.size() < keep) return false;
    h.assign(data.end() - static_cast<ptrdiff_t>(keep), data.end());
    return true;
  }
  SecureBytes z;
  if (!kcdsa_z(y, digestId, z)) return false;
  auto hasher = make_hasher(digestId);
  if (!hasher) return false;
  hasher->update(z);
  hasher->update(data);
  SecureBytes full(hasher->size());
  if (!hasher->final(full.data())) return false;
  h.assign(full.end() - static_cast<ptrdiff_t>(keep), full.end());
  return true;
}

// E = (R xor H) mod q.
bool make_e(const KcdsaDomain& d, Bytes r, Bytes h, BN_CTX* ctx, Bn& e) {
  SecureBytes x(r.size());
  for (size_t i = 0; i < r.size(); ++i) x[i] = r[i] ^ h[i];
  e = bn_new();
  return e && BN_bin2bn(x.data(), static_cast<int>(x.size()), e.get()) && BN_nnmod(e.get(), e.get(), d.q.get(), ctx);
}

}  // namespace

bool kcdsa_domain(Bytes der, KcdsaDomain& d) {
  DerReader outer(der);
  Bytes seq;
  if (!outer.read(0x30, seq) || !outer.at_end()) return false;
  DerReader r(seq);
  // Further optional fields of the standard's parameter record (J, seed and
  // counter) are accepted and not used.
  return r.read_uint(d.p) && r.read_uint(d.q) && r.read_uint(d.g) && domain_ok(d);
}

bool kcdsa_encode_domain(const KcdsaDomain& d, std::vector<uint8_t>& out) {
  std::vector<uint8_t> body;
  if (!der_put_uint(body, d.p.get()) || !der_put_uint(body, d.q.get()) || !der_put_uint(body, d.g.get())) return false;
  out.clear();
  der_put(out, 0x30, body);
  return true;
}

bool kcdsa_z(const BIGNUM* y, int digestId, SecureBytes& z) {
  size_t l = digestId == KTO_DIGEST_SHA384 || digestId == KTO_DIGEST_SHA512 ? 128 : 64;
  if (digestId && !digest_size(digestId)) return false;
  SecureBytes full;
  size_t ylen = std::max(l, static_cast<size_t>(BN_num_bytes(y)));
  if (!bn_fixed(y, ylen, full)) return false;
  z.assign(full.end() - static_cast<ptrdiff_t>(l), full.end());
  return true;
}

int kcdsa_sign(const KcdsaDomain& d, Bytes privateKey, Bytes publicKey, int digestId, Bytes data, bool hashGiven,
               std::vector<uint8_t>& sig) {
  Bn x, y;
  if (!read_y(privateKey, x) || BN_is_zero(x.get()) || BN_cmp(x.get(), d.q.get()) >= 0) return KTO_ERR_CSP_KEY;
  if (!read_y(publicKey, y)) return KTO_ERR_CSP_KEY;
  BnCtx ctx(BN_CTX_secure_new());
  SecureBytes h;
  if (!ctx || !message_tag(d, y.get(), digestId, data, hashGiven, h)) return KTO_ERR_CSP_SIGN;
  const size_t keep = h.size();
  const size_t plen = static_cast<size_t>(BN_num_bytes(d.p.get()));
  for (int attempt = 0; attempt < 64; ++attempt) {
    Bn k = bn_new(), w = bn_new(), s = bn_new(), e;
    if (!k || !w || !s || !BN_priv_rand_range(k.get(), d.q.get())) return KTO_ERR_CSP_SIGN;
    if (BN_is_zero(k.get())) continue;
    SecureBytes wbytes, r;
    if (!BN_mod_exp_mont_consttime(w.get(), d.g.get(), k.get(), d.p.get(), ctx.get(), nullptr) || !bn_fixed(w.get(), plen, wbytes) ||
        !hash_tail(digestId, wbytes, keep, r) || !make_e(d, r, h, ctx.get(), e))
      return KTO_ERR_CSP_SIGN;
    // S = x (k - E) mod q
    if (!BN_mod_sub(s.get(), k.get(), e.get(), d.q.get(), ctx.get()) || !BN_mod_mul(s.get(), s.get(), x.get(), d.q.get(), ctx.get()))
      return KTO_ERR_CSP_SIGN;
    if (BN_is_zero(s.get())) continue;
    std::vector<uint8_t> body, rbits(r.size() + 1, 0);
    std::memcpy(rbits.data() + 1, r.data(), r.size());  // no unused bits
    der_put(body, 0x03, rbits);
    if (!der_put_uint(body, s.get())) return KTO_ERR_CSP_SIGN;
    sig.clear();
    der_put(sig, 0x30, body);
    return 0;
  }
  return KTO_ERR_CSP_SIGN;
}

int kcdsa_verify(const KcdsaDomain& d, Bytes publicKey, int digestId, Bytes data, bool hashGiven, Bytes sig) {
  Bn y;
  if (!read_y(publicKey, y) || BN_is_zero(y.get()) || BN_cmp(y.get(), d.p.get()) >= 0) return KTO_ERR_CSP_KEY;
  DerReader outer(sig);
  Bytes seq, rbits;
  Bn s;
  if (!outer.read(0x30, seq) || !outer.at_end()) return KTO_ERR_CSP_VERIFY;
  DerReader r(seq);
  if (!r.read(0x03, rbits) || !r.read_uint(s) || !r.at_end() || rbits.empty() || rbits[0] != 0) return KTO_ERR_CSP_VERIFY;
  Bytes rv = rbits.subspan(1);
  BnCtx ctx(BN_CTX_new());
  SecureBytes h;
  if (!ctx || !message_tag(d, y.get(), digestId, data, hashGiven, h)) return KTO_ERR_CSP_VERIFY;
  if (rv.size() != h.size() || BN_is_zero(s.get()) || BN_cmp(s.get(), d.q.get()) >= 0) return KTO_ERR_CSP_VERIFY;
  Bn e, a = bn_new(), b = bn_new();
  if (!a || !b || !make_e(d, rv, h, ctx.get(), e)) return KTO_ERR_CSP_VERIFY;
  // W' = y^S g^E mod p
  if (!BN_mod_exp(a.get(), y.get(), s.get(), d.p.get(), ctx.get()) || !BN_mod_exp(b.get(), d.g.get(), e.get(), d.p.get(), ctx.get()) ||
      !BN_mod_mul(a.get(), a.get(), b.get(), d.p.get(), ctx.get()))
    return KTO_ERR_CSP_VERIFY;
  SecureBytes wbytes, r2;
  if (!bn_fixed(a.get(), static_cast<size_t>(BN_num_bytes(d.p.get())), wbytes) || !hash_tail(digestId, wbytes, h.size(), r2))
    return KTO_ERR_CSP_VERIFY;
  return CRYPTO_memcmp(r2.data(), rv.data(), rv.size()) == 0 ? 0 : KTO_ERR_CSP_VERIFY;
}

int kcdsa_keygen(const KcdsaDomain& d, SecureBytes& privateKey, std::vector<uint8_t>& publicKey) {
  BnCtx ctx(BN_CTX_secure_new());
  Bn x = bn_new(), xi = bn_new(), y = bn_new();
  if (!ctx || !x || !xi || !y) return KTO_ERR_CSP_MEMORY;
  do {
    if (!BN_priv_rand_range(x.get(), d.q.get())) return KTO_ERR_CSP_KEYGEN;
  } while (BN_is_zero(x.get()));
  if (!BN_mod_inverse(xi.get(), x.get(), d.q.get(), ctx.get()) ||
      !BN_mod_exp_mont_consttime(y.get(), d.g.get(), xi.get(), d.p.get(), ctx.get(), nullptr))
    return KTO_ERR_CSP_KEYGEN;
  std::vector<uint8_t> xder;
  publicKey.clear();
  if (!der_put_uint(xder, x.get()) || !der_put_uint(publicKey, y.get())) return KTO_ERR_CSP_KEYGEN;
  privateKey.assign(xder.begin(), xder.end());
  plat::Wipe(xder.data(), xder.size());
  return 0;
}

int kcdsa_paramgen(int pbytes, KcdsaDomain& d) {
  // p, q and a generator of the order-q subgroup, made by OpenSSL's FIPS 186
  // generator: q of 160 bits with a 1024-bit p, 256 bits with a 2048-bit p.
  if (pbytes != 128 && pbytes != 256) return KTO_ERR_CSP_ARG;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), pbytes * 8) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx.get(), pbytes == 128 ? 160 : 256) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_md_props(ctx.get(), pbytes == 128 ? "SHA1" : "SHA256", nullptr) != 1 ||
      EVP_PKEY_paramgen(ctx.get(), &raw) != 1)
    return KTO_ERR_CSP_PARAMGEN;
  Pkey params(raw);
  BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
  if (EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_FFC_P, &p) != 1 || EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_FFC_Q, &q) != 1 ||
      EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_FFC_G, &g) != 1) {
    BN_free(p);
    BN_free(q);
    BN_free(g);
    return KTO_ERR_CSP_PARAMGEN;
  }
  d.p.reset(p);
  d.q.reset(q);
  d.g.reset(g);
  return 0;
}

}  // namespace tarvok

KTO_API int KTO_CSP_KCDSA_ComputeZ(KTO_BIN* z, int digestId, const KTO_BIN* publicKey, const KTO_BIN* domainParams) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!z || !publicKey) return KTO_ERR_CSP_ARG;
    if (digestId && !tarvok::digest_size(digestId)) return KTO_ERR_CSP_DIGEST_ID;
    if (domainParams && domainParams->length) {
      tarvok::KcdsaDomain d;
      if (!tarvok::kcdsa_domain(tarvok::view(domainParams), d)) return KTO_ERR_CSP_DOMAIN;
    }
    tarvok::Bn y;
    if (!tarvok::read_y(tarvok::view(publicKey), y)) return KTO_ERR_CSP_KEY;
    tarvok::SecureBytes out;
    if (!tarvok::kcdsa_z(y.get(), digestId, out)) return KTO_ERR_CSP_KEY;
    return tarvok::set_bin(z, out) ? 0 : KTO_ERR_CSP_MEMORY;
  });
}
