// The first-edition viewer's print-section splitter on arbitrary mail text,
// with the properties it must keep: the shown text is the input's start and
// never holds the section, and every image has a name with ".bmp".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "print_section.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto s = qmrctrl::t1::SplitPrintSection(in);
  if (s.found != (in.find("<!--START") != std::string_view::npos)) std::abort();
  if (in.substr(0, s.shown.size()) != s.shown) std::abort();
  if (s.shown.find("<!--START") != std::string_view::npos) std::abort();
  for (const auto& image : s.images)
    if (image.name.find(".bmp") == std::string_view::npos) std::abort();
  return 0;
}
