// Work that other processes do at the same moment: each of n forked children
// runs body(its number) once all of them are there (they start when a pipe
// closes) and exits with what body answers. The children run no test code of
// their own: body's answer is all the test sees of them.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace nimbra::test {

// The exit status of each child in order, or -1 for one that did not exit
// normally (or could not be started).
inline std::vector<int> InProcessesAtOnce(int n, const std::function<int(int)>& body) {
  std::vector<int> statuses(size_t(n), -1);
  int go[2];
  if (::pipe(go) != 0) return statuses;
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);
      ::_exit(body(i));
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (int i = 0; i < n; ++i) {
    int status = 0;
    if (children[size_t(i)] > 0 && ::waitpid(children[size_t(i)], &status, 0) == children[size_t(i)] &&
        WIFEXITED(status))
      statuses[size_t(i)] = WEXITSTATUS(status);
  }
  return statuses;
}

}  // namespace nimbra::test
