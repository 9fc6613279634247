// Helpers of the PKCS#11 suites: a throwaway machine whose npki_pkcs11.cnf
// names the providers a test wants, with their modules linked into place.
#pragma once
#include <OskelPKIX_QM.h>
#include <plat/fs.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "machine_fixture.h"

namespace p11test {

namespace fs = std::filesystem;

struct Provider {
  std::string section, info, module_win, module_host;  // module_host: the .so the Windows path stands for
};

// The host file behind the Windows module path "<folder>\<stem>.dll".
inline void LinkModule(nimbra::test::ScratchMachine& m, const std::string& win_folder, const std::string& stem,
                       const fs::path& so) {
  fs::path dir = m.Host(win_folder);
  fs::create_directories(dir);
  fs::remove(dir / ("lib" + stem + ".so"));
  fs::create_symlink(so, dir / ("lib" + stem + ".so"));
}

inline std::string SystemDir() {
  char buf[1024] = {};
  GetSystemDirectoryA(buf, sizeof buf);
  return buf;
}

// Writes npki_pkcs11.cnf into the machine's system folder.
inline void WriteConfig(nimbra::test::ScratchMachine& m, const std::string& driver,
                        const std::vector<Provider>& providers) {
  std::string ini = "[PKCS#11.Driver]\r\nDriver=" + driver + "\r\n";
  for (const Provider& p : providers) {
    ini += "[" + p.section + "]\r\n";
    if (!p.info.empty()) ini += "Info=" + p.info + "\r\n";
    if (!p.module_win.empty()) ini += "Name=" + p.module_win + "\r\n";
  }
  m.PutFile(SystemDir() + "\\npki_pkcs11.cnf", ini);
}

// A context set to a provider record built from the fields given.
inline std::unique_ptr<KTO_PKCS11_CTX> ContextFor(const std::string& module_win, const std::string& info = "",
                                                  const std::string& init = "") {
  auto ctx = std::make_unique<KTO_PKCS11_CTX>();
  memset(ctx.get(), 0, sizeof *ctx);
  KTO_PKCS11_PROVIDER_INFO rec{};
  strncpy(rec.szName, module_win.c_str(), sizeof rec.szName - 1);
  strncpy(rec.szInfo, info.c_str(), sizeof rec.szInfo - 1);
  if (KTO_PKCS11_SetProvider(ctx.get(), &rec) != 0) return nullptr;
  strncpy(ctx->szInitData, init.c_str(), sizeof ctx->szInitData - 1);
  return ctx;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace p11test
