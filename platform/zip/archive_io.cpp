#include "archive_io.h"

#include <plat/fs.h>

namespace plat::zipshim {

std::optional<std::vector<uint8_t>> ReadWhole(const std::string& winpath) {
  HANDLE f = CreateFileA(winpath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  if (f == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<uint8_t> out;
  uint8_t block[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(f, block, sizeof block, &got, nullptr)) {
      CloseHandle(f);
      return std::nullopt;
    }
    if (got == 0) break;
    out.insert(out.end(), block, block + got);
  }
  CloseHandle(f);
  return out;
}

bool WriteWhole(const std::string& winpath, const void* data, size_t size) {
  HANDLE f = CreateFileA(winpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  if (f == INVALID_HANDLE_VALUE) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  bool ok = true;
  while (size > 0 && ok) {
    DWORD n = static_cast<DWORD>(size > (1u << 30) ? (1u << 30) : size), wrote = 0;
    ok = WriteFile(f, p, n, &wrote, nullptr) && wrote == n;
    p += n;
    size -= n;
  }
  CloseHandle(f);
  return ok;
}

bool MakeParents(const std::string& winpath) {
  size_t at = winpath.find_first_of("\\/", 3);
  while (at != std::string::npos) {
    std::string folder = winpath.substr(0, at);
    if (GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES && !CreateDirectoryA(folder.c_str(), nullptr))
      return false;
    at = winpath.find_first_of("\\/", at + 1);
  }
  return true;
}

}  // namespace plat::zipshim
