// The file jobs' private folders below the product's temp folder, one per
// session text.
#include <NimbraUtil_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/text.h>

#include <cstring>
#include <string>

#include "file_paths.h"
#include "paths.h"

namespace util {
namespace {

constexpr size_t kMaxSession = 1023;

// A session text comes from the page: it must name one folder, right here.
bool NamesOneFolder(std::string_view name) {
  return !name.empty() && name.find_first_of("\\/") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

bool MakeFolder(const std::string& path) {
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  return CreateDirectoryA(path.c_str(), nullptr) != 0;
}

std::string FileRoot() {
  char temp[kProductPathSize] = {0};
  GetNimbraTempPath(temp, sizeof temp);
  return std::string(temp) + "\\file";
}

}  // namespace

std::optional<std::string> FileSessionFolder(std::string_view session) {
  std::string name(session.substr(0, kMaxSession));
  for (char& c : name)
    if (c == ':' || c == ',') c = '_';
  if (!NamesOneFolder(name)) return std::nullopt;
  return name;
}

// The clear names the folder by the make's own rule: a rule of its own (fields
// split at ':' and ',') named another folder for some forms of the text, such
// as the session manager's four fields, and left that session's files behind.
std::optional<std::string> ClearSessionFolder(std::string_view session) { return FileSessionFolder(session); }

}  // namespace util

using namespace util;

// A refused session text makes nothing, and a path too long for the caller
// fails rather than naming a shorter, other folder.
UTIL_API int MakeFileTempPath(char* path, int size, const char* session) {
  return plat::Guarded(-1, [&] {
    if (!path || size <= 0) return -1;
    path[0] = 0;
    std::string folder = FileRoot();
    bool has_session = session && session[0];
    if (has_session) {
      auto name = FileSessionFolder(session);
      if (!name) return -1;
      std::string full = folder + "\\" + *name;
      if (full.size() >= static_cast<size_t>(size)) return -1;
      if (!MakeFolder(folder) || !MakeFolder(full)) return -1;
      std::memcpy(path, full.c_str(), full.size() + 1);
      return 0;
    }
    if (folder.size() >= static_cast<size_t>(size) || !MakeFolder(folder)) return -1;
    std::memcpy(path, folder.c_str(), folder.size() + 1);
    return 0;
  });
}

UTIL_API int ClearNimbraTempFile(const char* session, int /*reserved*/) {
  return plat::Guarded(0, [&] {
    std::string folder = FileRoot();
    if (!session || !session[0]) {
      DeleteDirectoryContents(folder.c_str());
      return 0;
    }
    auto name = ClearSessionFolder(session);
    if (!name) return 0;
    std::string target = folder + "\\" + *name;
    DeleteDirectoryContents(target.c_str());
    RemoveDirectoryA(target.c_str());
    return 0;
  });
}
