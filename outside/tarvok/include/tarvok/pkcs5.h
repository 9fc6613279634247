/* PKCS #5 family: password-based encryption of data (PBES2 with PBKDF2, and
 * the older one-step schemes). Codes 37101-37299. */
#pragma once
#include <tarvok/common.h>

#define KTO_PKCS5_ERR_ARGUMENT 37101
#define KTO_PKCS5_ERR_MEMORY 37103
#define KTO_PKCS5_ERR_SCHEME 37111          /* unsupported scheme identifier */
#define KTO_PKCS5_ERR_ENCRYPTION_SCHEME 37112 /* unsupported encryption scheme */
#define KTO_PKCS5_ERR_SALT 37115            /* salt not given as a plain value */
#define KTO_PKCS5_ERR_PARAMETERS 37120      /* missing or malformed parameters */
#define KTO_PKCS5_ERR_KDF 37125             /* key derivation failed */
#define KTO_PKCS5_ERR_ENCRYPT 37130         /* encryption failed */
#define KTO_PKCS5_ERR_DECRYPT 37131         /* decryption failed */

/* Password-based encryption algorithm ids (KTO_ENC_PRIVKEY_INFO.pbeAlg). */
#define KTO_PBE_SHA1_DES 4    /* pbeWithSHA1AndDES-CBC (PKCS #5 v1.5) */
#define KTO_PBE_PBES2 5       /* PBES2; the cipher code says which cipher */
#define KTO_PBE_SHA1_SEED 10  /* pbeWithSHA1AndSEED-CBC 1.2.410.200004.1.15 */
#define KTO_PBE_P12_FIRST 31  /* 31 and up: PKCS #12 schemes */
#define KTO_PBE_P12_SHA1_DES3 41 /* pbeWithSHAAnd3-KeyTripleDES-CBC */

/* PBES2 cipher codes. 1 and 9 are both SEED (1 is what {5, 1, 1} names). */
#define KTO_PBES2_SEED_DEFAULT 1
#define KTO_PBES2_SEED 9
#define KTO_PBES2_ARIA128 10
#define KTO_PBES2_DES3 11
#define KTO_PBES2_AES128 12
#define KTO_PBES2_AES256 13

/* Parameters of KTO_PKCS5_EncryptData: {5, 1, 1} is PBES2, PBKDF2 with
 * HMAC-SHA-1 (kdf 1; 2 is HMAC-SHA-256), SEED-CBC. */
typedef struct KTO_PKCS5_PARAM {
  int32_t pbeAlg;
  int32_t kdf;
  int32_t cipherCode;
} KTO_PKCS5_PARAM;

/* Encrypts data under the password with a fresh salt (16 bytes), 2,048
 * iterations and a fresh IV; algParams receives the DER PBES2-params. */
KTO_API int KTO_PKCS5_EncryptData(KTO_BIN* out, KTO_BIN* algParams, const KTO_BIN* data, const KTO_BIN* password,
                                  const KTO_PKCS5_PARAM* param);
/* Undoes it: algParams is the DER PBES2-params. */
KTO_API int KTO_PKCS5_DecryptData(KTO_BIN* out, const KTO_BIN* algParams, const KTO_BIN* encrypted,
                                  const KTO_BIN* password);

struct KTO_ENC_PRIVKEY_INFO;
/* The same over a whole DER AlgorithmIdentifier: PBES2, pbeWithSHA1AndDES-CBC
 * or pbeWithSHA1AndSEED-CBC. The record (or null) receives the scheme in
 * pbeAlg and, for PBES2, the cipher code; nothing else of it is touched. */
KTO_API int KTO_PKCS5_DecryptDataEx(struct KTO_ENC_PRIVKEY_INFO* info, KTO_BIN* out,
                                    const KTO_BIN* algorithmIdentifier, const KTO_BIN* encrypted,
                                    const KTO_BIN* password);
