// A session-manager peer of the test's own on a free loopback port.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tvntest {

// A listener on a free loopback port that reads one request and then plays
// a script: bytes to send, or a close, or silence until the client goes.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(0, ::listen(fd_, 4));
  }
  ~Peer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Answers with `answer` after reading a request of `requestLength` bytes,
  // then records everything the client sends until it closes; with
  // closeAfter it ends its side right after the answer.
  void Serve(size_t requestLength, std::string answer, bool closeAfter = false) {
    thread_ = std::thread([this, requestLength, answer, closeAfter] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char b[256];
      while (in.size() < requestLength) {
        ssize_t n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        in.append(b, static_cast<size_t>(n));
      }
      request = in.substr(0, requestLength);
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (closeAfter) ::shutdown(c, SHUT_WR);
      for (;;) {
        ssize_t n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        acks.append(b, static_cast<size_t>(n));
      }
      ::close(c);
    });
  }
  void Join() { thread_.join(); }
  std::string request, acks;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A port nobody listens on: bound, then closed.
inline int FreePort() {
  Peer p;
  return p.port();
}

}  // namespace tvntest
