// Certificates whose path validation ends each way a person checking
// certificates meets (valid under a stored root; expired; not yet valid;
// self-signed; of a CA that is not stored; a tampered signature; revoked by a
// stored CRL; under a revoked CA; under an issuer that is no CA; a path longer
// than the validator's limit), each with the code, the message text id and
// the words its message must carry, and what a machine's stores must hold for
// those verdicts. Made with the openssl CLI once per run (test_pki.h).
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
  int code;             // the validator's code; 0 valid
  int textId;           // the message's text id
  int messageClass;     // SetVerifyCertErrMsg's class: 0 valid, 2 error
  std::string english;  // words the English message carries
  std::string korean;   // words the Korean message carries (code page 949)
  std::string reason;   // words the toolkit's reason text of the code carries
  bool caRevocation;    // the verdict needs the CAs' revocation lists checked (option 0x04)
};

// A revocation list and the issuer DN text the store files it under.
struct StoredCrl {
  std::string issuerDn;
  std::vector<uint8_t> der;
};

struct VerdictPki {
  std::string error;                      // empty when every step worked
  std::vector<Verdict> cases;             // the valid one first
  std::vector<uint8_t> root;              // for the root store (type 1)
  std::vector<std::vector<uint8_t>> cas;  // for the CA store (type 2)
  std::vector<StoredCrl> crls;            // for the CRL store
};

// The PKI of this run (made on first use in this process).
const VerdictPki& GetVerdictPki();

}  // namespace nimbra::test
