// The CA connection: a TCP socket to a dotted IPv4 address.
#include <tarvok/cmp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// Opens a TCP connection as a client, despite the name, and hands the descriptor to the caller,
// who ends it with KTO_Close; a null address, a port outside 1 to 65535 or a failed step gives -1.
KTO_API int KTO_Bind(const char* address, int port) {
  if (!address || port <= 0 || port > 65535) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address, &a.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

KTO_API void KTO_Close(int socket) {
  if (socket >= 0) ::close(socket);
}
