// A key's values file as the registry reads it from the machine root: the
// records read are exactly the bytes they were read from, so writing them back
// gives a prefix of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto values = plat::registry::ParseValues(plat::ByteView(data, size));
  std::string back = plat::registry::SerializeValues(values);
  if (back.size() > size || std::string_view(reinterpret_cast<const char*>(data), back.size()) != back) std::abort();
  if (plat::registry::ParseValues(plat::AsBytes(back)).size() != values.size()) std::abort();
  return 0;
}
