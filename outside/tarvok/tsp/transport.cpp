// One time-stamp message on a TCP socket, in the frame of RFC 3161 §3.3.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <tarvok/errors.h>
#include <tarvok/mem.h>
#include <tarvok/tsp.h>

#include <plat/hostio.h>

#include "internal/util.h"

namespace {

constexpr uint32_t kMaxMessage = 1u << 20;
constexpr uint8_t kTsaMessage = 0x00, kFinalMessage = 0x05;

bool SendAll(int sock, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = send(sock, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReceiveAll(int sock, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = recv(sock, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

KTO_API int KTO_SendData(int sock, int mode, const void* data, int length) {
  if (sock < 0 || mode != 0 || length < 0 || (length && !data) || static_cast<uint32_t>(length) >= kMaxMessage)
    return KTO_ERR_IO_ARG;
  std::vector<uint8_t> frame(5 + static_cast<size_t>(length));
  uint32_t n = static_cast<uint32_t>(length) + 1;
  frame[0] = static_cast<uint8_t>(n >> 24);
  frame[1] = static_cast<uint8_t>(n >> 16);
  frame[2] = static_cast<uint8_t>(n >> 8);
  frame[3] = static_cast<uint8_t>(n);
  frame[4] = kTsaMessage;
  if (length) std::memcpy(frame.data() + 5, data, static_cast<size_t>(length));
  return SendAll(sock, frame.data(), frame.size()) ? 0 : KTO_ERR_IO_SEND;
}

KTO_API int KTO_ReadData(int sock, KTO_BIN* out) {
  if (sock < 0 || !out) return KTO_ERR_IO_ARG;
  uint8_t head[5];
  if (!ReceiveAll(sock, head, sizeof head)) return KTO_ERR_IO_RECEIVE;
  uint32_t n = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  if (n == 0 || (head[4] != kTsaMessage && head[4] != kFinalMessage)) return KTO_ERR_IO_FRAME;
  if (n - 1 > kMaxMessage) return KTO_ERR_IO_TOO_LARGE;  // a peer never makes us allocate more
  auto* p = static_cast<unsigned char*>(KTO_malloc(n));
  if (!p) return KTO_ERR_IO_MEMORY;
  if (!ReceiveAll(sock, p, n - 1)) {
    KTO_free(p);
    return KTO_ERR_IO_RECEIVE;
  }
  p[n - 1] = 0;
  tarvok::reset_bin(out);
  out->data = p;
  out->length = n - 1;
  return 0;
}
