// The PrivateKeyInfo of a key record, as the plain and the encrypted PKCS #8
// encoders both write it.
#pragma once
#include <plat/secure.h>
#include <tarvok/pkcs8.h>

#include <cstdint>

namespace tarvok::pkcs8 {

// What the encoders write and the decoder reads: the randomNum attribute's
// identifier number and the two key algorithms' object identifiers.
constexpr int kOidRandomNum = 360;
inline constexpr uint8_t kRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
inline constexpr uint8_t kKcdsa[] = {0x2a, 0x83, 0x1a, 0x8c, 0x9a, 0x44, 0x01, 0x01};

// RSA with NULL parameters, KCDSA with its domain parameters, the randomNum
// attribute when the record has one. 0, or a KTO_PKCS8_ERR_* code.
int EncodePrivateKeyInfo(const KTO_ENC_PRIVKEY_INFO& info, plat::SecureBytes& out);

}  // namespace tarvok::pkcs8
