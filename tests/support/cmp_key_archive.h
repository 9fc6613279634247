// The key-recovery side of the CMP test CA (RFC 4210 bodies 9 and 10): it
// takes a krr whose PBM verifies under the CA's secret and answers a krp,
// protected under the same secret, holding the CA certificate and the archived
// certificate and key pairs. Each private key travels as an EncryptedValue:
// PKCS #8 under AES-256-CBC with a key derived from the secret by PBKDF2
// (HMAC-SHA-256), the PBKDF2 parameters in keyAlg, no encSymmKey.
#pragma once
#include <openssl/cmp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbra::test {

struct ArchivedPair {
  std::vector<uint8_t> certDer;
  std::filesystem::path keyPem;  // empty: the answer carries the certificate alone
};

struct KeyArchive {
  std::vector<ArchivedPair> pairs;
  std::string ref, secret;  // the PBM key id and secret the CA takes
  // A lying CA: the krp signed with this certificate's key (in extraCerts)
  // instead of the PBM; and a krp for another transaction (its transaction
  // id and recipient nonce changed).
  std::filesystem::path signerCertPem{}, signerKeyPem{};
  bool otherTransaction = false;
};

// True for a krr body.
bool IsKeyRecoveryRequest(const OSSL_CMP_MSG* msg);

// The DER of the krp answering the krr `req` (its DER in `reqDer`); `srvCtx`
// verifies the request's protection. A request that does not verify gets a
// krp with status rejection (badMessageCheck). Empty when nothing can be built.
std::vector<uint8_t> AnswerKeyRecovery(OSSL_CMP_CTX* srvCtx, const OSSL_CMP_MSG* req,
                                       const std::vector<uint8_t>& reqDer, const KeyArchive& archive, X509* caCert);

}  // namespace nimbra::test
