// A free() checker: while a FreeChecker lives, every block released through
// free() (and so through operator delete) is scanned for the test's secret;
// blocks that still hold it are counted. Blocks allocated meanwhile start
// zeroed, so a stale copy an earlier owner of the memory freed never counts.
// The checker's allocation functions interpose the C library's because the
// test links libnimbra_freecheck.so ahead of libc.
// Under a sanitizer its allocator wins; the checker then does the same through
// the sanitizer's malloc and free hooks. available() is false only where
// neither works, and the test then skips (GTEST_SKIP, with the reason).
//
// Keep the secret in a string literal or static array: a std::string holding
// it is itself a block freed unwiped.
#pragma once
#include <cstddef>
#include <string_view>

namespace nimbra::test {

class __attribute__((visibility("default"))) FreeChecker {
 public:
  explicit FreeChecker(std::string_view secret);  // at most 255 bytes
  ~FreeChecker();
  FreeChecker(const FreeChecker&) = delete;
  FreeChecker& operator=(const FreeChecker&) = delete;

  // Blocks freed so far that still held the secret.
  size_t hits() const;
  // The size of the first such block (0 when none): a hint to find it.
  size_t first_hit_size() const;
  // True when this process's free() is the checker's.
  static bool available();
  // Frees on this thread are not counted from now on: a peer the test runs
  // in-process, whose copies are its own and vary with its timing.
  void IgnoreThread(unsigned long thread);
};

}  // namespace nimbra::test

// For a case whose wipe check is one part among others, at its end: where the
// check could not run, the case ends as skipped with the reason instead of
// reading as passed (a GoogleTest case; GTEST_SKIP returns from it).
#define NIMBRA_SKIP_IF_NO_FREE_CHECK() \
  if (!::nimbra::test::FreeChecker::available()) GTEST_SKIP() << "its wipe check found no free() hook"
