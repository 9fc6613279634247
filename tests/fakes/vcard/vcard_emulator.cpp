// A card emulator for vpcd, the virtual reader driver of pcscd: for each card
// of its configuration it connects to the reader's port and answers vpcd's
// frames ([2-byte big-endian length][payload]; a 1-byte payload is a control
// code: 0 off, 1 on, 2 reset, 4 ATR; anything longer is a command APDU).
// Every APDU is appended to the trace file ("PORT HEX") before it is answered,
// so a test that got its answer finds the line there.
//
//   vcard_emulator CONFIG TRACE CONTROL
// SIGUSR1 reads CONTROL: "pull PORT" takes a card out, "insert PORT" puts it back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card_model.h"

using namespace vcard;

namespace {

int g_trace = -1;

void Trace(int port, const std::string& what) {
  std::string line = std::to_string(port) + " " + what + "\n";
  if (write(g_trace, line.data(), line.size()) < 0) perror("trace");
}

// vpcd sends a frame's header and payload apart; with its Nagle and our
// delayed ACK every command would wait 40 ms, so ACK at once.
void QuickAck(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    QuickAck(fd);
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// One write per frame: a header sent alone would wait for the peer's delayed ACK.
bool SendFrame(int fd, const Bytes& payload) {
  Bytes frame{uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return WriteAll(fd, frame.data(), frame.size());
}

// Connects to vpcd's port; vpcd listens once pcscd has loaded the driver.
int ConnectTo(int port) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return s;
    }
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a retry, not a synchronisation
  }
  return -1;
}

// Serves one frame; false when the connection ended.
bool Serve(Card& card, int fd) {
  uint8_t head[2];
  if (!ReadAll(fd, head, 2)) return false;
  Bytes payload(size_t(head[0] << 8 | head[1]));
  if (!ReadAll(fd, payload.data(), payload.size())) return false;
  if (payload.size() == 1) {
    switch (payload[0]) {
      case 0: card.Reset(); return true;
      case 1: case 2: card.Reset(); return true;
      case 4: return SendFrame(fd, card.atr);
      default: return true;
    }
  }
  Trace(card.port, ToHex(payload));
  return SendFrame(fd, card.Execute(payload));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s CONFIG TRACE CONTROL\n", argv[0]);
    return 2;
  }
  std::ifstream cfg(argv[1]);
  std::stringstream text;
  text << cfg.rdbuf();
  std::vector<Card> cards;
  std::string error;
  if (!ParseConfig(text.str(), cards, error)) {
    fprintf(stderr, "config: %s\n", error.c_str());
    return 2;
  }
  g_trace = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_trace < 0) return 2;

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

  std::vector<int> fds(cards.size(), -1);
  for (size_t i = 0; i < cards.size(); ++i)
    if (cards[i].present && (fds[i] = ConnectTo(cards[i].port)) < 0) {
      fprintf(stderr, "no reader on port %d\n", cards[i].port);
      return 1;
    }
  for (;;) {
    std::vector<pollfd> pfds{{sfd, POLLIN, 0}};
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i] >= 0) {
        pfds.push_back({fds[i], POLLIN, 0});
        which.push_back(i);
      }
    if (poll(pfds.data(), pfds.size(), -1) < 0) continue;
    if (pfds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(sfd, &info, sizeof info) < 0) perror("signalfd");
      std::ifstream ctl(argv[3]);
      std::string op;
      int port = 0;
      while (ctl >> op >> port)
        for (size_t i = 0; i < cards.size(); ++i) {
          if (cards[i].port != port) continue;
          if (op == "pull" && fds[i] >= 0) {
            close(fds[i]);
            fds[i] = -1;
          } else if (op == "insert" && fds[i] < 0) {
            fds[i] = ConnectTo(port);
          }
        }
      continue;
    }
    for (size_t k = 1; k < pfds.size(); ++k) {
      if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      size_t i = which[k - 1];
      if (!Serve(cards[i], fds[i])) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
}
