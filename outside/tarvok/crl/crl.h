// CRL family inside the toolkit: what one CRL says of one certificate of its
// issuer (signature, issuer, the serial, update times, and whether the list
// covers the certificate at all).
#pragma once
#include <openssl/x509.h>

#include <cstdint>
#include <span>
#include <vector>

#include "pvd/signed.h"

namespace tarvok::crl {

constexpr int kArgument = 33001, kDecode = 33002, kIssuer = 33003, kSignature = 33004, kNotYetValid = 33005,
              kExpired = 33006, kNotListSigner = 33007, kRevoked = 33010;

// True when the CRL decodes and names this issuer.
bool NamesIssuer(std::span<const uint8_t> der, const X509_NAME* issuer);

// What a valid list of the issuer is for one certificate (RFC 5280 5.2,
// 6.3.3). Only a complete list of the certificate's scope, or a delta list
// beside its base, may clear it; a listing on any of them revokes it.
enum class Scope {
  kComplete,  // a complete list whose scope holds the certificate
  kDelta,     // a delta list of such a scope: it counts only beside its base
  kOther,     // a list of another scope: another distribution point, CA or
              // end certificates only, some reasons only, or an indirect list
  kUnknown,   // a list with a critical extension (or entry extension) the
              // toolkit does not process, or an extension that does not
              // decode or appears twice: it may not be used to clear anything
};

// One CRL read for one certificate. A list that does not decode, is another
// issuer's, whose two signature algorithm fields differ, whose signature
// does not verify or whose issuer's key may not sign lists (a key usage
// without cRLSign, RFC 5280 6.3.3) says nothing (error). One that is its
// issuer's says whether it lists the serial whatever its dates and scope: a
// revocation stays a revocation after the list's next update has passed.
// Its dates and scope only tell how far an absence from it may be trusted.
struct Reading {
  int error = 0;           // kArgument, kDecode, kIssuer, kSignature or kNotListSigner; 0 for the issuer's own list
  bool listed = false;     // the serial is on the list (not as removed from it)
  int time = 0;            // 0 current, kNotYetValid or kExpired
  int64_t thisUpdate = 0;  // seconds since 1970 (UTC), to find the newest list
  Scope scope = Scope::kComplete;
  // cRLNumber and a delta's BaseCRLNumber as big-endian magnitudes (empty
  // when absent), and the issuing distribution point's DER (empty when
  // absent), which a delta shares with its base.
  std::vector<uint8_t> number, base, distributionPoint;
};
Reading Read(std::span<const uint8_t> der, const X509_NAME* issuer, const pvd::PublicKey& issuerKey,
             bool issuerMaySignLists, X509* certificate);

// Whether delta is a delta list that base completes (RFC 5280 5.2.4): base a
// complete list of the same scope whose number is at least the delta's base
// number and below the delta's own number.
bool Completes(const Reading& base, const Reading& delta);

}  // namespace tarvok::crl
