/* ASN.1 family, envelope and password-based PDUs: EnvelopedData (50),
 * EncryptedData (52), PBKDF2-params (120), PBES2-params (122), RC2-CBC
 * parameters (124), RC5-CBC parameters (125) and the identification number
 * with its random (250). Decoded with KTO_ASN_DecodePDU, released with
 * KTO_ASN_FreePDU; KTO_ASN_EncodePDU gives the DER they were decoded from, and
 * builds 250 from its two fields. */
#pragma once
#include "asn1.h"

#define KTO_PDU_ENVELOPED_DATA 50
#define KTO_PDU_ENCRYPTED_DATA 52
#define KTO_PDU_PBKDF2_PARAMS 120
#define KTO_PDU_PBES2_PARAMS 122
#define KTO_PDU_RC2_CBC_PARAMS 124
#define KTO_PDU_RC5_CBC_PARAMS 125
#define KTO_PDU_IDN_RANDOM 250

/* RecipientInfo kinds, by the CHOICE they are encoded as. */
#define KTO_RI_KEY_TRANSPORT 1 /* SEQUENCE */
#define KTO_RI_KEY_AGREEMENT 2 /* [1] */
#define KTO_RI_PASSWORD 3      /* [3] */
#define KTO_RI_KEK 4           /* [2] */
#define KTO_RI_OTHER 5         /* [4] */

typedef struct KTO_RecipientInfo {
  int kind;
  KTO_BIN der;                  /* the whole element */
  int version;
  /* key transport: the recipient by issuer and serial, or by key identifier */
  int bySubjectKeyId;
  KTO_BIN issuer;               /* DER of the issuer Name */
  KTO_BIN serialNumber;         /* INTEGER content octets */
  KTO_BIN subjectKeyId;
  /* password: the optional [0] key-derivation algorithm (algorithm empty when absent) */
  KTO_AlgorithmIdentifier keyDerivationAlgorithm;
  /* key transport and password */
  KTO_AlgorithmIdentifier keyEncryptionAlgorithm;
  KTO_BIN encryptedKey;
} KTO_RecipientInfo;

typedef struct KTO_EncryptedContentInfo {
  KTO_OID contentType;
  KTO_AlgorithmIdentifier contentEncryptionAlgorithm;
  int encryptedContentPresent;
  KTO_BIN encryptedContent;     /* the octets (primitive or constructed [0]) */
} KTO_EncryptedContentInfo;

/* The most recipients an EnvelopedData may list; more is a decoding error. */
#define KTO_ENVELOPE_MAX_RECIPIENTS 1024

/* EnvelopedData (50). Recipient kinds other than 1 and 3 keep only kind and der. */
typedef struct KTO_EnvelopedData {
  KTO_BIN der;
  int version;
  uint32_t recipientCount;
  KTO_RecipientInfo* recipients;
  KTO_EncryptedContentInfo content;
} KTO_EnvelopedData;

/* EncryptedData (52). */
typedef struct KTO_EncryptedData {
  KTO_BIN der;
  int version;
  KTO_EncryptedContentInfo content;
} KTO_EncryptedData;

/* PBKDF2-params (120): saltSpecified 1 when the salt is the plain OCTET STRING
 * choice; keyLength 0 when absent; prf algorithm empty when absent (HMAC-SHA-1). */
typedef struct KTO_PBKDF2Params {
  KTO_BIN der;
  int saltSpecified;
  KTO_BIN salt;
  int iterations;
  int keyLength;
  KTO_AlgorithmIdentifier prf;
} KTO_PBKDF2Params;

/* PBES2-params (122). */
typedef struct KTO_PBES2Params {
  KTO_BIN der;
  KTO_AlgorithmIdentifier keyDerivationFunc;
  KTO_AlgorithmIdentifier encryptionScheme;
} KTO_PBES2Params;

/* RC2-CBC-Parameter (124): versionPresent 0 when only the iv is given. */
typedef struct KTO_RC2CBCParams {
  KTO_BIN der;
  int versionPresent;
  int version;
  KTO_BIN iv;
} KTO_RC2CBCParams;

/* RC5-CBC-Parameters (125): iv empty when absent. */
typedef struct KTO_RC5CBCParams {
  KTO_BIN der;
  int version;
  int rounds;
  int blockSizeInBits;
  KTO_BIN iv;
} KTO_RC5CBCParams;

/* The identification number and the VID random (250):
 * SEQUENCE { idn PrintableString, randomNum BIT STRING }. idn holds the text
 * (one zero byte follows), random the bits, 8 to a byte. */
typedef struct KTO_IDNandRandom {
  KTO_BIN der;
  KTO_BIN idn;
  KTO_BIN random;
} KTO_IDNandRandom;
