// The web security API's reader of Torvane.cfg on arbitrary file text: every
// text field stays terminated inside its width, and the key database folder
// ends in a backslash whenever it is set.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "qv_common/torvane_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  auto c = std::make_unique<qvcs::TorvaneConfig>();
  std::memset(c.get(), 0x55, sizeof *c);
  qvcs::ClearTorvaneConfig(*c);
  int rc = qvcs::ParseTorvaneConfig(*c, std::string_view(reinterpret_cast<const char*>(data), size));
  if (rc != 0 && rc != -1) std::abort();
  for (auto [field, width] : {std::pair{c->TVNIP, sizeof c->TVNIP}, {c->LDAPAddress, sizeof c->LDAPAddress}, {c->KeyDBDir, sizeof c->KeyDBDir},
                              {c->KeyDBDir30, sizeof c->KeyDBDir30}, {c->LogDir, sizeof c->LogDir}, {c->ProviderName, sizeof c->ProviderName}})
    if (strnlen(field, width) == width) std::abort();
  size_t n = strnlen(c->KeyDBDir, sizeof c->KeyDBDir);
  if (n && c->KeyDBDir[n - 1] != '\\') std::abort();
  return 0;
}
