// The secure channel's record reader over a socket pair: the bytes as the
// peer sends them, read plain and (with keys set) opened.
#include <NimbraSSL_QM.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "zrssl_client/context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  const uint16_t suite = 0x0201;
  const unsigned char version[2] = {3, 0};
  ZRSSL_CLIENT_CONFIG* cfg = ZRSSL_Init_Client_Config(&suite, 1, 0, version, nullptr, nullptr);
  ZRSSL_CONTEXT* ctx = ZRSSL_Init_Client_Context(cfg, nullptr, nullptr, fds[0], nullptr, 0, nullptr);
  // The first byte picks the block code and whether records are opened.
  static const uint8_t kCodes[] = {21, 31, 32, 33, 34, 35, 36, 37, 99};
  uint8_t pick = data[0];
  ctx->decrypt_on = pick & 1;
  uint8_t code = kCodes[(pick >> 1) % sizeof kCodes];
  uint8_t block = code == 21 || code == 31 ? 8 : 16;
  ctx->suite = {1, 1, code, static_cast<uint8_t>(pick & 0x80 ? 21 : 1), 1, block, 16,
                static_cast<uint8_t>(pick & 0x80 ? 20 : 16), 16, 1};
  if (write(fds[1], data + 1, size - 1) == static_cast<long>(size - 1)) {
    shutdown(fds[1], SHUT_WR);
    ZRSSL_RECORD rec;
    while (zrssl::ReadRecord(ctx, rec)) {
    }
  }
  ZRSSL_Free_SSL_Context(ctx);
  ZRSSL_Free_Client_Config(cfg);
  close(fds[0]);
  close(fds[1]);
  return 0;
}
