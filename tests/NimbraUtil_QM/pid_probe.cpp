// A browser stand-in for the process-id tests. "spawn PROGRAM": prints its own
// id, runs PROGRAM with "report" and waits for it. "report": prints its own id
// and the id the utility library takes for the browser.
#include <NimbraUtil_QM.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "spawn") == 0) {
    std::printf("parent %d\n", int(getpid()));
    std::fflush(stdout);
    char report[] = "report";
    char* args[] = {argv[2], report, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[2], nullptr, nullptr, args, environ) != 0) return 3;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
  }
  if (argc == 2 && std::strcmp(argv[1], "report") == 0) {
    std::printf("child %d %lu\n", int(getpid()), static_cast<unsigned long>(ZRQV_GetCurrentProcessId()));
    return 0;
  }
  return 2;
}
