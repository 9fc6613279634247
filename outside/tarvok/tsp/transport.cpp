// One time-stamp message on a TCP socket, in the frame of RFC 3161 §3.3.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <tarvok/errors.h>
#include <tarvok/mem.h>
#include <tarvok/tsp.h>

#include <plat/hostio.h>

#include "internal/util.h"

namespace {

// Caps the payload in both directions, 1048576 bytes, before any buffer is allocated for it.
constexpr uint32_t kMaxMessage = 1u << 20;
constexpr uint8_t kTsaMessage = 0x00, kFinalMessage = 0x05;

bool SendAll(int sock, const uint8_t* p, size_t n) {
  while (n) {
    // send may take only part of the data, so the loop goes on from there. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that could end the process.
    ssize_t w = send(sock, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// Waits until the socket has bytes or the deadline passes; false on the deadline.
bool ReadableBefore(int sock, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that 0.3 ms left waits 1 ms instead of counting as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{sock, POLLIN, 0};
    // poll takes an int, so long waits are cut into slices of at most 1000000 ms; a slice that
    // ends with nothing goes round the loop again.
    int r = poll(&p, 1, left > 1000000 ? 1000000 : static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p.revents & POLLNVAL)) return false;
    if (r > 0) return true;
  }
}

enum class Got { kAll, kFailed, kLate };

// n bytes, each recv waited for under the one deadline when there is one: a
// peer that sends a little and stalls, or drips, ends the read at the deadline.
Got ReceiveAll(int sock, uint8_t* p, size_t n, std::optional<Clock::time_point> deadline) {
  while (n) {
    // ReadableBefore also returns false when poll fails, so the clock decides between late and
    // failed.
    if (deadline && !ReadableBefore(sock, *deadline)) return Clock::now() >= *deadline ? Got::kLate : Got::kFailed;
    // With a deadline recv must not block: readiness can be gone by now, and EAGAIN then leads
    // back to the wait.
    ssize_t r = recv(sock, p, n, deadline ? MSG_DONTWAIT : 0);
    if (r < 0 && (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
    // Zero means the peer closed before all n bytes came.
    if (r <= 0) return Got::kFailed;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return Got::kAll;
}

int ReadFrame(int sock, KTO_BIN* out, std::optional<Clock::time_point> deadline) {
  if (sock < 0 || !out) return KTO_ERR_IO_ARG;
  auto code = [](Got g) { return g == Got::kLate ? KTO_ERR_IO_TIMEOUT : KTO_ERR_IO_RECEIVE; };
  uint8_t head[5];
  if (Got g = ReceiveAll(sock, head, sizeof head, deadline); g != Got::kAll) return code(g);
  // The big-endian length counts the flag byte too: 00 00 00 0B announces the flag and 10 payload
  // bytes.
  uint32_t n = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  // Zero has to be refused first, or n - 1 would wrap around.
  if (n == 0 || (head[4] != kTsaMessage && head[4] != kFinalMessage)) return KTO_ERR_IO_FRAME;
  if (n - 1 > kMaxMessage) return KTO_ERR_IO_TOO_LARGE;  // a peer never makes us allocate more
  auto* p = static_cast<unsigned char*>(KTO_malloc(n));
  if (!p) return KTO_ERR_IO_MEMORY;
  if (Got g = ReceiveAll(sock, p, n - 1, deadline); g != Got::kAll) {
    KTO_free(p);
    return code(g);
  }
  // The extra byte is a terminator that length does not count. out is replaced only now, so a
  // failed read leaves it unchanged.
  p[n - 1] = 0;
  tarvok::reset_bin(out);
  out->data = p;
  out->length = n - 1;
  return 0;
}

}  // namespace

KTO_API int KTO_SendData(int sock, int mode, const void* data, int length) {
  if (sock < 0 || mode != 0 || length < 0 || (length && !data) || static_cast<uint32_t>(length) >= kMaxMessage)
    return KTO_ERR_IO_ARG;
  std::vector<uint8_t> frame(5 + static_cast<size_t>(length));
  // Ten bytes of data give n = 11 and a frame of 15 bytes.
  uint32_t n = static_cast<uint32_t>(length) + 1;
  frame[0] = static_cast<uint8_t>(n >> 24);
  frame[1] = static_cast<uint8_t>(n >> 16);
  frame[2] = static_cast<uint8_t>(n >> 8);
  frame[3] = static_cast<uint8_t>(n);
  frame[4] = kTsaMessage;
  if (length) std::memcpy(frame.data() + 5, data, static_cast<size_t>(length));
  return SendAll(sock, frame.data(), frame.size()) ? 0 : KTO_ERR_IO_SEND;
}

KTO_API int KTO_ReadData(int sock, KTO_BIN* out) { return ReadFrame(sock, out, std::nullopt); }

// One deadline covers header and payload together; 0 milliseconds times out without reading.
KTO_API int KTO_ReadDataWithin(int sock, KTO_BIN* out, int milliseconds) {
  if (milliseconds < 0) return KTO_ERR_IO_ARG;
  return ReadFrame(sock, out, Clock::now() + std::chrono::milliseconds(milliseconds));
}
