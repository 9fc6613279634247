// The entry-name rule of the zip shims and their caller.
#include <plat/zip.h>

namespace plat {

bool ZipEntryNameSafe(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.find(':') != std::string_view::npos) return false;  // a drive or stream, never a plain name
  if (name.find('\0') != std::string_view::npos) return false;
  size_t at = 0;
  while (at <= name.size()) {
    size_t sep = name.find_first_of("/\\", at);
    if (sep == std::string_view::npos) sep = name.size();
    if (name.substr(at, sep - at) == "..") return false;
    at = sep + 1;
  }
  return true;
}

}  // namespace plat
