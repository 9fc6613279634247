// The CMP operations behind the exports: each takes its export's arguments
// in a record and returns 0 or -1 with the caller's code and text set.
#pragma once
#include <NimbraCMP_QM.h>

namespace nimbra::cmp {

// Holds the contract between the exported calls and the code that carries out each CMP operation.
// Each operation takes its record by const reference, but the pointers inside lead to the caller's
// own storage, and the results are written there. The medium decides which fields count: the
// provider and container fields serve a CSP, the token, key id and handle fields a token.
struct RequestArgs {
  HWND owner;
  int caType, medium;
  char* caHost;
  int caPort;
  char *referenceNumber, *authorisationCode, *requestText, *caCert2Location, *caCert1Location;
  int options;
  KTO_BIN *signCert, *signKey, *signCompanion, *kmCert, *kmKey, *kmCompanion, *random, *caCertList;
  char *providerFilter, *providerName;
  HCRYPTPROV* signProvider;
  HCRYPTKEY* signKeyHandle;
  char** signContainer;
  HCRYPTPROV* kmProvider;
  HCRYPTKEY* kmKeyHandle;
  char** kmContainer;
  char **subjectDn, **validity;
  KTO_PKCS11_CTX* token;
  KTO_BIN* signKeyId;
  unsigned long *signPublicHandle, *signPrivateHandle;
  KTO_BIN* kmKeyId;
  unsigned long *kmPublicHandle, *kmPrivateHandle;
  int* errCode;
  char* errMsg;
};

struct RenewArgs {
  HWND owner;
  int caType, medium;
  char* caHost;
  int caPort, options;
  // An oldKmCert with no length or no data means the user had no key-management certificate, and
  // none is then named to the CA.
  KTO_BIN oldSignCert, oldSignKey, oldKmCert;
  HCRYPTPROV oldSignProvider;
  HCRYPTKEY oldSignKeyHandle;
  char* oldSignContainer;
  HCRYPTPROV oldKmProvider;
  HCRYPTKEY oldKmKeyHandle;
  char* oldKmContainer;
  KTO_BIN *signCert, *signKey, *signCompanion, *kmCert, *kmKey, *kmCompanion, *random, *caCertList;
  char* providerName;
  HCRYPTPROV* signProvider;
  HCRYPTKEY* signKeyHandle;
  char** signContainer;
  HCRYPTPROV* kmProvider;
  HCRYPTKEY* kmKeyHandle;
  char** kmContainer;
  char **subjectDn, **validity;
  KTO_PKCS11_CTX* token;
  KTO_BIN *oldSignKeyId, *oldKmKeyId, *signKeyId;
  unsigned long *signPublicHandle, *signPrivateHandle;
  KTO_BIN* kmKeyId;
  unsigned long *kmPublicHandle, *kmPrivateHandle;
  int* errCode;
  char* errMsg;
};

struct RevokeArgs {
  int caType, medium;
  char* caHost;
  int caPort, reason;
  HCRYPTPROV signProvider;
  // The kmCert may be empty: only the signing certificate is then revoked.
  KTO_BIN cert, key, kmCert;
  KTO_PKCS11_CTX* token;
  KTO_BIN* signKeyId;
  int* errCode;
  char* errMsg;
};

struct RecoverArgs {
  int caType;
  char* caHost;
  int caPort;
  char *referenceNumber, *authorisationCode;
  // A list that already holds pairs keeps them and gets the recovered ones at its end.
  CertKeyPair** list;
  KTO_BIN* caCertList;
  int* errCode;
  char* errMsg;
};

int RunRequest(const RequestArgs& a, bool reRequest);
int RunRenew(const RenewArgs& a);
int RunRevoke(const RevokeArgs& a);
int RunRecover(const RecoverArgs& a);
// Frees the whole list with each node's certificate and key; null is accepted.
void FreePairs(CertKeyPair* node);

}  // namespace nimbra::cmp
