// The HTTP frame of CMP messages (RFC 6712): a POST of application/pkixcmp
// on a kept-alive connection, and the answer read back with every length
// bounded before anything is allocated for it.
#pragma once
#include <plat/bytes.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvok::cmp {

// Each wait for the CA's next bytes; a transaction with polling waits again.
constexpr int kReceiveTimeoutMs = 120 * 1000;
// Largest answer head (status line and header fields) read.
constexpr size_t kMaxHead = 16 * 1024;

struct HttpHead {
  int status = 0;
  size_t contentLength = 0;
  bool close = false;  // the server ends the connection after this answer
};

// The request bytes: head and body.
std::vector<uint8_t> BuildRequest(std::string_view host, plat::ByteView body);

// Reads the head (through the empty line). 0, or a code of the CMP range:
// a bad line, no or a doubled Content-Length, chunked coding, another
// content type (on status 200), a length over the answer limit.
int ParseHead(plat::ByteView head, HttpHead& out);

// Splits a whole answer held in memory into head and body and checks the
// head; the body must be exactly Content-Length bytes. 0 or a code.
int SplitAnswer(plat::ByteView whole, HttpHead& head, plat::ByteView& body);

// Writes all bytes to the socket. 0 or KTO_ERR_CMP_SEND.
int SendAll(int fd, plat::ByteView bytes);
// Reads one answer from the socket: its head, then exactly Content-Length
// body bytes. timeoutMs bounds each wait for data. 0 or a code.
int ReceiveAnswer(int fd, int timeoutMs, HttpHead& head, std::vector<uint8_t>& body);

}  // namespace tarvok::cmp
