// The loopback line client: the line reader's bounds over a socket pair, the
// end of the exchange after a refused line, and connects to a listener, to a
// port nobody holds and to an address that is no dotted text.
#include <plat/line_socket.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Pair {
  int fds[2] = {-1, -1};
  Pair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)); }
  ~Pair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void Write(const std::string& s) { ASSERT_EQ(ssize_t(s.size()), ::write(fds[1], s.data(), s.size())); }
  void CloseWriter() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

// A listener on a port the system chose; port 0 until it listens.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

struct LineCase {
  const char* name;
  std::string sent;
  bool closeAfter;
  plat::LineBound bound;
  int result;
  const char* text;
};

// A line is handed out only whole: one the peer's close cut before its LF, or
// one longer than the buffer, is -1 with the buffer empty, never a shorter
// answer (the rest of a long line would otherwise come back as the next one).
TEST(LineSocket, ReadLineHandsOutOnlyWholeLinesWithinItsBounds) {
  const std::string longLine(2000, 'a');
  const LineCase cases[] = {
      {"a line without its LF and final CR", "OK\r\nnext", false, {16, 5000}, 2, "OK"},
      {"a line of exactly max", "abcde\n", false, {5, 5000}, 5, "abcde"},
      {"a line of exactly max and its CR", "abcde\r\n", false, {5, 5000}, 5, "abcde"},
      {"a line longer than max", "abcdefgh\n", false, {5, 5000}, -1, ""},
      {"2,000 characters into a 1,023-character buffer", longLine + "\n", false, {1023, 5000}, -1, ""},
      {"a CR past max that is not the line's end", "abcde\rx\n", false, {5, 5000}, -1, ""},
      {"an orderly close with nothing read", "", true, {16, 5000}, 0, ""},
      {"an empty line", "\n", false, {16, 5000}, 0, ""},
      {"a close cuts a started line", "OK 12345", true, {16, 5000}, -1, ""},
      {"a close after max characters", "abcde", true, {5, 5000}, -1, ""},
      {"one byte then a close is cut", "7", true, {16, 5000}, -1, ""},
      {"one byte then a close is empty where asked", "7", true, {16, 5000, true}, 0, ""},
      {"a line that never ends runs out of time, buffer empty", "slow", false, {16, 50}, -1, ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.Write(c.sent);
    if (c.closeAfter) p.CloseWriter();
    std::vector<char> buf(size_t(c.bound.max) + 1 + 8, 'x');
    EXPECT_EQ(c.result, plat::ReadLine(p.fds[0], buf.data(), c.bound));
    EXPECT_STREQ(c.text, buf.data());
  }
}

// A refused line ends the exchange: the call after it never hands out the
// rest of that line (nor the line after it) as an answer, while the socket
// still carries the caller's last word to the peer. Over a real loopback
// connection, as the session manager's and the restart helper's exchanges run.
TEST(LineSocket, ARefusedLineEndsTheExchange) {
  const struct {
    const char* name;
    std::string first, later;  // sent before the refused read, and after it
    plat::LineBound bound;
  } cases[] = {
      {"a line longer than the buffer", std::string(2000, 'a') + "\nOK\n", "", {1023, 5000}},
      {"a line the wait cut", "slo", "w\nOK\n", {16, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    ASSERT_NE(0, l.port);
    plat::LineSocket s;
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(s.ConnectLoopback(l.port, 5000));
    const int peer = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(ssize_t(c.first.size()), ::send(peer, c.first.data(), c.first.size(), MSG_NOSIGNAL));
    std::vector<char> buf(size_t(c.bound.max) + 1, 'x');
    EXPECT_EQ(-1, plat::ReadLine(s.fd(), buf.data(), c.bound));
    if (!c.later.empty()) ::send(peer, c.later.data(), c.later.size(), MSG_NOSIGNAL);
    EXPECT_EQ(-1, plat::ReadLine(s.fd(), buf.data(), {c.bound.max, 5000}));
    EXPECT_STREQ("", buf.data());
    EXPECT_EQ(6, plat::SendAll(s.fd(), "ERROR\n", 6, 5000));
    char word[6] = {};
    EXPECT_EQ(6, ::recv(peer, word, sizeof word, MSG_WAITALL));
    EXPECT_EQ("ERROR\n", std::string(word, sizeof word));
    ::close(peer);
  }
}

TEST(LineSocket, ConnectsToAListenerAndNotToAFreePortOrABadAddress) {
  Listener l;
  ASSERT_NE(0, l.port);
  plat::LineSocket s;
  ASSERT_TRUE(s.Open());
  EXPECT_TRUE(s.ConnectLoopback(l.port, 5000));
  EXPECT_EQ(3, plat::SendAll(s.fd(), "OK\n", 3, 5000));

  int freePort = 0;
  {
    Listener gone;  // its port is free again once it closes
    freePort = gone.port;
  }
  ASSERT_TRUE(s.Open());
  EXPECT_FALSE(s.ConnectLoopback(freePort, 5000));
  ASSERT_TRUE(s.Open());
  EXPECT_FALSE(s.Connect("not an address", l.port, 5000));
  s.Close();
  EXPECT_EQ(-1, s.fd());
}

}  // namespace
