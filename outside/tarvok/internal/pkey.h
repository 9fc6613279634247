// Key decoding and the per-algorithm signature engines (not exported).
#pragma once
#include "internal/der.h"
#include "internal/util.h"

#include <openssl/evp.h>

namespace tarvok {

// RSA: public = RSAPublicKey or SubjectPublicKeyInfo; private = RSAPrivateKey.
Pkey rsa_public(Bytes der);
Pkey rsa_private(Bytes der);
// DSA: public = SubjectPublicKeyInfo; private = DSAPrivateKey.
Pkey dsa_public(Bytes der);
Pkey dsa_private(Bytes der);
// DER encodings of an OpenSSL key in the toolkit's forms.
bool encode_public(EVP_PKEY* k, std::vector<uint8_t>& out);
bool encode_private(EVP_PKEY* k, SecureBytes& out);

// RSA PKCS #1 v1.5 signatures. digestId 0 signs input as it is; otherwise
// input is that digest and its DigestInfo is built here. 0 or a CSP code.
int rsa_sign(Bytes privateKey, int digestId, Bytes input, std::vector<uint8_t>& sig);
int rsa_verify(Bytes publicKey, int digestId, Bytes input, Bytes sig);

// KCDSA (TTAK.KO-12.0001). Domain parameters, keys and signature in the
// forms of tarvok/kcdsa.h.
struct KcdsaDomain {
  Bn p, q, g;
};
bool kcdsa_domain(Bytes der, KcdsaDomain& d);
bool kcdsa_encode_domain(const KcdsaDomain& d, std::vector<uint8_t>& out);
// Z = y mod 2^l as l/8 bytes; l from the digest's block length.
bool kcdsa_z(const BIGNUM* y, int digestId, SecureBytes& z);
// H is the digest of Z and the data (already reduced when hashGiven).
int kcdsa_sign(const KcdsaDomain& d, Bytes privateKey, Bytes publicKey, int digestId, Bytes data, bool hashGiven,
               std::vector<uint8_t>& sig);
int kcdsa_verify(const KcdsaDomain& d, Bytes publicKey, int digestId, Bytes data, bool hashGiven, Bytes sig);
int kcdsa_keygen(const KcdsaDomain& d, SecureBytes& privateKey, std::vector<uint8_t>& publicKey);
// Domain parameters with p of pbytes bytes and g of prime order q.
int kcdsa_paramgen(int pbytes, KcdsaDomain& d);

}  // namespace tarvok
