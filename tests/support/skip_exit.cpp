// A test program whose cases all passed but one or more skipped ends with the
// code nimbra_test gives CTest as SKIP_RETURN_CODE: CTest then reports the
// program as skipped, not passed, so a check that could not run (no free()
// hook under this allocator, no device on this host) is seen in the results.
// A failing case still fails the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kSkipExitCode = 77;  // the same number in cmake/Nimbra.cmake

class SkipExit : public testing::EmptyTestEventListener {
  // The last listener to hear of the program's end: the result printer and
  // the XML report have written their part by then.
  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    if (!unit.Passed() || unit.skipped_test_count() == 0) return;
    std::printf("%d case(s) skipped: the program ends with %d so that CTest reports it as skipped\n",
                unit.skipped_test_count(), kSkipExitCode);
    std::fflush(nullptr);
    std::exit(kSkipExitCode);
  }
};

const bool kSkipExitInstalled = (testing::UnitTest::GetInstance()->listeners().Append(new SkipExit), true);

}  // namespace
