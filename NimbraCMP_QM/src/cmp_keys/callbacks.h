// The key callbacks the toolkit calls during an exchange (stored in the CA
// record) and the byte-order helper of token public keys.
#pragma once
#include <tarvok/cmp.h>

namespace nimbra::cmp {

int signCSP_callback(KTO_BIN* signature, KTO_BIN* data, int signatureCode, int keySelector);
int signPKCS11_callback(KTO_BIN* signature, KTO_BIN* data, int signatureCode, int keySelector);
int decryptCSP_callback(KTO_BIN* plain, KTO_BIN* cipher);
int decryptPKCS11_callback(KTO_BIN* plain, KTO_BIN* cipher);
int genKeyPairPKCS11_callback(void* context, KTO_BIN* publicKey, KTO_BIN* domainParams, KTO_BIN* keyId,
                              void* publicHandle, void* privateHandle, int caKeyAlgorithm, int sizeCode,
                              KTO_CMP_KEY_PARAM* list, int keyAlgorithm, KTO_BIN* caDomainParams, void* unused,
                              int signingKey);

// A zeroed toolkit buffer holding the bytes reversed: 0, or -1 for no bytes.
int ReverseBytes(const unsigned char* source, int length, unsigned char** out, int* outLength);

// The public key of a token key in the toolkit's encoding (token values are
// reversed first): RSA from modulus and exponent, KCDSA from the public
// value. 0, kErrBadInput (an exponent over four bytes), or the failing
// call's code; certificate-manager codes come with errCode/errMsg.
int EncodeTokenPublicKey(int keyAlgorithm, unsigned long publicHandle, int keyBits, KTO_BIN* out, int* errCode,
                         char* errMsg);

}  // namespace nimbra::cmp
