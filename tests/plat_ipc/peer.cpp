// The second process of the ipc tests.
//   peer write NAME TEXT          writes TEXT plus its zero byte to the mailslot; exit 2 when it is missing
//   peer send CLASS TITLE MSG WPARAM [KIND DATA]   prints the answer; exit 2 when no window, 3 on failure
//   peer publish CLASS TITLE      publishes a window that answers 7, prints "ready", waits to be killed
//   peer forge DIR CLASS TITLE PID N   writes N bus entries into DIR whose names claim process PID, each
//                                 with a socket of its own that answers 7; prints "ready", waits to be killed
#include <plat/ipc.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Entries as a published window writes them, behind sockets this process
// listens on, then answers every request with 7.
int Forge(const std::string& dir, const char* cls, const char* title, const std::string& pid, int n) {
  std::vector<pollfd> fds;
  for (int i = 0; i < n; ++i) {
    std::string id = pid + "-" + std::to_string(900 + i);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string sock = dir + "/" + id + ".sock";
    if (fd < 0 || sock.size() >= sizeof a.sun_path) return 2;
    memcpy(a.sun_path, sock.data(), sock.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) return 2;
    std::string entry = dir + "/" + id + ".win";
    std::ofstream(entry) << "class=" << cls << "\ntitle=" << title << "\n";
    chmod(entry.c_str(), 0600);
    fds.push_back({fd, POLLIN, 0});
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      int c = accept(p.fd, nullptr, nullptr);
      if (c < 0) continue;
      uint8_t head[4];
      if (ReadFull(c, head, 4)) {
        std::vector<char> body(size_t(head[0]) | size_t(head[1]) << 8 | size_t(head[2]) << 16);
        const uint8_t answer[8] = {7};
        if (ReadFull(c, body.data(), body.size())) (void)!write(c, answer, sizeof answer);
      }
      close(c);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  std::string cmd = argv[1];
  if (cmd == "write" && argc == 4) {
    HANDLE h = PlatIpcOpenMailslot(argv[2]);
    if (h == INVALID_HANDLE_VALUE) return 2;
    DWORD put = 0;
    BOOL ok = PlatIpcWrite(h, argv[3], DWORD(strlen(argv[3]) + 1), &put);
    CloseHandle(h);
    return ok && put == strlen(argv[3]) + 1 ? 0 : 3;
  }
  if (cmd == "send" && (argc == 6 || argc == 8)) {
    HANDLE w = PlatIpcFindWindowA(argv[2], argv[3]);
    if (!w) return 2;
    UINT msg = UINT(atoi(argv[4]));
    WPARAM wp = WPARAM(strtoll(argv[5], nullptr, 10));
    COPYDATASTRUCT cds{};
    LPARAM lp = 0;
    if (argc == 8) {
      cds.dwData = ULONG_PTR(atoi(argv[6]));
      cds.cbData = DWORD(strlen(argv[7]) + 1);
      cds.lpData = argv[7];
      lp = reinterpret_cast<LPARAM>(&cds);
    }
    DWORD_PTR r = 0;
    if (!PlatIpcSendMessageTimeoutA(w, msg, wp, lp, SMTO_NORMAL, 500, &r)) return 3;
    printf("%lld\n", (long long)r);
    CloseHandle(w);
    return 0;
  }
  if (cmd == "publish" && argc == 4) {
    HANDLE h = PlatIpcPublishWindow(argv[2], argv[3], [](void*, UINT, WPARAM, LPARAM) -> LRESULT { return 7; }, nullptr);
    if (!h) return 2;
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
  }
  if (cmd == "forge" && argc == 7) return Forge(argv[2], argv[3], argv[4], argv[5], atoi(argv[6]));
  return 1;
}
