// Printers of a scratch machine: registered as the machine root names them
// (the spooler's registry key), written with high integrity as an installer
// would, then the machine goes back to the integrity it had.
#pragma once

#include <plat/registry.h>

#include <string>

#include "child_process.h"
#include "machine_fixture.h"

namespace nimbra::test {

inline bool AddMachinePrinter(ScratchMachine& m, const std::string& name, const std::string& driver,
                              const std::string& port) {
  DWORD integrity = m.config().integrity;
  m.config().integrity = plat::kIntegrityHigh;
  m.Apply();
  std::string path = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + name;
  HKEY key = 0;
  bool ok = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
            ERROR_SUCCESS;
  if (ok) {
    ok = RegSetValueExA(key, "Printer Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>(driver.c_str()),
                        DWORD(driver.size() + 1)) == ERROR_SUCCESS &&
         RegSetValueExA(key, "Port", 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()), DWORD(port.size() + 1)) ==
             ERROR_SUCCESS;
    RegCloseKey(key);
  }
  m.config().integrity = integrity;
  m.Apply();
  return ok;
}

// An address where nothing answers: a loopback port picked free and left so.
inline std::string SilentPrinterAddress() { return "ipp://127.0.0.1:" + std::to_string(PickFreePort()) + "/ipp/print"; }

}  // namespace nimbra::test
