// The INI reader on any text: what it reads, written back and read again,
// keeps its sections and keys in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using plat::detail::IniDoc;
  IniDoc doc = IniDoc::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  IniDoc again = IniDoc::Parse(doc.Serialize());
  const auto& a = doc.sections();
  const auto& b = again.sections();
  if (a.size() != b.size()) std::abort();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].entries.size() != b[i].entries.size()) std::abort();
    for (size_t j = 0; j < a[i].entries.size(); ++j) {
      if (a[i].entries[j].key != b[i].entries[j].key) std::abort();
      if (!doc.Get(a[i].name, a[i].entries[j].key)) std::abort();
    }
  }
  return 0;
}
