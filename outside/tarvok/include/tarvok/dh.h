/* Diffie-Hellman key agreement (CSP family): key kind KTO_KEY_DH. Domain
 * parameters are DER SEQUENCE {p INTEGER, g INTEGER}; private and public
 * values are unsigned big-endian bytes. KTO_CSP_GenerateParam and
 * KTO_CSP_GenerateKeyPair (sign.h) take the kind too: parameters of arg's
 * 32-bit byte length of p (a safe prime, g = 2), a key pair under
 * record->domainParams. */
#pragma once
#include <tarvok/common.h>

/* out = the shared value (|p| bytes, big-endian) of privateKey and the peer's
 * public value under params; algorithm KTO_AGREE_DH. The peer's value must
 * lie strictly between 1 and p - 1 (6065). 0, 6002, 6050 unknown algorithm,
 * 6061 bad private value, 6064 bad parameters, 6065 bad peer value. */
KTO_API int KTO_CSP_DeriveKey(KTO_BIN* out, const KTO_BIN* privateKey, const KTO_BIN* peerPublic, const KTO_BIN* params,
                              int algorithm);
