#pragma once

namespace qvcs {

// Makes name (or none) the default PKCS#11 provider and tells the session manager. 0.
int SetPKCS11Provider(const char* name);

}  // namespace qvcs
