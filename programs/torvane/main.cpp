// Torvane: the local session manager as the system expects it, for tests and
// for running the system without the real one.
//   Torvane [--config WINPATH] [--port N] [--answers FILE] [--record FILE] [--ready FILE]
#include <cstdio>

#include "torvane.h"

int main(int argc, char** argv) {
  std::string error;
  auto opt = torvane::ParseArgs(argc, argv, error);
  if (!opt) {
    std::fprintf(stderr, "Torvane: %s\nusage: Torvane [--config WINPATH] [--port N] [--answers FILE] "
                         "[--record FILE] [--ready FILE]\n", error.c_str());
    return 2;
  }
  return torvane::Run(*opt);
}
