// The PKI core's TCP client: connect with a time-out, send and receive one
// message with a time-out, close. IPv4 only. Not exported. Negative results
// are this layer's codes.
#pragma once
#include <tarvok/common.h>

#include <chrono>

namespace oskel::net {

constexpr int kBadAddress = -120, kSocketFailed = -130, kConnectTimedOut = -140, kBindFailed = -190,
              kNotResolved = -220, kConnectFailed = -230;

struct PortOptions {
  int local_port = 0;  // 16 bits used
  int reuse_address = 0;
  int keep_alive = 0;
  int error_size = 0;  // of the caller's error buffer
};

// Waits until the socket is readable (writable) or the seconds pass: >0 ready, 0 timed out, -1 failed.
int readable_timeo(int sock, int seconds);
int writable_timeo(int sock, int seconds);
// KTO_SendData behind a wait; -1 when the wait times out or fails.
int KTO_SendDataT(int sock, int mode, const void* data, int length, int seconds);
// One message read whole within the seconds, however the peer paces it; -1
// when they pass (or the socket is no socket), else KTO_ReadData's result.
int KTO_ReadDataT(int sock, KTO_BIN* out, int seconds);

// The same steps under one deadline that an exchange shares, so that connect,
// send and receive together end by it.
using Clock = std::chrono::steady_clock;
int MillisLeft(Clock::time_point deadline);
int ConnectBefore(const char* host, int port, Clock::time_point deadline);
int SendDataBefore(int sock, int mode, const void* data, int length, Clock::time_point deadline);
int ReadDataBefore(int sock, KTO_BIN* out, Clock::time_point deadline);
// The dotted IPv4 address of host into address (size bytes), or null with the reason in error.
char* kto_getHostByName_r(const char* host, char* address, char* error, unsigned address_size, int error_size);
// "message [winsock error]" into buffer; an empty text when buffer is null or size negative.
char* kto_local_getSockErrStr(const char* message, char* buffer, int size);
void KTO_Close_Sock(int sock);
int kto_client_open_port(const PortOptions* opts, const char* local_address, char* error);
int kto_connect_nonb(char* error, int sock, const void* address, int address_length, long seconds, long micros,
                     int error_size);
int kto_client_connect(char* error, int sock, const char* host, int port, long seconds, long micros, int error_size);
// A connected socket, or a negative value (-130 when no socket could be made, else -1).
int KTO_ConnectT(const char* host, int port, long seconds, long micros);

}  // namespace oskel::net
