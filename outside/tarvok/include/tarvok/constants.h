/* The toolkit's numbers, decided once (see outside/tarvok/README.md).
 * Sections belong to the family that owns them; add to them, never renumber. */
#pragma once

/* ===== Digests: toolkit digest ids (the PKI core passes them unchanged) ===== */
#define KTO_DIGEST_NONE 0
#define KTO_DIGEST_MD2 1    /* used by RSA signature id 1 only */
#define KTO_DIGEST_MD5 2
#define KTO_DIGEST_SHA1 3
#define KTO_DIGEST_HAS160 4 /* used by KCDSA signature ids 22 and 24 */
#define KTO_DIGEST_SHA256 6
#define KTO_DIGEST_SHA384 7
#define KTO_DIGEST_SHA512 8

/* The same digests under the two other numberings of the toolkit.
 * Time-stamp digest codes (KTO_GetHashAlg), from the digest object identifiers: */
#define KTO_TSP_HASH_MD2 0
#define KTO_TSP_HASH_MD5 1
#define KTO_TSP_HASH_SHA1 2
#define KTO_TSP_HASH_HAS160 5
#define KTO_TSP_HASH_SHA256 7
#define KTO_TSP_HASH_SHA384 8
#define KTO_TSP_HASH_SHA512 9
/* Digest codes of a SignerInfo's digest algorithm (CMS signer table): */
#define KTO_CMS_DIGEST_MD2 1
#define KTO_CMS_DIGEST_MD5 2
#define KTO_CMS_DIGEST_SHA1 3
#define KTO_CMS_DIGEST_HAS160 5
#define KTO_CMS_DIGEST_SHA256 6
#define KTO_CMS_DIGEST_SHA384 7
#define KTO_CMS_DIGEST_SHA512 8
/* Object-identifier numbers (KTO_ASN_GetOID) of the digest algorithms; time
 * stamps name their digests by these: */
#define KTO_OID_MD2 194
#define KTO_OID_MD5 12
#define KTO_OID_SHA1 11
#define KTO_OID_HAS160 267
#define KTO_OID_SHA256 351
#define KTO_OID_SHA384 352
#define KTO_OID_SHA512 353

/* ===== Ciphers: toolkit cipher ids ===== */
#define KTO_CIPHER_AES128 2       /* AES-128, 16-byte key */
#define KTO_CIPHER_DES 4
#define KTO_CIPHER_RC2 5          /* key 1-128 bytes; algParam = effective key bits (0: key bits) */
#define KTO_CIPHER_AES128_STREAM 6 /* AES-128 in OFB whatever the mode: length-preserving,
                                     self-inverse under the same key and IV */
#define KTO_CIPHER_RC5 7          /* RC5 with 8-byte blocks (RC5-32) when the IV has 8 bytes, else
                                     16-byte blocks (RC5-64); algParam = rounds (0: 12 / 16) */
#define KTO_CIPHER_SEED 8
#define KTO_CIPHER_DES3 9         /* 24-byte key (16: two-key) */
#define KTO_CIPHER_ARIA 12        /* 16, 24 or 32-byte key */
#define KTO_CIPHER_CAMELLIA128 21 /* Camellia-128, 16-byte key */
#define KTO_CIPHER_AES 1          /* AES by key length: 16, 24 or 32 bytes */
#define KTO_CIPHER_CAMELLIA 31    /* Camellia by key length: 16, 24 or 32 bytes */
/* A key longer than the longest a cipher takes is used by its leading bytes;
 * an IV longer than the block by its first block. Cipher 11 stays unknown. */

/* Modes (KTO_CIPHER_PARAM.mode; 0 is taken as CBC). */
#define KTO_MODE_ECB 1
#define KTO_MODE_CBC 2
#define KTO_MODE_CFB 3 /* full-block feedback, no padding */
#define KTO_MODE_OFB 4 /* output feedback, no padding, length-preserving */

/* Padding (KTO_CIPHER_PARAM.padding; 0 is taken as 2). ECB and CBC only. */
#define KTO_PAD_NONE 1
#define KTO_PAD_PKCS7 2

/* MAC ids (KTO_CSP_MAC). */
#define KTO_MAC_HMAC_SHA1 14
#define KTO_MAC_HMAC_SHA256 24

/* Key kinds. */
#define KTO_KEY_RSA 1
#define KTO_KEY_DH 2       /* Diffie-Hellman, dh.h */
#define KTO_KEY_DSA 3
#define KTO_KEY_ECDSA 5    /* known by the id tables only */
#define KTO_KEY_KCDSA 11
#define KTO_AGREE_DH 1     /* KTO_CSP_DeriveKey: Diffie-Hellman (dh.h) */
#define KTO_KEY_ECKCDSA 12 /* known by the id tables only */

/* Signature ids (key kind, digest). */
#define KTO_SIGN_RSA_MD2 1
#define KTO_SIGN_RSA_MD5 2
#define KTO_SIGN_RSA_SHA1 3
#define KTO_SIGN_RSA_SHA256 4
#define KTO_SIGN_RSA_SHA384 5
#define KTO_SIGN_RSA_SHA512 6
#define KTO_SIGN_RSA_RAW 9 /* no digest step */
#define KTO_SIGN_DSA_SHA1 15
#define KTO_SIGN_ECDSA_SHA1 16
#define KTO_SIGN_KCDSA_SHA1 21
#define KTO_SIGN_KCDSA_HAS160 22
#define KTO_SIGN_ECKCDSA_SHA1 23
#define KTO_SIGN_ECKCDSA_HAS160 24
#define KTO_SIGN_KCDSA_SHA256 27
#define KTO_SIGN_KCDSA_SHA384 28
#define KTO_SIGN_KCDSA_SHA512 29

/* RSA encryption schemes. */
#define KTO_RSA_SCHEME_PKCS1 1 /* PKCS #1 v1.5 */
#define KTO_RSA_SCHEME_OAEP 5

/* ===== Error ranges (0 is success) ===== */
#define KTO_RANGE_ASN_FIRST 1001
#define KTO_RANGE_ASN_LAST 1999
#define KTO_RANGE_CODEC_FIRST 3001
#define KTO_RANGE_CODEC_LAST 3999
#define KTO_RANGE_CSP_FIRST 6001
#define KTO_RANGE_CSP_LAST 6999
#define KTO_RANGE_IO_FIRST 8001
#define KTO_RANGE_IO_LAST 8999
#define KTO_RANGE_CRL_FIRST 33001
#define KTO_RANGE_CRL_LAST 33999
#define KTO_RANGE_LDAP_FIRST 34001
#define KTO_RANGE_LDAP_LAST 34019
#define KTO_RANGE_PKC_FIRST 36001
#define KTO_RANGE_PKC_LAST 36999
#define KTO_RANGE_PKCS5_FIRST 37101
#define KTO_RANGE_PKCS5_LAST 37299
#define KTO_RANGE_PKCS7_FIRST 37301
#define KTO_RANGE_PKCS7_LAST 37399
#define KTO_RANGE_CTL_FIRST 41001
#define KTO_RANGE_CTL_LAST 41099
#define KTO_RANGE_ST_FIRST 41101
#define KTO_RANGE_ST_LAST 41199
#define KTO_RANGE_PKCS12_FIRST 37701
#define KTO_RANGE_PKCS12_LAST 37799
#define KTO_RANGE_TSP_FIRST 38001
#define KTO_RANGE_TSP_LAST 38299
#define KTO_RANGE_PVD_FIRST 43001
#define KTO_RANGE_PVD_LAST 43199
#define KTO_RANGE_CMP_FIRST 39001
#define KTO_RANGE_CMP_LAST 39199

/* ===== ASN.1 PDU types, object identifiers, text forms: certificates family ===== */
/* PDU type numbers. */
#define KTO_PDU_CONTENT_INFO 46
#define KTO_PDU_SIGNED_DATA 47
#define KTO_PDU_OCTET_STRING 59
#define KTO_PDU_SUBJECT_PUBLIC_KEY_INFO 74
#define KTO_PDU_NAME 175
#define KTO_PDU_CERTIFICATE 177
#define KTO_PDU_CERTIFICATE_SERIAL_NUMBER 179
#define KTO_PDU_CERTIFICATES 181 /* SEQUENCE OF Certificate */
#define KTO_PDU_CERTIFICATE_LIST 187 /* a CRL */
#define KTO_PDU_ALGORITHM_IDENTIFIER 189
#define KTO_PDU_AUTHORITY_KEY_IDENTIFIER 219
#define KTO_PDU_TST_INFO 276
#define KTO_PDU_CTL 77 /* our trust list body (tarvok/ctl.h) */

/* Object-identifier numbers of KTO_ASN_GetOID. */
#define KTO_OID_AUTHORITY_KEY_IDENTIFIER 126
#define KTO_OID_SUBJECT_KEY_IDENTIFIER 127
#define KTO_OID_KEY_USAGE 128
#define KTO_OID_CERTIFICATE_POLICIES 129
#define KTO_OID_SUBJECT_ALT_NAME 130
#define KTO_OID_ISSUER_ALT_NAME 131
#define KTO_OID_BASIC_CONSTRAINTS 132
#define KTO_OID_EXT_KEY_USAGE 133
#define KTO_OID_CRL_DISTRIBUTION_POINTS 134
#define KTO_OID_AUTHORITY_INFO_ACCESS 135
#define KTO_OID_SUBJECT_DIRECTORY_ATTRIBUTES 136
#define KTO_OID_DATA 400          /* 1.2.840.113549.1.7.1 */
#define KTO_OID_SIGNED_DATA 401   /* 1.2.840.113549.1.7.2 */
#define KTO_OID_ENVELOPED_DATA 403
#define KTO_OID_ENCRYPTED_DATA 406
#define KTO_OID_TST_INFO 410      /* 1.2.840.113549.1.9.16.1.4 */
#define KTO_OID_TIME_STAMP_TOKEN 350 /* 1.2.840.113549.1.9.16.2.14, the signer's time-stamp attribute */
/* Text forms (never to change; the certificate stores name folders after them):
 * DN text: last RDN first, "attr=value" joined by "," without blanks, values of
 *   one multi-valued RDN joined by "+", lower-case short attribute names (c st l
 *   o ou cn street title sn givenname initials generationqualifier serialnumber
 *   email dc id dnqualifier pseudonym postalcode name description
 *   businesscategory telephonenumber; any other type as its dotted OID), values
 *   in code page 949 as they stand (no escaping).
 * Validity: "YYYY-MM-DD hh:mm:ss", UTC as the certificate states it.
 * Serial and key identifiers: lower-case hex, two digits a byte, of the
 *   INTEGER content octets (a leading 00 stays) or of the identifier octets. */
