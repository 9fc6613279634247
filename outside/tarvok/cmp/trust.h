// Where the CMP client finds the roots that signed answers must chain to.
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

}  // namespace tarvok::cmp
