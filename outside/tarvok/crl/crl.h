// CRL family inside the toolkit: what one CRL says of one certificate of its
// issuer (signature, issuer, the serial, update times).
#pragma once
#include <openssl/x509.h>

#include <cstdint>
#include <span>

#include "pvd/signed.h"

namespace tarvok::crl {

constexpr int kArgument = 33001, kDecode = 33002, kIssuer = 33003, kSignature = 33004, kNotYetValid = 33005,
              kExpired = 33006, kNotListSigner = 33007, kRevoked = 33010;

// True when the CRL decodes and names this issuer.
bool NamesIssuer(std::span<const uint8_t> der, const X509_NAME* issuer);

// One CRL read for one serial. A list that does not decode, is another
// issuer's, whose signature does not verify or whose issuer's key may not
// sign lists (a key usage without cRLSign, RFC 5280 6.3.3) says nothing
// (error). One that is its issuer's says whether it lists the serial
// whatever its dates: a revocation stays a revocation after the list's next
// update has passed. Its dates only tell how far an absence from it may be
// trusted.
struct Reading {
  int error = 0;           // kArgument, kDecode, kIssuer, kSignature or kNotListSigner; 0 for the issuer's own list
  bool listed = false;     // the serial is on the list
  int time = 0;            // 0 current, kNotYetValid or kExpired
  int64_t thisUpdate = 0;  // seconds since 1970 (UTC), to find the newest list
};
Reading Read(std::span<const uint8_t> der, const X509_NAME* issuer, const pvd::PublicKey& issuerKey,
             bool issuerMaySignLists, const ASN1_INTEGER* serial);

}  // namespace tarvok::crl
