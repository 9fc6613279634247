// The banner folders below Download: the site banner's path, the download
// path test, deleting a downloaded custom image, and emptying a folder tree.
#include <NimbraUtil_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>

#include <cstring>
#include <string>

#include "paths.h"

namespace util {
namespace {

constexpr const char* kBanner = "tarvokweb_big.bmp";

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The list is the old one or the new one: a write that fails leaves the old.
bool WriteWhole(const std::string& path, const std::string& text) {
  return PlatWriteFileWholeA(path.c_str(), text.data(), static_cast<DWORD>(text.size())) != 0;
}

std::string DownloadPrefix() { return ProductDir() + "Download\\"; }

}  // namespace

int MakeBannerSessionName(const char* xaddr, char* out) {
  if (!out) return 0;
  std::string name = xaddr ? BannerSessionName(xaddr).value_or("") : std::string();
  std::memcpy(out, name.c_str(), name.size() + 1);  // at most 259 characters
  return 0;
}

void DeleteDirectoryContents(const char* dir) {
  if (!dir) return;
  std::string base(dir);
  WIN32_FIND_DATAA fd;
  HANDLE find = FindFirstFileA((base + "\\*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::string name = fd.cFileName;
    if (name == "." || name == "..") continue;
    std::string path = base + "\\" + name;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      DeleteFileA(path.c_str());  // the link alone: what it leads to is outside this folder
    } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      DeleteDirectoryContents(path.c_str());
      RemoveDirectoryA(path.c_str());
    } else {
      DeleteFileA(path.c_str());
    }
  } while (FindNextFileA(find, &fd));
  FindClose(find);
}

}  // namespace util

using namespace util;

UTIL_API int MakeBannerPath(const char* xaddr, char* out) {
  return plat::Guarded(0, [&] {
    if (!out) return 0;
    char dir[kProductPathSize] = {0};
    GetDownloadDir(dir);
    std::string site = xaddr ? BannerSessionName(xaddr).value_or("") : std::string();
    std::string path;
    if (!site.empty() && Exists(std::string(dir) + "\\" + site))
      path = std::string(dir) + "\\" + site + "\\" + kBanner;
    if (path.empty() || path.size() >= kSitePathSize) path = std::string(dir) + "\\default\\" + kBanner;
    if (path.size() >= kSitePathSize) path.clear();  // a cut path would name another file
    std::memcpy(out, path.c_str(), path.size() + 1);
    return 0;
  });
}

UTIL_API int CheckValidPath(const char* path) {
  return plat::Guarded(-1, [&] { return path && IsValidDownloadPath(path, DownloadPrefix()) ? 0 : -1; });
}

// Every check runs before the list file is touched, and the list keeps all
// of its other lines however many there are.
UTIL_API int DeleteCustomBtnImage(char* xaddr, const char* imageUrl) {
  return plat::Guarded(-1, [&] {
    if (!xaddr || !imageUrl) return -1;
    auto site = CustomImageFolderName(xaddr);
    if (!site || site->empty()) return -1;
    char dir[kProductPathSize] = {0};
    GetDownloadDir(dir);
    std::string folder = std::string(dir) + "\\" + *site;
    const char* slash = std::strrchr(imageUrl, '/');
    if (!slash) return -1;
    std::string file = folder + "\\" + (slash + 1);
    if (CheckValidPath(file.c_str()) != 0 || !Exists(folder)) return -1;
    const std::string list = folder + "\\BannerUrl_big.txt";
    const auto text = plat::ReadFileWhole(list);
    if (!text) return -1;
    if (!WriteWhole(list, FilterUrlList(*text, imageUrl))) return -1;
    DeleteFileA(file.c_str());  // an image already gone is no failure
    return 0;
  });
}
