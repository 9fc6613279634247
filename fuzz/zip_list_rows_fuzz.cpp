// The zip content list's handling of archive entry paths: a row's path uses
// '\' only and its name is its last component; a path the list lets through
// to extraction is relative, has no drive prefix and no ".." component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zip_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view name(reinterpret_cast<const char*>(data + 1), size - 1);
  auto row = nimui::MakeZipRow(size, size / 2, data[0], data[0] % 13, data[0] % 32, data[0], data[0] % 24,
                               data[0] % 60, name);
  if (row) {
    if (row->name.empty() || row->path.find('/') != std::string::npos) std::abort();
    if (row->name.find('\\') != std::string::npos) std::abort();
    if (row->path.size() < row->name.size() || row->path.compare(row->path.size() - row->name.size(),
                                                                  row->name.size(), row->name) != 0)
      std::abort();
    if (row->date.size() < 16) std::abort();
  }
  std::string path(name);
  for (char& c : path)
    if (c == '/') c = '\\';
  if (nimui::ZipEntryPathAllowed(path)) {
    if (path.empty() || path[0] == '\\' || (path.size() > 1 && path[1] == ':')) std::abort();
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find('\\', start);
      if (end == std::string::npos) end = path.size();
      if (std::string_view(path).substr(start, end - start) == "..") std::abort();
      start = end + 1;
    }
  }
  return 0;
}
