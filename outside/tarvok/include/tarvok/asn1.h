/* ASN.1 family: DER structures by PDU type number. A decoded PDU is a plain
 * read-only view: every field below is filled by KTO_ASN_DecodePDU and the
 * whole structure (with everything it points to) goes back through
 * KTO_ASN_FreePDU with the same type. KTO_ASN_EncodePDU gives the DER of a
 * decoded structure (the encoding it was decoded from for the composite types;
 * built from the fields for the small ones: 59, 179, 189). */
#pragma once
#include "common.h"
#include "constants.h"

/* ASN range error codes (KTO_ASN_GetErrorReason gives their texts). */
#define KTO_ASN_ERR_INVALID_ARGUMENT 1001
#define KTO_ASN_ERR_UNKNOWN_TYPE 1002
#define KTO_ASN_ERR_DECODE 1003
#define KTO_ASN_ERR_ENCODE 1004
#define KTO_ASN_ERR_MEMORY 1005
#define KTO_ASN_ERR_FILE 1006
#define KTO_ASN_ERR_NAME 1007
#define KTO_ASN_ERR_NOT_FOUND 1008

/* An object identifier: the content octets of its DER encoding. */
typedef KTO_BIN KTO_OID;

/* Name (175): the DER encoding of the whole Name. */
typedef struct KTO_Name {
  KTO_BIN der;
} KTO_Name;

/* UTCTime (tag 23) or GeneralizedTime (tag 24), with its text as encoded. */
typedef struct KTO_Time {
  int tag;
  char text[32];
} KTO_Time;

/* AlgorithmIdentifier (189): parameters as DER (length 0 when absent). */
typedef struct KTO_AlgorithmIdentifier {
  KTO_OID algorithm;
  KTO_BIN parameters;
} KTO_AlgorithmIdentifier;

typedef struct KTO_Extension {
  KTO_OID extnID;
  int critical;
  KTO_BIN extnValue; /* the OCTET STRING's content: the extension's own DER */
} KTO_Extension;

typedef struct KTO_Extensions {
  uint32_t count;
  KTO_Extension* items;
} KTO_Extensions;

/* Certificate (177). */
typedef struct KTO_Certificate {
  KTO_BIN der;                /* the whole certificate */
  KTO_BIN tbsDer;             /* the TBSCertificate */
  int version;                /* as encoded: 0 v1, 1 v2, 2 v3 */
  KTO_BIN serialNumber;       /* INTEGER content octets */
  KTO_AlgorithmIdentifier signature;
  KTO_Name* issuer;
  KTO_Time notBefore;
  KTO_Time notAfter;
  KTO_Name* subject;
  KTO_BIN subjectPublicKeyInfo; /* DER */
  KTO_Extensions extensions;
  KTO_AlgorithmIdentifier signatureAlgorithm;
  KTO_BIN signatureValue;     /* the BIT STRING's bits (unused-bits octet dropped) */
} KTO_Certificate;

/* SEQUENCE OF Certificate (181). */
typedef struct KTO_Certificates {
  KTO_BIN der;
  uint32_t count;
  KTO_Certificate** items;
} KTO_Certificates;

/* GeneralName: choice is the context tag + 1 (1 otherName ... 5 directoryName,
 * 7 uniformResourceIdentifier, 8 iPAddress, 9 registeredID). value holds the
 * content octets (for 1 and 5: the DER of the inner value); name is set for 5. */
typedef struct KTO_GeneralName {
  int choice;
  KTO_BIN value;
  KTO_Name* name;
} KTO_GeneralName;

typedef struct KTO_GeneralNames {
  uint32_t count;
  KTO_GeneralName* items;
} KTO_GeneralNames;

/* AuthorityKeyIdentifier (219). flags: 0x80 keyIdentifier present,
 * 0x40 authorityCertIssuer present, 0x20 authorityCertSerialNumber present. */
#define KTO_AKI_KEY_IDENTIFIER 0x80
#define KTO_AKI_ISSUER 0x40
#define KTO_AKI_SERIAL 0x20
typedef struct KTO_AuthorityKeyIdentifier {
  unsigned char flags;
  KTO_BIN keyIdentifier;
  KTO_GeneralNames authorityCertIssuer;
  KTO_BIN authorityCertSerialNumber; /* INTEGER content octets */
} KTO_AuthorityKeyIdentifier;

/* ContentInfo (46): content is the DER of the [0] EXPLICIT value (empty when absent). */
typedef struct KTO_ContentInfo {
  KTO_BIN der;
  KTO_OID contentType;
  KTO_BIN content;
} KTO_ContentInfo;

typedef struct KTO_BIN_ARRAY {
  uint32_t count;
  KTO_BIN* items;
} KTO_BIN_ARRAY;

/* SignedData (47). Certificates, CRLs and SignerInfos are kept as their DER. */
typedef struct KTO_SignedData {
  KTO_BIN der;
  int version;
  uint32_t digestAlgorithmCount;
  KTO_AlgorithmIdentifier* digestAlgorithms;
  KTO_OID eContentType;
  int eContentPresent;
  KTO_BIN eContent;           /* OCTET STRING content */
  KTO_BIN_ARRAY certificates; /* [0] IMPLICIT: one DER per CertificateChoices */
  KTO_BIN_ARRAY crls;         /* [1] IMPLICIT: one DER per RevocationInfoChoice */
  KTO_BIN_ARRAY signerInfos;  /* one DER per SignerInfo */
} KTO_SignedData;

/* TSTInfo (276). */
typedef struct KTO_TSTInfo {
  KTO_BIN der;
  int version;
  KTO_OID policy;
  KTO_AlgorithmIdentifier hashAlgorithm;
  KTO_BIN hashedMessage;
  KTO_BIN serialNumber;       /* INTEGER content octets */
  KTO_Time genTime;
  int accuracyPresent;
  int accuracySeconds, accuracyMillis, accuracyMicros; /* -1 for a part the accuracy leaves out */
  int ordering;
  KTO_BIN nonce;              /* INTEGER content octets; length 0 when absent */
  int tsaPresent;
  KTO_GeneralName tsa;
  KTO_Extensions extensions;
} KTO_TSTInfo;

/* CertificateList (187). */
typedef struct KTO_RevokedCertificate {
  KTO_BIN userCertificate;    /* INTEGER content octets */
  KTO_Time revocationDate;
  KTO_Extensions crlEntryExtensions;
} KTO_RevokedCertificate;

typedef struct KTO_CertificateList {
  KTO_BIN der;
  KTO_BIN tbsDer;
  int version;                /* as encoded; -1 when absent (v1) */
  KTO_AlgorithmIdentifier signature;
  KTO_Name* issuer;
  KTO_Time thisUpdate;
  int nextUpdatePresent;
  KTO_Time nextUpdate;
  uint32_t revokedCount;
  KTO_RevokedCertificate* revoked;
  KTO_Extensions crlExtensions;
  KTO_AlgorithmIdentifier signatureAlgorithm;
  KTO_BIN signatureValue;
} KTO_CertificateList;

/* Decodes in (DER) as the PDU type into a new structure in *out (null on failure).
 * 0, or an ASN-range code. */
KTO_API int KTO_ASN_DecodePDU(void** out, const KTO_BIN* in, int type);
/* The DER of a decoded structure into out (toolkit allocator; KTO_BIN_Reset). */
KTO_API int KTO_ASN_EncodePDU(KTO_BIN* out, const void* pdu, int type);
/* Releases a decoded structure; null is accepted. */
KTO_API void KTO_ASN_FreePDU(void* pdu, int type);
/* 0 when both structures encode to the same DER, 1 when they differ, -1 on failure. */
KTO_API int KTO_ASN_CmpPDU(const void* a, const void* b, int type);
/* The object identifier of a toolkit number (static; never freed), or null. */
KTO_API const KTO_OID* KTO_ASN_GetOID(int number);
/* The extension of a certificate with that identifier, or null (points into the certificate). */
KTO_API const KTO_Extension* KTO_GetExtension(const KTO_Certificate* cert, const KTO_OID* oid);
/* Static English text of an ASN-range code; selector 0 or 1. */
KTO_API const char* KTO_ASN_GetErrorReason(int code, int selector);
/* The lower-case hex text (two digits a byte) of an INTEGER's content octets,
 * such as a decoded serial number (PDU 179), into *out (toolkit allocator). */
KTO_API int KTO_HugeToHex(char** out, const KTO_BIN* integer);

#ifdef __cplusplus
#include <cstdint>
#include <memory>
#include <span>

namespace tarvok {

/* The owner of a decoded structure: released with its own type. */
struct PduFree {
  int type;
  void operator()(void* p) const { KTO_ASN_FreePDU(p, type); }
};
template <class T>
using OwnedPdu = std::unique_ptr<T, PduFree>;

/* Decodes in as the PDU type into out (empty on failure). 0, or an ASN-range code. */
template <class T>
int DecodePdu(std::span<const uint8_t> in, int type, OwnedPdu<T>& out) {
  KTO_BIN b{static_cast<uint32_t>(in.size()), const_cast<uint8_t*>(in.data())};
  void* p = nullptr;
  int rc = KTO_ASN_DecodePDU(&p, &b, type);
  out = OwnedPdu<T>(static_cast<T*>(p), PduFree{type});
  return rc == 0 && !p ? KTO_ASN_ERR_DECODE : rc;
}

}  // namespace tarvok
#endif
