// The client configuration and context, their release, and the identity that
// carries the machine's MAC address from the utility library.
#include "context.h"

#include <plat/module.h>
#include <tarvok/asn1.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "zrssl_client/neighbours.h"

using namespace zrssl;

extern "C" {

ZRSSL_API ZRSSL_CLIENT_CONFIG* ZRSSL_Init_Client_Config(const uint16_t* suites, int count, int timeout,
                                                        const unsigned char version[2],
                                                        ZRSSL_SelectCertificate selection, ZRSSL_CheckServer check) {
  if (count < 0 || (count > 0 && !suites)) return nullptr;
  auto* cfg = static_cast<ZRSSL_CLIENT_CONFIG*>(std::calloc(1, sizeof(ZRSSL_CLIENT_CONFIG)));
  if (!cfg) return nullptr;
  if (version) cfg->version_major = version[0], cfg->version_minor = version[1];
  if (count > 0) cfg->suites = ZRSSL_New_Data(2 * count, reinterpret_cast<const unsigned char*>(suites));
  const unsigned char none = 0;
  cfg->compression = ZRSSL_New_Data(1, &none);
  if ((count > 0 && !cfg->suites) || !cfg->compression) {
    ZRSSL_Free_Client_Config(cfg);
    return nullptr;
  }
  cfg->timeout = timeout;
  cfg->select_certificate = selection;
  cfg->check_server = check;
  cfg->use_server_params = 1;
  return cfg;
}

ZRSSL_API int ZRSSL_Free_Client_Config(ZRSSL_CLIENT_CONFIG* config) {
  if (config) {
    ZRSSL_Free_Data(config->suites);
    ZRSSL_Free_Data(config->compression);
    std::free(config);
  }
  return 1;
}

ZRSSL_API ZRSSL_CONTEXT* ZRSSL_Init_Client_Context(ZRSSL_CLIENT_CONFIG* config, ZRSSL_CONTEXT* existing,
                                                   const char* identity, int socket,
                                                   ZRSSL_SIGNING_RECORD* signingRecord, int passThrough,
                                                   ZRSSL_OPERATIONS_RECORD* operationsRecord) {
  if (!config) return nullptr;
  ZRSSL_CONTEXT* ctx = existing;
  std::unique_ptr<ZRSSL_CONTEXT> made;
  if (!ctx) {
    made.reset(new (std::nothrow) ZRSSL_CONTEXT());
    if (!made) return nullptr;
    ctx = made.get();
    ctx->config = config;
    ctx->version_major = config->version_major;
    ctx->version_minor = config->version_minor;
    ctx->timeout = config->timeout;
  }
  ctx->socket = socket;
  config->signing_record = signingRecord;
  config->pass_through1 = passThrough;
  config->operations_record = operationsRecord;
  ctx->identity.reset();
  if (identity) {
    size_t idLength = std::strlen(identity);
    char mac[255] = {0};
    if (config->append_mac_address == 1 && qvSSL_GetMacAddress(mac, sizeof mac) == 0) {
      mac[sizeof mac - 1] = 0;
      size_t macLength = std::strlen(mac);
      std::vector<unsigned char> id(idLength + macLength + 3, 0);
      std::memcpy(id.data(), identity, idLength);
      std::memcpy(id.data() + idLength + 1, mac, macLength);
      ctx->identity.reset(ZRSSL_New_Data(static_cast<int>(id.size()), id.data()));
      if (!ctx->identity) return nullptr;  // a made context goes with `made`
    } else if (idLength > 0) {
      ctx->identity.reset(ZRSSL_New_Data(static_cast<int>(idLength), reinterpret_cast<const unsigned char*>(identity)));
      if (!ctx->identity) return nullptr;
    }
  }
  made.release();
  return ctx;
}

ZRSSL_API int ZRSSL_Free_SSL_Context(ZRSSL_CONTEXT* ctx) {
  delete ctx;  // the socket and the configuration stay the caller's
  return 1;
}

}  // extern "C"
