/* PKCS #7 family: the pieces of a SignedData that callers read apart from
 * verifying it. Results: 0 or a code of 37301-37399. */
#pragma once
#include <tarvok/common.h>

#define KTO_PKCS7_ERR_INPUT 37301       /* a required argument is missing or empty */
#define KTO_PKCS7_ERR_DECODE 37302      /* the input is not the structure asked for */
#define KTO_PKCS7_ERR_MEMORY 37303
#define KTO_PKCS7_ERR_NO_CERTIFICATE 37361 /* no certificate of the set names the signer */

/* The certificate (DER) of certificates that the SignerInfo (DER) names by
 * issuer and serial number or by subject key identifier, into out (reset
 * first). 0, 37301, 37302, 37303, 37361. */
KTO_API int KTO_PKCS7_Certs_GetCert(KTO_BIN* out, const KTO_BIN_LIST* certificates, const KTO_BIN* signerInfo);
/* The octets of a Data content: a ContentInfo of id-data or an OCTET STRING
 * (constructed ones joined). out is reset first. 0, 37301, 37302 (neither),
 * 37303. */
KTO_API int KTO_PKCS7_Data_Decode(KTO_BIN* out, const KTO_BIN* data);
