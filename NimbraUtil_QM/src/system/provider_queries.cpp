// The default CSP of the session manager's configuration, the remembered
// card reader, a registry value and the Internet Explorer version.
#include <NimbraUtil_QM.h>
#include <program_files.h>
#include <QVSmartCard_QM.h>
#include <plat/bytes.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/registry.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "sysinfo.h"
#include "util_internal.h"

namespace util {
namespace {

constexpr size_t kCfgLine = 511;

// The number before the first "." of a version text, or nullopt.
std::optional<int> Major(const char* text) {
  if (!text || !*text) return std::nullopt;
  return std::atoi(text);
}

}  // namespace

// The DefaultCSP and ProviderName values of a Torvane.cfg text.
void ReadProviderConfig(std::string_view text, std::string& defaultCsp, std::string& providerName) {
  plat::ByteReader in(text.data(), text.size());
  while (!in.empty()) {
    plat::ByteView raw;
    // The last line may have no line feed: it is the rest of the text.
    const bool last = !in.Until('\n', raw);
    if (last) raw = in.rest();
    std::string whole(reinterpret_cast<const char*>(raw.data()), raw.size());
    whole += '\n';
    // Lines are read in pieces of at most 511 characters, the line feed counted.
    for (size_t at = 0; at < whole.size(); at += kCfgLine) {
      std::string line = whole.substr(at, kCfgLine);
      trim_cfg_line(line.data());
      line.resize(std::strlen(line.c_str()));
      char value[1024] = {0};
      GetCfgLineValue(value, line.c_str(), "DefaultCSP");
      if (*value) defaultCsp.assign(value, strnlen(value, 15));
      value[0] = 0;
      GetCfgLineValue(value, line.c_str(), "ProviderName");
      if (*value) providerName.assign(value, strnlen(value, 127));
    }
    if (last) break;
  }
}

}  // namespace util

UTIL_API int getDefaultProvider(char* out) {
  return plat::Guarded(-1, [&] {
    if (!out) return -1;
    char pf[MAX_PATH] = {0};
    GetProgramFilesDir(pf);
    auto text = plat::ReadFileWhole(zrqv::ProductDir(pf) + "conf\\Torvane.cfg");
    if (!text) return -1;
    std::string csp, name;
    util::ReadProviderConfig(*text, csp, name);
    if (std::atoi(csp.c_str()) != 0 && !name.empty()) {
      std::memset(out, 0, 256);
      std::memcpy(out, name.data(), std::min<size_t>(name.size(), 255));
      return 0;
    }
    std::memset(out, 0, 256);
    return -1;
  });
}

UTIL_API int ZRQV_SetReaderICCard(const char* readerName) {
  return plat::Guarded(0, [&] { return ZRSC_SetCardReader(readerName); });
}

UTIL_API int GetRegisterKeyValueData(HKEY root, const char* subKey, const char* valueName, void* out) {
  return plat::Guarded(0, [&] {
    HKEY key = 0;
    // Reading needs no more than read access (full access fails on HKLM below administrator rights).
    if (RegOpenKeyExA(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    DWORD size = 1024, type = 0;
    RegQueryValueExA(key, valueName, nullptr, &type, static_cast<BYTE*>(out), &size);
    RegCloseKey(key);
    return 1;
  });
}

UTIL_API int GetInternetExplorerVersion(int* outMajor) {
  return plat::Guarded(-1, [&] {
    char company[256] = {0};
    if (GetModuleInfo(nullptr, 3, company, sizeof company - 1) != 0) return -1;
    if (_stricmp(company, "Microsoft Corporation") != 0) return -2;
    char version[256] = {0};
    std::optional<int> module;
    if (GetModuleInfo(nullptr, 1, version, sizeof version - 1) == 0) module = util::Major(version);
    char reg[1025] = {0};
    std::optional<int> registry;
    if (GetRegisterKeyValueData(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", "Version", reg))
      registry = util::Major(reg);
    int major;
    int rc = 0;
    if (registry) {
      if (!module || *module < 7) {
        major = *registry;
      } else {
        major = *module;
        rc = *module != *registry ? 1 : 0;
      }
    } else if (module) {
      major = *module;
    } else {
      return -1;
    }
    if (outMajor) *outMajor = major;
    return rc;
  });
}
