// A session-manager peer of the test's own on a free loopback port.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
      int c = AcceptRequest(requestLength);
      if (c < 0) return;
      char b[256];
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
  // Answers `first`, then the lines in turn (over and over), one every
  // `everyMs`, until the client closes or `giveUpMs` passed; what the client
  // sends is recorded, and `sent` counts the lines after the first.
  void Trickle(size_t requestLength, std::string first, std::vector<std::string> lines, int everyMs,
               int giveUpMs = 20000) {
    thread_ = std::thread([=, this] {
      int c = AcceptRequest(requestLength);
      if (c < 0) return;
      char b[256];
      ::send(c, first.data(), first.size(), MSG_NOSIGNAL);
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(giveUpMs);
      while (std::chrono::steady_clock::now() < end) {
        // The pause between lines is a wait for the client's reply or close.
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, everyMs) > 0) {
          ssize_t n = ::recv(c, b, sizeof b, 0);
          if (n <= 0) break;
          acks.append(b, static_cast<size_t>(n));
          continue;
        }
        const std::string& line = lines[static_cast<size_t>(sent) % lines.size()];
        if (::send(c, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) break;
        ++sent;
      }
      ::close(c);
    });
  }
  void Join() { thread_.join(); }
  int sent = 0;
  std::string request, acks;

 private:
  // Takes the client and its request of requestLength bytes: the client's socket, or -1.
  int AcceptRequest(size_t requestLength) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return -1;
    std::string in;
    char b[256];
    while (in.size() < requestLength) {
      ssize_t n = ::recv(c, b, sizeof b, 0);
      if (n <= 0) break;
      in.append(b, static_cast<size_t>(n));
    }
    request = in.substr(0, requestLength);
    return c;
  }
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
