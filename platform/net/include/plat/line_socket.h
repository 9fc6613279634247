// The loopback line client the libraries talk to their local helpers with:
// a TCP descriptor closed when it goes, a connect to 127.0.0.1 bounded in
// time, a whole send, and a line read a byte at a time within a bound, the
// exchange ending at the first line refused.
#pragma once
#include <plat/base.h>

namespace plat {

// An IPv4 stream socket, closed when it goes or is opened again.
class LineSocket {
 public:
  LineSocket() = default;
  ~LineSocket() { Close(); }
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;
  int fd() const { return fd_; }
  // A fresh socket (the old one closed): false when none could be had.
  PLAT_CXX bool Open();
  PLAT_CXX void Close();
  // Connects an open socket to ip (dotted IPv4):port, waiting at most
  // timeoutMs: false when the address is no such text, or the connect is
  // refused, fails or runs out of time (Open again before the next try).
  PLAT_CXX bool Connect(const char* ip, int port, int timeoutMs);
  // Connect to 127.0.0.1:port.
  bool ConnectLoopback(int port, int timeoutMs) { return Connect("127.0.0.1", port, timeoutMs); }

 private:
  int fd_ = -1;
};

// Sends the whole buffer (on a full non-blocking socket waiting up to waitMs
// for room): the total, 0 for a send of nothing, or the failed send's result.
PLAT_CXX int SendAll(int fd, const char* data, int length, int waitMs);

// How a line is read: at most max characters (the buffer holds max + 1),
// each byte within what is left of waitMs.
struct LineBound {
  int max;
  int waitMs;
  // The peer closing after exactly one byte gives an empty line (0) rather
  // than a cut one (the session channel's reader).
  bool loneByteBeforeCloseIsEmpty = false;
};

// The line rules for a reader that receives its bytes its own way (a
// non-blocking socket that pumps messages while it waits): each receive's
// outcome goes in until Received answers false; Result then gives what
// ReadLine gives.
class LineAssembler {
 public:
  LineAssembler(char* buf, const LineBound& bound) : buf_(buf), bound_(bound) {}
  // One receive of one byte: got 1 with the byte c, or 0 when the peer
  // closed. False once the line is done: its LF came, the close ended it, or
  // it is cut (longer than max).
  PLAT_CXX bool Received(long got, char c);
  // The line's length, 0 for a close with nothing read, or -1 (the buffer
  // empty) for a cut line.
  PLAT_CXX int Result();
  // A receive error or a wait that ran out: -1, the buffer empty.
  PLAT_CXX int Failed();

 private:
  char* buf_;
  LineBound bound_;
  int n_ = 0;
  bool crPastMax_ = false;  // a CR right after max characters: only its LF may follow
  enum { kOpen, kWhole, kClosed, kCut } state_ = kOpen;
};

// One line, a byte at a time: its length (the LF not stored, a final CR
// removed, the text NUL-terminated); 0 at an orderly close with nothing read;
// -1, the buffer empty, on a receive error, when the wait runs out, and for a
// cut line: one the peer's close ended before its LF, or one longer than max.
// A cut line is never handed out as a whole one, nor its rest as another:
// a refused line (-1) ends the exchange (EndLineExchange).
PLAT_CXX int ReadLine(int fd, char* buf, const LineBound& bound);

// Ends the exchange on a socket after a line was refused: every later read of
// a line from it answers -1 at once, so what is left of the refused line, and
// whatever follows it, is never handed out. The socket still sends (the
// caller's last word, such as its ERROR) and stays the caller's to close.
PLAT_CXX void EndLineExchange(int fd);
// Whether a refused line ended the exchange on this socket.
PLAT_CXX bool LineExchangeEnded(int fd);

}  // namespace plat
