// The most heap a stretch of a test held at once. The plain build reads the
// kernel's peak resident size (reset at Start); under the sanitizers freed
// blocks wait in a quarantine and count as resident, so there the meter adds
// up live blocks through the sanitizer's allocation hooks instead. Either way
// a bound a test states holds in every build CI makes.
#pragma once
#include <cstddef>

namespace nimbra::test {

class HeapPeak {
 public:
  HeapPeak();  // starts measuring
  ~HeapPeak();
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;
  // Bytes held at the peak beyond what was held at the start.
  size_t Growth() const;
  // How it measures, for a failure's text.
  static const char* Method();
};

}  // namespace nimbra::test
