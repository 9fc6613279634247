// Certificates whose path validation ends each way a person checking
// certificates meets (valid under a stored root; expired; not yet valid;
// self-signed, whole or with its signature broken; of a CA that is not
// stored; a tampered signature; revoked by a stored CRL, current or out of
// date; under a revoked CA, on a current or out-of-date list, also where the
// certificate's own list is out of date, missing or not yet valid; under an
// issuer that is no CA; a path longer than the validator's limit; revoked on
// a newer stored CRL while the signature carries an older one, or on the
// second of two lists it carries; a current list beside one dated ahead, an
// older list in force beside a newer out-of-date one; a list whose signer
// may not sign lists; a CA whose root's only list lies ahead; a list whose
// directory cannot be reached, the certificate's or its CA's, required or
// not; lists that do not cover the certificate: a delta list alone or
// beside its base, a list of CA certificates only, one of the certificate's
// distribution point or another's, one with a critical extension nobody
// processes), each with the code it gives on each route, and what a machine's
// stores must hold for those verdicts; and what each code reads as. Made
// with the openssl CLI once per run (test_pki.h); the directory's refusing
// port once per program.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "test_pki.h"

namespace nimbra::test {

// What a validation code reads as: its message's text id and class
// (SetVerifyCertErrMsg: 0 valid, 1 warning, 2 error), words its English and
// Korean (code page 949) messages carry, and words of the toolkit's reason
// text (empty for 0).
struct Message {
  int textId;
  int messageClass;
  std::string english, korean, reason;
};
const Message& MessageOf(int code);

// One certificate and what its validation gives on each route, under the
// revocation rules of its issuer's class (0 valid).
struct Verdict {
  std::string name;  // the case, as a sentence
  IssuedCert cert;   // the certificate (with its key, for signing)
  int code;          // with the lists a signature of it carries, the CAs' lists asked (file verification)
  int bare;          // without them (the viewer, the signed-data verifier)
  int sheet;         // as the mail's security sheet asks (qmjSMIME_VerifyCert): no carried list, the CAs' asked
  std::vector<std::vector<uint8_t>> carried;  // lists a signature of it carries, in order (at most two)
};
// The address the certificate of the person under a CA revoked on a list
// whose directory cannot be reached names (its mails are from it).
inline constexpr char kRemoteRootPerson[] = "person.below@remote.example";

// A revocation list and the issuer DN text the store files it under.
struct StoredCrl {
  std::string issuerDn;
  std::vector<uint8_t> der;
};

struct VerdictPki {
  std::string error;                      // empty when every step worked
  std::vector<Verdict> cases;             // the valid one first
  std::vector<std::vector<uint8_t>> roots;  // for the root store (type 1)
  std::vector<std::vector<uint8_t>> cas;  // for the CA store (type 2)
  std::vector<StoredCrl> crls;            // for the CRL store
  // Verdict CA's lists beside the one stored: one made before it revoked the
  // signer of the carried-list case, and one of its present state whose next
  // update passed long ago; and the DN text the store files them under.
  std::vector<uint8_t> caCrlOlder, caCrlOutOfDate;
  std::string caDn;
};

// The PKI of this run (made on first use in this process).
const VerdictPki& GetVerdictPki();

// A detached CMS signature (DER) of content by signer, carrying the lists
// given; empty on failure.
std::vector<uint8_t> SignDetached(const IssuedCert& signer, const std::string& content,
                                  const std::vector<std::vector<uint8_t>>& crls);

}  // namespace nimbra::test
