/* The HTTP subset of WinINet: a session, a connection, one request whose body
 * is read in chunks. Handles are kernel-table handles; 0 means failure, with
 * the reason in GetLastError. */
#pragma once
#include <plat/base.h>

typedef HANDLE HINTERNET;
typedef uint16_t INTERNET_PORT;

#define INTERNET_OPEN_TYPE_PRECONFIG 0
#define INTERNET_OPEN_TYPE_DIRECT 1
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_DEFAULT_HTTPS_PORT 443
#define INTERNET_SERVICE_HTTP 3
#define INTERNET_FLAG_SECURE 0x00800000u
#define INTERNET_FLAG_NO_CACHE_WRITE 0x04000000u
#define INTERNET_FLAG_RELOAD 0x80000000u
#define INTERNET_OPTION_CONNECT_TIMEOUT 2
#define INTERNET_OPTION_RECEIVE_TIMEOUT 6

#define ERROR_INTERNET_TIMEOUT 12002L
#define ERROR_INTERNET_INTERNAL_ERROR 12004L
#define ERROR_INTERNET_NAME_NOT_RESOLVED 12007L
#define ERROR_INTERNET_CONNECTION_RESET 12031L
#define ERROR_INTERNET_CANNOT_CONNECT 12029L
#define ERROR_INTERNET_INCORRECT_HANDLE_TYPE 12018L
/* The body passed the service's bound (1 MiB) and was dropped. */
#define ERROR_INTERNET_BODY_TOO_LARGE 12156L

PLAT_BEGIN
/* A session. The proxy of the host's environment applies (preconfigured);
 * loopback addresses are reached directly. */
PLAT_API HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass, DWORD flags);
/* A connection to server:port; nothing is sent yet. */
PLAT_API HINTERNET InternetConnectA(HINTERNET session, LPCSTR server, INTERNET_PORT port, LPCSTR user, LPCSTR password,
                                    DWORD service, DWORD flags, DWORD_PTR context);
/* Timeouts in milliseconds, on a session (inherited) or a connection. */
PLAT_API BOOL InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length);
PLAT_API HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR object, LPCSTR version, LPCSTR referrer,
                                    LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context);
/* Sends the request and receives the whole answer (any status). */
PLAT_API BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional,
                               DWORD optionalLength);
/* The answer's status code, once sent (HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER). */
#define HTTP_QUERY_STATUS_CODE 19
#define HTTP_QUERY_FLAG_NUMBER 0x20000000u
PLAT_API BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD length, LPDWORD index);
/* The next bytes of the body; *read 0 at its end. */
PLAT_API BOOL InternetReadFile(HINTERNET request, LPVOID buffer, DWORD toRead, LPDWORD read);
PLAT_API BOOL InternetCloseHandle(HINTERNET handle);
PLAT_END
