/* PKCS #7 family: the pieces of a SignedData that callers read apart from
 * verifying it. Results: 0 or a code of 37301-37399. */
#pragma once
#include <tarvok/common.h>

#define KTO_PKCS7_ERR_INPUT 37301       /* a required argument is missing or empty */
#define KTO_PKCS7_ERR_DECODE 37302      /* the input is not the structure asked for */
#define KTO_PKCS7_ERR_MEMORY 37303
#define KTO_PKCS7_ERR_UNKNOWN_DIGEST 37311 /* a SignerInfo's digest is not one the toolkit knows */
#define KTO_PKCS7_ERR_UNKNOWN_SIGNATURE 37313 /* a SignerInfo's signature is not an RSA one */
#define KTO_PKCS7_ERR_ATTRIBUTE 37320   /* signed attributes lack contentType or messageDigest */
#define KTO_PKCS7_ERR_DIGEST 37321      /* messageDigest is not the content's digest */
#define KTO_PKCS7_ERR_SIGNATURE 37330   /* the signature does not verify under the certificate's key */
#define KTO_PKCS7_ERR_NO_CERTIFICATE 37361 /* no certificate of the set names the signer */

/* The certificate (DER) of certificates that the SignerInfo (DER) names by
 * issuer and serial number or by subject key identifier, into out (reset
 * first). 0, 37301, 37302, 37303, 37361. */
KTO_API int KTO_PKCS7_Certs_GetCert(KTO_BIN* out, const KTO_BIN_LIST* certificates, const KTO_BIN* signerInfo);
/* The octets of a Data content: a ContentInfo of id-data or an OCTET STRING
 * (constructed ones joined). out is reset first. 0, 37301, 37302 (neither),
 * 37303. */
KTO_API int KTO_PKCS7_Data_Decode(KTO_BIN* out, const KTO_BIN* data);
/* Verifies a SignerInfo (DER) against the certificate (DER) it names, over
 * content (the signed octets; may be empty). With signed attributes their
 * messageDigest must be the content's digest and the signature covers the
 * attributes; without, it covers the content. RSA signers only.
 * 0, 37301, 37302, 37303, 37311, 37313, 37320, 37321, 37330, 37361 (the
 * certificate is not the one the SignerInfo names). */
KTO_API int KTO_PKCS7_SignerInfo_Verify(const KTO_BIN* signerInfo, const KTO_BIN* signerCert, const KTO_BIN* content);
