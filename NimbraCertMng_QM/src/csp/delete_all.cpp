// Removes every certificate and key container of a provider.
#include <NimbraCertMng_QM.h>
#include <plat/guard.h>

#include <string>
#include <vector>

#include "csp/csp_certs.h"

using namespace certmng::csp;

CERTMNG_API int ZRQV_DelAllCertPriKeyFromCSP(const char* provider) {
  return plat::Guarded(-1, [&] {
    HCRYPTPROV p = CSP_AcquireCSP(provider, nullptr, 0);
    if (!p) return -1;
    struct Recorded {
      Opened o;
      std::string name;
    };
    // Every container with a certificate is recorded, however many there are.
    std::vector<Recorded> recorded;
    for (const std::string& name : ContainerNames(p)) {
      Opened o;
      o.prov = CSP_SelCSP(provider, name.c_str(), 0);
      if (!o.prov) {
        CSP_ReleaseCSP(p);
        return -1;  // what was recorded is released with it
      }
      o.key = CSP_GetKeyFromCSP(o.prov);
      if (!o.key || CSP_GetCertificateByKey(0, o.key, &o.cert, &o.certLength) != 0) {
        CSP_AcquireCSP(provider, name.c_str(), 3);
        continue;
      }
      recorded.push_back({std::move(o), name});
    }
    int result = 0;
    for (auto& r : recorded)
      if (CSP_DeleteCertificateFormCSPNReg(provider, r.o.prov, r.o.key, r.name.c_str(), r.o.cert, r.o.certLength) != 0)
        result = -1;
    recorded.clear();
    CSP_ReleaseCSP(p);
    return result;
  });
}
