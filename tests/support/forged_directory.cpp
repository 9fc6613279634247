/*
 * Plays the server side of one LDAP exchange on a raw socket, with the BER messages built by hand.
 * The constructor listens and starts a thread on Serve, which reads the bind, answers it, reads
 * the search and then sends what the Answer asks for. ReadRequest yields the message id that the
 * replies must echo, and a failed SendAll ends the serving early. The entry counter is atomic
 * because the test may read it while Serve still runs.
 */
#include "forged_directory.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "child_process.h"

namespace nimbra::test {
namespace {

// One LDAP message from the client: its message id, or -1 when the client went.
int ReadRequest(int c) {
  unsigned char head[2];
  if (recv(c, head, 2, MSG_WAITALL) != 2 || head[0] != 0x30) return -1;
  size_t length = head[1];
  if (length & 0x80) {
    unsigned char n[4];
    const size_t k = length & 0x7F;
    // More than four length bytes would overrun n, so such a message counts as a lost client.
    if (k > 4 || recv(c, n, k, MSG_WAITALL) != ssize_t(k)) return -1;
    length = 0;
    for (size_t i = 0; i < k; ++i) length = length << 8 | n[i];
  }
  std::string body(length, '\0');
  if (length < 3 || recv(c, body.data(), length, MSG_WAITALL) != ssize_t(length)) return -1;
  // The content begins 02 01 id, so the third byte is the id; this holds for one-byte ids, the
  // only form the replies write.
  return static_cast<unsigned char>(body[2]);
}

bool SendAll(int c, const std::string& bytes) {
  // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE that would
  // end the test process.
  return send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// A tag with its length: short form below 128, else four length bytes.
std::string Head(unsigned char tag, uint32_t length) {
  if (length < 128) return {char(tag), char(length)};
  return {char(tag), char(0x84), char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
}

// A result message (bind or search done) with success and no texts.
std::string Done(unsigned char op, int id) {
  return {0x30, 0x0c, 0x02, 0x01, char(id), char(op), 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
}

}  // namespace

ForgedDirectory::ForgedDirectory(Answer answer) : answer_(std::move(answer)) {
  fd_ = ListenOnLoopback(&port_);
  if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
}

ForgedDirectory::~ForgedDirectory() {
  if (fd_ < 0) return;
  // Wakes an accept still waiting. A connection already accepted is untouched, so the join lasts
  // until Serve is done with its client; fd_ is closed only after that.
  shutdown(fd_, SHUT_RDWR);
  thread_.join();
  close(fd_);
}

void ForgedDirectory::Serve() {
  const int c = accept(fd_, nullptr, nullptr);
  if (c < 0) return;
  const Answer& a = answer_;
  int id = ReadRequest(c);
  if (id < 0) return void(close(c));
  if (a.bindDelayMs > 0) {
    // A wait that ends early when the client goes (its close reads as input).
    pollfd p{c, POLLIN, 0};
    if (poll(&p, 1, a.bindDelayMs) != 0) return void(close(c));
  }
  if (!SendAll(c, Done(0x61, id)) || (id = ReadRequest(c)) < 0) return void(close(c));
  if (a.searchUnanswered) {
    char b[256];
    while (recv(c, b, sizeof b, 0) > 0) {}
    return void(close(c));
  }
  if (a.endlessIntermediates) {
    // IntermediateResponse ([APPLICATION 25], no name, no value), a thousand to a send.
    const std::string name = "1.3.6.1.4.1.4203.1.9.1.4";
    // With the 24-character name the lengths are 31 and 26, and one message takes 33 bytes.
    const std::string one = std::string{0x30, char(7 + name.size()), 0x02, 0x01, char(id), 0x79, char(2 + name.size()),
                                        char(0x80), char(name.size())} + name;
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += one;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kEndlessForSeconds);
    while (std::chrono::steady_clock::now() < until)
      if (!SendAll(c, burst)) return void(close(c));
  }
  // Lengths are summed from the inside out, since each head goes out before its content. For the
  // default Answer: set 2, attr 38, attrs 40, entry 44, message 49. The sums are 32-bit, so an
  // entry must stay below 4 GiB.
  const uint32_t valueHead = uint32_t(Head(0x04, a.valueBytes).size());
  const uint32_t set = a.values * (valueHead + a.valueBytes);
  const uint32_t attr = uint32_t(Head(0x04, uint32_t(a.attribute.size())).size() + a.attribute.size()) +
                        uint32_t(Head(0x31, set).size()) + set;
  const uint32_t attrs = uint32_t(Head(0x30, attr).size()) + attr;
  const uint32_t entry = 2 + uint32_t(Head(0x30, attrs).size()) + attrs;
  const std::string msgId{0x02, 0x01, char(id)};
  const uint32_t message = uint32_t(msgId.size() + Head(0x64, entry).size()) + entry;
  const std::string head = Head(0x30, message) + msgId + Head(0x64, entry) + std::string{0x04, 0x00} +
                           Head(0x30, attrs) + Head(0x30, attr) + Head(0x04, uint32_t(a.attribute.size())) +
                           a.attribute + Head(0x31, set);
  // Small values go out as whole values in blocks of about 1 MiB; a large one
  // as its head and then blocks of zeros.
  constexpr size_t kBlock = 1 << 20;
  const bool small = a.valueBytes < (64u << 10);
  std::string block;
  if (small) {
    const std::string one = Head(0x04, a.valueBytes) + std::string(a.valueBytes, '\0');
    // Values of 1000 bytes take 1006 with their head, so 1042 fit a block.
    const size_t perBlock = std::max<size_t>(1, kBlock / one.size());
    for (size_t i = 0; i < std::min<size_t>(perBlock, a.values); ++i) block += one;
  } else {
    block.assign(kBlock, '\0');
  }
  const size_t perBlock = small ? block.size() / (valueHead + a.valueBytes) : 0;
  bool going = true;
  for (int e = 0; e < a.entries && going; ++e) {
    going = SendAll(c, head);
    for (uint32_t v = 0; going && v < a.values;) {
      if (small) {
        const size_t n = std::min<size_t>(perBlock, a.values - v);
        // The last send is cut at a value boundary: of 2000 such values, the second send carries
        // 958.
        going = SendAll(c, n == perBlock ? block : block.substr(0, n * (valueHead + a.valueBytes)));
        v += uint32_t(n);
        continue;
      }
      going = SendAll(c, Head(0x04, a.valueBytes));
      for (uint32_t sent = 0; going && sent < a.valueBytes; sent += uint32_t(kBlock))
        going = SendAll(c, block.substr(0, std::min<size_t>(kBlock, a.valueBytes - sent)));
      ++v;
    }
    // Sent means handed to the socket; the client may not have read it yet.
    if (going) ++entriesSent_;
  }
  if (going) SendAll(c, Done(0x65, id));
  char b[256];
  // Waits for the client to close first, as closing with unread input could reset the connection
  // and lose the answer's tail.
  while (recv(c, b, sizeof b, 0) > 0) {}
  close(c);
}

}  // namespace nimbra::test
