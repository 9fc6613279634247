/*
 * Opens IPv4 TCP connections and moves messages over them, with poll bounding the waits.
 * KTO_ConnectT makes the socket, then kto_client_connect resolves the host and hands the address
 * to kto_connect_nonb. KTO_SendDataT and KTO_ReadDataT turn their seconds into a deadline, and the
 * deadline calls work out the time left at each step, so one deadline can run through a whole
 * exchange. Socket call failures leave their code in the Winsock error, with a text where the
 * caller gave a buffer. A connected socket belongs to the caller, who closes it.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <plat/text.h>
#include <plat/winsock.h>
#include <poll.h>
#include <sys/socket.h>
#include <tarvok/tsp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace oskel::net {
namespace {

// Copies text into the caller's error buffer (size bytes), when there is one.
void SetError(char* error, int size, const char* text) {
  if (!error || size <= 0) return;
  plat::FillField(std::span(error, static_cast<size_t>(size)), text);
}

// Records the failing call's errno as the thread's Winsock error, then its text.
void SockError(char* error, int size, const char* message) {
  // Set first, because kto_local_getSockErrStr prints WSAGetLastError; it is recorded even when
  // there is no buffer.
  WSASetLastError(WSAErrorFromErrno(errno));
  if (error && size > 0) kto_local_getSockErrStr(message, error, size);
}

int WaitMs(int sock, short events, int ms) {
  pollfd p{sock, events, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    // poll counts a closed descriptor as an event, so without this test it would pass for ready.
    // POLLERR and POLLHUP do count as ready: the send or read that follows reports them.
    if (r > 0 && (p.revents & POLLNVAL)) return -1;
    return r;
  }
}

// Negative seconds wait without limit. The cap keeps the product inside an int: 2147484 * 1000
// would already overflow.
int Wait(int sock, short events, int seconds) {
  return WaitMs(sock, events, seconds < 0 ? -1 : seconds > 2000000 ? 2000000000 : seconds * 1000);
}

// Negative seconds count as zero here, unlike in Wait: the deadline has then passed at once, and a
// wait on it is a single immediate check.
Clock::time_point After(int seconds) { return Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0); }

// Tests the characters only, so "1.2.3" and "999" pass too; kto_client_connect refuses them later
// through inet_pton.
bool DottedOnly(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool SetBlocking(int sock, bool blocking) {
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(sock, F_SETFL, flags) == 0;
}

}  // namespace

int readable_timeo(int sock, int seconds) { return Wait(sock, POLLIN, seconds); }
int writable_timeo(int sock, int seconds) { return Wait(sock, POLLOUT, seconds); }

int MillisLeft(Clock::time_point deadline) {
  // Rounded up, so 0.4 ms left gives 1 and zero means the deadline has come.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > 2000000000 ? 2000000000 : static_cast<int>(left);
}

int SendDataBefore(int sock, int mode, const void* data, int length, Clock::time_point deadline) {
  if (WaitMs(sock, POLLOUT, MillisLeft(deadline)) <= 0) return -1;
  return KTO_SendData(sock, mode, data, length);
}

int ReadDataBefore(int sock, KTO_BIN* out, Clock::time_point deadline) {
  if (WaitMs(sock, POLLIN, MillisLeft(deadline)) <= 0) return -1;
  // The time left is taken afresh: with 5 s at the start and the first byte after 3 s, about 2000
  // ms remain for the message.
  int rc = KTO_ReadDataWithin(sock, out, MillisLeft(deadline));
  return rc == KTO_ERR_IO_TIMEOUT ? -1 : rc;
}

int ConnectBefore(const char* host, int port, Clock::time_point deadline) {
  // At least a microsecond: zero for both would mean a connect without a time-out.
  int ms = MillisLeft(deadline);
  // 2500 ms becomes 2 s and 500000 microseconds.
  return KTO_ConnectT(host, port, ms / 1000, ms ? (ms % 1000) * 1000L : 1L);
}

int KTO_SendDataT(int sock, int mode, const void* data, int length, int seconds) {
  return SendDataBefore(sock, mode, data, length, After(seconds));
}

int KTO_ReadDataT(int sock, KTO_BIN* out, int seconds) { return ReadDataBefore(sock, out, After(seconds)); }

char* kto_local_getSockErrStr(const char* message, char* buffer, int size) {
  // Gives callers without a usable buffer a valid pointer, one per thread; it is emptied at each
  // use because the caller may have written to it.
  static thread_local char empty[1];
  if (!buffer || size < 0) {
    empty[0] = 0;
    return empty;
  }
  if (size > 0) std::snprintf(buffer, static_cast<size_t>(size), "%s [%d]", message ? message : "error :", WSAGetLastError());
  return buffer;
}

char* kto_getHostByName_r(const char* host, char* address, char* error, unsigned address_size, int error_size) {
  if (!host) return nullptr;
  std::string_view h(host);
  // A numeric host skips the resolver and is copied unparsed, with its terminator, hence the
  // strict size test.
  if (DottedOnly(h)) {
    if (address && h.size() < address_size) {
      std::memcpy(address, host, h.size() + 1);
      return address;
    }
    SetError(error, error_size, "ZRQV_GetHostByName: too small buf size (bufLen)");
    return nullptr;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(1, 1), &wsa) != 0) {
    SetError(error, error_size, "WSAStartup failed.");
    return nullptr;
  }
  addrinfo hints{};
  // Both families are asked for, so that a host with only IPv6 addresses gets its own message
  // below instead of looking unknown.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  const char* text = nullptr;
  if (rc != 0) {
    switch (rc) {
      case EAI_NONAME: text = "HOST_NOT_FOUND"; break;
      case EAI_AGAIN: text = "TRY_AGAIN"; break;
      case EAI_FAIL: text = "NO_RECOVERY"; break;
#ifdef EAI_NODATA
      case EAI_NODATA: text = "NO_DATA"; break;
#endif
      default: text = "UNKNOWN"; break;
    }
  } else {
    const addrinfo* v4 = nullptr;
    for (const addrinfo* a = res; a && !v4; a = a->ai_next)
      if (a->ai_family == AF_INET) v4 = a;
    // The longest dotted form has 15 characters, so with the terminator the buffer needs 16.
    if (!v4) {
      text = "returned IP address w.r.t this hostname is not IPv4 address.(maybe IPv6)";
    } else if (address_size <= 15 || !address) {
      text = "too small buf size (bufLen)";
    } else {
      auto* in = reinterpret_cast<const sockaddr_in*>(v4->ai_addr);
      // s_addr is in network order, so b[0] is the first number of the address on any machine.
      const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr.s_addr);
      std::snprintf(address, address_size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    }
  }
  // Reached on success and failure alike, so the list is freed and WSAStartup is matched by
  // WSACleanup; text points to literals and outlives both.
  if (res) freeaddrinfo(res);
  WSACleanup();
  if (text) {
    SetError(error, error_size, text);
    return nullptr;
  }
  return address;
}

void KTO_Close_Sock(int sock) {
  if (sock >= 0) close(sock);
}

int kto_client_open_port(const PortOptions* opts, const char* local_address, char* error) {
  // Without opts the buffer's size is unknown, so no error text is written.
  int size = opts ? opts->error_size : 0;
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    SockError(error, size, "error : socket()");
    return kSocketFailed;
  }
  int on = 1;
  // Must come before bind, which is where address reuse is decided.
  if (opts && opts->reuse_address) setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (opts && opts->keep_alive) setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (local_address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(opts ? opts->local_port : 0));
    if (std::strcmp(local_address, "*") == 0) {
      a.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, local_address, &a.sin_addr) != 1) {
      SetError(error, size, "error: bad ip");
      close(sock);
      return kBadAddress;
    }
    if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Before close, which could change errno.
      SockError(error, size, "error : bind()");
      close(sock);
      return kBindFailed;
    }
  }
  return sock;
}

int kto_connect_nonb(char* error, int sock, const void* address, int address_length, long seconds, long micros,
                     int error_size) {
  bool timed = seconds != 0 || micros != 0;
  if (timed) SetBlocking(sock, false);
  // Each exit after this point goes through here, so a timed connect hands the socket back in
  // blocking mode. Errors are recorded before the call, since fcntl may overwrite errno. The
  // socket stays open on failure.
  auto done = [&](int result) {
    if (timed) SetBlocking(sock, true);
    return result;
  };
  if (connect(sock, static_cast<const sockaddr*>(address), static_cast<socklen_t>(address_length)) == 0)
    return done(0);
  // EINPROGRESS is the normal start of a non-blocking connect; other errors are final.
  if (!timed || errno != EINPROGRESS) {
    SockError(error, error_size, "error : connect()");
    return done(kConnectFailed);
  }
  // Under 1000 microseconds rounds down to 0 ms, which makes the poll a single check.
  long long ms = static_cast<long long>(seconds) * 1000 + micros / 1000;
  pollfd p{sock, POLLIN | POLLOUT, 0};
  int r;
  do {
    r = poll(&p, 1, ms > 2000000000 ? 2000000000 : static_cast<int>(ms));
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    SetError(error, error_size, "select() : time out.");
    return done(kConnectTimedOut);
  }
  if (r < 0) {
    SockError(error, error_size, "select error :");
    return done(kConnectFailed);
  }
  // A refused connect also wakes the poll, so only SO_ERROR tells success from failure.
  int pending = 0;
  socklen_t len = sizeof pending;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
    SockError(error, error_size, "socket pending error:");
    return done(kConnectFailed);
  }
  if (pending) {
    // The code came through getsockopt, not errno, so SockError cannot be used here.
    WSASetLastError(WSAErrorFromErrno(pending));
    if (error && error_size > 0)
      std::snprintf(error, static_cast<size_t>(error_size), "socket pending error: [%d]", WSAErrorFromErrno(pending));
    return done(kConnectFailed);
  }
  return done(0);
}

int kto_client_connect(char* error, int sock, const char* host, int port, long seconds, long micros, int error_size) {
  if (!host) {
    SetError(error, error_size, "Server IP is NULL.");
    return kBadAddress;
  }
  char address[256];
  if (!kto_getHostByName_r(host, address, error, sizeof address, error_size)) return kNotResolved;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address, &a.sin_addr) != 1) {
    SetError(error, error_size, "error: bad ip");
    return kBadAddress;
  }
  return kto_connect_nonb(error, sock, &a, sizeof a, seconds, micros, error_size);
}

int KTO_ConnectT(const char* host, int port, long seconds, long micros) {
  PortOptions none;
  int sock = kto_client_open_port(&none, nullptr, nullptr);
  if (sock < 0) return kSocketFailed;
  // No error buffer is passed, and codes such as kConnectTimedOut are folded into -1.
  if (kto_client_connect(nullptr, sock, host, port, seconds, micros, 0) != 0) {
    KTO_Close_Sock(sock);
    return -1;
  }
  return sock;
}

}  // namespace oskel::net
