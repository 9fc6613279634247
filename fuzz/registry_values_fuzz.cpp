// A key's values file as the registry reads it from the machine root: what is
// written back is exactly the bytes read, the records and whatever followed
// the first one that did not parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto values = plat::registry::ParseValues(plat::ByteView(data, size));
  std::string back = plat::registry::SerializeValues(values);
  if (std::string_view(reinterpret_cast<const char*>(data), size) != back) std::abort();
  if (plat::registry::ParseValues(plat::AsBytes(back)).values.size() != values.values.size()) std::abort();
  return 0;
}
