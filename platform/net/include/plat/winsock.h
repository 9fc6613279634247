/* The little of Winsock that callers need around POSIX sockets: start-up and
 * clean-up (counted, nothing to do here) and the thread's last socket error as
 * a Winsock number. Sockets themselves are POSIX descriptors. */
#pragma once
#include <plat/base.h>

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
} WSADATA, *LPWSADATA;


#define WSABASEERR 10000
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAEOPNOTSUPP 10045
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

/* 0, and the version asked for (up to 2.2) in data. Counted per process. */
PLAT_API int WSAStartup(WORD version, LPWSADATA data);
/* 0, or -1 (WSANOTINITIALISED) without a matching WSAStartup. */
PLAT_API int WSACleanup(void);
/* The calling thread's last socket error: errno as a Winsock number, or the
 * value WSASetLastError stored. */
PLAT_API int WSAGetLastError(void);
PLAT_API void WSASetLastError(int error);
/* A Winsock number for an errno value (0 stays 0; unknown ones: WSABASEERR + errno). */
PLAT_API int WSAErrorFromErrno(int err);
