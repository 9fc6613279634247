#include <tarvok/core.h>

#include <openssl/provider.h>

namespace {

struct Providers {
  OSSL_PROVIDER* deflt = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  Providers() {
    // Loading a provider explicitly stops the default one from loading on its
    // own, so both are loaded together here.
    deflt = OSSL_PROVIDER_load(nullptr, "default");
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  }
  // A library that carries the toolkit may be unloaded while the process
  // goes on: hand the providers back, or their contexts outlive every pointer
  // to them. Fetched algorithms keep a provider alive until they are freed.
  ~Providers() {
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (deflt) OSSL_PROVIDER_unload(deflt);
  }
  Providers(const Providers&) = delete;
  Providers& operator=(const Providers&) = delete;
};

const Providers& providers() {
  static const Providers p;
  return p;
}

// Loaded as soon as the library is, so that callers who reach OpenSSL through
// us never see the default-only set.
[[maybe_unused]] const bool loaded_at_start = (providers(), true);

}  // namespace

KTO_API int KTO_Initialize(void) {
  const Providers& p = providers();
  return (p.deflt && p.legacy) ? 0 : 6001;
}
