/* OskelPKIX_QM, time stamps: an RFC 3161 time stamp added to a signer of a
 * SignedData over TCP, and the time read out of a time-stamp token. */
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

/* What a time-stamp token says. */
typedef struct KTO_TIME_TOKEN_INFO {
  int32_t hashAlgorithm;   /* digest code of the imprint's algorithm (0 MD2, 1 MD5, 2 SHA-1, 5 HAS-160,
                              7 SHA-256, 8 SHA-384, 9 SHA-512; -1 other) */
  int32_t imprintLength;
  unsigned char* imprint;  /* a copy, zero-terminated; the caller frees it with KTO_MemFree */
  int64_t genTime;         /* seconds since 1970, UTC */
  int64_t accuracySeconds; /* -1 when the token's accuracy leaves the part out (all three: no accuracy) */
  int32_t accuracyMillis;
  int32_t accuracyMicros;
} KTO_TIME_TOKEN_INFO;

/* Option word: the caller accepts a token from an authority outside the
 * product's trusted roots: the root its token's certificates end in (the
 * authority itself when self-signed) counts as an anchor. Every other check
 * still holds: the path's signatures, validity periods and the revocation
 * lists the machine holds. The toolkit's decoder ignores the bit. */
#define KTO_TSP_ANY_AUTHORITY 0x100

/* Sends the signature value of the signer that signerCert names to the
 * time-stamp server host:port and stores the token as that signer's only
 * unsigned attribute. signedData is a SignedData or a ContentInfo holding one;
 * out receives the same form anew (KTO_BIN_Reset releases it). option goes to
 * the toolkit's response decoder, which checks every token's signature, its
 * signing-certificate attribute and the authority's time-stamping usage
 * whatever the option; the authority's certificate must also chain to a root
 * of the product's certificate stores, be valid now and be revoked on no list
 * the machine holds (else the validator's code); KTO_TSP_ANY_AUTHORITY, the
 * caller's word, relaxes only the root. policy is the TSA
 * policy to ask for (dotted, or null); seconds bound the whole exchange:
 * connect, send and receive together, however the server paces its answer.
 * 0, or 25070, 25080, 25090, 25095, 25096, 38600, 38610, 38620, a code of the
 * toolkit's decoder (38041, 38440-38560 for a token that does not hold), or a
 * validator's code (43001-43199, 32210, 32220) for an authority not trusted. */
OSKEL_API int KTO_AddTimeStampToSignData(const char* host, int port, int option, const KTO_BIN* signerCert,
                                         const KTO_BIN* signedData, KTO_BIN* out, const char* policy,
                                         const char* text2, int seconds);
/* Reads a token (a DER ContentInfo). 0, or 38350, 38420, 38430, 38431; info is
 * written only on success. */
OSKEL_API int KTO_GetTimeFromTimeToken(KTO_TIME_TOKEN_INFO* info, const KTO_BIN* token);

#ifdef __cplusplus
}
#endif
