/*
 * Stages length random bytes from OpenSSL in a temporary buffer, then copies them to the caller's
 * KTO_BIN, so a generator failure leaves out untouched.
 */
#include <plat/guard.h>
#include <tarvok/errors.h>
#include <tarvok/rand.h>

#include <openssl/rand.h>

#include "internal/util.h"

KTO_API int KTO_CSP_GenerateRandom(KTO_BIN* out, int length) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    if (!out || length < 0) return KTO_ERR_CSP_ARG;
    tarvok::SecureBytes bytes(static_cast<size_t>(length));
    // Zero length skips the generator.
    if (length && RAND_bytes(bytes.data(), length) != 1) return KTO_ERR_CSP_RANDOM;
    return tarvok::set_bin(out, bytes) ? 0 : KTO_ERR_CSP_MEMORY;
  });
}
