// What a token key signs: the DigestInfo of the data's digest for RSA, the
// data itself for the raw id, and the hash of Z followed by the data for
// KCDSA (Z from the token's public value). Signing and verifying build the
// same input, so a token signature verifies on the token and elsewhere.
#pragma once
#include <plat/secure.h>

#include <cstdint>
#include <span>

#include "pkcs11/p11.h"

namespace oskel::p11 {

bool IsKcdsaSignature(int signAlgId);

// The DER DigestInfo of a digest made for signAlgId (an RSA id). 0, or -1 for
// an id without a DigestInfo, or the toolkit's code.
int WrapDigest(int signAlgId, std::span<const uint8_t> digest, plat::SecureBytes& out);

// The token's input for data signed with signAlgId by a key whose public
// half is pubKey (KCDSA only). 0, -1 (unknown id), or the failing step's code.
int TokenInput(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE pubKey, std::span<const uint8_t> data, int signAlgId,
               const KTO_BIN* domainParams, plat::SecureBytes& out);

// The reversed copy of bytes (the toolkit's raw numbers run least significant
// byte first). -1 for null or empty input, else 0.
int InverseData(const unsigned char* bytes, int length, plat::SecureBytes& out);

}  // namespace oskel::p11
