// Where the CMP client finds the CA it talks to and the roots that an issued
// certificate must chain to.
#pragma once
#include <openssl/x509_vfy.h>

#include <string>

namespace tarvok::cmp {

// The store folder: REG_SZ CmpTrustStore under HKLM\SOFTWARE\Brenmoor\Tarvok,
// else <ProgramFiles>\Brenmoor\CertStorage (the PKI core's store).
std::string TrustStoreFolder();
// A store of every cert.der below the folder's "root" type folder (an empty
// store when there is none). Null only when memory runs out.
X509_STORE* LoadTrustStore(const std::string& folder);
// Every cert.der below the folder's "ca" and "root" type folders; null only
// when memory runs out.
STACK_OF(X509)* LoadStoredCaCerts(const std::string& folder);
// The stored CA certificate ("ca" or "root") that issued cert and whose key
// verifies its signature, with a reference taken; null when there is none.
X509* FindStoredIssuer(const std::string& folder, X509* cert);

}  // namespace tarvok::cmp
