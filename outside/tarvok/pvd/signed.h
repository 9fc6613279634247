// Signed objects of the validator (certificates and CRLs): their signature
// checked by the toolkit's own signature calls, so KCDSA, DSA and RSA
// issuers are handled alike (OpenSSL's verifier knows no KCDSA).
#pragma once
#include <tarvok/asn1.h>

#include <openssl/x509.h>

#include <span>

namespace tarvok::pvd {

// The issuer's key as its certificate carries it.
struct PublicKey {
  std::span<const uint8_t> spki;      // whole SubjectPublicKeyInfo
  std::span<const uint8_t> bits;      // the BIT STRING's key bytes
  std::span<const uint8_t> params;    // the AlgorithmIdentifier's parameters (DER; empty when absent)
};

// Reads the key out of an SPKI; false when it does not parse.
bool ReadPublicKey(std::span<const uint8_t> spki, PublicKey& out);

// Whether the algorithm's digest gives under 80 bits of security (md2, md5):
// the validator refuses such signatures on every certificate but a trust
// anchor, as OpenSSL's verify does at its default security level (1).
bool WeakDigest(const KTO_AlgorithmIdentifier& alg);

// Whether two algorithm identifiers are the same: identifier and parameters
// byte for byte (RFC 5280 4.1.1.2: the signed part names the algorithm of
// the signature outside it again, and the two must agree).
bool SameAlgorithm(const KTO_AlgorithmIdentifier& a, const KTO_AlgorithmIdentifier& b);

// Whether an extension appears twice among exts (RFC 5280 4.2: a
// certificate or list carries each at most once).
bool RepeatsAnExtension(const STACK_OF(X509_EXTENSION) * exts);

// 0 when signature over tbs verifies with the key under the algorithm;
// KTO_PVD_ERR_ALGORITHM for an algorithm the toolkit cannot check, failCode otherwise.
int VerifySigned(std::span<const uint8_t> tbs, const KTO_AlgorithmIdentifier& alg,
                 std::span<const uint8_t> signature, const PublicKey& key, int failCode);

}  // namespace tarvok::pvd
