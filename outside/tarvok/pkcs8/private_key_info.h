// The PrivateKeyInfo of a key record, as the plain and the encrypted PKCS #8
// encoders both write it.
#pragma once
#include <plat/secure.h>
#include <tarvok/pkcs8.h>

namespace tarvok::pkcs8 {

// RSA with NULL parameters, KCDSA with its domain parameters, the randomNum
// attribute when the record has one. 0, or a KTO_PKCS8_ERR_* code.
int EncodePrivateKeyInfo(const KTO_ENC_PRIVKEY_INFO& info, plat::SecureBytes& out);

}  // namespace tarvok::pkcs8
