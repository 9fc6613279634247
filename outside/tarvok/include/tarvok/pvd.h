/* PVD family: certification path validation. The validator builds the path of
 * one certificate up to a trusted root from the objects it is given, the
 * certificate store (through the store callbacks) and directory servers
 * (through the directory callback), checks signatures with the toolkit's own
 * signature calls (RSA, DSA and KCDSA alike), validity periods, CA
 * constraints and, when asked, CRLs and ARLs. Results: 0 or 43001-43199. */
#pragma once
#include <tarvok/common.h>

/* Validator codes (KTO_PVD_GetErrorReason gives their texts). Each number is
 * the one whose row of the utility library's message table (SetVerifyCertErrMsg)
 * says what it means: a certificate that cannot be trusted gets an error-class
 * number; a revocation list that cannot be found, fetched or is out of its
 * time is a warning-class one (a certificate a list names is revoked, whatever
 * the list's time), and is given only when no certificate of the path is
 * revoked. The certificate's own list (CRL) and its CAs' (ARL) have numbers
 * of their own, so the message says whose list it was. 43037 is never a
 * failure: callers take it for a valid path. A failure without a row of its
 * own (43051) reads as its reason text. */
#define KTO_PVD_ERR_ARGUMENT 43001        /* null or empty argument */
#define KTO_PVD_ERR_MEMORY 43002
#define KTO_PVD_ERR_DECODE 43003          /* a certificate does not decode */
#define KTO_PVD_ERR_REVOKED 43030         /* the certificate is revoked (its issuer's CRL) */
#define KTO_PVD_ERR_EXPIRED 43031         /* the certificate has expired */
#define KTO_PVD_ERR_NOT_YET_VALID 43032   /* the certificate is not valid yet */
#define KTO_PVD_ERR_NO_CRL 43033          /* no CRL of the certificate's issuer (warning) */
#define KTO_PVD_ERR_CRL_NOT_YET 43034     /* the certificate's CRLs all lie ahead: none in force (warning) */
#define KTO_PVD_ERR_CRL_EXPIRED 43035     /* the certificate's newest CRL is out of date: none in force (warning) */
#define KTO_PVD_ERR_CA_REVOKED 43036      /* a CA certificate is revoked (ARL) */
#define KTO_PVD_ERR_SIGNATURE 43040       /* the certificate's own signature does not verify, or its two
                                             signature algorithm fields differ */
#define KTO_PVD_ERR_NOT_CA 43041          /* an issuer is not a CA (basic constraints, key usage, path length) */
#define KTO_PVD_ERR_NO_ISSUER 43043       /* the issuer certificate cannot be found */
#define KTO_PVD_ERR_CA_SIGNATURE 43044    /* a CA certificate's signature does not verify */
#define KTO_PVD_ERR_CA_EXPIRED 43045      /* a CA certificate of the path has expired */
#define KTO_PVD_ERR_CA_NOT_YET_VALID 43046 /* a CA certificate of the path is not valid yet */
#define KTO_PVD_ERR_UNTRUSTED 43047       /* the path ends in a root that is not trusted */
#define KTO_PVD_ERR_NAME_CONSTRAINTS 43048   /* a certificate's names break the name constraints of a CA above it */
#define KTO_PVD_ERR_PATH_LENGTH 43049     /* the path is longer than 10 certificates */
#define KTO_PVD_ERR_CRITICAL_EXTENSION 43050 /* a certificate has an extension that cannot be processed: critical and
                                                unknown, not decodable, repeated, or a certificate-signing key
                                                usage without CA basic constraints */
#define KTO_PVD_ERR_ALGORITHM 43051       /* unsupported or too weak signature algorithm */
#define KTO_PVD_ERR_CRL_SIGNATURE 43052   /* only bad lists: not decoded, signature not verified, or signed by a key
                                             that may not sign lists */
#define KTO_PVD_ERR_AKI 43053             /* the issuer differs from the AKI's issuer and serial */
#define KTO_PVD_ERR_CRL_FETCH 43060       /* the directory was reached but gave the certificate no CRL (warning) */
#define KTO_PVD_ERR_ARL_DIRECTORY 43061   /* the directory holding a CA's ARL cannot be reached (warning) */
#define KTO_PVD_ERR_ARL_NOT_YET 43062     /* a CA's ARLs all lie ahead: none in force (warning) */
#define KTO_PVD_ERR_DIRECTORY 43063       /* the directory holding the certificate's CRL cannot be reached (warning) */
#define KTO_PVD_ERR_CRL_EXTENSION 43074   /* the only lists at hand have a critical extension the validator does not
                                             process: revocation cannot be checked (warning) */
#define KTO_PVD_ERR_NO_ARL 43080          /* no ARL for a CA certificate (warning) */
#define KTO_PVD_ERR_ARL_EXPIRED 43081     /* a CA's newest ARL is out of date: none in force (warning) */
#define KTO_PVD_ERR_ARL_FETCH 43085       /* the directory was reached but gave a CA no ARL (warning) */

/* Option flags the validator reads. A revocation list the caller hands in or
 * the store holds is read whatever they say: a certificate of the path it
 * names is revoked. The two check flags ask more: a list in force (the
 * directory asked while none is), else a warning. */
#define KTO_PVD_OPT_CHECK_ARL 0x0004      /* CA certificates: an ARL of their issuer in force */
#define KTO_PVD_OPT_CHECK_CRL 0x0008      /* the certificate: a CRL of its issuer in force */
#define KTO_PVD_OPT_SOFT_FAIL 0x0020      /* a revocation list that cannot be found is not an error */
#define KTO_PVD_OPT_NO_STORE 0x0100       /* (the caller sets no store callbacks) */
#define KTO_PVD_OPT_NAME_MATCH 0x1000     /* find issuers by name and key identifier only, not by AKI issuer and serial */
#define KTO_PVD_OPT_NO_LOOKUP 0x8000      /* (the caller sets no callbacks) */

/* Object types of the callbacks and the store functions. */
#define KTO_PVD_OBJ_CA_CERT 3
#define KTO_PVD_OBJ_ROOT_CERT 5
#define KTO_PVD_OBJ_CRL 11
#define KTO_PVD_OBJ_ARL 12
#define KTO_PVD_OBJ_CTL 21

/* Object list node: a copy of one object and the next node. */
typedef struct KTO_PVD_OBJECT_LIST {
  struct KTO_PVD_OBJECT_LIST* next;
  KTO_BIN* object;
} KTO_PVD_OBJECT_LIST;

/* A new node holding an empty KTO_BIN, or null. */
KTO_API KTO_PVD_OBJECT_LIST* KTO_PVD_ObjectList_New(void);
/* Frees the whole list with its objects. Null is accepted. */
KTO_API void KTO_PVD_ObjectList_Free(KTO_PVD_OBJECT_LIST* list);

/* The store context the store callbacks share: five words, the third the
 * store-root text (paths joined by "|"), the fourth the NPKI-root text, both
 * from the C runtime's allocator (malloc/free). */
typedef struct KTO_PVD_STORE_CTX {
  void* reserved0;
  void* reserved1;
  char* storeRoot;
  char* npkiRoot;
  void* reserved4;
} KTO_PVD_STORE_CTX;

/* The directory callback's context: a reserved word, then the object fetched. */
typedef struct KTO_PVD_LDAP_CTX {
  void* reserved0;
  KTO_BIN object;
} KTO_PVD_LDAP_CTX;

typedef int (*KTO_PVD_STORE_START)(KTO_PVD_STORE_CTX* ctx);
typedef int (*KTO_PVD_STORE_GET)(KTO_PVD_STORE_CTX* ctx, const char* name, int objectType, KTO_BIN* out,
                                 const char* keyId);
typedef int (*KTO_PVD_STORE_GET_TRUST)(KTO_PVD_STORE_CTX* ctx, const char* name, int objectType, KTO_BIN* out,
                                       const char* keyId, int index);
typedef int (*KTO_PVD_STORE_ADD)(KTO_PVD_STORE_CTX* ctx, int objectType, const char* name, const KTO_BIN* object,
                                 const char* serial);
typedef int (*KTO_PVD_STORE_END)(KTO_PVD_STORE_CTX* ctx);
/* location: an LDAP URL (see KTO_LDAP_GetObject); the object lands in ctx->object. */
typedef int (*KTO_PVD_LDAP_GET)(KTO_PVD_LDAP_CTX* ctx, int objectType, const char* location);

/* Validator input. */
typedef struct KTO_PVD_INPUT {
  KTO_BIN certificate;               /* DER */
  int32_t reserved0, reserved1;
  int32_t word1, word2;              /* the caller's words, passed along */
  KTO_PVD_OBJECT_LIST* objects;      /* further certificates, untrusted (intermediates) */
  KTO_PVD_OBJECT_LIST* caCerts;      /* CA certificates the caller vouches for: trusted */
  KTO_PVD_OBJECT_LIST* revocations;  /* CRLs and ARLs */
  const char* policy;                /* "any-policy" */
  int32_t reserved2[4];
} KTO_PVD_INPUT;

/* One directory server. */
typedef struct KTO_PVD_SERVER {
  const char* url;
  int32_t reserved;
  const char* extra;
  int32_t number;
} KTO_PVD_SERVER;

/* Validator options. */
typedef struct KTO_PVD_OPTIONS {
  int32_t flags;
  int32_t reserved0, reserved1;
  const char* storeRoot;
  const char* npkiRoot;
  int32_t reserved2, reserved3;
  int32_t serverCount;
  KTO_PVD_SERVER servers[8];
  int32_t reserved4;
  KTO_PVD_STORE_START storeStart;
  KTO_PVD_STORE_GET storeGetObject;
  KTO_PVD_STORE_GET_TRUST storeGetTrustObject;
  KTO_PVD_STORE_ADD storeAddObject;
  KTO_PVD_STORE_END storeEnd;
  KTO_PVD_LDAP_GET ldapGetObject;
  int32_t reserved5, reserved6;
} KTO_PVD_OPTIONS;

/* Validator result: the code, the index in the path of the certificate it
 * concerns (0 the certificate itself), and the path found (DER, the
 * certificate first, the root last). */
typedef struct KTO_PVD_RESULT {
  int32_t code;
  int32_t index;
  KTO_PVD_OBJECT_LIST* path;
} KTO_PVD_RESULT;

/* Frees the path and zeroes the record. Null is accepted. */
KTO_API void KTO_PVD_CertPathResult_Reset(KTO_PVD_RESULT* result);

/* Validates the path of input->certificate at the current time. result, when
 * given, is reset first and filled. 0 or a validator code. */
KTO_API int KTO_PVD_VerifyCertPath(const KTO_PVD_INPUT* input, const KTO_PVD_OPTIONS* options,
                                   KTO_PVD_RESULT* result);

/* The store functions behind the store callbacks, over the store layout below
 * each "|"-separated path of ctx->storeRoot: CA certificates (3) in the ca and
 * root folders, root certificates (5) in the root folder, CRLs and ARLs (11,
 * 12) as crl\<DN hash>\cert.crl; name is the subject (certificates) or issuer
 * (lists) DN text. keyId, when given, must equal the certificate's subject key
 * identifier text. 0, 43001, or 43043 (certificates) / 43033 (lists) when
 * nothing is found. */
KTO_API int KTO_PVD_CertStore_GetObject(KTO_PVD_STORE_CTX* ctx, const char* name, int objectType, KTO_BIN* out,
                                        const char* keyId);
/* The index-th (0 first) matching object, for root certificates that several
 * files of one DN hold and for lists (one a store root); other types as
 * GetObject with index 0. */
KTO_API int KTO_PVD_CertStore_GetTrustObject(KTO_PVD_STORE_CTX* ctx, const char* name, int objectType, KTO_BIN* out,
                                             const char* keyId, int index);
/* Stores the object in the first store root: certificates as cert.der (and
 * cert_<serial>.der when serial is given) of their type folder, lists as
 * cert.crl. 0, 43001, 43003 (not a certificate or list), or the toolkit's IO code. */
KTO_API int KTO_PVD_CertStore_AddObject(KTO_PVD_STORE_CTX* ctx, int objectType, const char* name,
                                        const KTO_BIN* object, const char* serial);
