// The containers of a provider, and the handles opened for one of them.
#include "csp/csp_certs.h"

#include <cstring>

namespace certmng::csp {

std::vector<std::string> ContainerNames(HCRYPTPROV provider) {
  std::vector<std::string> names;
  // CRYPT_FIRST starts the provider's enumeration and 0 steps on; the first nonzero result ends
  // it, so an error midway returns the names gathered so far.
  for (int flags = CRYPT_FIRST;; flags = 0) {
    void* buf = nullptr;
    int n = 0;
    if (CSPCryptGetProvParam(provider, PP_ENUMCONTAINERS, &buf, &n, flags) != 0) break;
    const char* text = static_cast<const char*>(buf);
    names.emplace_back(text, strnlen(text, size_t(n)));
    KTO_MemFree(buf);
  }
  return names;
}

Opened::~Opened() {
  if (cert) KTO_MemFree(cert);
  // The key goes before the provider handle it was opened from.
  if (key) CSP_DestroyKey(key);
  if (prov) CSP_ReleaseCSP(prov);
}

Opened& Opened::operator=(Opened&& o) noexcept {
  if (this != &o) {
    // Swapping leaves this object's old handles in o, whose destructor releases them.
    std::swap(prov, o.prov);
    std::swap(key, o.key);
    std::swap(cert, o.cert);
    std::swap(certLength, o.certLength);
  }
  return *this;
}

}  // namespace certmng::csp
