/*
 * Moves whole files between memory and Windows paths, and creates the folders a path needs before
 * something is written there.
 */
#include "archive_io.h"

#include <plat/fs.h>

namespace plat::zipshim {

std::optional<std::vector<uint8_t>> ReadWhole(const std::string& winpath, DWORD* error) {
  std::vector<uint8_t> out;
  if (ReadFileWholeInto(winpath, out)) return out;
  if (error) *error = GetLastError() ? GetLastError() : DWORD(ERROR_READ_FAULT);
  return std::nullopt;
}

bool WriteWhole(const std::string& winpath, const void* data, size_t size) {
  // Written beside and renamed over: a failure leaves the file as it was.
  if (size > 0xFFFFFFFFu) return false;
  return PlatWriteFileWholeA(winpath.c_str(), data, static_cast<DWORD>(size)) != FALSE;
}

bool MakeParents(const std::string& winpath) {
  // Starts past a drive root such as "C:\". For "C:\a\b.txt" it creates "C:\a" and leaves the last
  // part alone; a trailing separator makes that part a folder too.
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
