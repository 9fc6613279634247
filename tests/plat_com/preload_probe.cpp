// Loaded through LD_PRELOAD, it leaves a mark where NIMBRA_FAKE_PROBE_FILE says:
// proof that the caller's loader variables reached a process.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void LeaveMark() {
  if (const char* p = getenv("NIMBRA_FAKE_PROBE_FILE")) {
    int fd = open(p, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, "x", 1);
      close(fd);
    }
  }
}
