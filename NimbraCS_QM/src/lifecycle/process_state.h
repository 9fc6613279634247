// What the library keeps per process between its load and its unload.
#pragma once
#include <oskel/pkcs11.h>

namespace qvcs {

// The key-database folder chosen at load, with a trailing backslash (empty
// when none was ready).
const char* KeyDbDirectory();
// The PKCS#11 context the signing and certificate calls share; zeroed by each
// session construction.
KTO_PKCS11_CTX& ThePkcs11Context();
// The socket layer was started in this process (a session was constructed).
void MarkSocketsStarted();
bool SocketsStarted();
// Sets up the unload work to run when the process ends (once).
void WatchProcessEnd();

}  // namespace qvcs
