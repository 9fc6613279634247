// Certificates whose path validation ends each way a person checking
// certificates meets (valid under a stored root; expired; not yet valid;
// self-signed, whole or with its signature broken; of a CA that is not
// stored; a tampered signature; revoked by a stored CRL, current or out of
// date; under a revoked CA, on a current or out-of-date list; under an issuer
// that is no CA; a path longer than the validator's limit; revoked on a newer
// stored CRL while the signature carries an older one; a list whose directory
// cannot be reached, required or not), each with the code, the message text
// id and the words its message must carry, and what a machine's stores must
// hold for those verdicts. Made with the openssl CLI once per run
// (test_pki.h); the directory's refusing port once per program.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "test_pki.h"

namespace nimbra::test {

// One certificate and what its validation says.
struct Verdict {
  std::string name;     // the case, as a sentence
  IssuedCert cert;      // the certificate (with its key, for signing)
  int code;             // the validator's code, under the revocation rules of its issuer's class; 0 valid
  int textId;           // the message's text id
  int messageClass;     // SetVerifyCertErrMsg's class: 0 valid, 1 warning, 2 error
  std::string english;  // words the English message carries
  std::string korean;   // words the Korean message carries (code page 949)
  std::string reason;   // words the toolkit's reason text of the code carries
  bool caRevocation;    // the verdict needs the CAs' revocation lists checked (option 0x04)
  std::vector<uint8_t> carriedCrl;  // a CRL of its issuer a signature of it carries (empty: none)
};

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

// A detached CMS signature (DER) of content by signer, carrying crl when it is
// not empty; empty on failure.
std::vector<uint8_t> SignDetached(const IssuedCert& signer, const std::string& content,
                                  const std::vector<uint8_t>& crl);

}  // namespace nimbra::test
