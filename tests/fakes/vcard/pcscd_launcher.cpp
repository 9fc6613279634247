// Starts pcscd on a socket of our own: binds SOCKET, hands it over as a
// socket-activated daemon would get it (descriptor 3, LISTEN_FDS=1,
// LISTEN_PID=this process) and becomes pcscd. Clients reach it through
// PCSCLITE_CSOCK_NAME, so it never meets the machine's own pcscd.
//
//   pcscd_launcher SOCKET pcscd ARGS...
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s SOCKET pcscd ARGS...\n", argv[0]);
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof addr.sun_path) return 2;
  strcpy(addr.sun_path, argv[1]);
  unlink(argv[1]);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 64) != 0) {
    perror("socket");
    return 1;
  }
  if (s != 3) {
    if (dup2(s, 3) < 0) return 1;
    close(s);
  }
  std::string pid = std::to_string(getpid());
  setenv("LISTEN_FDS", "1", 1);
  setenv("LISTEN_PID", pid.c_str(), 1);
  unsetenv("LISTEN_FDNAMES");
  execvp(argv[2], argv + 2);
  perror("exec");
  return 1;
}
