/* Trust-list family: signed lists of our own, each a CMS SignedData that
 * carries its one signer's certificate, over a DER body under an object
 * identifier of ours (README "Signed lists"). The CTL vouches for root CA
 * certificates. Results: 0 or a code of 41001-41099. */
#pragma once
#include <tarvok/common.h>

#define KTO_CTL_ERR_INPUT 41001      /* a required argument is missing or empty */
#define KTO_CTL_ERR_DECODE 41002     /* not a signed trust list, or its body does not decode */
#define KTO_CTL_ERR_SIGNATURE 41003  /* the signature does not verify under the included signer */
#define KTO_CTL_ERR_SIGNER 41004     /* not exactly one signer, or no signer certificate included */
#define KTO_CTL_ERR_NOT_YET 41005    /* this update lies ahead */
#define KTO_CTL_ERR_EXPIRED 41006    /* next update has passed */
#define KTO_CTL_ERR_VERSION 41007    /* a version other than 1 */
#define KTO_CTL_ERR_TOO_LARGE 41008  /* more than 1 MiB */
#define KTO_CTL_ERR_MEMORY 41009

/* The decoded body (PDU 77, KTO_PDU_CTL): KTO_ASN_DecodePDU / KTO_ASN_FreePDU. */
typedef struct KTO_CTL {
  KTO_BIN der;            /* the whole body */
  int32_t version;
  int64_t thisUpdate;     /* seconds since 1970, UTC */
  int64_t nextUpdate;
  KTO_BIN_LIST* roots;    /* DER of each listed certificate, in order */
} KTO_CTL;

/* Checks the signed list's signature under the signer certificate it carries
 * and gives its body (content, DER), the signer's certificate and the listed
 * certificates (*listed, KTO_BIN_LIST_Free). The signer is not judged here:
 * the caller validates it. Outputs are reset first. The last two arguments
 * are reserved (0). 0, 41001-41004, 41008, 41009. */
KTO_API int KTO_CTL_DecodeSigned(KTO_BIN* content, KTO_BIN* signerCert, KTO_BIN_LIST** listed, const KTO_BIN* signedCtl,
                                 int reserved1, int reserved2);
/* 0 when the list is of version 1 and thisUpdate <= now <= nextUpdate;
 * 41001, 41005, 41006, 41007. */
KTO_API int KTO_CTL_Verify(const KTO_CTL* ctl, int64_t now);
/* 1 when the certificate (DER) is one of the list's, else 0. */
KTO_API int KTO_CTL_IsCertTrusted(const KTO_CTL* ctl, const KTO_BIN* cert);
/* The DER body of a list (fixtures and the list's publisher). 0, 41001, 41009. */
KTO_API int KTO_CTL_Encode(KTO_BIN* out, int64_t thisUpdate, int64_t nextUpdate, const KTO_BIN_LIST* roots);
KTO_API const char* KTO_CTL_GetErrorReason(int code, int selector);
/* The dotted object identifier of the trust list's content type. */
#define KTO_CTL_OID "2.25.163127415493011217330768493823516312301.1"
