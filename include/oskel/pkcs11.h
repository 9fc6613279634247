/* OskelPKIX_QM, PKCS#11 layer: the provider list of npki_pkcs11.cnf, the
 * caller-owned session context, login, token objects, certificate lists,
 * signing, ciphers, key pairs and the error texts. Records use the native ABI
 * of the PKCS#11 headers (CK_ULONG handles, natural alignment). Functions
 * return 0 or -1 and leave the cause in the context's nLastError (a module's
 * CK_RV unchanged, or one of the codes below). */
#pragma once
#include <plat/base.h>
#include <tarvok/common.h>
/* p11-kit's copy of the standard header, reached from the system include root
 * so that no consumer needs an extra include folder. */
#include <p11-kit-1/p11-kit/pkcs11.h>

#include <stdint.h>

#ifndef OSKEL_API
#define OSKEL_API PLAT_API
#endif

/* The library's own codes (nLastError, or the result of KTO_PKCS11_EnumProvider). */
#define KTO_PKCS11_ERR_NO_SYSTEM_DIR 1000
#define KTO_PKCS11_ERR_INVALID_INPUT 1001
#define KTO_PKCS11_ERR_NO_CONFIG 1002
#define KTO_PKCS11_ERR_NO_PROVIDER 1003
#define KTO_PKCS11_ERR_LOAD 1004
#define KTO_PKCS11_ERR_NO_TOKEN 1005
#define KTO_PKCS11_ERR_MEMORY 1006
#define KTO_PKCS11_ERR_CONTEXT_FULL 1007
#define KTO_PKCS11_ERR_PIN_CANCELLED 1008
#define KTO_PKCS11_ERR_NO_OBJECT 1101
/* A module's object search past its bounds (count or time) or naming one object twice. */
#define KTO_PKCS11_ERR_SEARCH 1102
/* A module's object search answered an object that is not the one asked for (class, identifier, label). */
#define KTO_PKCS11_ERR_WRONG_OBJECT 1103
/* A public key whose key values the module does not give (absent, or lengths that do not hold). */
#define KTO_PKCS11_ERR_PUBLIC_KEY 1104
#define KTO_PKCS11_ERR_DECODE 1200

/* Vendor extensions for KCDSA keys. */
#define KTO_CKK_KCDSA 9UL
#define KTO_CKA_KCDSA_PARAMS 0x190UL
#define KTO_CKM_KCDSA_KEY_PAIR_GEN 0x80UL

/* The display name of the cloud-signing module. */
#define KTO_PKCS11_CLOUD_INFO "TarvokFerrow"

/* One provider of npki_pkcs11.cnf; every text zero-terminated. */
typedef struct KTO_PKCS11_PROVIDER_INFO {
  char szSection[256];
  char szInfo[256];
  char szName[260];
  char szSignatureToken[260];
  char szPrograms[1024];
  uint8_t bVerified;
  char szInitData[3072];
} KTO_PKCS11_PROVIDER_INFO;

/* A node of the provider list; nodes and records belong to the list. */
typedef struct KTO_PKCS11_PROVIDER {
  KTO_PKCS11_PROVIDER_INFO* info;
  struct KTO_PKCS11_PROVIDER* next;
} KTO_PKCS11_PROVIDER;

/* One provider session, owned and zeroed by the caller. */
typedef struct KTO_PKCS11_CTX {
  char szSection[256];
  char szInfo[256];
  char szName[260];
  char szSignatureToken[260];
  char szPrograms[1024];
  uint8_t bVerified;
  char szInitData[3072];
  HMODULE hModule;
  CK_FUNCTION_LIST_PTR pFunctionList;
  CK_SESSION_HANDLE hSession;
  CK_SLOT_ID slotID;
  char szPin[128];
  CK_OBJECT_HANDLE hPrivKey;
  CK_OBJECT_HANDLE hPubKey;
  int32_t nLastError;
} KTO_PKCS11_CTX;

/* A node of the acceptable-CA filter's issuer list: one DER-encoded Name. */
typedef struct KTO_PKCS11_ISSUER_NODE {
  struct KTO_PKCS11_ISSUER_NODE* next;
  uint32_t length;
  unsigned char* data;
} KTO_PKCS11_ISSUER_NODE;

/* Asked for the PIN: fills pin (size characters at most, zero-terminated) and
 * returns 0, or -1 when the user cancelled. */
typedef int (*KTO_PKCS11_PIN_CALLBACK)(void* arg, char* pin, int size);

/* ---- providers and context ---- */

/* The providers of npki_pkcs11.cnf: 0 with *out set, else 1000-1003 or 1006. */
OSKEL_API int KTO_PKCS11_EnumProvider(KTO_PKCS11_PROVIDER** out);
/* Frees the list (null accepted). 0. */
OSKEL_API int KTO_PKCS11_FreeProvider(KTO_PKCS11_PROVIDER* list);
/* Frees a buffer that a PKCS#11 function of this library returned (null accepted). 0. */
OSKEL_API int KTO_PKCS11_Free(void* buffer);
/* 0 when at least one provider is configured, else -1. Loads no module. */
OSKEL_API int KTO_PKCS11_IsAvailable(void);
OSKEL_API int KTO_PKCS11_SetProvider(KTO_PKCS11_CTX* ctx, const KTO_PKCS11_PROVIDER_INFO* info);
OSKEL_API int KTO_PKCS11_SetPin(KTO_PKCS11_CTX* ctx, const char* pin);
OSKEL_API int KTO_PKCS11_Initialize(KTO_PKCS11_CTX* ctx);
OSKEL_API int KTO_PKCS11_Finalize(KTO_PKCS11_CTX* ctx);
/* The first 8 characters of the token's serial (no terminator); leaves the module loaded. */
OSKEL_API int KTO_PKCS11_GetSerial(KTO_PKCS11_CTX* ctx, unsigned char** serial, int* length);

/* ---- login, objects, certificate lists ---- */

OSKEL_API int KTO_PKCS11_Login(KTO_PKCS11_CTX* ctx, void* arg, KTO_PKCS11_PIN_CALLBACK callback);
OSKEL_API int KTO_PKCS11_Logout(KTO_PKCS11_CTX* ctx);
/* usage 1 signing, 2 key management, other values every certificate. The
 * lists (toolkit lists) hold the DER values and, at the same positions, the ids. */
OSKEL_API int KTO_PKCS11_GetCertList(KTO_PKCS11_CTX* ctx, int usage, KTO_BIN_LIST** certs, KTO_BIN_LIST** ids);
OSKEL_API int KTO_PKCS11_GetAcceptableCertList(KTO_PKCS11_CTX* ctx, int mode, const KTO_PKCS11_ISSUER_NODE* issuers,
                                               const char* caText, int usage, KTO_BIN_LIST** certs,
                                               KTO_BIN_LIST** ids);
OSKEL_API int KTO_PKCS11_GetPrivKeyHandle(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength, int unused,
                                          CK_OBJECT_HANDLE* handle);
OSKEL_API int KTO_PKCS11_GetPubKeyHandle(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength, int unused,
                                         CK_OBJECT_HANDLE* handle);
OSKEL_API int KTO_PKCS11_PutRandom(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength,
                                   const unsigned char* random, int randomLength);
OSKEL_API int KTO_PKCS11_GetRandom(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength, unsigned char** random,
                                   int* randomLength);
OSKEL_API int KTO_PKCS11_DelRandom(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength);
OSKEL_API int KTO_PKCS11_DeleteKey(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, const unsigned char* id, int idLength,
                                   const char* subjectDN);
OSKEL_API int KTO_PKCS11_DeleteCertKey(KTO_PKCS11_CTX* ctx, int unused, const unsigned char* signId, int signIdLength,
                                       const unsigned char* kmId, int kmIdLength);
/* Takes no action. 0. */
OSKEL_API int KTO_PKCS11_GetCertKey(void);

/* ---- signing, ciphers, key pairs ---- */

/* key 0: the context's hPrivKey. signAlg 21, 22, 27, 28, 29 select the KCDSA mechanisms. */
OSKEL_API int KTO_PKCS11_SignData(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, const unsigned char* data, int length,
                                  unsigned char** signature, int* signatureLength, int signAlg, void* unused);
/* key 0: the context's hPubKey; verified with the mechanism of signAlg, as signing. */
OSKEL_API int KTO_PKCS11_VerifyData(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, const unsigned char* data, int length,
                                    const unsigned char* signature, int signatureLength, int signAlg);
/* key 0: the key whose CKA_ID is the identifier. */
OSKEL_API int KTO_PKCS11_EncryptWithPublicKey(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, const unsigned char* id,
                                              int idLength, int unused, const unsigned char* in, int inLength,
                                              unsigned char** out, int* outLength);
OSKEL_API int KTO_PKCS11_DecryptWithPrivateKey(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, const unsigned char* id,
                                               int idLength, int unused, const unsigned char* in, int inLength,
                                               unsigned char** out, int* outLength);
OSKEL_API int KTO_PKCS11_GenRandom(KTO_PKCS11_CTX* ctx, unsigned char** out, int count);
/* keyKind 5 KCDSA, otherwise RSA; usage 1 signing, otherwise key management.
 * *id (a toolkit buffer or null) and *idLength come back as the token holds the id. */
OSKEL_API int KTO_PKCS11_GenKeyPair(KTO_PKCS11_CTX* ctx, int keyKind, int usage, int bits, const unsigned char* params,
                                    int paramsLength, CK_OBJECT_HANDLE* pubKey, CK_OBJECT_HANDLE* privKey,
                                    unsigned char** id, int* idLength);
/* Any output may be null. bits is 1024 when the token gives none. */
OSKEL_API int KTO_PKCS11_ExportPubKey(KTO_PKCS11_CTX* ctx, int isKcdsa, CK_OBJECT_HANDLE key, unsigned char** modulus,
                                     int* modulusLength, unsigned char** exponent, int* exponentLength, int* bits,
                                     unsigned char** value, int* valueLength);

/* ---- error texts ---- */

/* The sentence for code into text (101 bytes at least): Korean (code page 949)
 * for language 1042, English otherwise. 0. */
OSKEL_API int KTO_PKCS11_GetErrorMsg(uint32_t code, char* text, uint16_t language);

/* ---- signatures and key pairs with token keys ---- */

/* KTO_PKCS11_GenKeyPair, passed on unchanged. */
OSKEL_API int KTO_GenerateKeyPair_PKCS11(KTO_PKCS11_CTX* ctx, int keyKind, int usage, int bits,
                                         const unsigned char* params, int paramsLength, CK_OBJECT_HANDLE* pubKey,
                                         CK_OBJECT_HANDLE* privKey, unsigned char** id, int* idLength);
/* Signs data with the context's hPrivKey: RSA ids as a DigestInfo, id 9 as
 * given, KCDSA ids as the hash of Z (from the public value of hPubKey and
 * domainParams) followed by the data. signature is reset first (KTO_BIN_Reset).
 * 0, -1 (cause in nLastError), or the toolkit's code. */
OSKEL_API int KTO_GenSignature_PKCS11(KTO_BIN* signature, KTO_PKCS11_CTX* ctx, const KTO_BIN* data, int signAlgId,
                                      const KTO_BIN* domainParams);
/* Verifies on the token with hPubKey what KTO_GenSignature_PKCS11 signs
 * (KCDSA: domain parameters from the key's attribute 0x190). 0 when valid. */
OSKEL_API int KTO_VerifySign_PKCS11(KTO_PKCS11_CTX* ctx, int signAlgId, const KTO_BIN* data,
                                    const KTO_BIN* signature);

/* ---- certificate and key import ---- */

/* Writes the signing pair and, when its certificate is given, the
 * key-management pair: certificate DER and password-encrypted PKCS #8 key
 * each. flags: 1 the keys are on the token already (found by identifier and
 * subject), 4 the certificate's own identifier is used and returned through
 * the output pair (KTO_PKCS11_Free), 2 with 1 and 4: the key-management pass
 * needs its identifier. Older certificates of the subject and usage go with
 * their keys; an existing object is replaced only when the user agrees.
 * 0 (also when the user declines), or -1 with the cause in nLastError. */
OSKEL_API int KTO_PKCS11_PutCertKey(KTO_PKCS11_CTX* ctx, const unsigned char* signId, int signIdLength,
                                    const unsigned char* signCert, int signCertLength, const unsigned char* signKey,
                                    int signKeyLength, const unsigned char* kmId, int kmIdLength,
                                    const unsigned char* kmCert, int kmCertLength, const unsigned char* kmKey,
                                    int kmKeyLength, const char* password, int flags, unsigned char** outSignId,
                                    int* outSignIdLength, unsigned char** outKmId, int* outKmIdLength);
