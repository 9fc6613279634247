// The national root the token checks trust, and the files they read.
#include "token_trust.h"

#include <plat/fs.h>
#include <plat/registry.h>
#include <tarvok/io.h>

#include <cstdint>
#include <vector>

#include "paths.h"

namespace util::trust {
namespace {

constexpr uint32_t kMaxFile = 1 << 20;
// The national root CA certificate of the KISA folder (TokenListRootCert).
constexpr char kDefaultRootCert[] = "4f3e8f1a7c2d9b6e5a0c3b8d7e6f1a2b3c4d5e6f_4.der";

}  // namespace

std::string UtilSetting(const char* name, const char* fallback) {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraUtil", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return fallback;
  char buf[1024] = {};
  DWORD type = 0, size = sizeof buf - 1;
  LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return fallback;
  buf[size < sizeof buf ? size : sizeof buf - 1] = 0;
  return buf;
}

std::string NationalRootPath() {
  char dir[260] = {};
  GetSystemDriveProgramFilesDir(dir);
  return std::string(dir) + "\\NPKI\\KISA\\" + UtilSetting("TokenListRootCert", kDefaultRootCert);
}

bool ReadSmallFile(const std::string& path, tarvok::OwnedBin& out) {
  out.Reset();
  // Weighed while it is read: a file past the limit is never held whole.
  std::vector<uint8_t> bytes;
  if (path.empty() || !plat::ReadFileWholeInto(path, bytes, kMaxFile) || out.Set(bytes) != 0) {
    out.Reset();
    return false;
  }
  return true;
}

bool ReadNationalRoot(tarvok::OwnedBin& out) { return ReadSmallFile(NationalRootPath(), out) && !out.empty(); }

}  // namespace util::trust
