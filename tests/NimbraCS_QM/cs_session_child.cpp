// A browser process for the unload tests: constructs and destroys one
// session (unless told "none") with the session manager unreachable, then
// points the link at the given port and ends, so that only the process-end
// message can reach the test's peer.
#include <NimbraCS_QM.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "tvn_requests/requests.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  qvcs::SetTvnPortForTest(atoi(argv[1]));
  if (strcmp(argv[2], "none") != 0) {
    auto s = std::make_unique<QVSession>();
    PerformObjectConstructor(s.get());
    PerformObjectDestructor(s.get());
  }
  if (argc > 3) qvcs::SetTvnPortForTest(atoi(argv[3]));
  return 0;
}
