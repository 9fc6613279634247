// The real elevated broker behind a page on Windows 7 at medium integrity:
// the machine set so, the broker registered, the libraries it reaches late
// placed for it, and its dialogs told apart from this process's own on the
// window bus.
#pragma once
#include <plat/com.h>
#include <plat/test_operator.h>
#include <uac/interfaces.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "machine_fixture.h"
#include "installer.h"

namespace brokertest {

inline constexpr char kProductFolder[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";

// The machine becomes Windows 7 at medium integrity with the real broker
// registered; each library goes to the product folder as a copy, since the
// broker follows no link (a link left there is replaced, never written through).
inline void BrokerAtMediumIntegrity(nimbra::test::ScratchMachine& machine, std::initializer_list<const char*> libs) {
  namespace fs = std::filesystem;
  auto& c = machine.config();
  c.major = 6, c.minor = 1, c.build = 7601, c.profile.clear();
  c.integrity = plat::kIntegrityMedium;
  machine.Apply();
  nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
  for (const char* lib : libs) {
    const fs::path to = machine.Host(std::string(kProductFolder) + lib);
    fs::create_directories(to.parent_path());
    fs::remove(to);
    fs::copy_file(nimbra::test::BuildLibDir() / lib, to);
  }
}

// The broker's next dialog on the bus (waited for in real time, bounding a
// hang only); this process's own dialogs are offered there too and skipped.
inline std::optional<plat::testop::RemoteDialog> NextBrokerDialog(uint32_t timeoutMs = 20000) {
  std::optional<plat::testop::RemoteDialog> d;
  while ((d = plat::testop::RemoteDialog::Wait("", timeoutMs)) && d->ProcessId() == DWORD(getpid())) {
  }
  return d;
}

}  // namespace brokertest
