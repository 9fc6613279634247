// A loopback HTTP/1.1 server for tests: it picks a free port on 127.0.0.1 and
// answers each request with what the test's handler returns (or nothing at all,
// holding the connection open, to stand for a peer that goes silent).
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::test {

struct HttpReply {
  int status = 200;
  std::string body;
  bool silent = false;  // read the request, never answer
  std::string headers = "";  // further "Name: value\r\n" lines
  bool cutShort = false;  // announce one byte more than the body, then close
  int dripMs = 0;  // send the answer a byte at a time, one every dripMs (a peer that trickles)
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const std::string& method, const std::string& path)>;
  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  // "METHOD path" of every request served so far, in order.
  std::vector<std::string> requests() const;
  // Connections accepted so far, a request sent on them or not.
  int connections() const { return connections_; }

 private:
  void Run();
  void Serve(int fd);

  Handler handler_;
  int listen_ = -1, port_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<int> connections_{0};
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace nimbra::test
