// CRL family inside the toolkit: one CRL checked against one certificate's
// issuer and serial (signature, issuer, update times, revoked entries).
#pragma once
#include <openssl/x509.h>

#include <span>

#include "pvd/signed.h"

namespace tarvok::crl {

constexpr int kArgument = 33001, kDecode = 33002, kIssuer = 33003, kSignature = 33004, kNotYetValid = 33005,
              kExpired = 33006, kRevoked = 33010;

// True when the CRL decodes and names this issuer.
bool NamesIssuer(std::span<const uint8_t> der, const X509_NAME* issuer);

// 0 when the CRL is valid now and does not list serial; else a CRL code.
int Check(std::span<const uint8_t> der, const X509_NAME* issuer, const pvd::PublicKey& issuerKey,
          const ASN1_INTEGER* serial);

}  // namespace tarvok::crl
