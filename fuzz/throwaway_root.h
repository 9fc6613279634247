// A machine root of the target's own for targets that reach the platform
// layer, so parallel runs never share (or create) the user's default one;
// removed at exit.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace fuzzroot {

inline void UseThrowawayMachineRoot() {
  static char root[] = "/tmp/nimbra-fuzz-XXXXXX";
  if (!mkdtemp(root)) return;
  setenv("NIMBRA_SYSROOT", root, 1);
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
}

}  // namespace fuzzroot
