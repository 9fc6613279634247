// The secure channel's handshake message splitter and the parsers of the
// server's first flight (hello, certificate, key exchange, certificate request).
#include <NimbraSSL_QM.h>

#include <cstdint>

#include "zrssl_client/handshake.h"

namespace {
int AcceptAll(ZRSSL_DATA_LIST*) { return 1; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  const uint16_t suite = 0x0201;
  const unsigned char version[2] = {3, 0};
  ZRSSL_CLIENT_CONFIG* cfg = ZRSSL_Init_Client_Config(&suite, 1, 0, version, nullptr, AcceptAll);
  ZRSSL_CONTEXT* ctx = ZRSSL_Init_Client_Context(cfg, nullptr, nullptr, -1, nullptr, 0, nullptr);
  bool resume = false;
  zrssl::ProcessFirstFlight(ctx, {data, size}, false, &resume);
  zrssl::EndHandshake(ctx);
  ZRSSL_Free_SSL_Context(ctx);
  ZRSSL_Free_Client_Config(cfg);
  return 0;
}
