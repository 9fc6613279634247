/*
 * Answers HTTP requests on one background thread, one connection at a time: Run accepts, Serve
 * reads the header block, records the request, asks the handler and sends its reply. A wake pipe
 * is polled beside the sockets, so the destructor can end a wait for a connection, for request
 * bytes or between dripped bytes. The request list is shared with the test's thread under a mutex.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace nimbra::test {

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one at bind, and getsockname writes it
  // back into addr.
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 16) != 0 ||
      getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("loopback HTTP server: cannot listen");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // This byte is never read, so the pipe stays readable and ends both a wait inside Serve and the
  // next one in Run.
  char b = 1;
  (void)!write(wake_[1], &b, 1);
  // After the join nothing else uses held_ or the descriptors, so they can be closed without a
  // lock.
  thread_.join();
  for (int fd : held_) close(fd);
  close(listen_);
  close(wake_[0]);
  close(wake_[1]);
}

std::vector<std::string> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void LoopbackHttpServer::Run() {
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) ++connections_;
      if (fd >= 0) Serve(fd);
    }
  }
}

void LoopbackHttpServer::Serve(int fd) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || fds[1].revents) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  std::string line = in.substr(0, in.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  size_t p = line.find(' ');
  // For "GET /a HTTP/1.1" p is 3 and the next space is at 6, so 2 characters from position 4 give
  // "/a".
  std::string path = p == std::string::npos ? "" : line.substr(p + 1, line.find(' ', p + 1) - p - 1);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(method + " " + path);
  }
  HttpReply reply = handler_(method, path);
  if (reply.silent) {
    // The descriptor stays open until the destructor, while Run goes on to accept other
    // connections.
    held_.push_back(fd);
    return;
  }
  // With cutShort a 5-byte body is announced as 6, so the client sees the connection close one
  // byte early.
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                    std::to_string(reply.body.size() + (reply.cutShort ? 1 : 0)) + "\r\n" + reply.headers +
                    "Connection: close\r\n\r\n" + reply.body;
  for (size_t off = 0; off < out.size();) {
    const size_t step = reply.dripMs > 0 ? 1 : out.size() - off;
    ssize_t n = send(fd, out.data() + off, step, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
    if (reply.dripMs > 0) {
      // Paced on the wake pipe: the server's end stops the drip at once.
      pollfd wake{wake_[0], POLLIN, 0};
      if (poll(&wake, 1, reply.dripMs) != 0) break;
    }
  }
  close(fd);
}

}  // namespace nimbra::test
