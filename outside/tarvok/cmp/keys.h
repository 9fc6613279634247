// Keys and messages of the CMP client: software keys made and encoded here,
// keys held by the caller's callbacks, and the DER decoders of outside bytes.
#pragma once
#include <tarvok/cmp.h>

#include "internal/owners.h"
#include "internal/util.h"

#include <openssl/cmp.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvok::cmp {

// DER the client builds.
using Der = std::vector<uint8_t>;


// A toolkit text for the result record (freed by KTO_CMP_OpResult_Reset);
// null for an empty one or when memory runs out.
char* NewText(const std::string& s);

// Software RSA keys the toolkit makes for the caller; for an IC card (the
// CA record's medium 2) the size its key file holds once encrypted, as the
// CSP's keys are: a 2,048-bit key would be issued and then fit nowhere.
constexpr int kSoftwareKeyBits = 2048, kCardKeyBits = 1024;
constexpr int kMediumICCard = 2;
inline int SoftwareKeyBits(int medium) { return medium == kMediumICCard ? kCardKeyBits : kSoftwareKeyBits; }
// generalInfo entries (OCTET STRING values) of a certificate request.
inline constexpr char kRandomValueOid[] = "2.25.190360853473522431917384815218946021489";
inline constexpr char kHardwareInfoOid[] = "2.25.226118316384316245869367580883946617745";

EVP_PKEY* GenerateRsa(int bits);
// DER RSAPrivateKey (or PKCS #8 PrivateKeyInfo) to a key; null when it is not one.
EVP_PKEY* DecodePrivateKey(Bytes der);
X509* DecodeCert(Bytes der);
// A whole PKIMessage and nothing after it; null otherwise.
OSSL_CMP_MSG* DecodeMessage(Bytes der);
// DER RSAPrivateKey and DER SubjectPublicKeyInfo of a key.
bool EncodePrivateKey(EVP_PKEY* key, SecureBytes& out);
bool EncodePublicInfo(EVP_PKEY* key, SecureBytes& out);
// A private key as DER RSAPrivateKey (or PKCS #8 PrivateKeyInfo) to the
// encoding EncodePrivateKey gives, for RSA without any unwiped copy; false
// when it is no key.
bool NormalisePrivateKey(Bytes der, SecureBytes& out);

// A key whose private operations go to the caller's callbacks: the public
// half from a certificate or from the toolkit's public-key encoding (DER
// RSAPublicKey or SubjectPublicKeyInfo); selector is what the signing
// callback gets as its key selector. 0 or a code of the CMP range.
int CallbackKey(X509* cert, KTO_CMP_SIGN_CB sign, KTO_CMP_DECRYPT_CB decrypt, int selector, Pkey& out);
int CallbackKeyFromPublic(Bytes publicKey, KTO_CMP_SIGN_CB sign, KTO_CMP_DECRYPT_CB decrypt, int selector,
                          Pkey& out);

}  // namespace tarvok::cmp
