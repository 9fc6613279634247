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

namespace zrssl {
namespace {

void FreeText(char*& text) {
  if (!text) return;
  plat::WipeText(text);
  std::free(text);
  text = nullptr;
}

void FreeData(ZRSSL_DATA*& d) {
  ZRSSL_Free_Data(d);
  d = nullptr;
}

void FreeList(ZRSSL_DATA_LIST*& l) {
  ZRSSL_Free_DataList(l);
  l = nullptr;
}

void FreeCert(void*& cert) {
  if (cert) KTO_ASN_FreePDU(cert, 177);
  cert = nullptr;
}

}  // namespace

}  // namespace zrssl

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
  FreeData(ctx->identity);
  if (identity) {
    size_t idLength = std::strlen(identity);
    char mac[255] = {0};
    if (config->append_mac_address == 1 && qvSSL_GetMacAddress(mac, sizeof mac) == 0) {
      mac[sizeof mac - 1] = 0;
      size_t macLength = std::strlen(mac);
      std::vector<unsigned char> id(idLength + macLength + 3, 0);
      std::memcpy(id.data(), identity, idLength);
      std::memcpy(id.data() + idLength + 1, mac, macLength);
      ctx->identity = ZRSSL_New_Data(static_cast<int>(id.size()), id.data());
      if (!ctx->identity) return nullptr;  // a made context goes with `made`
    } else if (idLength > 0) {
      ctx->identity = ZRSSL_New_Data(static_cast<int>(idLength), reinterpret_cast<const unsigned char*>(identity));
      if (!ctx->identity) return nullptr;
    }
  }
  made.release();
  return ctx;
}

ZRSSL_API int ZRSSL_Free_SSL_Context(ZRSSL_CONTEXT* ctx) {
  if (!ctx) return 1;
  FreeData(ctx->session_id);
  FreeData(ctx->identity);
  FreeList(ctx->client_chain);
  FreeText(ctx->client_pem);
  FreeData(ctx->private_key);
  FreeCert(ctx->client_cert);
  FreeList(ctx->server_chain);
  FreeCert(ctx->server_cert);
  FreeText(ctx->server_pem);
  FreeList(ctx->ca_names);
  FreeData(ctx->pre_master);
  FreeData(ctx->master);
  FreeData(ctx->server_value);
  FreeData(ctx->server_params);
  for (auto*& d : ctx->agreement) FreeData(d);
  for (auto* key : {ctx->server_mac, ctx->client_mac}) plat::Wipe(key, sizeof ctx->server_mac);
  for (auto* key : {ctx->server_key, ctx->client_key, ctx->server_iv, ctx->client_iv}) plat::Wipe(key, sizeof ctx->server_key);
  plat::Wipe(ctx->scratch, sizeof ctx->scratch);
  delete ctx;
  return 1;
}

}  // extern "C"
