// The log module's reader of Torvane.cfg, a file in the user's own folder: the
// value of the last "LogLevel" line, over lines of any length and content.
#include <cstdint>
#include <string_view>

#include "zrqv_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zrqv::ParseConfigValue(text, "LogLevel");
  return 0;
}
