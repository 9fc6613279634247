/* PKCS #12 family: password-protected certificate and key files (PFX), and the
 * plain PKCS #8 key reader that goes with them. Codes in 37701-37799. */
#pragma once
#include <tarvok/common.h>
#include <tarvok/pkcs8.h>

#define KTO_PKCS12_ERR_ARGUMENT 37701
#define KTO_PKCS12_ERR_MEMORY 37703
#define KTO_PKCS12_ERR_DECODE 37710      /* not a PFX, or nested deeper than the reader allows */
#define KTO_PKCS12_ERR_ITERATIONS 37720  /* an iteration count over 1,000,000 */
#define KTO_PKCS12_ERR_ALGORITHM 37730   /* an unsupported MAC, encryption or key-derivation scheme */
#define KTO_PKCS12_ERR_CONTENT 37745     /* a safe or a bag that does not decode */
#define KTO_PKCS12_ERR_PASSWORD 37752    /* wrong password (MAC or decryption) */
#define KTO_PKCS12_ERR_NO_PAIR 37760     /* no certificate with a matching private key */
#define KTO_PKCS12_ERR_CERT_SIZE 37770   /* a certificate larger than the caller's record holds */
#define KTO_PKCS12_ERR_KEY_SIZE 37771    /* a private key larger than the caller's record holds */

/* One certificate-and-key pair of a file. The first element is the caller's
 * record; further ones come from KTO_calloc. KTO_PKCS12_ResetParam wipes and
 * releases the whole chain and zeroes the first element. */
typedef struct KTO_PKCS12_BAG {
  KTO_BIN privateKey;  /* DER PrivateKeyInfo, in the clear */
  KTO_BIN certificate; /* DER Certificate */
  struct KTO_PKCS12_BAG* next;
} KTO_PKCS12_BAG;

/* Decodes a PFX with the password: the MAC is checked first, then every
 * safe is decrypted and each certificate paired with its key (localKeyId, or
 * the public key). The five reserved arguments must be null. */
KTO_API int KTO_PKCS12_DecodePFXEx(KTO_PKCS12_BAG* chain, const KTO_BIN* pfx, const KTO_BIN* password,
                                   const void* reserved1, const void* reserved2, const void* reserved3,
                                   const void* reserved4, const void* reserved5);
KTO_API void KTO_PKCS12_ResetParam(KTO_PKCS12_BAG* chain);
