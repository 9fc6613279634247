/* Signed-token family: the token distribution list and the signature token
 * of a PKCS #11 module, signed lists of our own (README "Signed lists").
 * Both count only when their signer is the national root certificate the
 * caller gives, or a certificate it signed that is valid now. Results: 0 or a
 * code of 41101-41199. */
#pragma once
#include <tarvok/common.h>

#define KTO_ST_ERR_INPUT 41101      /* a required argument is missing or empty */
#define KTO_ST_ERR_DECODE 41102     /* not a signed list of this kind, or its body does not decode */
#define KTO_ST_ERR_SIGNATURE 41103  /* the signature does not verify */
#define KTO_ST_ERR_SIGNER 41104     /* the signer is not the root given nor issued by it, or not valid now */
#define KTO_ST_ERR_NOT_LISTED 41105 /* the file is not in the signature token */
#define KTO_ST_ERR_DIGEST 41106     /* the file's SHA-256 differs from the listed one */
#define KTO_ST_ERR_TOO_LARGE 41107  /* more than 1 MiB */
#define KTO_ST_ERR_MEMORY 41108

typedef struct KTO_ST_OS_RECORD {
  char* osText;         /* "Windows XP,Windows 7" */
  char* driverVersion;  /* "1.0.2.3" */
  char* pageUrl;
  struct KTO_ST_OS_RECORD* next;
} KTO_ST_OS_RECORD;

typedef struct KTO_ST_ENTRY {
  char* idPrefix;
  KTO_ST_OS_RECORD* records;
  struct KTO_ST_ENTRY* next;
} KTO_ST_ENTRY;

/* One file of a module: its base name and bytes. */
typedef struct KTO_ST_FILE {
  const char* name;
  KTO_BIN content;
} KTO_ST_FILE;

/* Decodes a signed token distribution list whose signer the root certificate
 * vouches for; *out (KTO_ST_TokenList_Free) gets its entries in order. */
KTO_API int KTO_ST_DecodeTokenDistURL_SignValue(KTO_ST_ENTRY** out, const KTO_BIN* signedList, const KTO_BIN* rootCert);
KTO_API void KTO_ST_TokenList_Free(KTO_ST_ENTRY* list);
/* 0 when the signature token's signer is vouched for and it lists the file's
 * base name (case ignored) with the SHA-256 of its bytes. */
KTO_API int KTO_ST_VerifySignToken_SignValue(const KTO_ST_FILE* file, const KTO_BIN* signToken, const KTO_BIN* rootCert);
/* The same check for a file whose SHA-256 (32 bytes) the caller computed, so
 * that a module of any size is hashed as it is read. */
KTO_API int KTO_ST_VerifySignToken_Digest(const char* name, const KTO_BIN* sha256, const KTO_BIN* signToken,
                                          const KTO_BIN* rootCert);
/* DER bodies for the lists' publisher and fixtures. */
KTO_API int KTO_ST_EncodeTokenList(KTO_BIN* out, const KTO_ST_ENTRY* list);
KTO_API int KTO_ST_EncodeSignToken(KTO_BIN* out, const char* moduleName, const KTO_ST_FILE* files, int count);
KTO_API const char* KTO_ST_GetErrorReason(int code, int selector);

#define KTO_ST_TOKEN_LIST_OID "2.25.163127415493011217330768493823516312301.2"
#define KTO_ST_SIGN_TOKEN_OID "2.25.163127415493011217330768493823516312301.3"
