/* OskelPKIX_QM, CMS layer: the caller-owned CMS context and data records,
 * SignedData signing and verification, PKCS #1 signatures and the
 * encrypted-file container. Results: 0, the toolkit's code passed through, a
 * code of the library's ranges, or the small codes each call names. */
#pragma once
#include <plat/base.h>
#include <tarvok/common.h>

#include <stdint.h>

#ifndef OSKEL_API
#define OSKEL_API PLAT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of the CMS calls (toolkit PKCS #7 range, and the signing range). */
#define KTO_CMS_ERR_INVALID_INPUT 37301    /* a required argument is missing or empty */
#define KTO_CMS_ERR_UNKNOWN_DIGEST 37311   /* a SignerInfo's digest is not in the signer table */
#define KTO_CMS_ERR_UNKNOWN_FAMILY 37313   /* a SignerInfo's signature family is not in the table */
#define KTO_CMS_ERR_MESSAGE_KIND 37360     /* a message kind the SignerInfo loop does not know */
#define KTO_CMS_ERR_NO_CERTIFICATE 37361   /* no certificate for a SignerInfo */
#define KTO_CMS_ERR_MISSING_ATTRIBUTE 25220 /* signed attributes lack contentType or messageDigest */
#define KTO_CMS_ERR_SIGNATURE 25110        /* the signature does not verify */

/* Storage kinds of KTO_CMS_DATA. */
#define KTO_CMS_KIND_FILE 1
#define KTO_CMS_KIND_MEMORY 2
#define KTO_CMS_KIND_CONTAINER 16
#define KTO_CMS_KIND_FILE_DETACHED 32
#define KTO_CMS_KIND_MEMORY_DETACHED 64
#define KTO_CMS_KIND_FILE_NOZ 128
#define KTO_CMS_KIND_MEMORY_NOZ 256

/* Content types (the last arc of the PKCS #7 identifiers). */
#define KTO_CMS_TYPE_DATA 1
#define KTO_CMS_TYPE_SIGNED 2
#define KTO_CMS_TYPE_ENVELOPED 3
#define KTO_CMS_TYPE_ENCRYPTED 6

/* Option flags of the sign calls. */
#define KTO_CMS_SIGN_DETACHED 0x08
#define KTO_CMS_SIGN_DETACHED_ATTRIBUTES 0x10
#define KTO_CMS_SIGN_ATTRIBUTES 0x20

/* Operation flags of progress reports and container flags of KTO_CMS_SaveData. */
#define KTO_CMS_OP_HASH 0x80
#define KTO_CMS_CF_SIGN 0x10
#define KTO_CMS_CF_ENVELOPE 0x20
#define KTO_CMS_CF_ENCRYPTED 0x40
#define KTO_CMS_CF_HEADER 0x100
#define KTO_CMS_CF_COPY 0x200
#define KTO_CMS_CF_DECRYPT 0x400
#define KTO_CMS_CF_EXTRACT 0x800

/* Key kinds of the context whose keys live outside the caller's memory. */
#define KTO_CMS_KEY_PKCS11 2
#define KTO_CMS_KEY_CSP 4

typedef struct KTO_CMS_CTX KTO_CMS_CTX;
typedef struct KTO_CMS_DATA KTO_CMS_DATA;

/* The signed-data record the CMS calls build and decode: encapsulated content
 * type and content, certificate set, CRL set, SignerInfos (one DER each).
 * Callers zero it; KTO_CMS_SignedData_Reset releases everything it holds. */
typedef struct KTO_CMS_SIGNED_DATA {
  int32_t contentType;          /* 1 data ... (0: another type, see contentTypeOid) */
  int32_t contentPresent;       /* 1 when the content is embedded */
  KTO_BIN contentTypeOid;       /* content octets of eContentType */
  KTO_BIN content;              /* the embedded content's octets */
  KTO_BIN_LIST* certificates;   /* DER of each certificate */
  KTO_BIN_LIST* crls;           /* DER of each CRL */
  KTO_BIN_LIST* signerInfos;    /* DER of each SignerInfo, in order */
} KTO_CMS_SIGNED_DATA;

/* Hooks (0 is success). total and done are byte counts; done -1 is the end report. */
typedef int (*KTO_CMS_PROGRESS)(void* userData, const char* name, int64_t total, int64_t done, int flags);
typedef int (*KTO_CMS_CERT_PROVIDER)(KTO_CMS_CTX* ctx, KTO_BIN* privateKey, KTO_BIN* signerCert, KTO_BIN* caCert,
                                     KTO_BIN* rootCert, KTO_BIN* crl, KTO_BIN* arl, int one);
typedef int (*KTO_CMS_MAKE_DIGEST)(KTO_BIN* digest, KTO_CMS_CTX* ctx, KTO_CMS_DATA* content);
typedef int (*KTO_CMS_GEN_SIGNATURE)(KTO_BIN* signature, KTO_CMS_CTX* ctx, KTO_BIN* privateKey, KTO_BIN* publicKey,
                                     KTO_BIN* domainParams, KTO_CMS_DATA* content, int signAlgId);
typedef int (*KTO_CMS_VERIFY_SIGNATURE)(KTO_CMS_CTX* ctx, KTO_BIN* signature, KTO_BIN* publicKey, KTO_BIN* domainParams,
                                        KTO_CMS_DATA* message, KTO_BIN* signedAttributes, KTO_BIN* digest,
                                        int signAlgId);
typedef int (*KTO_CMS_DECRYPT_KEY)(KTO_CMS_CTX* ctx, KTO_BIN* contentKey, KTO_BIN* encryptedKey, KTO_BIN* privateKey,
                                   int mode, void* param);
typedef int (*KTO_CMS_CHECK_DUPLICATE)(KTO_CMS_SIGNED_DATA* signedData, KTO_BIN* certificate, char* name);

/* The CMS context: caller-owned and zeroed; the library only reads it, except
 * that verification and co-signing overwrite digestId. */
struct KTO_CMS_CTX {
  int32_t digestId;  /* toolkit digest id */
  int32_t signAlgId; /* informational, never read */
  int32_t keyKind;   /* 2 PKCS#11 token, 4 Windows CSP; otherwise software keys only */
  void* keyContext;
  void* userData;    /* owner window; first argument of progress reports */
  KTO_CMS_PROGRESS progress;
  KTO_CMS_CERT_PROVIDER certProvider;
  KTO_CMS_MAKE_DIGEST makeDigest;
  KTO_CMS_GEN_SIGNATURE genSignature;
  KTO_CMS_VERIFY_SIGNATURE verifySignature;
  KTO_CMS_DECRYPT_KEY decryptKey;
  KTO_CMS_CHECK_DUPLICATE checkDuplicate;
};

/* Content or message of one call; the output record of the sign calls. */
struct KTO_CMS_DATA {
  int32_t kind;        /* KTO_CMS_KIND_* */
  int32_t contentType; /* 1 data ... */
  union {
    KTO_BIN data;      /* memory kinds */
    const char* path;  /* file kinds: zero-terminated code-page path */
  };
  KTO_BIN extra;       /* detached message (32, 128) or content (64, 256) */
};

/* One SignerInfo described for the caller; nodes after the first are
 * KTO_calloc'ed (release with KTO_free), certificates with KTO_BIN_Reset. */
typedef struct KTO_CMS_SIGNER_INFO {
  KTO_BIN certificate;
  char subject[512];
  char issuer[512];
  int64_t signingTime;
  KTO_BIN timeStampToken;
  struct KTO_CMS_SIGNER_INFO* next;
} KTO_CMS_SIGNER_INFO;

/* The header of an encrypted-file container. */
typedef struct KTO_FILE_CONTENT_INFO {
  char name[260];        /* last component of the source's name, code page; cut to fit */
  int64_t contentLength; /* L */
  int64_t fileTime;      /* the stored time through KTO_str2time (-1 when it cannot be read) */
} KTO_FILE_CONTENT_INFO;

/* Releases the signed-data record's contents (the record itself stays). */
OSKEL_API void KTO_CMS_SignedData_Reset(KTO_CMS_SIGNED_DATA* signedData);
/* Releases a signer chain filled by the calls: certificates and tokens of every
 * node, and the nodes after the first. */
OSKEL_API void KTO_CMS_SignerInfo_Free(KTO_CMS_SIGNER_INFO* first);

/* (digest id, signature id) of a certificate's signature algorithm: 0 or -1. */
OSKEL_API int KTO_Cert_HashSignAlg(int* digestId, int* signAlgId, const KTO_BIN* certificate);
OSKEL_API int KTO_EncodeCMS(KTO_BIN* out, KTO_BIN* content, int contentType);
OSKEL_API int KTO_DecodeCMS(KTO_BIN* contentOut, int* contentTypeOut, const KTO_BIN* cms);

/* Signing. */
OSKEL_API int KTO_SignData(KTO_CMS_DATA* out, KTO_CMS_CTX* ctx, KTO_BIN* privateKey, KTO_BIN* signerCert,
                           KTO_BIN* caCert, KTO_BIN* rootCert, KTO_BIN* crl, KTO_BIN* arl, KTO_CMS_DATA* content,
                           int reserved, int flags);
/* Adds signers to a SignedData (kind 2 in memory, kind 1 a container). The
 * new signers sign the content when the message holds it; a detached message
 * in memory is co-signed over the first signer's messageDigest, taken once
 * that signer's own signature verifies (else 25110), always inside signed
 * attributes whatever the flags; a first signer without that attribute gives
 * 25220. */
OSKEL_API int KTO_SignDataAdd(KTO_CMS_DATA* out, KTO_CMS_CTX* ctx, KTO_CMS_SIGNER_INFO* signersOut,
                              KTO_BIN* contentOut, KTO_BIN* privateKey, KTO_BIN* signerCert, KTO_BIN* caCert,
                              KTO_BIN* rootCert, KTO_BIN* crl, KTO_BIN* arl, KTO_CMS_DATA* message, int reserved1,
                              int reserved2, int flags);
OSKEL_API int KTO_SignDataPKCS1toPKCS7(KTO_CMS_DATA* out, KTO_CMS_CTX* ctx, KTO_BIN* privateKey, KTO_BIN* signerCert,
                                       KTO_BIN* caCert, KTO_BIN* rootCert, KTO_BIN* crl, KTO_BIN* arl,
                                       KTO_CMS_DATA* content, int reserved, int flags, KTO_BIN signature);
/* The default digest maker and signer (the hooks' defaults). */
OSKEL_API int _default_makeDigest(KTO_CMS_CTX* ctx, KTO_CMS_DATA* content, KTO_BIN* digest, KTO_BIN* publicKey,
                                  KTO_BIN* domainParams);
OSKEL_API int KTO_CMS_HSM_GenSignature(KTO_CMS_CTX* ctx, KTO_CMS_DATA* content, KTO_BIN* privateKey,
                                       KTO_BIN* signature, KTO_BIN* publicKey, KTO_BIN* domainParams, int signAlgId);

/* PKCS #1 signatures. */
OSKEL_API int KTO_SignData_PKCS1(KTO_BIN* signatureOut, KTO_CMS_CTX* ctx, KTO_BIN* privateKey, KTO_BIN* signerCert,
                                 KTO_CMS_DATA* content);
OSKEL_API int KTO_VerifyData_PKCS1(KTO_BIN* signature, KTO_BIN* signerCert, KTO_BIN* data, int digestId);

/* Verification. */
OSKEL_API int KTO_CMS_DecodeSigned(KTO_CMS_SIGNED_DATA* out, const KTO_BIN* message);
OSKEL_API int KTO_VerifySignData(int reserved, KTO_CMS_CTX* ctx, KTO_CMS_SIGNED_DATA* signedData,
                                 KTO_CMS_SIGNER_INFO* signersOut, KTO_BIN* digest, KTO_BIN* signerCert,
                                 KTO_CMS_DATA* message, int verify);
OSKEL_API int _defaultVerifySignature(KTO_CMS_CTX* ctx, KTO_BIN* signature, KTO_BIN* publicKey, KTO_BIN* domainParams,
                                      KTO_CMS_DATA* message, KTO_BIN* signedAttributes, KTO_BIN* digest,
                                      int signAlgId);

/* Encrypted-file container. */
OSKEL_API int KTO_FindContent(int fd, KTO_FILE_CONTENT_INFO* info);
OSKEL_API int KTO_CMS_GetCMSFromFile(KTO_BIN* cmsOut, KTO_FILE_CONTENT_INFO* info, const char* path, int fd);
OSKEL_API int KTO_CMS_SaveData(KTO_CMS_CTX* ctx, const char* target, const char* source, KTO_BIN* cms, KTO_BIN* key,
                               KTO_BIN* iv, int cipherId, int flags);

#ifdef __cplusplus
}
#endif
