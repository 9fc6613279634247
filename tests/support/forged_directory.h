// A directory server of the test's own on a free loopback port: it answers
// the bind, then any search with entries of one attribute holding as many
// values of as many zero bytes as the test asks, however that exceeds what
// an honest server sends (entries past the size limit, values past any
// reason), or first intermediate responses without end; or it answers the
// bind late and the search never. The answer is
// streamed, so the server itself holds at most one entry's small values (or
// 1 MiB of a large one); it stops when the client goes. One client connection
// is served.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace nimbra::test {

class ForgedDirectory {
 public:
  struct Answer {
    std::string attribute = "certificateRevocationList;binary";
    int entries = 1;
    uint32_t values = 1;      // per entry
    uint32_t valueBytes = 0;  // per value
    // Intermediate responses (named, without a value) sent before the entries
    // as fast as the client reads them: until it goes (at most
    // kEndlessForSeconds, then the answer goes on).
    bool endlessIntermediates = false;
    // The bind answered this late (or sooner, when the client goes first).
    int bindDelayMs = 0;
    // The search read and never answered: the server waits until the client goes.
    bool searchUnanswered = false;
  };
  static constexpr int kEndlessForSeconds = 10;
  explicit ForgedDirectory(Answer answer);
  ~ForgedDirectory();
  ForgedDirectory(const ForgedDirectory&) = delete;
  ForgedDirectory& operator=(const ForgedDirectory&) = delete;
  bool ok() const { return fd_ >= 0; }
  // "127.0.0.1:port", a server text the fetches take.
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  // Entries sent whole before the client went (or all of them).
  int EntriesSent() const { return entriesSent_; }

 private:
  void Serve();
  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> entriesSent_{0};
  std::thread thread_;
};

}  // namespace nimbra::test
