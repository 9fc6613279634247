// The display-table parser on any page-supplied bytes: at most 100 entries,
// every field terminated inside its 128 bytes, no empty key or display.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "convert_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static nimui::ConvertTable table;
  nimui::ParseConvertTable(plat::ByteView(data, size), table);
  if (table.count < 0 || table.count > nimui::ConvertTable::kMax) std::abort();
  for (int i = 0; i < table.count; ++i) {
    const nimui::ConvertEntry& e = table.entries[i];
    for (const char* f : {e.key, e.display, e.extra}) {
      if (!std::memchr(f, 0, 128)) std::abort();
    }
    if (!e.key[0] || !e.display[0] || std::strchr(e.key, ':') || std::strchr(e.display, ':')) std::abort();
    if (nimui::FindConversion(table, e.key) == nullptr) std::abort();
  }
  return 0;
}
