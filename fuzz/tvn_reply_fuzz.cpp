// The session manager's reply as the channel reads it from its socket: lines
// of any length and content, a peer that closes at any byte.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "session/tvn_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // within one socket buffer, so the write never blocks
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  if (size) (void)!write(fds[1], data, size);
  close(fds[1]);
  char line[1024];
  int n = util::tvn::readln(fds[0], line, sizeof line);
  if (n >= 2 && std::strncmp(line, "OK", 2) != 0) {
    util::tvn::readln(fds[0], line, sizeof line);
    (void)util::tvn::ReplyNumber(line);
  }
  while (util::tvn::readln(fds[0], line, 7) > 0) {
  }
  close(fds[0]);
  return 0;
}
