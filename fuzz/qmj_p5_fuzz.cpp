// The "P5" key block of a password mail's "X-QM_KEY" header: the splitter
// reads two length-prefixed fields and must never step past the block.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qmjSmime/decrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> block(data, size);
  qmj::P5Block p5;
  if (!qmj::SplitP5(block, p5)) return 0;
  // Both fields lie inside the block, after the magic, in order, at most 127 bytes each.
  const uint8_t* end = data + size;
  if (!qmj::IsP5(block) || p5.algorithm.size() > 127 || p5.encrypted_key.size() > 127 ||
      p5.algorithm.data() < data + 3 || p5.algorithm.data() + p5.algorithm.size() > end ||
      p5.encrypted_key.data() < p5.algorithm.data() + p5.algorithm.size() ||
      p5.encrypted_key.data() + p5.encrypted_key.size() > end)
    std::abort();
  return 0;
}
