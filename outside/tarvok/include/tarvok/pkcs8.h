/* PKCS #8 family: password-encrypted private keys (EncryptedPrivateKeyInfo).
 * Codes in 40001-40999, whose texts the PKI core's password table carries. */
#pragma once
#include <tarvok/common.h>

#define KTO_PKCS8_ERR_ARGUMENT 40010
#define KTO_PKCS8_ERR_MEMORY 40055
#define KTO_PKCS8_ERR_PBE 40120        /* unknown password-based algorithm */
#define KTO_PKCS8_ERR_KEY 40135        /* the private key does not encode */
#define KTO_PKCS8_ERR_PASSWORD 40175   /* wrong password (the key does not decrypt to a PrivateKeyInfo) */
#define KTO_PKCS8_ERR_DECODE 40250     /* not an EncryptedPrivateKeyInfo */
#define KTO_PKCS8_ERR_KEY_ALG 40260    /* unknown private-key algorithm */
#define KTO_PKCS8_ERR_PBE_PARAM 40270  /* the scheme's parameters do not decode */
#define KTO_PKCS8_ERR_PBES2_CIPHER 40320
#define KTO_PKCS8_ERR_RANDOM_DECODE 40390
#define KTO_PKCS8_ERR_NO_RANDOM 40400
#define KTO_PKCS8_ERR_RANDOM_ENCODE 40500

/* The record of a decrypted or to-be-encrypted private key. Buffers the
 * toolkit fills are its own (KTO_BIN_New); KTO_PKCS8_ResetEncPrivKeyInfo
 * releases them. */
typedef struct KTO_ENC_PRIVKEY_INFO {
  int32_t pbeAlg;      /* KTO_PBE_*; 5 PBES2 */
  int32_t schemeFlag;
  int32_t kdfFlag;
  int32_t cipherCode;  /* PBES2: KTO_PBES2_* */
  int32_t keyKind;     /* 1 RSA, 11 KCDSA */
  KTO_BIN* keyParams;  /* the key algorithm's parameters (KCDSA domain parameters), or null */
  KTO_BIN* privateKey; /* DER RSAPrivateKey, or the KCDSA INTEGER x */
  KTO_BIN* vidRandom;  /* the randomNum attribute, or null */
} KTO_ENC_PRIVKEY_INFO;

/* out = DER EncryptedPrivateKeyInfo of the record under the password. */
KTO_API int KTO_PKCS8_EncodeEncPrivKeyInfo(KTO_BIN* out, const KTO_ENC_PRIVKEY_INFO* info, const KTO_BIN* password);
/* Fills the record (buffers the toolkit's own). */
KTO_API int KTO_PKCS8_DecodeEncPrivKeyInfo(KTO_ENC_PRIVKEY_INFO* info, const KTO_BIN* encrypted, const KTO_BIN* password);
/* Re-encrypts under the new password with the same scheme. */
KTO_API int KTO_PKCS8_ChangePassword(KTO_BIN* out, const KTO_BIN* encrypted, const KTO_BIN* oldPassword,
                                     const KTO_BIN* newPassword);
/* Wipes and releases the buffers the toolkit filled and zeroes the record. */
KTO_API void KTO_PKCS8_ResetEncPrivKeyInfo(KTO_ENC_PRIVKEY_INFO* info);
/* 1 when the DER is an EncryptedPrivateKeyInfo, 0 otherwise. */
KTO_API int KTO_PKCS8_IsEncPrivKeyInfo(const KTO_BIN* der);
/* Fills the record from a plain PrivateKeyInfo (pbeAlg 0); the record's
 * buffers are the toolkit's, released by KTO_PKCS8_ResetEncPrivKeyInfo. */
KTO_API int KTO_PKCS8_DecodePrivKeyInfo(KTO_ENC_PRIVKEY_INFO* info, const KTO_BIN* der);
KTO_API const char* KTO_PKCS8_GetErrorReason(int code, int selector);
