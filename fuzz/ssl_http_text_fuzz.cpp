// The secure channel's record text: the fuzz input is the server's answer to
// "/hello" (and, when the client gets that far, to "/keyex").
#include <NimbraSSL_QM.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Answer {
  const uint8_t* data;
  size_t size;
};

int Transport(void* first, void*, const char*, const char*, char* response) {
  auto* a = static_cast<Answer*>(first);
  size_t n = a->size < 8191 ? a->size : 8191;
  std::memcpy(response, a->data, n);
  response[n] = '\0';
  return 0;
}

int AcceptAll(ZRSSL_DATA_LIST*) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t suite = 0x0201;
  const unsigned char version[2] = {3, 0};
  ZRSSL_CLIENT_CONFIG* cfg = ZRSSL_Init_Client_Config(&suite, 1, 0, version, nullptr, AcceptAll);
  ZRSSL_CONTEXT* ctx = ZRSSL_Init_Client_Context(cfg, nullptr, "id", -1, nullptr, 0, nullptr);
  Answer a{data, size};
  ZRSSL_Http_Client(ctx, &a, nullptr, Transport);
  ZRSSL_Free_SSL_Context(ctx);
  ZRSSL_Free_Client_Config(cfg);
  return 0;
}
