// The broker's unzip, on descriptors opened without following links.
#include "zip_methods.h"

#include <plat/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "confined.h"
#include "paths.h"

namespace uac {
namespace {

struct Entry {
  zip_uint64_t index;
  std::string target;
  bool folder;
};

std::optional<std::vector<uint8_t>> ReadConfined(const std::string& path) {
  Fd fd = ConfinedOpen(path, OpenMode{});
  if (!fd) return std::nullopt;
  std::vector<uint8_t> out;
  uint8_t block[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.insert(out.end(), block, block + n);
  }
  return out;
}

// Every missing folder from dir down to the target's parent.
bool MakeFolders(const std::string& dir, const std::string& relative) {
  std::string path = dir;
  size_t at = 0;
  for (;;) {
    size_t sep = relative.find('\\', at);
    if (sep == std::string::npos) return true;
    path += "\\" + relative.substr(at, sep - at);
    if (!NoLinkOnTheWay(path)) return false;
    ConfinedMakeDirectory(path);  // an existing folder is fine
    at = sep + 1;
  }
}

}  // namespace

int BrokerUnzip(const std::string& zip, const std::string& dirText) {
  auto zipPath = ConfinePath(zip);
  auto dir = ConfinePath(dirText);
  if (!zipPath || !dir) return -1;
  auto bytes = ReadConfined(*zipPath);
  if (!bytes) return -1;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &err);
  if (!src) return -1;
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    zip_source_free(src);
    return -1;
  }
  struct Close {
    zip_t* z;
    ~Close() { zip_discard(z); }
  } close{za};

  // Every entry is judged before the first write.
  std::vector<Entry> entries;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (!raw || !plat::ZipEntryNameSafe(raw)) return -1;
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attrs) == 0 && opsys == ZIP_OPSYS_UNIX &&
        ((attrs >> 16) & S_IFMT) == S_IFLNK)
      return -1;
    std::string relative = raw;
    for (char& c : relative)
      if (c == '/') c = '\\';
    bool folder = relative.back() == '\\';
    if (folder) relative.pop_back();
    auto target = ConfinePath(*dir + "\\" + relative);
    if (!target || (!folder && !ChangeableOrAbsent(*target))) return -1;
    entries.push_back({index, relative, folder});
  }
  for (const Entry& e : entries) {
    if (!MakeFolders(*dir, e.target + (e.folder ? "\\" : ""))) return -2;
    if (e.folder) continue;
    zip_file_t* f = zip_fopen_index(za, e.index, 0);
    if (!f) return -2;
    std::vector<uint8_t> data;
    uint8_t block[65536];
    zip_int64_t got;
    while ((got = zip_fread(f, block, sizeof block)) > 0) data.insert(data.end(), block, block + got);
    zip_fclose(f);
    if (got < 0) return -2;
    std::span<const uint8_t> piece(data);
    if (!ConfinedWriteWhole(*dir + "\\" + e.target, std::span<const std::span<const uint8_t>>(&piece, 1))) return -2;
  }
  return 0;
}

}  // namespace uac
