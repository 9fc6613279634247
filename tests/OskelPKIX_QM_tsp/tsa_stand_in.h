// A time-stamp authority on 127.0.0.1 for one test: it speaks the TCP frame
// (4-byte length, flag, message) and answers each request through
// `openssl ts -reply` (or with that answer's last byte, the end of its
// signature, flipped, or its genTime moved to 2099), or stays silent, or announces an oversized answer, or
// sends 20 bytes of an answer and stalls, or drips one byte every half second.
// A stall or drip ends by itself after a while (10 s, 20 s), so that a client
// without a deadline fails its timing check rather than hanging the test.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine_fixture.h"

namespace tsptest {

class Tsa {
 public:
  enum class Mode { Answer, FlipSignature, RewriteTime, Silent, Oversized, Stall, Drip };

  Tsa(const std::filesystem::path& dir, const std::filesystem::path& cnf, Mode mode) : dir_(dir), cnf_(cnf), mode_(mode) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 8) == 0 &&
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    if (pipe2(stop_, O_CLOEXEC) == 0) thread_ = std::thread([this] { Serve(); });
  }
  ~Tsa() {
    if (thread_.joinable()) {
      char b = 1;
      ssize_t w = write(stop_[1], &b, 1);
      (void)w;
      thread_.join();
    }
    close(listen_);
    close(stop_[0]);
    close(stop_[1]);
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  bool Ready(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(p, 2, -1) < 0) {
    }
    return !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP));
  }
  // Waits ms unless the test ends or the client leaves first; true when the time passed.
  bool Hold(int fd, int ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    int r;
    while ((r = poll(p, 2, ms)) < 0) {
    }
    return r == 0;
  }
  bool ReadAll(int fd, char* p, size_t n) {
    while (n) {
      if (!Ready(fd)) return false;
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // The first GeneralizedTime of the answer (the TSTInfo's genTime comes
  // before any other) moved to the year 2099, its length kept.
  static void RewriteGenTime(std::string& reply) {
    for (size_t at = reply.find("\x18\x0f", 0); at != std::string::npos; at = reply.find("\x18\x0f", at + 1)) {
      if (at + 17 <= reply.size() && reply.compare(at + 2, 2, "20") == 0 && reply[at + 16] == 'Z') {
        reply.replace(at + 2, 4, "2099");
        return;
      }
    }
  }
  static void Frame(int fd, const std::string& body, uint32_t claimed = 0) {
    uint32_t n = claimed ? claimed : static_cast<uint32_t>(body.size()) + 1;
    unsigned char head[5] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                             static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n), 0};
    ssize_t w = send(fd, head, 5, MSG_NOSIGNAL);
    if (w == 5 && !body.empty()) w = send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    (void)w;
  }
  void Serve() {
    while (Ready(listen_)) {
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      unsigned char head[5];
      std::string req;
      if (ReadAll(c, reinterpret_cast<char*>(head), 5)) {
        uint32_t n = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
        req.resize(n ? n - 1 : 0);
        if (n > 1 && n < (1u << 20) && ReadAll(c, req.data(), req.size())) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(req);
          }
          if (mode_ == Mode::Answer || mode_ == Mode::FlipSignature || mode_ == Mode::RewriteTime) {
            auto q = dir_ / ("q" + std::to_string(connections_.load()) + ".tsq");
            std::ofstream(q, std::ios::binary) << req;
            std::string reply;
            nimbra::test::RunProgram({"openssl", "ts", "-reply", "-config", cnf_.string(), "-queryfile", q.string()},
                                     &reply);
            if (mode_ == Mode::FlipSignature && !reply.empty()) reply.back() ^= 0x01;
            if (mode_ == Mode::RewriteTime) RewriteGenTime(reply);
            Frame(c, reply);
          } else if (mode_ == Mode::Oversized) {
            Frame(c, "", 4u << 20);
          } else if (mode_ == Mode::Stall) {
            Frame(c, std::string(15, '\x30'), 4096);  // 5 + 15 bytes of a 4,096-byte answer
            Hold(c, 10000);
          } else if (mode_ == Mode::Drip) {
            Frame(c, "", 4096);
            for (int i = 0; i < 40 && send(c, "0", 1, MSG_NOSIGNAL) == 1 && Hold(c, 500); ++i) {
            }
          } else {
            Ready(c);  // silent: hold the connection until the test ends or the client leaves
          }
        }
      }
      close(c);
    }
  }

  std::filesystem::path dir_, cnf_;
  Mode mode_;
  int listen_ = -1, port_ = 0, stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tsptest
