// A disk's storage descriptor and IDENTIFY block as the PC identification
// reads them: the first bytes choose the text's offset and the pair swap.
#include <cstdint>
#include <cstring>
#include <span>

#include "system/hardware_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  int32_t offset;
  std::memcpy(&offset, data, 4);
  bool swap = data[4] & 1;
  std::span<const uint8_t> block(data + 5, size - 5);
  (void)util::hw::DescriptorText(block, offset, swap);
  (void)util::hw::DescriptorText(block, int64_t(offset & 0xFFF), !swap);
  (void)util::hw::IdentifySerial(block);
  return 0;
}
