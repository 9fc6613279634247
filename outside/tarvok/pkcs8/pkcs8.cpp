// PKCS #8 family: password-encrypted private keys with the randomNum
// attribute of the identity check.
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/pkcs8.h>
#include <plat/guard.h>
#include <plat/secure.h>

#include <tarvok/der.h>

#include <algorithm>
#include <cstring>

#include "internal/util.h"
#include "pkcs5/pbe.h"
#include "pkcs8/private_key_info.h"

namespace {

using Bytes = std::span<const uint8_t>;
namespace der = tarvok::der;

// Moves private keys between password-encrypted DER and the KTO_ENC_PRIVKEY_INFO record. Encoding
// builds a plain PrivateKeyInfo, encrypts it with the shared scheme code and wraps algorithm and
// ciphertext in a SEQUENCE; decoding removes those layers in reverse and hands the inner structure
// to ParsePrivateKeyInfo, which the export for unencrypted keys also uses. A password change is a
// decode and an encode through a temporary record. The record owns up to three buffers, released
// by KTO_PKCS8_ResetEncPrivKeyInfo.
bool Equal(Bytes a, Bytes b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }
Bytes RandomNumOid() {
  const KTO_OID* o = KTO_ASN_GetOID(tarvok::pkcs8::kOidRandomNum);
  return Bytes(o->data, o->length);
}

// Codes of the shared scheme code in this family's range.
int Pkcs8Code(int pkcs5) {
  switch (pkcs5) {
    case 0: return 0;
    case KTO_PKCS5_ERR_ARGUMENT: return KTO_PKCS8_ERR_ARGUMENT;
    case KTO_PKCS5_ERR_SCHEME: return KTO_PKCS8_ERR_PBE;
    case KTO_PKCS5_ERR_ENCRYPTION_SCHEME: return KTO_PKCS8_ERR_PBES2_CIPHER;
    case KTO_PKCS5_ERR_SALT:
    case KTO_PKCS5_ERR_PARAMETERS: return KTO_PKCS8_ERR_PBE_PARAM;
    // Failed decryption is reported as a wrong password, the usual cause of bad padding.
    case KTO_PKCS5_ERR_DECRYPT: return KTO_PKCS8_ERR_PASSWORD;
    // Codes without a case of their own, such as those for key derivation and encryption, end up
    // here too.
    default: return KTO_PKCS8_ERR_MEMORY;
  }
}

// A KTO_BIN_New buffer holding a copy, or null.
KTO_BIN* NewBin(Bytes b) {
  KTO_BIN* n = KTO_BIN_New();
  // The caller owns the result. If the copy fails the new buffer is freed here, so null is the one
  // sign of failure for both steps.
  if (n && KTO_BIN_Set(n, b.data(), static_cast<uint32_t>(b.size())) != 0) {
    KTO_BIN_Free(n);
    return nullptr;
  }
  return n;
}

template <class Out>
void Tlv(Out& out, uint8_t tag, Bytes content) {
  der::Append(out, tag, content);
}

int Encode(KTO_BIN* out, const KTO_ENC_PRIVKEY_INFO& info, Bytes password) {
  // PrivateKeyInfo, in a wiping buffer: it holds the key in the clear.
  plat::SecureBytes pki;
  if (int rc = tarvok::pkcs8::EncodePrivateKeyInfo(info, pki); rc != 0) return rc;

  int pbeAlg = info.pbeAlg;
  int cipherCode = info.cipherCode;
  // A PBES2 record with cipher code 0 gets SEED. A decoded record carries the code Decrypt
  // reported, so encoding it again keeps that cipher.
  if (pbeAlg == KTO_PBE_PBES2 && cipherCode == 0) cipherCode = KTO_PBES2_SEED;
  std::vector<uint8_t> algorithm;
  plat::SecureBytes enc;
  // The 2 selects HMAC-SHA-256, which matters for PBES2 only. It is fixed, so a PBES2 key read
  // with another KDF hash is written back with this one.
  int rc = Pkcs8Code(tarvok::pbe::Encrypt(pbeAlg, cipherCode, 2, password, pki, algorithm, enc));
  if (rc != 0) return rc;
  // epkiBody starts as a copy of the AlgorithmIdentifier, so the OCTET STRING lands right behind
  // it before both are wrapped.
  std::vector<uint8_t> epki, epkiBody(algorithm);
  Tlv(epkiBody, der::kOctetString, enc);
  Tlv(epki, der::kSequence, epkiBody);
  return KTO_BIN_Set(out, epki.data(), static_cast<uint32_t>(epki.size())) == 0 ? 0 : KTO_PKCS8_ERR_MEMORY;
}

int ParsePrivateKeyInfo(KTO_ENC_PRIVKEY_INFO& info, Bytes plain, int malformed, int pbeAlg, int cipherCode);

int Decode(KTO_ENC_PRIVKEY_INFO& info, Bytes encrypted, Bytes password) {
  der::Reader top(encrypted);
  der::Tlv seq, alg, oid, data;
  if (!top.Expect(der::kSequence, seq) || !top.empty()) return KTO_PKCS8_ERR_DECODE;
  der::Reader r(seq.content);
  if (!r.Expect(der::kSequence, alg) || !r.Expect(der::kOctetString, data) || !r.empty()) return KTO_PKCS8_ERR_DECODE;
  der::Reader ar(alg.content);
  if (!ar.Expect(der::kOid, oid)) return KTO_PKCS8_ERR_DECODE;
  // Whatever follows the OID is passed on unparsed, possibly empty; Decrypt judges it for the
  // scheme concerned.
  Bytes params = ar.rest();
  // Holds the decrypted key and has to outlive the parse, whose views point into it until NewBin
  // copies them.
  plat::SecureBytes plain;
  int pbeAlg = 0, cipherCode = 0;
  int rc = Pkcs8Code(tarvok::pbe::Decrypt(oid.content, params, password, data.content, plain, pbeAlg, cipherCode));
  if (rc != 0) return rc;

  // A wrong password almost always fails the padding; when it does not, the
  // bytes are no PrivateKeyInfo.
  return ParsePrivateKeyInfo(info, plain, KTO_PKCS8_ERR_PASSWORD, pbeAlg, cipherCode);
}

// A PrivateKeyInfo into the record; `malformed` is the code for bytes that are
// none (a wrong password after decryption, a bad key otherwise).
int ParsePrivateKeyInfo(KTO_ENC_PRIVKEY_INFO& info, Bytes plain, int malformed, int pbeAlg, int cipherCode) {
  der::Reader pr(plain);
  der::Tlv pki, version, keyAlg, keyOid, key, attrs;
  if (!pr.Expect(der::kSequence, pki) || !pr.empty()) return malformed;
  der::Reader kr(pki.content);
  int v = -1;
  // Versions 0 and 1 are accepted.
  if (!kr.Expect(der::kInteger, version) || !der::SmallInt(version.content, v) || (v != 0 && v != 1) ||
      !kr.Expect(der::kSequence, keyAlg) || !kr.Expect(der::kOctetString, key))
    return malformed;
  bool hasAttrs = false;
  // Elements after the attributes are not read, such as the public key a version 1 structure may
  // carry.
  if (!kr.Optional(0xa0, attrs, hasAttrs)) return malformed;
  der::Reader kar(keyAlg.content);
  if (!kar.Expect(der::kOid, keyOid)) return malformed;
  Bytes keyParams = kar.rest();
  int kind;
  if (Equal(keyOid.content, tarvok::pkcs8::kRsaEncryption)) {
    kind = KTO_KEY_RSA;
    // RSA keys have no domain parameters, so whatever stands here, normally a NULL, is dropped and
    // the record's keyParams stays null. KCDSA keeps its parameters as DER.
    keyParams = {};
  } else if (Equal(keyOid.content, tarvok::pkcs8::kKcdsa)) {
    kind = KTO_KEY_KCDSA;
  } else {
    // Not the malformed code: the structure has parsed this far, so the caller learns that the key
    // type is the problem and not the password.
    return KTO_PKCS8_ERR_KEY_ALG;
  }
  Bytes random;
  // Kept apart from random because a BIT STRING with only its leading octet gives an empty value
  // that still counts as present.
  bool haveRandom = false;
  if (hasAttrs) {
    der::Reader list(attrs.content);
    while (!list.empty()) {
      der::Tlv attr, type, values, value;
      if (!list.Expect(der::kSequence, attr)) return KTO_PKCS8_ERR_RANDOM_DECODE;
      der::Reader at(attr.content);
      if (!at.Expect(der::kOid, type) || !at.Expect(der::kSet, values)) return KTO_PKCS8_ERR_RANDOM_DECODE;
      // Other attributes are passed over. If this one occurs twice, the later value replaces the
      // earlier.
      if (!Equal(type.content, RandomNumOid())) continue;
      der::Reader vr(values.content);
      // The leading octet counts unused bits and must be 0, meaning whole octets: 03 15 00 and
      // twenty octets give a 20-octet random. Only the first value of the set is read.
      if (!vr.Expect(der::kBitString, value) || value.content.empty() || value.content[0] != 0)
        return KTO_PKCS8_ERR_RANDOM_DECODE;
      random = value.content.subspan(1);
      haveRandom = true;
    }
  }
  KTO_ENC_PRIVKEY_INFO filled{};
  filled.pbeAlg = pbeAlg;
  filled.schemeFlag = filled.kdfFlag = pbeAlg == KTO_PBE_PBES2 ? 1 : 0;
  filled.cipherCode = cipherCode;
  filled.keyKind = kind;
  filled.privateKey = NewBin(key.content);
  filled.keyParams = keyParams.empty() ? nullptr : NewBin(keyParams);
  filled.vidRandom = haveRandom ? NewBin(random) : nullptr;
  // A null buffer is a failure only where a value was expected. The reset then frees those that
  // were made, and the caller's record is still untouched.
  if (!filled.privateKey || (!keyParams.empty() && !filled.keyParams) || (haveRandom && !filled.vidRandom)) {
    KTO_PKCS8_ResetEncPrivKeyInfo(&filled);
    return KTO_PKCS8_ERR_MEMORY;
  }
  // Ownership of the buffers passes to info. What it held before is overwritten without being
  // freed, so a record in use must be reset before it is decoded into again.
  info = filled;
  return 0;
}

}  // namespace

KTO_API int KTO_PKCS8_EncodeEncPrivKeyInfo(KTO_BIN* out, const KTO_ENC_PRIVKEY_INFO* info, const KTO_BIN* password) {
  return plat::Guarded(KTO_PKCS8_ERR_MEMORY, [&] {
    if (!out || !info || !password || password->length == 0) return KTO_PKCS8_ERR_ARGUMENT;
    return Encode(out, *info, tarvok::view(password));
  });
}

KTO_API int KTO_PKCS8_DecodeEncPrivKeyInfo(KTO_ENC_PRIVKEY_INFO* info, const KTO_BIN* encrypted,
                                           const KTO_BIN* password) {
  return plat::Guarded(KTO_PKCS8_ERR_MEMORY, [&] {
    if (!info || !encrypted || !encrypted->data || !password || password->length == 0) return KTO_PKCS8_ERR_ARGUMENT;
    return Decode(*info, tarvok::view(encrypted), tarvok::view(password));
  });
}

KTO_API int KTO_PKCS8_ChangePassword(KTO_BIN* out, const KTO_BIN* encrypted, const KTO_BIN* oldPassword,
                                     const KTO_BIN* newPassword) {
  return plat::Guarded(KTO_PKCS8_ERR_MEMORY, [&] {
    if (!out || !encrypted || !encrypted->data || !oldPassword || !oldPassword->length || !newPassword ||
        !newPassword->length)
      return KTO_PKCS8_ERR_ARGUMENT;
    // Zeroed so that the reset below has null pointers to work on when Decode fails before filling
    // it.
    KTO_ENC_PRIVKEY_INFO info{};
    int rc = Decode(info, tarvok::view(encrypted), tarvok::view(oldPassword));
    // Scheme and cipher come from the decoded record, so the key stays under the scheme it had. A
    // wrong old password leaves out unwritten.
    if (rc == 0) rc = Encode(out, info, tarvok::view(newPassword));
    KTO_PKCS8_ResetEncPrivKeyInfo(&info);
    return rc;
  });
}

KTO_API int KTO_PKCS8_IsEncPrivKeyInfo(const KTO_BIN* der) {
  // SEQUENCE { AlgorithmIdentifier SEQUENCE, OCTET STRING }; a PrivateKeyInfo
  // opens with its version INTEGER instead.
  der::Reader top(tarvok::view(der));
  der::Tlv seq, alg, data;
  if (!top.Expect(der::kSequence, seq) || !top.empty()) return 0;
  der::Reader r(seq.content);
  // Only the shape is tested: 1 does not mean that the scheme is supported or that the content
  // decrypts.
  return (r.Expect(der::kSequence, alg) && r.Expect(der::kOctetString, data) && r.empty()) ? 1 : 0;
}

KTO_API int KTO_PKCS8_DecodePrivKeyInfo(KTO_ENC_PRIVKEY_INFO* info, const KTO_BIN* der) {
  return plat::Guarded(KTO_PKCS8_ERR_MEMORY, [&] {
    if (!info || !der || !der->data || der->length == 0) return KTO_PKCS8_ERR_ARGUMENT;
    // No encryption was involved, so scheme and cipher are 0 and malformed bytes are reported as a
    // bad key instead of a bad password.
    return ParsePrivateKeyInfo(*info, tarvok::view(der), KTO_PKCS8_ERR_KEY, 0, 0);
  });
}

KTO_API void KTO_PKCS8_ResetEncPrivKeyInfo(KTO_ENC_PRIVKEY_INFO* info) {
  if (!info) return;
  KTO_BIN_Free(info->keyParams);
  KTO_BIN_Free(info->privateKey);
  KTO_BIN_Free(info->vidRandom);
  // Clearing the pointers keeps a second reset from freeing the same buffers again. The record
  // must have been initialised before the first call, since its pointers are freed as found.
  std::memset(info, 0, sizeof(*info));
}

// The second argument is ignored, and code 0 gets the default text like any unlisted value.
KTO_API const char* KTO_PKCS8_GetErrorReason(int code, int) {
  switch (code) {
    case KTO_PKCS8_ERR_ARGUMENT: return "Invalid Input";
    case KTO_PKCS8_ERR_MEMORY: return "Failed to Allocate Memory";
    case KTO_PKCS8_ERR_PBE: return "Invalid PBE Algorithm";
    case KTO_PKCS8_ERR_KEY: return "Invalid privKey";
    case KTO_PKCS8_ERR_PASSWORD: return "Invalid password";
    case KTO_PKCS8_ERR_DECODE: return "Failed to decode EncryptedPrivateKeyInfo";
    case KTO_PKCS8_ERR_KEY_ALG: return "Invalid privateKeyAlgorithm";
    case KTO_PKCS8_ERR_PBE_PARAM: return "Failed to decode PBEParameter";
    case KTO_PKCS8_ERR_PBES2_CIPHER: return "Invalide PBE2 Encryption Algorithm";
    case KTO_PKCS8_ERR_RANDOM_DECODE: return "Failed to decode randomNum";
    case KTO_PKCS8_ERR_NO_RANDOM: return "randomNum doesn't exist";
    case KTO_PKCS8_ERR_RANDOM_ENCODE: return "Failed to encode randomNum";
    default: return "Unknown error";
  }
}
