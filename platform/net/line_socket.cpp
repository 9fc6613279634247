// The loopback line client over POSIX sockets.
#include <plat/line_socket.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

}  // namespace

bool LineSocket::Open() {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd_ >= 0;
}

void LineSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LineSocket::Connect(const char* ip, int port, int timeoutMs) {
  if (fd_ < 0 || !ip) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) return false;
  // Non-blocking for the wait; the socket goes back to the mode it had.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    for (;;) {
      pollfd p{fd_, POLLOUT, 0};
      const int r = ::poll(&p, 1, MsLeft(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      break;
    }
  }
  if (::fcntl(fd_, F_SETFL, flags) != 0) return false;
  return connected;
}

int SendAll(int fd, const char* data, int length, int waitMs) {
  int total = 0;
  while (total < length) {
    ssize_t r = ::send(fd, data + total, static_cast<size_t>(length - total), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, waitMs) > 0) continue;
      }
      return static_cast<int>(r);
    }
    if (r == 0) return 0;
    total += static_cast<int>(r);
  }
  return total;
}

bool LineAssembler::Received(long got, char c) {
  if (state_ != kOpen) return false;
  if (got <= 0) {
    state_ = kClosed;
  } else if (c == '\n') {
    state_ = kWhole;
  } else if (crPastMax_) {
    state_ = kCut;
  } else if (n_ < bound_.max) {
    buf_[n_++] = c;
  } else if (c == '\r') {
    crPastMax_ = true;  // the line may still end here: CR LF
  } else {
    state_ = kCut;
  }
  return state_ == kOpen;
}

int LineAssembler::Result() {
  if (state_ == kClosed) {
    if (n_ == 1 && bound_.loneByteBeforeCloseIsEmpty) n_ = 0;
    // Nothing at all is the orderly end of the answer; anything else was cut.
    if (n_ > 0 || crPastMax_) state_ = kCut;
  }
  if (state_ != kWhole && state_ != kClosed) return Failed();
  if (!crPastMax_ && n_ > 0 && buf_[n_ - 1] == '\r') --n_;
  buf_[n_] = 0;
  return n_;
}

int LineAssembler::Failed() {
  state_ = kCut;
  buf_[0] = 0;
  return -1;
}

namespace {

int ReadOneLine(int fd, char* buf, const LineBound& bound) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(bound.waitMs);
  LineAssembler line(buf, bound);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, MsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return line.Failed();
    char c = 0;
    const ssize_t got = ::recv(fd, &c, 1, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return line.Failed();
    }
    if (!line.Received(got, c)) break;
  }
  return line.Result();
}

}  // namespace

int ReadLine(int fd, char* buf, const LineBound& bound) {
  if (!buf || bound.max < 0) return -1;
  if (LineExchangeEnded(fd)) {
    buf[0] = 0;
    return -1;
  }
  const int n = ReadOneLine(fd, buf, bound);
  // Where the refused line ends is unknown (its rest, a CR, a line of its
  // own): nothing after it is an answer.
  if (n < 0) EndLineExchange(fd);
  return n;
}

namespace {

// The sockets whose exchange a refused line ended, by the socket's own
// identity (a descriptor number is reused; a socket's inode is not while it
// lives, and the next socket gets a new one), the latest kEndedKept of them.
constexpr size_t kEndedKept = 1024;
std::mutex g_endedMu;
std::deque<std::pair<dev_t, ino_t>> g_ended;

bool SocketIdentity(int fd, std::pair<dev_t, ino_t>* id) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

}  // namespace

void EndLineExchange(int fd) {
  std::pair<dev_t, ino_t> id;
  if (!SocketIdentity(fd, &id)) return;
  std::lock_guard<std::mutex> lock(g_endedMu);
  if (std::find(g_ended.begin(), g_ended.end(), id) != g_ended.end()) return;
  if (g_ended.size() == kEndedKept) g_ended.pop_front();
  g_ended.push_back(id);
}

bool LineExchangeEnded(int fd) {
  std::pair<dev_t, ino_t> id;
  if (!SocketIdentity(fd, &id)) return false;
  std::lock_guard<std::mutex> lock(g_endedMu);
  return std::find(g_ended.begin(), g_ended.end(), id) != g_ended.end();
}

}  // namespace plat
