/* OskelPKIX_QM, certification path validation over the toolkit's validator:
 * the input, options, store roots, directory servers and callbacks it needs.
 * Results: 0 valid, 32210, 32220, the validator's 43001-43199, or a store
 * callback's code. The directory callback answers 32301-32614; the validator
 * reads them as what they mean to the path (43060, 43063, 43061, 43085, 43043). */
#pragma once
#include <tarvok/asn1.h>
#include <tarvok/common.h>
#include <tarvok/pvd.h>

#ifndef OSKEL_API
#define OSKEL_API PLAT_API
#endif

/* Objects the caller already holds (all optional). */
typedef struct KTO_VERIFY_OBJECTS {
  int32_t word1;     /* passed to the validator unchanged */
  int32_t word2;     /* passed to the validator unchanged */
  KTO_BIN* caCert;   /* joins the CA-certificate list (trusted) */
  KTO_BIN* object;   /* joins the first object list (further certificates) */
  KTO_BIN* crl;      /* joins the revocation list, first */
  KTO_BIN* object2;  /* joins the revocation list, after the CRL */
} KTO_VERIFY_OBJECTS;

#define KTO_PVD_ERR_EXTENSION 32210
#define KTO_PVD_ERR_ENCODE 32220

/* serverText: "host[:port]", "host;extra" or "host1,host2" (each part at most
 * 248 bytes); firstServerUrl/firstServerNumber: a server entry placed first.
 * result, when given, is the caller's to reset (KTO_PVD_CertPathResult_Reset). */
OSKEL_API int KTO_VerifyCertPathEx(const KTO_Certificate* cert, const char* policy, const char* storeRoot,
                                   const char* npkiRoot, const char* serverText, const char* firstServerUrl,
                                   int firstServerNumber, int flags, const KTO_VERIFY_OBJECTS* objects,
                                   KTO_PVD_RESULT* result);
/* KTO_VerifyCertPathEx with more revocation lists (a signature's CRLs and
 * ARLs, any issuer's, in their order) joining the validator's revocation list
 * after the objects' two: every list a caller holds is weighed. lists may be null. */
OSKEL_API int KTO_VerifyCertPathWithLists(const KTO_Certificate* cert, const char* policy, const char* storeRoot,
                                          const char* npkiRoot, int flags, const KTO_VERIFY_OBJECTS* objects,
                                          const KTO_BIN_LIST* lists, KTO_PVD_RESULT* result);
OSKEL_API int KTO_VerifyCertPath(const KTO_Certificate* cert, const char* policy, const char* storeRoot,
                                 const char* npkiRoot, const char* serverText, const char* firstServerUrl,
                                 int firstServerNumber, int flags, KTO_PVD_RESULT* result);

/* Splits a server text into the 256-byte buffers (url1 and url2 enter holding
 * "ldap://"): 1 or 2 servers, or -1 when the text is null or a part does not fit. */
OSKEL_API int parse_ldap_info(const char* text, char* url1, char* url2, char* extra);
/* Puts a copy of object in front of *list (nothing for a null or empty one). 0. */
OSKEL_API int KTO_GetObjList(KTO_PVD_OBJECT_LIST** list, const KTO_BIN* object);

/* The callbacks handed to the validator. */
OSKEL_API int CB_LDAP_GetObject(KTO_PVD_LDAP_CTX* ctx, int objectType, const char* location);
OSKEL_API int CB_Store_Start(KTO_PVD_STORE_CTX* ctx);
OSKEL_API int CB_Store_End(KTO_PVD_STORE_CTX* ctx);
OSKEL_API int CB_Store_GetObject(KTO_PVD_STORE_CTX* ctx, const char* name, int objectType, KTO_BIN* out,
                                 const char* keyId);
OSKEL_API int CB_Store_GetTrustObject(KTO_PVD_STORE_CTX* ctx, const char* name, int objectType, KTO_BIN* out,
                                      const char* keyId, int index);
OSKEL_API int CB_Store_AddObject(KTO_PVD_STORE_CTX* ctx, int objectType, const char* name, const KTO_BIN* object,
                                 const char* serial);

#ifdef __cplusplus
namespace oskel {

// The flags of a signer check by its issuer's class, as KTO_VerifyCertPathEx
// is to read them. The classes add 0x100 and 0x8000 with their revocation
// rules, while this layer reads those two as "no store" and "no look-ups", so
// that no root of the stores, where every class's roots live, would be found:
// they are left out, the revocation bits go through.
constexpr int ValidatorFlags(int classFlags) { return classFlags & ~(KTO_PVD_OPT_NO_STORE | KTO_PVD_OPT_NO_LOOKUP); }

// The class flags of a certificate checked on its own (the certificate
// viewer, the mail's signer) by its issuer's kind (ZRQV_GetIssuerCAType). The
// CAs' lists (0x04) are always asked: neither caller hands a directory
// address or a mode on to the validator, so leaving them out there would show
// a person under a revoked CA, whose list cannot be read, as valid.
constexpr int ViewedCertFlags(int issuerKind) {
  if (issuerKind == 0) return 0x802C;
  if (issuerKind == 6 || issuerKind == 7) return 0x10C;
  return 0x0C;
}

}  // namespace oskel
#endif
