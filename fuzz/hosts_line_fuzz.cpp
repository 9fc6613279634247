// Lines of the machine's hosts file as the table editor splits them, and the
// checks on the host and address texts a caller hands it.
#include <cstdint>
#include <string_view>

#include "system/sysinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    util::HostsLine l = util::ParseHostsLine(line);
    (void)util::IsHostName(l.host);
    (void)util::IsAddressLiteral(l.address);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::string csp, name;
  util::ReadProviderConfig(std::string_view(reinterpret_cast<const char*>(data), size), csp, name);
  return 0;
}
