/* Certificate-information family: the fixed record of a certificate's texts,
 * and the DN text of a Name. Texts are zero-terminated, in code page 949, cut
 * to their field (never inside a double-byte character). */
#pragma once
#include "asn1.h"

#include <stddef.h>

/* The record callers allocate (11,832 bytes) and zero; natural alignment. */
typedef struct KTO_CERT_INFO {
  int32_t reserved0;              /*     0 */
  int32_t version;                /*     4 1, 2 or 3 */
  int32_t serialLength;           /*     8 serial number octets */
  char serial[41];                /*    12 lower-case hex of the INTEGER content octets */
  char signatureAlgorithm[50];    /*    53 e.g. "sha256WithRSAEncryption" */
  char issuerDN[1024];            /*   103 DN text */
  char notBefore[50];             /*  1127 "YYYY-MM-DD hh:mm:ss" */
  char notAfter[50];              /*  1177 "YYYY-MM-DD hh:mm:ss" */
  char subjectDN[1024];           /*  1227 DN text */
  char publicKeyAlgorithm[50];    /*  2251 e.g. "rsaEncryption" */
  char publicKey[1024];           /*  2301 lower-case hex of the key bits (cut) */
  int32_t publicKeyLength;        /*  3328 key size in bytes */
  char subjectKeyId[1024];        /*  3332 lower-case hex */
  char authorityKeyId[160];       /*  4356 lower-case hex of keyIdentifier */
  char keyUsage[308];             /*  4516 names in bit order, ", " between */
  char policyOID[1024];           /*  4824 policy OIDs, ", " between */
  char policyCPS[201];            /*  5848 first CPS address */
  char policyUserNotice[201];     /*  6049 first user-notice explicit text */
  char subjectAltName[1139];      /*  6250 "kind:value", ", " between */
  char issuerAltName[1024];       /*  7389 same form */
  char basicConstraints[80];      /*  8413 "CA:TRUE, pathlen:n" or "CA:FALSE" */
  char extKeyUsage[1024];         /*  8493 purpose names, ", " between */
  char authorityInfoAccess[1024]; /*  9517 CA-issuer locations: "URL=..." or "DN=..." lines */
  char crlDistributionPoints[1291]; /* 10541 same line form */
} KTO_CERT_INFO;

/* The extended record (19,280 bytes): the record, then the court attributes. */
typedef struct KTO_CERT_INFO_EX {
  KTO_CERT_INFO info;             /*     0 */
  char registeredNumber[20];      /* 11832 */
  char representativeName[20];    /* 11852 */
  char representativeTitle[20];   /* 11872 */
  char corporationName[200];      /* 11892 */
  char reserved[7188];            /* 12092 */
} KTO_CERT_INFO_EX;

#ifdef __cplusplus
#define KTO_LAYOUT_ASSERT(c, m) static_assert(c, m)
#else
#define KTO_LAYOUT_ASSERT(c, m) _Static_assert(c, m)
#endif
KTO_LAYOUT_ASSERT(sizeof(KTO_CERT_INFO) == 11832, "KTO_CERT_INFO size");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, version) == 4, "version");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, serial) == 12, "serial");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, signatureAlgorithm) == 53, "text at 53");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, issuerDN) == 103, "issuerDN");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, notBefore) == 1127, "notBefore");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, notAfter) == 1177, "notAfter");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, subjectDN) == 1227, "subjectDN");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, publicKeyAlgorithm) == 2251, "publicKeyAlgorithm");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, publicKey) == 2301, "text at 2301");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, publicKeyLength) == 3328, "publicKeyLength");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, subjectKeyId) == 3332, "text at 3332");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, authorityKeyId) == 4356, "authorityKeyId");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, keyUsage) == 4516, "keyUsage");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, policyOID) == 4824, "policyOID");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, policyCPS) == 5848, "policyCPS");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, policyUserNotice) == 6049, "policyUserNotice");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, subjectAltName) == 6250, "text at 6250");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, issuerAltName) == 7389, "text at 7389");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, basicConstraints) == 8413, "text at 8413");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, extKeyUsage) == 8493, "text at 8493");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, authorityInfoAccess) == 9517, "text at 9517");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO, crlDistributionPoints) == 10541, "text at 10541");
KTO_LAYOUT_ASSERT(sizeof(KTO_CERT_INFO_EX) == 19280, "KTO_CERT_INFO_EX size");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO_EX, registeredNumber) == 11832, "registeredNumber");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO_EX, representativeName) == 11852, "representativeName");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO_EX, representativeTitle) == 11872, "representativeTitle");
KTO_LAYOUT_ASSERT(offsetof(KTO_CERT_INFO_EX, corporationName) == 11892, "corporationName");

/* Fills the caller's record from a certificate: selector 0; either path (a
 * Windows path to a DER file, with der null) or der and length; mode 1.
 * The record is zeroed first. 0, or an ASN-range code. */
KTO_API int KTO_ExtractCertInfo(int selector, const char* path, const unsigned char* der, int length, int mode,
                                KTO_CERT_INFO* out);
/* The same into the extended record, adding the court attributes. */
KTO_API int KTO_ExtractCertInfoEx(int selector, const char* path, const unsigned char* der, int length, int mode,
                                  KTO_CERT_INFO_EX* out);
/* A certificate's DER decoded into a new context (*out; KTO_ASN_FreePDU with
 * KTO_PDU_CERTIFICATE). 0, or an ASN-range code. */
KTO_API int KTO_GetCertificateCtxBin(KTO_Certificate** out, const KTO_BIN* der);
/* The record's texts of a decoded certificate without its extension fields
 * (those stay empty). 0, or an ASN-range code. */
KTO_API int KTO_ExtractCertInfoNoExt(KTO_CERT_INFO* out, const KTO_Certificate* cert);
/* The DN text of a decoded Name (mode 0) into *out (toolkit allocator; KTO_free
 * or the PKI core's KTO_MemFree). 0, or an ASN-range code. */
KTO_API int KTO_ExtractRDN(int mode, const KTO_Name* name, char** out);
/* The toolkit digest id (constants.h: 3 SHA-1, 6 SHA-256, ...) of the digest
 * that the certificate's signature algorithm signs, into *digestId. 0, or 1001
 * (bad argument), 1003 (not a certificate), 1008 (no digest id for the algorithm). */
KTO_API int KTO_PKC_GetHashAlg(int* digestId, const KTO_BIN* certificate);
/* The toolkit's signature id (KTO_SIGN_*) of a certificate's signature
 * algorithm, from the same outer structure: RSA with MD2 to SHA-512, DSA and
 * ECDSA with SHA-1, KCDSA with SHA-1 or HAS-160; 1008 for any other. */
KTO_API int KTO_PKC_GetSignAlg(int* signAlgId, const KTO_BIN* certificate);
