// Entry names of received archives: a name the rule lets through stays
// inside the folder it is extracted to.
#include <plat/zip.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  if (!plat::ZipEntryNameSafe(name)) return 0;
  if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string_view::npos)
    __builtin_trap();
  int depth = 0;
  size_t at = 0;
  while (at <= name.size()) {
    size_t sep = name.find_first_of("/\\", at);
    if (sep == std::string_view::npos) sep = name.size();
    std::string_view part = name.substr(at, sep - at);
    if (part == "..") --depth;
    else if (!part.empty() && part != ".") ++depth;
    if (depth < 0) __builtin_trap();
    at = sep + 1;
  }
  return 0;
}
