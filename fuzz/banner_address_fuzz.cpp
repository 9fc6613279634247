// Server addresses come from web pages, and the banner URL list from downloads:
// the site-folder parsers, the download-path test and the list filter.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "paths/paths.h"

namespace {

// A folder name never holds a separator, so it never leaves the Download folder.
void CheckName(const std::optional<std::string>& name, size_t limit) {
  if (!name) return;
  if (name->find_first_of("\\/") != std::string::npos || name->size() > limit) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckName(util::BannerSessionName(text), 259);
  CheckName(util::CustomImageFolderName(text), text.size() + 2);
  const std::string prefix = "C:\\Users\\u\\AppData\\LocalLow\\Brenmoor\\TarvokWeb\\ActiveX\\Download\\";
  std::string path = prefix + std::string(text);
  // What passes names a file directly below one site folder, with no step out.
  if (util::IsValidDownloadPath(path, prefix) &&
      (text.find("\\.") != text.npos || text.find('/') != text.npos || text.find(".\\") != text.npos))
    __builtin_trap();
  size_t cut = text.find('\n');
  std::string_view url = cut == text.npos ? text : text.substr(0, cut);
  std::string kept = util::FilterUrlList(text, url);
  if (kept.size() > text.size() + 1) __builtin_trap();
  return 0;
}
