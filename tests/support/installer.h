// What an installer does on a machine root, done as the installer does it:
// elevated (AsInstaller).
#pragma once

#include <filesystem>

#include <plat/com.h>

#include "machine_fixture.h"

namespace nimbra::test {

// Registers a local server on the machine in force as its installer does; false when it could not.
inline bool InstallLocalServer(const CLSID& clsid, const std::filesystem::path& server, bool run_high = false) {
  AsInstaller installer;
  return plat::com::RegisterLocalServer(clsid, server, run_high);
}

}  // namespace nimbra::test
