#include <tarvok/core.h>

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <string>

namespace {

// OpenSSL takes its configuration file (OPENSSL_CONF: provider and engine
// sections name libraries to load) and the folder of its providers
// (OPENSSL_MODULES) from the environment. The toolkit stands for a library
// that nothing of its caller's environment configures: it takes OpenSSL's
// own defaults, the system's files, so that in an elevated process no
// variable of whoever started it decides what code runs. Both must be
// settled before anything loads the configuration or a provider.
void UseTheSystemsConfiguration() {
  OSSL_PROVIDER_set_default_search_path(nullptr, OPENSSL_info(OPENSSL_INFO_MODULES_DIR));
  const std::string file = std::string(OPENSSL_info(OPENSSL_INFO_CONFIG_DIR)) + "/openssl.cnf";
  if (OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new()) {
    OPENSSL_INIT_set_config_filename(settings, file.c_str());
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, settings);
    OPENSSL_INIT_free(settings);
  }
}

struct Providers {
  OSSL_PROVIDER* deflt = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  Providers() {
    UseTheSystemsConfiguration();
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
