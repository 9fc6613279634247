/* OskelPKIX_QM, password-based keys and envelopes: password-encrypted private
 * keys, CMS EnvelopedData and EncryptedData, and the identification-number
 * envelope. Results: 0, the toolkit's code passed through, or a code of the
 * library's envelope (34021-34999) and password (40001-40999) ranges. */
#pragma once
#include <plat/base.h>
#include <tarvok/asn1.h>
#include <tarvok/common.h>
#include <tarvok/envelope_pdu.h>
#include <tarvok/pkcs8.h>

#include <stdint.h>

#ifndef OSKEL_API
#define OSKEL_API PLAT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- password-based keys ---- */

#define KTO_PBE_ERR_INVALID_INPUT 40010

/* out = DER EncryptedPrivateKeyInfo. With privateKey a record is built from
 * the arguments (scheme 2: PBES2 with pbeAlg as its cipher code); without it,
 * info is used. 0, 40010, or the toolkit's code. */
OSKEL_API int KTO_EncryptPrivateKey(KTO_BIN* out, const KTO_ENC_PRIVKEY_INFO* info, const KTO_BIN* privateKey,
                                    const KTO_BIN* vidRandom, const KTO_BIN* keyParams, int pbeAlg, int keyKind,
                                    int scheme, const char* password);
/* Fills info (release with KTO_PKCS8_ResetEncPrivKeyInfo); *pbeKind 2 PBES2
 * (*algOut the cipher code), 12 PKCS #12 (*algOut the algorithm), 1 other. */
OSKEL_API int KTO_DecryptPrivateKey(KTO_ENC_PRIVKEY_INFO* info, int* pbeKind, int* algOut, int* keyKindOut,
                                    const KTO_BIN* encrypted, const char* password);
OSKEL_API int KTO_PasswordChange(KTO_BIN* out, const KTO_BIN* encrypted, const char* oldPassword,
                                 const char* newPassword);
OSKEL_API int KTO_GetVidRandom(KTO_BIN* vidRandom, const KTO_BIN* encrypted, const char* password);
/* PBES2-style parameters, key by PBKDF1 (SHA-1, 100 iterations, first 8 salt
 * bytes, 16 key bytes). Writes the first four fields of info. 0 or 37101-37131. */
OSKEL_API int KTO_PKCS5_PBKDF1_DecryptData(KTO_ENC_PRIVKEY_INFO* info, KTO_BIN* out,
                                           const KTO_BIN* algorithmIdentifier, const KTO_BIN* encrypted,
                                           const KTO_BIN* password);

/* ---- enveloped and encrypted data ---- */

#define KTO_ENV_ERR_MODE 34030
#define KTO_ENV_ERR_KEY 34050
#define KTO_ENV_ERR_SYMMETRIC_TYPE 34060
#define KTO_ENV_ERR_CONTENT_TYPE 34065
#define KTO_ENV_ERR_NO_CONTENT 34066
#define KTO_ENV_ERR_NO_CONTENT_KEY 34070
#define KTO_ENV_ERR_MEMORY 34080
#define KTO_ENV_ERR_SERVER_CERT 34090
#define KTO_ENV_ERR_INVALID_INPUT 34100
#define KTO_ENV_ERR_SESSION_KEY_ENCRYPT 34110
#define KTO_ENV_ERR_ENCRYPT 34140
#define KTO_ENV_ERR_ENCODE 34150
#define KTO_ENV_ERR_NOT_ENVELOPED 34210
#define KTO_ENV_ERR_SESSION_KEY_DECRYPT 34280
#define KTO_ENV_ERR_NO_ENVELOPE 34282
#define KTO_ENV_ERR_SHORT_ENVELOPE 34284
#define KTO_ENV_ERR_RECIPIENT_KIND 34290
#define KTO_ENV_ERR_NO_PASSWORD 34300
#define KTO_ENV_ERR_KEY_DECRYPT 34310
#define KTO_ENV_ERR_UNKNOWN_RECIPIENT 34320
#define KTO_ENV_ERR_DECRYPT 34330
#define KTO_ENV_ERR_DECRYPT_PARAMS 34330 /* missing content-encryption parameters */
#define KTO_ENV_ERR_CONTAINER 34340
#define KTO_ENV_ERR_NO_RECIPIENTS 34350
#define KTO_ENV_ERR_NO_RECIPIENT_INFO 34351
#define KTO_ENV_ERR_IDN_CODING 32710
#define KTO_CMS_ERR_RECIPIENT_ALLOC 37303
#define KTO_CMS_ERR_KEY_AGREEMENT 37316

/* Modes (low byte of the flags of KTO_EnvelopeData; the mode KTO_CMS_DecodeEnveloped reports). */
#define KTO_ENV_MODE_CERTIFICATES 1
#define KTO_ENV_MODE_PASSWORD 4
#define KTO_ENV_MODE_ENCRYPTED 8
/* kind bit of the options record: the fixed IV. */
#define KTO_ENV_FIXED_IV 0x400
/* flag of KTO_DeEnvelopeDataDetached: the fixed IV. */
#define KTO_ENV_DETACHED_FIXED_IV 0x2000

/* The encrypted-content record: content type, symmetric type, IV, encrypted
 * content (empty for content in a file). Release with KTO_CMS_EncContent_Reset. */
typedef struct KTO_CMS_ENC_CONTENT {
  int32_t contentType;
  int32_t symType;
  KTO_BIN iv;
  KTO_BIN encryptedContent;
} KTO_CMS_ENC_CONTENT;

/* The parameter record of key transport ({3, 1, 1, 0}): RSAES-OAEP with
 * SHA-1 (digestId 3), MGF1 (mgf 1) over the same digest (mgfSameDigest 1)
 * and an empty label (labelLength 0). */
typedef struct KTO_CMS_KEYTRANS_PARAM {
  int32_t digestId;
  int32_t mgf;
  int32_t mgfSameDigest;
  int32_t labelLength;
} KTO_CMS_KEYTRANS_PARAM;

OSKEL_API void KTO_CMS_EncContent_Reset(KTO_CMS_ENC_CONTENT* record);
/* Releases what KTO_CMS_DecodeEnveloped put into the record (not the record). */
OSKEL_API void KTO_CMS_EnvelopedData_Reset(KTO_EnvelopedData* record);

OSKEL_API int KTO_CMS_EncContent_Encrypt(KTO_CMS_ENC_CONTENT* out, const KTO_ContentInfo* content, KTO_BIN* key,
                                         int symType, KTO_CMS_DATA* options);
OSKEL_API int KTO_EnvelopeData(KTO_CMS_DATA* out, KTO_CMS_CTX* ctx, int flags, int reserved1, int reserved2,
                               KTO_BIN* secret, int keyWrapType, int recipientCount, KTO_BIN** recipientCerts,
                               int symType, KTO_CMS_DATA* content);
OSKEL_API int KTO_CMS_DecodeEnveloped(KTO_EnvelopedData* out, int* modeOut, KTO_BIN* message);
OSKEL_API int KTO_DeEnvelopeData(KTO_CMS_DATA* out, KTO_CMS_CTX* ctx, KTO_BIN* recipientCert, KTO_BIN* privateKey,
                                 KTO_BIN* password, int* contentTypeOut, int* symTypeOut, int* keyAlgOut,
                                 int reserved, KTO_CMS_DATA* message, int pbkdf1);
OSKEL_API int KTO_DeEnvelopeDataDetached(KTO_BIN* out, KTO_BIN* encryptedContent, KTO_BIN* encryptedKey,
                                         KTO_BIN* privateKey, unsigned flags);

/* ---- identification-number envelope ---- */

typedef struct KTO_IDN_ENVELOPE {
  int32_t length;
  char* text; /* toolkit allocator */
} KTO_IDN_ENVELOPE;

OSKEL_API int KTO_CMS_EnvIDNandRandom(const char* idn, KTO_BIN* random, KTO_BIN* serverCert, KTO_IDN_ENVELOPE* out);
OSKEL_API int KTO_CMS_DecIDNandRandom(const KTO_IDN_ENVELOPE* in, KTO_BIN* privateKey, char** idnOut,
                                      KTO_BIN* vidOut, const char* idn);
OSKEL_API int KTO_CMS_DecIDNandRandomEx(const KTO_IDN_ENVELOPE* in, KTO_BIN* privateKey, char** idnOut,
                                        KTO_BIN* vidOut, const char* idn, KTO_BIN** randomOut);

#ifdef __cplusplus
}
#endif
