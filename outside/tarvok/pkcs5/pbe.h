// Password-based encryption shared by the PKCS #5 and PKCS #8 families:
// PBES2 (PBKDF2), pbeWithSHA1AndDES-CBC, pbeWithSHA1AndSEED-CBC and the
// PKCS #12 triple-DES scheme. Results are PKCS #5 codes.
#pragma once
#include <tarvok/common.h>
#include <tarvok/pkcs5.h>
#include <plat/secure.h>

#include <cstdint>
#include <span>
#include <vector>

namespace tarvok::pbe {

using Bytes = std::span<const uint8_t>;

// Encrypts data with the scheme (pbeAlg, and the cipher code for PBES2);
// algorithm receives the whole AlgorithmIdentifier (DER). kdf: 1 HMAC-SHA-1,
// 2 HMAC-SHA-256 (PBES2 only).
int Encrypt(int pbeAlg, int cipherCode, int kdf, Bytes password, Bytes data, std::vector<uint8_t>& algorithm,
            plat::SecureBytes& out);
// Decrypts with the scheme an AlgorithmIdentifier names (its OID content and
// its parameters' DER); tells which scheme it was.
int Decrypt(Bytes oid, Bytes params, Bytes password, Bytes data, plat::SecureBytes& out, int& pbeAlg,
            int& cipherCode);

}  // namespace tarvok::pbe
