// Password-based encryption: key derivation (PBKDF2, PBKDF1, the PKCS #12
// derivation) and the scheme structures around it.
#include "pkcs5/pbe.h"
#include "internal/owners.h"

#include <tarvok/asn1.h>
#include <tarvok/der.h>
#include <tarvok/envelope_pdu.h>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace tarvok::pbe {
namespace {

// Counts come from outside: beyond this a key takes too long to derive to be
// anyone's real key, and would only hold the caller up.
constexpr int kMaxIterations = 1000000;

// One cipher as both directions use it. The key and iv sizes are in bytes; they set how much is
// derived or drawn, and must equal what OpenSSL reports for the name, or Crypt refuses. Rows with
// code 0 can be found by identifier when decrypting but cannot be chosen for encryption.
struct CipherRow {
  int code;        // PBES2 cipher code
  int oidNumber;   // toolkit identifier number
  const char* evp; // OpenSSL name
  size_t key, iv;
};
// The PBES2 ciphers; code 1 is SEED as 9 is (it is what {5, 1, 1} names).
const CipherRow kCiphers[] = {
    {KTO_PBES2_SEED, 269, "SEED-CBC", 16, 16},         {KTO_PBES2_SEED_DEFAULT, 269, "SEED-CBC", 16, 16},
    {KTO_PBES2_ARIA128, 258, "ARIA-128-CBC", 16, 16},  {KTO_PBES2_DES3, 22, "DES-EDE3-CBC", 24, 8},
    {KTO_PBES2_AES128, 357, "AES-128-CBC", 16, 16},    {KTO_PBES2_AES256, 221, "AES-256-CBC", 32, 16},
    {0, 19, "DES-CBC", 8, 8},                          {0, 222, "ARIA-192-CBC", 24, 16},
    {0, 223, "ARIA-256-CBC", 32, 16},                  {0, 220, "AES-192-CBC", 24, 16},
};

// Compares the identifier's content bytes with the toolkit's own; a number the toolkit does not
// know matches nothing.
bool Is(Bytes a, int number) {
  const KTO_OID* o = KTO_ASN_GetOID(number);
  return o && a.size() == o->length && std::equal(a.begin(), a.end(), o->data);
}
Bytes OidOf(int number) {
  const KTO_OID* o = KTO_ASN_GetOID(number);
  return o ? Bytes(o->data, o->length) : Bytes();
}

// Code 0 is refused outright, since it would otherwise match the first row without a code,
// DES-CBC.
const CipherRow* CipherByCode(int code) {
  for (const auto& c : kCiphers)
    if (c.code == code && code != 0) return &c;
  return nullptr;
}
// The first match wins. Number 269 stands in two rows, so a SEED file is reported as
// KTO_PBES2_SEED, not KTO_PBES2_SEED_DEFAULT.
const CipherRow* CipherByOid(Bytes oid) {
  for (const auto& c : kCiphers)
    if (Is(oid, c.oidNumber)) return &c;
  return nullptr;
}


// One CBC pass with PKCS #7 padding.
int Crypt(const char* name, Bytes key, Bytes iv, Bytes in, bool enc, plat::SecureBytes& out) {
  // The fetch fails when no loaded provider has the cipher; in OpenSSL 3, DES-CBC and SEED-CBC
  // live in the legacy provider.
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const int failure = enc ? KTO_PKCS5_ERR_ENCRYPT : KTO_PKCS5_ERR_DECRYPT;
  if (!cipher || !ctx) return failure;
  // OpenSSL takes bare pointers and reads as many bytes as the cipher needs, so the lengths are
  // checked before it sees them.
  if (static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get())) != key.size() ||
      static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher.get())) != iv.size())
    return failure;
  // Keeps the length, and the padded output's length, within the int that OpenSSL counts in.
  if (in.size() > INT32_MAX - 64) return failure;
  if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), enc ? 1 : 0, nullptr) != 1) return failure;
  // Padding adds at most one block, 16 bytes here, so 32 spare bytes suffice: 5 bytes under AES
  // become 16 in a 37-byte buffer.
  out.assign(in.size() + 32, 0);
  int n1 = 0, n2 = 0;
  // Empty input goes straight to the final step, which writes a full block of padding when
  // encrypting and fails when decrypting.
  if ((!in.empty() && EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1) ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    // The update may already have written plaintext before the padding proved wrong; the caller
    // must not get that part.
    out.clear();
    return failure;
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return 0;
}

// An absent PRF means PBKDF2's default, HMAC-SHA-1. Otherwise the identifier must be kPrefix and
// one more byte, and that byte picks the row: 0x09 gives SHA256. Null means the PRF is not
// supported.
const EVP_MD* PrfDigest(Bytes prfOid) {
  static const struct {
    uint8_t last;
    const char* name;
  } kPrfs[] = {{0x07, "SHA1"}, {0x08, "SHA224"}, {0x09, "SHA256"}, {0x0a, "SHA384"}, {0x0b, "SHA512"}};
  if (prfOid.empty()) return EVP_sha1();
  static const uint8_t kPrefix[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02};
  if (prfOid.size() != sizeof(kPrefix) + 1 || !std::equal(kPrefix, kPrefix + sizeof(kPrefix), prfOid.begin()))
    return nullptr;
  for (const auto& p : kPrfs)
    if (p.last == prfOid.back()) return EVP_get_digestbyname(p.name);
  return nullptr;
}

int Pbkdf2(Bytes password, Bytes salt, int iterations, const EVP_MD* md, size_t length, plat::SecureBytes& key) {
  key.assign(length, 0);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                        salt.data(), static_cast<int>(salt.size()), iterations, md, static_cast<int>(length),
                        key.data()) != 1)
    return KTO_PKCS5_ERR_KDF;
  return 0;
}

// PBKDF1 with SHA-1: T = SHA-1^c (P || S), 20 bytes.
int Pbkdf1Sha1(Bytes password, Bytes salt, int iterations, plat::SecureBytes& t) {
  t.assign(20, 0);
  // The joined input contains the password, so it too sits in a wiping buffer.
  plat::SecureBytes first(password.begin(), password.end());
  first.insert(first.end(), salt.begin(), salt.end());
  unsigned int n = 0;
  if (EVP_Digest(first.data(), first.size(), t.data(), &n, EVP_sha1(), nullptr) != 1) return KTO_PKCS5_ERR_KDF;
  // The hash above was the first round, so the loop starts at 1: a count of 2048 runs 2047 more.
  for (int i = 1; i < iterations; ++i)
    if (EVP_Digest(t.data(), t.size(), t.data(), &n, EVP_sha1(), nullptr) != 1) return KTO_PKCS5_ERR_KDF;
  return 0;
}

// The PKCS #12 derivation (id 1 key, 2 IV) with SHA-1; the password as
// single-byte characters widened to BMP, as PKCS #12 asks.
int P12Derive(Bytes password, Bytes salt, int iterations, int id, size_t length, plat::SecureBytes& out) {
  out.assign(length, 0);
  plat::SecureString pw(reinterpret_cast<const char*>(password.data()), password.size());
  if (PKCS12_key_gen_asc(pw.c_str(), static_cast<int>(pw.size()), const_cast<unsigned char*>(salt.data()),
                         static_cast<int>(salt.size()), id, iterations, static_cast<int>(length), out.data(),
                         EVP_sha1()) != 1)
    return KTO_PKCS5_ERR_KDF;
  return 0;
}

// SEQUENCE { salt OCTET STRING, iterationCount INTEGER }: the PBES1 and PKCS #12 parameters.
bool SaltAndCount(Bytes params, Bytes& salt, int& iterations) {
  // Refuses trailing bytes, an empty salt and a count outside 1 to kMaxIterations, so that no
  // derivation starts on them. The salt is assigned last, only once all else has passed;
  // iterations may be changed even on failure.
  der::Reader top(params);
  der::Tlv seq, s, c;
  if (!top.Expect(der::kSequence, seq) || !top.empty()) return false;
  der::Reader r(seq.content);
  return r.Expect(der::kOctetString, s) && r.Expect(der::kInteger, c) && r.empty() && der::SmallInt(c.content, iterations) &&
         iterations >= 1 && iterations <= kMaxIterations && !s.content.empty() && (salt = s.content, true);
}

void Put(std::vector<uint8_t>& out, uint8_t tag, Bytes content) { der::Append(out, tag, content); }
// An empty part adds nothing to the body, which is how Encrypt leaves out the default PRF.
std::vector<uint8_t> Seq(std::initializer_list<Bytes> parts) {
  std::vector<uint8_t> body, out;
  for (Bytes p : parts) body.insert(body.end(), p.begin(), p.end());
  Put(out, der::kSequence, body);
  return out;
}
std::vector<uint8_t> Oid(int number) {
  std::vector<uint8_t> v;
  Put(v, der::kOid, OidOf(number));
  return v;
}
// Writes the shortest DER INTEGER for a value that is not negative. Leading zero bytes are skipped
// but the last byte is kept, so 0 is one byte and 2048 is 08 00. A set top bit would read as a
// minus sign, so 128 becomes 00 80.
std::vector<uint8_t> Int(int value) {
  std::vector<uint8_t> c;
  for (int shift = 24; shift >= 0; shift -= 8)
    if (!c.empty() || (value >> shift) != 0 || shift == 0) c.push_back(static_cast<uint8_t>(value >> shift));
  if (c[0] & 0x80) c.insert(c.begin(), 0);
  std::vector<uint8_t> v;
  Put(v, der::kInteger, c);
  return v;
}
std::vector<uint8_t> Octets(Bytes b) {
  std::vector<uint8_t> v;
  Put(v, der::kOctetString, b);
  return v;
}

// The count for new encryptions; it has to stay within kMaxIterations, or Decrypt would refuse
// what Encrypt wrote.
constexpr int kIterations = 2048;

// Decodes the outer parameters, then the PBKDF2 parameters inside them, and settles PRF, cipher,
// IV and key length before deriving the key, which is the costly step.
int DecryptPbes2(Bytes params, Bytes password, Bytes data, plat::SecureBytes& out, int& cipherCode) {
  KTO_BIN in{static_cast<uint32_t>(params.size()), const_cast<uint8_t*>(params.data())};
  void* p = nullptr;
  if (params.empty() || KTO_ASN_DecodePDU(&p, &in, KTO_PDU_PBES2_PARAMS) != 0) return KTO_PKCS5_ERR_PARAMETERS;
  // This owner and kdf below free the decoded structures on every return; pp and kp point into
  // them.
  std::unique_ptr<void, void (*)(void*)> pbes2(p, [](void* x) { KTO_ASN_FreePDU(x, KTO_PDU_PBES2_PARAMS); });
  auto* pp = static_cast<KTO_PBES2Params*>(p);
  if (!Is(Bytes(pp->keyDerivationFunc.algorithm.data, pp->keyDerivationFunc.algorithm.length), 67))
    return KTO_PKCS5_ERR_SCHEME;
  void* k = nullptr;
  if (pp->keyDerivationFunc.parameters.length == 0 ||
      KTO_ASN_DecodePDU(&k, &pp->keyDerivationFunc.parameters, KTO_PDU_PBKDF2_PARAMS) != 0)
    return KTO_PKCS5_ERR_PARAMETERS;
  std::unique_ptr<void, void (*)(void*)> kdf(k, [](void* x) { KTO_ASN_FreePDU(x, KTO_PDU_PBKDF2_PARAMS); });
  auto* kp = static_cast<KTO_PBKDF2Params*>(k);
  // PBKDF2 lets the salt be given directly or by naming a source; only a direct salt is taken.
  if (!kp->saltSpecified) return KTO_PKCS5_ERR_SALT;
  if (kp->iterations > kMaxIterations) return KTO_PKCS5_ERR_PARAMETERS;
  const EVP_MD* md = PrfDigest(Bytes(kp->prf.algorithm.data, kp->prf.algorithm.length));
  if (!md) return KTO_PKCS5_ERR_SCHEME;
  const CipherRow* c = CipherByOid(Bytes(pp->encryptionScheme.algorithm.data, pp->encryptionScheme.algorithm.length));
  if (!c) return KTO_PKCS5_ERR_ENCRYPTION_SCHEME;
  der::Reader ivr(Bytes(pp->encryptionScheme.parameters.data, pp->encryptionScheme.parameters.length));
  der::Tlv iv;
  if (!ivr.Expect(der::kOctetString, iv) || !ivr.empty() || iv.content.size() != c->iv) return KTO_PKCS5_ERR_PARAMETERS;
  // A key length of 0 counts as not stated. A stated one must fit the cipher: 16 with AES-256,
  // which needs 32, is refused.
  if (kp->keyLength != 0 && static_cast<size_t>(kp->keyLength) != c->key) return KTO_PKCS5_ERR_PARAMETERS;
  plat::SecureBytes key;
  int rc = Pbkdf2(password, Bytes(kp->salt.data, kp->salt.length), kp->iterations, md, c->key, key);
  if (rc != 0) return rc;
  // Set before decryption, so the caller learns the cipher even if Crypt fails; AES-192, which has
  // no code, gives 0.
  cipherCode = c->code ? c->code : 0;
  return Crypt(c->evp, key, iv.content, data, false, out);
}

}  // namespace

// Draws a fresh salt, derives the key, writes the scheme's AlgorithmIdentifier to algorithm and
// encrypts into out. The identifier and parameters in algorithm are what Decrypt needs back, so
// the two functions must derive alike. algorithm is filled before Crypt runs, so it counts only
// when the result is 0.
int Encrypt(int pbeAlg, int cipherCode, int kdf, Bytes password, Bytes data, std::vector<uint8_t>& algorithm,
            plat::SecureBytes& out) {
  if (password.empty()) return KTO_PKCS5_ERR_ARGUMENT;
  uint8_t salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return KTO_PKCS5_ERR_ENCRYPT;
  plat::SecureBytes key, iv;
  int rc;
  switch (pbeAlg) {
    case KTO_PBE_PBES2: {
      const CipherRow* c = CipherByCode(cipherCode);
      if (!c) return KTO_PKCS5_ERR_ENCRYPTION_SCHEME;
      // Here 1 selects HMAC-SHA-1 and 2 HMAC-SHA-256.
      if (kdf != 1 && kdf != 2) return KTO_PKCS5_ERR_SCHEME;
      iv.assign(c->iv, 0);
      if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) return KTO_PKCS5_ERR_ENCRYPT;
      if ((rc = Pbkdf2(password, salt, kIterations, kdf == 2 ? EVP_sha256() : EVP_sha1(), c->key, key)) != 0)
        return rc;
      // The default PRF (HMAC-SHA-1) is left out, as DER asks.
      std::vector<uint8_t> prf = kdf == 2 ? Seq({Oid(69), std::vector<uint8_t>{0x05, 0x00}}) : std::vector<uint8_t>();
      // Salt, count and PRF go into the derivation's parameters and the IV into the cipher's; the
      // PBES2 identifier then wraps both.
      auto kdfAlg = Seq({Oid(67), Seq({Octets(salt), Int(kIterations), prf})});
      auto encAlg = Seq({Oid(c->oidNumber), Octets(iv)});
      algorithm = Seq({Oid(66), Seq({kdfAlg, encAlg})});
      return Crypt(c->evp, key, iv, data, true, out);
    }
    case KTO_PBE_SHA1_DES:
    case KTO_PBE_SHA1_SEED: {
      plat::SecureBytes t;
      // PBES1 salts are eight bytes, so only the first half of the random salt is used and
      // written.
      Bytes s(salt, 8);
      if ((rc = Pbkdf1Sha1(password, s, kIterations, t)) != 0) return rc;
      const char* evp;
      if (pbeAlg == KTO_PBE_SHA1_DES) {
        evp = "DES-CBC";
        // Of the 20 derived bytes, 0 to 7 are the key and 8 to 15 the IV; the last four are not
        // used.
        key.assign(t.begin(), t.begin() + 8);
        iv.assign(t.begin() + 8, t.begin() + 16);
      } else {
        // The IV is the SHA-1 of the last four derived bytes, cut to 16.
        evp = "SEED-CBC";
        // SEED's key takes bytes 0 to 15, which leaves only 16 to 19 to make the IV from.
        key.assign(t.begin(), t.begin() + 16);
        uint8_t h[20];
        unsigned int n = 0;
        if (EVP_Digest(t.data() + 16, 4, h, &n, EVP_sha1(), nullptr) != 1) return KTO_PKCS5_ERR_KDF;
        iv.assign(h, h + 16);
      }
      algorithm = Seq({Oid(pbeAlg == KTO_PBE_SHA1_DES ? 70 : 279), Seq({Octets(s), Int(kIterations)})});
      return Crypt(evp, key, iv, data, true, out);
    }
    case KTO_PBE_P12_SHA1_DES3: {
      // Password, salt and count are the same in both calls; only the id and the length, 24 for
      // the key and 8 for the IV, set them apart.
      if ((rc = P12Derive(password, salt, kIterations, 1, 24, key)) != 0 ||
          (rc = P12Derive(password, salt, kIterations, 2, 8, iv)) != 0)
        return rc;
      algorithm = Seq({Oid(74), Seq({Octets(salt), Int(kIterations)})});
      return Crypt("DES-EDE3-CBC", key, iv, data, true, out);
    }
    default: return KTO_PKCS5_ERR_SCHEME;
  }
}

// Picks the scheme by identifier and repeats Encrypt's derivation with the salt and count from
// params. pbeAlg is set before the parameters are read, so a known scheme is reported even when
// decryption fails; an unknown one leaves it untouched.
int Decrypt(Bytes oid, Bytes params, Bytes password, Bytes data, plat::SecureBytes& out, int& pbeAlg,
            int& cipherCode) {
  cipherCode = 0;
  if (Is(oid, 66)) {
    pbeAlg = KTO_PBE_PBES2;
    return DecryptPbes2(params, password, data, out, cipherCode);
  }
  Bytes salt;
  int iterations = 0;
  plat::SecureBytes key, iv;
  int rc;
  if (Is(oid, 70) || Is(oid, 279)) {
    pbeAlg = Is(oid, 70) ? KTO_PBE_SHA1_DES : KTO_PBE_SHA1_SEED;
    if (!SaltAndCount(params, salt, iterations)) return KTO_PKCS5_ERR_PARAMETERS;
    plat::SecureBytes t;
    if ((rc = Pbkdf1Sha1(password, salt, iterations, t)) != 0) return rc;
    if (pbeAlg == KTO_PBE_SHA1_DES) {
      // The same split as in Encrypt; a change to one side alone would make existing data
      // unreadable.
      key.assign(t.begin(), t.begin() + 8);
      iv.assign(t.begin() + 8, t.begin() + 16);
      return Crypt("DES-CBC", key, iv, data, false, out);
    }
    key.assign(t.begin(), t.begin() + 16);
    uint8_t h[20];
    unsigned int n = 0;
    if (EVP_Digest(t.data() + 16, 4, h, &n, EVP_sha1(), nullptr) != 1) return KTO_PKCS5_ERR_KDF;
    iv.assign(h, h + 16);
    return Crypt("SEED-CBC", key, iv, data, false, out);
  }
  if (Is(oid, 74)) {
    pbeAlg = KTO_PBE_P12_SHA1_DES3;
    if (!SaltAndCount(params, salt, iterations)) return KTO_PKCS5_ERR_PARAMETERS;
    // The ids and lengths must match Encrypt's, 1 and 24 for the key, 2 and 8 for the IV.
    if ((rc = P12Derive(password, salt, iterations, 1, 24, key)) != 0 ||
        (rc = P12Derive(password, salt, iterations, 2, 8, iv)) != 0)
      return rc;
    return Crypt("DES-EDE3-CBC", key, iv, data, false, out);
  }
  return KTO_PKCS5_ERR_SCHEME;
}

}  // namespace tarvok::pbe
