// The CSP server (ICSPSvr): one provider per connection, its containers
// listed, and the container listed last used for keys, certificates, random
// numbers and signatures.
#pragma once
#include <uac/interfaces.h>

namespace uac {
ICSPSvr* MakeCspServer();
}  // namespace uac
