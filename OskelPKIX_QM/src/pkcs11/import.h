// Certificate and key import onto a token: the one seam to the
// password-based key family, and the pass over one certificate.
#pragma once
#include <plat/secure.h>

#include <cstdint>
#include <span>

#include "pkcs11/p11.h"

namespace oskel::p11 {

// A decrypted private key: the toolkit's key kind (1 RSA, 11 KCDSA), its DER
// (RSAPrivateKey, or the INTEGER x) and the identity-check random, if any.
struct ImportKey {
  int keyKind = 0;
  plat::SecureBytes privateKey;
  plat::SecureBytes vidRandom;
};

// Decrypts a password-encrypted PKCS #8 key. 0, or 1200.
int DecryptImportKey(std::span<const uint8_t> encrypted, const char* password, ImportKey& out);

}  // namespace oskel::p11
