// Huge-page advice and pre-faulting are advice only: no byte of the buffer or
// of the memory around it changes, and the made texts are exact.
#include <gtest/gtest.h>
#include <plat/large_buffer.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

TEST(LargeBuffer, AdviceChangesNoByteOfTheBufferOrOfItsNeighbours) {
  // One block stands for the buffer and its heap neighbours: the advised
  // range starts and ends inside pages it shares with them.
  const size_t block = 12u << 20;
  std::unique_ptr<unsigned char, decltype(&std::free)> mem(static_cast<unsigned char*>(std::malloc(block)), &std::free);
  ASSERT_TRUE(mem);
  for (size_t i = 0; i < block; ++i) mem.get()[i] = static_cast<unsigned char>(i * 131 + 7);
  plat::AdviseLargeBuffer(mem.get() + 1001, (5u << 20) + 333);
  plat::AdviseLargeBuffer(mem.get() + (7u << 20) + 17, plat::kLargeBuffer - 1);  // below the size: nothing asked
  plat::AdviseLargeBuffer(nullptr, 8u << 20);
  size_t changed = 0;
  for (size_t i = 0; i < block; ++i) changed += mem.get()[i] != static_cast<unsigned char>(i * 131 + 7);
  EXPECT_EQ(changed, 0u);
}

TEST(LargeBuffer, MadeTextsAreExactBelowAndAboveTheAdvisedSize) {
  for (size_t n : {size_t(0), size_t(100), plat::kLargeBuffer - 1, plat::kLargeBuffer, (3 * plat::kLargeBuffer) + 5}) {
    const std::string zeros = plat::LargeString(n);
    EXPECT_EQ(zeros, std::string(n, '\0')) << n;
    std::string text(n, 'x');
    for (size_t i = 0; i < n; i += 4096) text[i] = char('a' + i % 26);
    EXPECT_EQ(plat::LargeCopy(text), text) << n;
  }
}

}  // namespace
