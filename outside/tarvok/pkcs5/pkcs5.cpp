// PKCS #5 family exports: data under a password (PBES2), and the range's texts.
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/pkcs5.h>
#include <tarvok/pkcs8.h>
#include <plat/guard.h>

#include <tarvok/der.h>

#include "internal/util.h"
#include "pkcs5/pbe.h"

// Converts between the C buffers of the exports and the password-based scheme code in tarvok::pbe,
// whose error codes pass through unchanged. Encryption hands back the scheme's parameters without
// its identifier, so the plain decryption call supplies the PBES2 identifier itself, while the Ex
// variant takes a whole AlgorithmIdentifier and lets its OID choose the scheme. Ciphertext and
// plaintext stay in SecureBytes until they are copied into the caller's buffer as the last step.
KTO_API int KTO_PKCS5_EncryptData(KTO_BIN* out, KTO_BIN* algParams, const KTO_BIN* data, const KTO_BIN* password,
                                  const KTO_PKCS5_PARAM* param) {
  return plat::Guarded(KTO_PKCS5_ERR_MEMORY, [&] {
    // A zero-length password is refused, but empty data is not: only its pointer is tested.
    if (!out || !algParams || !data || !password || !param || password->length == 0) return KTO_PKCS5_ERR_ARGUMENT;
    // The identifier is dropped from the result, so a second scheme here would yield parameters
    // that KTO_PKCS5_DecryptData takes for PBES2.
    if (param->pbeAlg != KTO_PBE_PBES2) return KTO_PKCS5_ERR_SCHEME;
    std::vector<uint8_t> algorithm;
    plat::SecureBytes enc;
    int rc = tarvok::pbe::Encrypt(param->pbeAlg, param->cipherCode, param->kdf, tarvok::view(password),
                                  tarvok::view(data), algorithm, enc);
    if (rc != 0) return rc;
    // The parameters are what follows the identifier inside the AlgorithmIdentifier.
    tarvok::der::Reader top(algorithm);
    tarvok::der::Tlv seq, oid, params;
    tarvok::der::Reader body;
    if (!top.Expect(tarvok::der::kSequence, seq)) return KTO_PKCS5_ERR_PARAMETERS;
    body = tarvok::der::Reader(seq.content);
    if (!body.Expect(tarvok::der::kOid, oid) || !body.Next(params)) return KTO_PKCS5_ERR_PARAMETERS;
    // params.whole keeps its tag and length, the form Decrypt expects later. It points into
    // algorithm, which has to live until this copy is done.
    if (KTO_BIN_Set(algParams, params.whole.data(), static_cast<uint32_t>(params.whole.size())) != 0 ||
        KTO_BIN_Set(out, enc.data(), static_cast<uint32_t>(enc.size())) != 0) {
      // The parameters are written first, so a failed ciphertext copy takes them back and the
      // caller never holds parameters without their data.
      KTO_BIN_Reset(algParams);
      return KTO_PKCS5_ERR_MEMORY;
    }
    return 0;
  });
}

KTO_API int KTO_PKCS5_DecryptData(KTO_BIN* out, const KTO_BIN* algParams, const KTO_BIN* encrypted,
                                  const KTO_BIN* password) {
  return plat::Guarded(KTO_PKCS5_ERR_MEMORY, [&] {
    if (!out || !algParams || !encrypted || !password || password->length == 0) return KTO_PKCS5_ERR_ARGUMENT;
    // algParams names no scheme, so the identifier comes from the OID table.
    const KTO_OID* pbes2 = KTO_ASN_GetOID(66);
    plat::SecureBytes plain;
    // Decrypt reports the scheme and cipher it found; both are dropped here because this call
    // returns only the data.
    int alg = 0, code = 0;
    int rc = tarvok::pbe::Decrypt(std::span<const uint8_t>(pbes2->data, pbes2->length), tarvok::view(algParams),
                                  tarvok::view(password), tarvok::view(encrypted), plain, alg, code);
    if (rc != 0) return rc;
    return KTO_BIN_Set(out, plain.data(), static_cast<uint32_t>(plain.size())) == 0 ? 0 : KTO_PKCS5_ERR_MEMORY;
  });
}

KTO_API int KTO_PKCS5_DecryptDataEx(KTO_ENC_PRIVKEY_INFO* info, KTO_BIN* out, const KTO_BIN* algorithmIdentifier,
                                    const KTO_BIN* encrypted, const KTO_BIN* password) {
  return plat::Guarded(KTO_PKCS5_ERR_MEMORY, [&] {
    if (!out || !algorithmIdentifier || !encrypted || !password || password->length == 0)
      return KTO_PKCS5_ERR_ARGUMENT;
    tarvok::der::Reader top(tarvok::view(algorithmIdentifier));
    tarvok::der::Tlv seq, oid, params;
    if (!top.Expect(tarvok::der::kSequence, seq) || !top.empty()) return KTO_PKCS5_ERR_PARAMETERS;
    tarvok::der::Reader body(seq.content);
    // Exactly one OID and one parameters element must fill the SEQUENCE. An identifier without
    // parameters fails at Next, one with a third element at empty().
    if (!body.Expect(tarvok::der::kOid, oid) || !body.Next(params) || !body.empty()) return KTO_PKCS5_ERR_PARAMETERS;
    plat::SecureBytes plain;
    int alg = 0, code = 0;
    int rc = tarvok::pbe::Decrypt(oid.content, params.whole, tarvok::view(password), tarvok::view(encrypted), plain,
                                  alg, code);
    if (rc != 0) return rc;
    // info is optional. Only these two fields are written, and only after a successful decryption;
    // the rest of the record keeps its values.
    if (info) {
      info->pbeAlg = alg;
      info->cipherCode = code;
    }
    return KTO_BIN_Set(out, plain.data(), static_cast<uint32_t>(plain.size())) == 0 ? 0 : KTO_PKCS5_ERR_MEMORY;
  });
}

// The second argument is ignored. The texts are string literals, so callers must not free them.
KTO_API const char* KTO_PKCS5_GetErrorReason(int code, int) {
  switch (code) {
    case KTO_PKCS5_ERR_ARGUMENT: return "Invalid argument or empty password or salt";
    case KTO_PKCS5_ERR_MEMORY: return "Memory allocation failed";
    case KTO_PKCS5_ERR_SCHEME: return "Unsupported password-based scheme";
    case KTO_PKCS5_ERR_ENCRYPTION_SCHEME: return "Unsupported encryption scheme";
    case KTO_PKCS5_ERR_SALT: return "Salt is not given as a plain value";
    case KTO_PKCS5_ERR_PARAMETERS: return "Missing or malformed parameters";
    case KTO_PKCS5_ERR_KDF: return "Key derivation failed";
    case KTO_PKCS5_ERR_ENCRYPT: return "Encryption failed";
    case KTO_PKCS5_ERR_DECRYPT: return "Decryption failed";
    default: return "Unknown error";
  }
}
