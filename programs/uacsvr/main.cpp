// The elevated servers: one program, started by COM on demand ("-Embedding"),
// serving one IUAC or ICSPSvr object per process. "--register" writes both
// classes into the machine root's class registry; "--web-popup" is the
// browser window the broker starts for method 32.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include <plat/beneath.h>
#include <plat/fs.h>

#include "broker.h"
#include "popup_method.h"

int main(int argc, char** argv) {
  uac::RegisterInterfaces();
  if (argc == 2 && std::strcmp(argv[1], "--register") == 0) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return 1;
    bool ok = plat::com::RegisterLocalServer(uac::CLSID_UAC, self, false) &&
              plat::com::RegisterLocalServer(uac::CLSID_CSPSvr, self, true);
    return ok ? 0 : 1;
  }
  // The browser window of method 32, in a process of its own (see popup_method.h).
  if (argc == 7 && std::strcmp(argv[1], uac::kPopupArgument) == 0) return uac::RunWebPopup(argv + 2);
  if (!plat::com::StartedByCom(argc, argv)) {
    std::fprintf(stderr, "usage: %s --register   (the servers themselves are started by COM)\n", argv[0]);
    return 2;
  }
  // The libraries the broker runs name their files by path after the broker
  // confined them: every walk of this process refuses links, so a name swapped
  // for one in between leads nowhere.
  plat::RefuseLinksInThisProcess();
  // COM starts a local server in the system folder, whatever folder its
  // caller works in: a library this process loads by its bare name is never
  // looked for among the caller's files.
  char system[MAX_PATH] = "";
  const UINT n = GetSystemDirectoryA(system, sizeof system);
  if (n == 0 || n >= sizeof system || !SetCurrentDirectoryA(system)) return 3;
  return plat::com::ServeLocalServer(argc, argv, uac::MakeServer);
}
