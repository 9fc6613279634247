/* The encoders beside the PKCS #12 and plain PKCS #8 readers: the file a
 * certificate and its key are exported in. Codes are the readers' own. */
#pragma once
#include <tarvok/common.h>
#include <tarvok/pkcs12.h>
#include <tarvok/pkcs8.h>

/* The one file protection the toolkit writes: PBES2 (PBKDF2 with HMAC-SHA-256,
 * AES-256-CBC) for keys and certificates, a SHA-256 MAC, 2,048 iterations. */
#define KTO_PKCS12_PROTECT_PBES2_AES256 6

/* out = DER PrivateKeyInfo of the record's key, in the clear: RSA under
 * rsaEncryption with NULL parameters, KCDSA with its domain parameters, the
 * randomNum attribute when vidRandom is set. pbeAlg and cipherCode are not
 * read. 0, 40010, 40055, 40135 (no key), 40260 (unknown key kind). */
KTO_API int KTO_PKCS8_EncodePrivKeyInfo(KTO_BIN* out, const KTO_ENC_PRIVKEY_INFO* info);

/* out = DER PFX of the chain under the password: each element's plain
 * PrivateKeyInfo (shrouded) and certificate, paired by one localKeyId. Only
 * protection 6 is written; the five reserved arguments must be null.
 * 0, 37701 (argument), 37703 (memory), 37730 (protection), 37745 (a key or
 * certificate that does not decode), 37760 (an element without key or
 * certificate). */
KTO_API int KTO_PKCS12_EncodePFXEx(KTO_BIN* out, int protection, const void* reserved1, const void* reserved2,
                                   const void* reserved3, const void* reserved4, const void* reserved5,
                                   const KTO_BIN* password, const KTO_PKCS12_BAG* chain);
