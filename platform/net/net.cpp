// Winsock's bookkeeping over POSIX sockets. The error a caller reads is the
// thread's errno in Winsock numbering, unless WSASetLastError set one since.
#include <plat/trace.h>
#include <plat/winsock.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// WSAStartup calls not yet matched by a WSACleanup, for the whole process. Only those two
// functions use it; reading or setting the last error works at any count.
std::atomic<int> g_started{0};
thread_local int t_set_error = 0;
// Tells a stored error from none: while true, t_set_error answers instead of errno, for this
// thread alone.
thread_local bool t_has_set = false;

}  // namespace

PLAT_API int WSAErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: return WSAEMFILE;
    // On Linux EWOULDBLOCK is the same number as EAGAIN, so this case serves both; a second label
    // would not compile.
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEWOULDBLOCK;  // Winsock's non-blocking connect answers so
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    // Winsock has no broken-pipe number, so sending to a peer that has gone reads as a reset
    // connection.
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    // Keeps the errno recoverable by subtraction: ENOMEM, 12 on Linux, gives 10012.
    default: return WSABASEERR + err;
  }
}

PLAT_API int WSAStartup(WORD version, LPWSADATA data) {
  // The error is the return value itself; nothing is counted, so no WSACleanup is owed for this
  // call.
  if (!data) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  WORD highest = MAKEWORD(2, 2);
  // The major version is the low byte, the minor the high one. 0x0101 (1.1) is returned as asked;
  // 0x0302 (2.3) and 0x0003 (3.0) both come back as 0x0202.
  data->wVersion = (version & 0xff) > 2 || ((version & 0xff) == 2 && (version >> 8) > 2) ? highest : version;
  data->wHighVersion = highest;
  std::strcpy(data->szDescription, "POSIX sockets");
  std::strcpy(data->szSystemStatus, "Running");
  g_started.fetch_add(1);
  PLAT_TRACE("net", "WSAStartup %u.%u", unsigned(version & 0xff), unsigned(version >> 8));
  return 0;
}

PLAT_API int WSACleanup(void) {
  int now = g_started.load();
  // A failed exchange reloads now, so the test for zero is repeated on the fresh count. With one
  // start left and two threads here, one takes it and the other sees 0; a plain decrement could go
  // below zero.
  while (now > 0 && !g_started.compare_exchange_weak(now, now - 1)) {
  }
  // now still holds the count before this call's decrement, so above zero means a start was
  // matched.
  if (now > 0) return 0;
  WSASetLastError(WSANOTINITIALISED);
  return -1;
}

PLAT_API int WSAGetLastError(void) {
  if (t_has_set) return t_set_error;
  // errno is translated at the time of asking, so call this before anything else that may change
  // errno.
  return WSAErrorFromErrno(errno);
}

PLAT_API void WSASetLastError(int error) {
  t_set_error = error;
  // Storing 0 drops the override, and WSAGetLastError goes back to errno.
  t_has_set = error != 0;
}
