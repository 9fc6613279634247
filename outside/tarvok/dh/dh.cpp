// Diffie-Hellman over OpenSSL's big numbers: parameters with a safe prime,
// key pairs, and the shared value with the peer's value range-checked.
#include <plat/guard.h>
#include <tarvok/constants.h>
#include <tarvok/dh.h>
#include <tarvok/errors.h>

#include <openssl/bn.h>
#include <openssl/rand.h>

#include "internal/der.h"
#include "internal/dh.h"

namespace tarvok {

// Reads p and g from a DER SEQUENCE and checks their ranges. Both dh_keygen and KTO_CSP_DeriveKey
// go through here before calculating. Bytes after the SEQUENCE are refused, and d may hold
// rejected values when the result is false.
bool dh_domain(Bytes der, DhDomain& d) {
  DerReader outer(der);
  Bytes seq;
  if (!outer.read(0x30, seq) || !outer.at_end()) return false;
  DerReader r(seq);
  // A privateValueLength after g is accepted and not used.
  if (!r.read_uint(d.p) || !r.read_uint(d.g)) return false;
  // p odd and of at least 256 bits, 1 < g < p - 1.
  Bn pm1(BN_dup(d.p.get()));
  // The order in this chain matters: BN_sub_word turns the copy of p into p - 1, and the last
  // comparison needs that value. In small numbers, p = 23 would allow g from 2 to 21.
  return pm1 && BN_is_odd(d.p.get()) && BN_num_bits(d.p.get()) >= 256 && BN_sub_word(pm1.get(), 1) &&
         BN_cmp(d.g.get(), BN_value_one()) > 0 && BN_cmp(d.g.get(), pm1.get()) < 0;
}

// Accepts 32 to 1024 bytes, that is 256 to 8192 bits. The lower end matches the minimum in
// dh_domain.
int dh_paramgen(int pbytes, std::vector<uint8_t>& der) {
  if (pbytes < 32 || pbytes > 1024) return KTO_ERR_CSP_ARG;
  Bn p(BN_new()), g(BN_new());
  // The argument 1 asks for a safe prime, one where (p - 1) / 2 is prime as well. The search can
  // take long for large sizes.
  if (!p || !g || !BN_generate_prime_ex(p.get(), pbytes * 8, 1, nullptr, nullptr, nullptr) || !BN_set_word(g.get(), 2))
    return KTO_ERR_CSP_PARAMGEN;
  std::vector<uint8_t> body;
  if (!der_put_uint(body, p.get()) || !der_put_uint(body, g.get())) return KTO_ERR_CSP_PARAMGEN;
  // der is cleared after the steps that can fail, so an error leaves the caller's old content in
  // place.
  der.clear();
  der_put(der, 0x30, body);
  return 0;
}

int dh_keygen(Bytes params, SecureBytes& privateKey, std::vector<uint8_t>& publicKey) {
  DhDomain d;
  if (!dh_domain(params, d)) return KTO_ERR_CSP_DOMAIN;
  // top becomes p - 3 and the draw lies in [0, top), so adding 2 gives the range from 2 to p - 2.
  // With p = 23, top is 20, the draw is 0 to 19 and x is 2 to 21. x uses OpenSSL's secure
  // allocation because it is the private key; y is public.
  Bn x(BN_secure_new()), y(BN_new()), top(BN_dup(d.p.get()));
  BnCtx ctx(BN_CTX_new());
  // x uniform in [2, p - 2].
  if (!x || !y || !top || !ctx || !BN_sub_word(top.get(), 3) || !BN_priv_rand_range(x.get(), top.get()) ||
      !BN_add_word(x.get(), 2))
    return KTO_ERR_CSP_KEYGEN;
  // Marks x as secret, so that BN functions honouring the flag take their constant-time paths.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  if (!BN_mod_exp_mont_consttime(y.get(), d.g.get(), x.get(), d.p.get(), ctx.get(), nullptr)) return KTO_ERR_CSP_KEYGEN;
  // Both keys are written at the byte width of p, for example 256 bytes for a 2048-bit p, whatever
  // the size of the number itself.
  size_t plen = static_cast<size_t>(BN_num_bytes(d.p.get()));
  SecureBytes ybytes;
  if (!bn_fixed(x.get(), plen, privateKey) || !bn_fixed(y.get(), plen, ybytes)) return KTO_ERR_CSP_KEYGEN;
  publicKey.assign(ybytes.begin(), ybytes.end());
  return 0;
}

}  // namespace tarvok

using namespace tarvok;

// Computes peer^x mod p and returns that number as bytes. The domain, the private key and the
// peer's value are range-checked before the exponentiation, and out is written in the last step.
KTO_API int KTO_CSP_DeriveKey(KTO_BIN* out, const KTO_BIN* privateKey, const KTO_BIN* peerPublic, const KTO_BIN* params,
                              int algorithm) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!out || !privateKey || !peerPublic || !params) return KTO_ERR_CSP_ARG;
    if (algorithm != KTO_AGREE_DH) return KTO_ERR_CSP_KEY_KIND;
    DhDomain d;
    if (!dh_domain(view(params), d)) return KTO_ERR_CSP_DOMAIN;
    Bytes xb = view(privateKey), yb = view(peerPublic);
    if (xb.empty() || yb.empty()) return KTO_ERR_CSP_ARG;
    Bn x(BN_secure_new()), y(BN_bin2bn(yb.data(), static_cast<int>(yb.size()), nullptr)), pm1(BN_dup(d.p.get())),
        z(BN_secure_new());
    BnCtx ctx(BN_CTX_new());
    if (!x || !y || !pm1 || !z || !ctx || !BN_bin2bn(xb.data(), static_cast<int>(xb.size()), x.get()) ||
        !BN_sub_word(pm1.get(), 1))
      return KTO_ERR_CSP_MEMORY;
    // Accepts 2 to p - 2, the same range dh_keygen draws from.
    if (BN_cmp(x.get(), BN_value_one()) <= 0 || BN_cmp(x.get(), pm1.get()) >= 0) return KTO_ERR_CSP_KEY;
    // 1 < y < p - 1: the values 0, 1 and p - 1 (and beyond) force a known secret.
    if (BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), pm1.get()) >= 0) return KTO_ERR_CSP_PEER_VALUE;
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_exp_mont_consttime(z.get(), y.get(), x.get(), d.p.get(), ctx.get(), nullptr)) return KTO_ERR_CSP_KEY;
    // The result takes the full width of p, so a value with leading zero bytes has the same length
    // on both sides of the exchange.
    SecureBytes zb;
    if (!bn_fixed(z.get(), static_cast<size_t>(BN_num_bytes(d.p.get())), zb)) return KTO_ERR_CSP_KEY;
    return set_bin(out, Bytes(zb.data(), zb.size())) ? 0 : KTO_ERR_CSP_MEMORY;
  });
}
