// Password-based keys: password-encrypted private keys over the toolkit's
// PKCS #8 calls, and PBKDF1 decryption of data that servers encrypted under a
// password.
#include <OskelPKIX_QM.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/cipher.h>
#include <tarvok/digest.h>
#include <tarvok/envelope_pdu.h>
#include <tarvok/pkcs5.h>
#include <tarvok/pkcs8.h>
#include <plat/guard.h>
#include <plat/secure.h>

#include <tarvok/der.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "frame/frame.h"

namespace oskel::pbe {
namespace {

using Bytes = std::span<const uint8_t>;

// A password text as the toolkit takes it: its bytes without the terminator.
// The buffer is the caller's; nothing is copied.
KTO_BIN PasswordBin(const char* password) {
  // strlen needs a non-null text, so the exports test the password before they call this. The
  // result is valid only as long as the caller's text.
  return KTO_BIN{static_cast<uint32_t>(std::strlen(password)),
                 reinterpret_cast<unsigned char*>(const_cast<char*>(password))};
}

// A null record and one without data both become an empty span, so callers need to test only the
// size.
Bytes View(const KTO_BIN* b) { return (b && b->data) ? Bytes(b->data, b->length) : Bytes(); }

// A number the toolkit has no OID for matches nothing. Lengths are compared first, so memcmp stays
// within both buffers.
bool IsOid(const KTO_BIN& oid, int number) {
  const KTO_OID* o = KTO_ASN_GetOID(number);
  return o && oid.length == o->length && std::memcmp(oid.data, o->data, o->length) == 0;
}

// A decoded PDU released with its type.
template <int Type, class T>
struct Pdu {
  T* p = nullptr;
  ~Pdu() { KTO_ASN_FreePDU(p, Type); }
  // Call it once per object: a second call would overwrite p and lose the first PDU. p is stored
  // even when decoding fails, so the destructor gets whatever the decoder left.
  int Decode(const KTO_BIN* in) {
    void* v = nullptr;
    int rc = KTO_ASN_DecodePDU(&v, in, Type);
    p = static_cast<T*>(v);
    return rc;
  }
};

// The working record of one parsed parameter set.
struct Pbes2Param {
  int parsed = 0;
  tarvok::OwnedBin salt;
  int iterations = 0;
  int keyLength = 0;
  int kdfPresent = 0;
  int cipherId = 0;
  KTO_CIPHER_PARAM cipher{};
  tarvok::OwnedBin iv;
};

// ivLength counts only for schemes whose parameters are a bare IV; RC2 and RC5 have parameter
// structures of their own.
struct SchemeRow {
  int oidNumber, cipherId, ivLength;
};
const SchemeRow kSchemes[] = {{71, KTO_CIPHER_DES, 8}, {22, KTO_CIPHER_DES3, 8},  {72, KTO_CIPHER_RC2, 8},
                              {73, KTO_CIPHER_RC5, 8}, {269, KTO_CIPHER_SEED, 16}, {258, KTO_CIPHER_ARIA, 16},
                              {357, 1, 16}};
constexpr int kPbkdf1Iterations = 100;
constexpr size_t kPbkdf1Salt = 8;
constexpr size_t kPbkdf1Key = 16;

// Versions 58, 120 and 160 are codes, not sizes: 160 means 40 effective key bits. Other versions
// are the bit count itself, so 256 gives 256, and a missing version means 32.
int RC2Bits(const KTO_RC2CBCParams& p) {
  if (!p.versionPresent) return 32;
  switch (p.version) {
    case 58: return 128;
    case 120: return 64;
    case 160: return 40;
    default: return p.version;
  }
}

// PBKDF1 with SHA-1: T = SHA-1 (password || salt[0..8]), then 99 more times
// T = SHA-1 (T); the key is T's first 16 bytes.
int Pbkdf1(Bytes password, Bytes salt, plat::SecureBytes& key) {
  // The salt must hold at least eight bytes, which Pbkdf1Decrypt checks before the call; bytes
  // after the eighth are ignored.
  plat::SecureBytes t(password.begin(), password.end());
  t.insert(t.end(), salt.begin(), salt.begin() + kPbkdf1Salt);
  // Pass 0 hashes password and salt, passes 1 to 99 the 20-byte digest before them. The input
  // record is rebuilt each time because t's size and buffer can change.
  for (int i = 0; i < kPbkdf1Iterations; ++i) {
    KTO_HASH_CTX* h = nullptr;
    KTO_BIN in{static_cast<uint32_t>(t.size()), t.data()}, out{};
    if (KTO_CSP_HashInit(&h, KTO_DIGEST_SHA1) != 0) return KTO_PKCS5_ERR_KDF;
    // After a failed update no final step follows, so the context has to be freed by hand.
    if (KTO_CSP_HashUpdate(h, &in) != 0) {
      KTO_CSP_HashFree(h);
      return KTO_PKCS5_ERR_KDF;
    }
    // The final step releases the context whatever it answers.
    if (KTO_CSP_HashFinal(h, &out) != 0) return KTO_PKCS5_ERR_KDF;
    t.assign(out.data, out.data + out.length);
    KTO_BIN_Reset(&out);
  }
  key.assign(t.begin(), t.begin() + kPbkdf1Key);
  return 0;
}

// Unwraps the algorithm identifier layer by layer (PBES2, then key derivation, then cipher
// parameters), derives the key with Pbkdf1 and decrypts into out. The salt comes from a PBKDF2
// parameter structure although the derivation is PBKDF1. The PDU holders release their structures
// on every return.
int Pbkdf1Decrypt(KTO_ENC_PRIVKEY_INFO* info, KTO_BIN* out, const KTO_BIN* algorithmIdentifier,
                  const KTO_BIN* encrypted, const KTO_BIN* password) {
  Pdu<KTO_PDU_ALGORITHM_IDENTIFIER, KTO_AlgorithmIdentifier> alg;
  int rc = alg.Decode(algorithmIdentifier);
  if (rc != 0) return rc;
  // Number 357 is accepted as the outer algorithm and is also a cipher row in kSchemes; in both
  // cases the parameters are decoded as PBES2.
  if (!IsOid(alg.p->algorithm, 66) && !IsOid(alg.p->algorithm, 279) && !IsOid(alg.p->algorithm, 357))
    return KTO_PKCS5_ERR_SCHEME;
  Pbes2Param param;
  Pdu<KTO_PDU_PBES2_PARAMS, KTO_PBES2Params> pbes2;
  if ((rc = pbes2.Decode(&alg.p->parameters)) != 0) return rc;
  param.parsed = 1;
  if (pbes2.p->keyDerivationFunc.parameters.length == 0) return KTO_PKCS5_ERR_PARAMETERS;
  Pdu<KTO_PDU_PBKDF2_PARAMS, KTO_PBKDF2Params> kdf;
  if ((rc = kdf.Decode(&pbes2.p->keyDerivationFunc.parameters)) != 0) return rc;
  if (!kdf.p->saltSpecified) return KTO_PKCS5_ERR_SALT;
  if (param.salt.Set(View(&kdf.p->salt)) != 0) return KTO_PKCS5_ERR_MEMORY;
  param.iterations = kdf.p->iterations;
  param.keyLength = kdf.p->keyLength;
  param.kdfPresent = 1;

  const SchemeRow* scheme = nullptr;
  for (const auto& s : kSchemes)
    if (IsOid(pbes2.p->encryptionScheme.algorithm, s.oidNumber)) scheme = &s;
  if (!scheme) return KTO_PKCS5_ERR_ENCRYPTION_SCHEME;
  param.cipherId = scheme->cipherId;
  param.cipher.mode = KTO_MODE_CBC;
  param.cipher.padding = KTO_PAD_PKCS7;
  const KTO_BIN& schemeParams = pbes2.p->encryptionScheme.parameters;
  if (schemeParams.length == 0) return KTO_PKCS5_ERR_PARAMETERS;
  if (scheme->cipherId == KTO_CIPHER_RC2) {
    Pdu<KTO_PDU_RC2_CBC_PARAMS, KTO_RC2CBCParams> rc2;
    if ((rc = rc2.Decode(&schemeParams)) != 0) return rc;
    param.cipher.algParam = RC2Bits(*rc2.p);
    // rc2 is released at the end of this block, but the IV is needed until the decryption, so it
    // goes into param.
    if (param.iv.Set(View(&rc2.p->iv)) != 0) return KTO_PKCS5_ERR_MEMORY;
  } else if (scheme->cipherId == KTO_CIPHER_RC5) {
    Pdu<KTO_PDU_RC5_CBC_PARAMS, KTO_RC5CBCParams> rc5;
    if ((rc = rc5.Decode(&schemeParams)) != 0) return rc;
    if (rc5.p->blockSizeInBits != 64) return KTO_PKCS5_ERR_PARAMETERS;
    param.cipher.algParam = rc5.p->rounds;
    static const uint8_t kZero[8] = {};
    // The IV is optional for RC5: a missing one becomes eight zero bytes, a present one must fill
    // the 64-bit block exactly.
    if (rc5.p->iv.length ? rc5.p->iv.length != 8 : false) return KTO_PKCS5_ERR_PARAMETERS;
    if (param.iv.Set(rc5.p->iv.length ? View(&rc5.p->iv) : Bytes(kZero)) != 0) return KTO_PKCS5_ERR_MEMORY;
  } else {
    // The parameters must be one OCTET STRING and nothing after it. The 2 stands for its tag and
    // length bytes: a 16-byte IV takes 18 bytes, an 8-byte one 10.
    tarvok::der::Reader r(View(&schemeParams));
    tarvok::der::Tlv os;
    if (schemeParams.length != static_cast<uint32_t>(scheme->ivLength) + 2 || !r.Expect(0x04, os) || !r.empty())
      return KTO_PKCS5_ERR_PARAMETERS;
    if (param.iv.Set(os.content) != 0) return KTO_PKCS5_ERR_MEMORY;
  }
  // Set only after the branches above have filled param.iv; param must then stay alive until the
  // decryption is done.
  param.cipher.iv = param.iv.get();

  // These fields are written before the key is derived, so they name the scheme even when a later
  // step fails. cipherCode changes only for SEED and ARIA and otherwise keeps the caller's value.
  info->pbeAlg = KTO_PBE_PBES2;
  info->schemeFlag = 1;
  info->kdfFlag = 1;
  if (scheme->cipherId == KTO_CIPHER_SEED) info->cipherCode = KTO_PBES2_SEED;
  if (scheme->cipherId == KTO_CIPHER_ARIA) info->cipherCode = KTO_PBES2_ARIA128;

  // An empty password or salt is an argument error, while a salt of one to seven bytes is a
  // parameter error.
  if (password->length == 0 || param.salt.empty()) return KTO_PKCS5_ERR_ARGUMENT;
  // The derivation reads eight salt bytes: a shorter salt is malformed.
  if (param.salt.view().size() < kPbkdf1Salt) return KTO_PKCS5_ERR_PARAMETERS;
  plat::SecureBytes key;
  if ((rc = Pbkdf1(View(password), param.salt.view(), key)) != 0) return rc;
  // Sixteen key bytes: triple DES takes them as a two-key key, DES its first
  // eight; cipher 1 is AES-128.
  size_t keyBytes = scheme->cipherId == KTO_CIPHER_DES ? 8 : kPbkdf1Key;
  // Points into key, which must not change or go away before the decryption returns.
  KTO_BIN keyBin{static_cast<uint32_t>(keyBytes), key.data()};
  int cipherId = scheme->cipherId == 1 ? KTO_CIPHER_AES128 : scheme->cipherId;
  // Nothing earlier can tell a wrong password, so it shows at this step if at all. The reset keeps
  // partial output from the caller.
  if (KTO_CSP_Decrypt(out, encrypted, &keyBin, cipherId, &param.cipher) != 0) {
    KTO_BIN_Reset(out);
    return KTO_PKCS5_ERR_DECRYPT;
  }
  return 0;
}

}  // namespace
}  // namespace oskel::pbe

using namespace oskel::pbe;

OSKEL_API int KTO_EncryptPrivateKey(KTO_BIN* out, const KTO_ENC_PRIVKEY_INFO* info, const KTO_BIN* privateKey,
                                    const KTO_BIN* vidRandom, const KTO_BIN* keyParams, int pbeAlg, int keyKind,
                                    int scheme, const char* password) {
  OSKEL_TRACE(2, "[KTO_EncryptPrivateKey] Start");
  return plat::Guarded(KTO_PKCS8_ERR_MEMORY, [&] {
    if (!out || !password || (!info && !privateKey)) return KTO_PBE_ERR_INVALID_INPUT;
    KTO_ENC_PRIVKEY_INFO built{};
    // Separate parts win over a ready record: when privateKey is given, info is ignored and
    // replaced by this local one.
    if (privateKey) {
      // With scheme 2 the pbeAlg argument is a cipher code: KTO_PBES2_SEED gives pbeAlg
      // KTO_PBE_PBES2 and cipherCode KTO_PBES2_SEED. With other schemes it is the algorithm
      // itself.
      built.pbeAlg = scheme == 2 ? KTO_PBE_PBES2 : pbeAlg;
      built.cipherCode = scheme == 2 ? pbeAlg : 0;
      built.keyKind = keyKind;
      // The record only points at the caller's buffers.
      built.keyParams = const_cast<KTO_BIN*>(keyParams);
      built.privateKey = const_cast<KTO_BIN*>(privateKey);
      built.vidRandom = const_cast<KTO_BIN*>(vidRandom);
      info = &built;
    }
    KTO_BIN pw = PasswordBin(password);
    return KTO_PKCS8_EncodeEncPrivKeyInfo(out, info, &pw);
  });
}

// On success the caller owns the contents of info and releases them with
// KTO_PKCS8_ResetEncPrivKeyInfo, as KTO_GetVidRandom does. When decoding fails, the three optional
// outputs stay untouched.
OSKEL_API int KTO_DecryptPrivateKey(KTO_ENC_PRIVKEY_INFO* info, int* pbeKind, int* algOut, int* keyKindOut,
                                    const KTO_BIN* encrypted, const char* password) {
  OSKEL_TRACE(2, "[KTO_DecryptPrivateKey] Start");
  return plat::Guarded(KTO_PKCS8_ERR_MEMORY, [&] {
    if (!info || !encrypted || !password) return KTO_PBE_ERR_INVALID_INPUT;
    KTO_BIN pw = PasswordBin(password);
    int rc = KTO_PKCS8_DecodeEncPrivKeyInfo(info, encrypted, &pw);
    if (rc != 0) return rc;
    // algOut is filled only when pbeKind is asked for too, as its meaning depends on the kind: a
    // cipher code for 2, an algorithm for 1 and 12. Both values fit KTO_EncryptPrivateKey as
    // scheme and pbeAlg.
    if (pbeKind) {
      if (info->pbeAlg == KTO_PBE_PBES2) {
        *pbeKind = 2;
        if (algOut) *algOut = info->cipherCode;
      } else {
        if (algOut) *algOut = info->pbeAlg;
        *pbeKind = info->pbeAlg >= KTO_PBE_P12_FIRST ? 12 : 1;
      }
    }
    if (keyKindOut) *keyKindOut = info->keyKind;
    return 0;
  });
}

OSKEL_API int KTO_PasswordChange(KTO_BIN* out, const KTO_BIN* encrypted, const char* oldPassword,
                                 const char* newPassword) {
  OSKEL_TRACE(2, "[KTO_PasswordChange] Start");
  return plat::Guarded(KTO_PKCS8_ERR_MEMORY, [&] {
    if (!out || !encrypted || !oldPassword || !newPassword) return KTO_PBE_ERR_INVALID_INPUT;
    KTO_BIN oldPw = PasswordBin(oldPassword), newPw = PasswordBin(newPassword);
    int rc = KTO_PKCS8_ChangePassword(out, encrypted, &oldPw, &newPw);
    // A failed change leaves no partly written key in out.
    if (rc != 0) KTO_BIN_Reset(out);
    return rc;
  });
}

OSKEL_API int KTO_GetVidRandom(KTO_BIN* vidRandom, const KTO_BIN* encrypted, const char* password) {
  OSKEL_TRACE(2, "[KTO_GetVidRandom] Start");
  return plat::Guarded(KTO_PKCS8_ERR_MEMORY, [&] {
    if (!vidRandom) return KTO_PBE_ERR_INVALID_INPUT;
    // Starts zeroed because the reset below also runs when decryption stops before filling it.
    KTO_ENC_PRIVKEY_INFO info{};
    // A null encrypted or password is refused inside this call, so only vidRandom is tested above.
    int rc = KTO_DecryptPrivateKey(&info, nullptr, nullptr, nullptr, encrypted, password);
    if (rc == 0) {
      // A key without the attribute has no random to give.
      rc = info.vidRandom ? KTO_BIN_Copy(vidRandom, info.vidRandom) : KTO_PKCS8_ERR_NO_RANDOM;
      // Any copy failure is reported as a memory error; the missing attribute keeps its own code.
      if (rc != 0 && rc != KTO_PKCS8_ERR_NO_RANDOM) rc = KTO_PKCS8_ERR_MEMORY;
    }
    // Must come after the copy, since the random belongs to info. It runs on failure too, so a
    // decrypted key is not left behind.
    KTO_PKCS8_ResetEncPrivKeyInfo(&info);
    return rc;
  });
}

OSKEL_API int KTO_PKCS5_PBKDF1_DecryptData(KTO_ENC_PRIVKEY_INFO* info, KTO_BIN* out,
                                           const KTO_BIN* algorithmIdentifier, const KTO_BIN* encrypted,
                                           const KTO_BIN* password) {
  OSKEL_TRACE(2, "[KTO_PKCS5_PBKDF1_DecryptData] Start");
  return plat::Guarded(KTO_PKCS5_ERR_MEMORY, [&] {
    // Only null pointers are refused at this point; an empty password is found in Pbkdf1Decrypt,
    // after the parameters are parsed.
    if (!info || !out || !algorithmIdentifier || !encrypted || !password) return KTO_PKCS5_ERR_ARGUMENT;
    return Pbkdf1Decrypt(info, out, algorithmIdentifier, encrypted, password);
  });
}
