// The test helpers other suites lean on: a broken helper would make their
// failures (or passes) meaningless.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <plat/bytes.h>
#include <plat/guard.h>
#include <plat/secure.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

#include "child_process.h"
#include "free_check.h"
#include "scoped_env.h"
#include "seen_texts.h"

using namespace nimbra::test;

TEST(ChildProcess, ReportsTheExitStatusAndCapturedOutput) {
  ChildProcess c({.args = {"sh", "-c", "echo hello; exit 3"}, .capture_stdout = true});
  ASSERT_TRUE(c.started());
  EXPECT_EQ(c.Wait(), 3);
  EXPECT_EQ(c.Output(), "hello\n");
}

TEST(ChildProcess, PassesAddedAndRemovedEnvironment) {
  nimbra::test::ScopedEnv drop("NIMBRA_SELFTEST_DROP", "x");
  ChildProcess c({.args = {"sh", "-c", "echo \"$A:${NIMBRA_SELFTEST_DROP-unset}\""},
                  .env = {{"A", "1"}},
                  .unset_env = {"NIMBRA_SELFTEST_DROP"},
                  .capture_stdout = true});
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(c.Output(), "1:unset\n");
}

// A case changes the environment while another thread of its program (the
// toolkit's) reads it: the reader never walks a freed array, and sees each
// variable either as it was or as it is.
TEST(Environment, AReaderOnAnotherThreadSurvivesVariablesComingAndGoing) {
  nimbra::test::ScopedEnv steady("NIMBRA_SELFTEST_STEADY", "kept");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const char* v = getenv("NIMBRA_SELFTEST_STEADY");
      if (!v || strcmp(v, "kept") != 0) ++wrong;
    }
  });
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "NIMBRA_SELFTEST_" + std::to_string(i % 7);
    if (i % 3 == 2) unsetenv(name.c_str());
    else setenv(name.c_str(), std::to_string(i).c_str(), 1);
  }
  stop = true;
  reader.join();
  for (int i = 0; i < 7; ++i) unsetenv(("NIMBRA_SELFTEST_" + std::to_string(i)).c_str());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_STREQ(getenv("NIMBRA_SELFTEST_STEADY"), "kept");
  // What the C library's own calls promise stays: no overwrite keeps the value,
  // a bad name is refused, putenv without '=' removes.
  EXPECT_EQ(setenv("NIMBRA_SELFTEST_STEADY", "other", 0), 0);
  EXPECT_STREQ(getenv("NIMBRA_SELFTEST_STEADY"), "kept");
  EXPECT_EQ(setenv("A=B", "x", 1), -1);
  EXPECT_EQ(errno, EINVAL);
  static char entry[] = "NIMBRA_SELFTEST_PUT=1", removal[] = "NIMBRA_SELFTEST_PUT";
  ASSERT_EQ(putenv(entry), 0);
  EXPECT_STREQ(getenv("NIMBRA_SELFTEST_PUT"), "1");
  ASSERT_EQ(putenv(removal), 0);
  EXPECT_EQ(getenv("NIMBRA_SELFTEST_PUT"), nullptr);
}

TEST(ChildProcess, StopEndsTheWholeGroup) {
  ChildProcess c({.args = {"sh", "-c", "sleep 1000 & echo $!; wait"}, .capture_stdout = true});
  pid_t grandchild = 0;
  ASSERT_TRUE(WaitUntil([&] { return !c.Output().empty(); }));
  grandchild = std::atoi(c.Output().c_str());
  ASSERT_GT(grandchild, 0);
  c.Stop();
  EXPECT_FALSE(c.Running());
  EXPECT_TRUE(WaitUntil([&] { return kill(grandchild, 0) != 0; }));
}

// An ended program stays a zombie until Stop, so its pid (and its group's id)
// cannot go to another process before Stop kills what it left in its group.
TEST(ChildProcess, AnEndedProgramKeepsItsIdUntilStopKilledWhatItLeft) {
  ChildProcess c({.args = {"sh", "-c", "sleep 1000 & echo $!"}, .capture_stdout = true});
  ASSERT_EQ(c.Wait(), 0);
  pid_t left = std::atoi(c.Output().c_str());
  ASSERT_GT(left, 0);
  EXPECT_EQ(kill(c.pid(), 0), 0) << "reaped before Stop";
  EXPECT_EQ(kill(left, 0), 0);
  EXPECT_EQ(c.Stop(), 0);
  EXPECT_TRUE(WaitUntil([&] { return kill(left, 0) != 0; }));
  EXPECT_NE(kill(c.pid(), 0), 0);
}

TEST(ChildProcess, AServerStartedToDieWithItsStarterEndsWithIt) {
  std::unique_ptr<ChildProcess> c;
  std::thread([&] {
    c = std::make_unique<ChildProcess>(ChildOptions{.args = {"sleep", "1000"}, .die_with_parent = true});
    // The starter ends once the program runs (the request is made before exec).
    WaitUntil([&] {
      std::ifstream comm("/proc/" + std::to_string(c->pid()) + "/comm");
      std::string name;
      return std::getline(comm, name) && name == "sleep";
    });
  }).join();
  ASSERT_TRUE(c->started());
  EXPECT_TRUE(WaitUntil([&] { return !c->Running(); }));
}

TEST(ChildProcess, AMissingProgramEndsWith127) {
  ChildProcess c({.args = {"/nonexistent/program"}});
  EXPECT_EQ(c.Wait(), 127);
}

// Called through volatile pointers so the compiler cannot drop the pair.
void* (*volatile g_malloc)(size_t) = std::malloc;
void (*volatile g_free)(void*) = std::free;

TEST(FreeChecker, CountsABlockFreedWithTheSecretAndNotAWipedOne) {
  if (!FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  FreeChecker check("s3cr3t-pin-4711");
  char* p = static_cast<char*>(g_malloc(64));
  std::strcpy(p, "xx s3cr3t-pin-4711 yy");
  plat::Wipe(p, 64);
  g_free(p);
  EXPECT_EQ(check.hits(), 0u);
  p = static_cast<char*>(g_malloc(64));
  std::strcpy(p, "xx s3cr3t-pin-4711 yy");
  g_free(p);
  EXPECT_EQ(check.hits(), 1u);
  EXPECT_GE(check.first_hit_size(), 64u);
}

TEST(FreeChecker, WhatAnEarlierOwnerOfAReusedBlockLeftDoesNotCount) {
  if (!FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  char* p = static_cast<char*>(g_malloc(64));
  std::strcpy(p + 32, "s3cr3t-pin-4711");  // past the allocator's own words in a free block
  g_free(p);                               // unwiped before the checker: the allocator hands this block out again
  FreeChecker check("s3cr3t-pin-4711");
  char* q = static_cast<char*>(g_malloc(64));
  std::strcpy(q, "xx");
  g_free(q);
  EXPECT_EQ(check.hits(), 0u);
}

TEST(FreeChecker, SecureContainersLeaveNothingBehind) {
  if (!FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  FreeChecker check("another-long-secret-value-0815");
  {
    plat::SecureString s("another-long-secret-value-0815");
    s += std::string(100, 'x');  // grows: the old buffer is wiped on release
    plat::SecureBytes b(s.begin(), s.end());
    b.resize(4096);
  }
  EXPECT_EQ(check.hits(), 0u);
}

TEST(Guarded, GivesTheFailureValueForAnExceptionAndKeepsTheBodysType) {
  EXPECT_EQ(plat::Guarded(-1, []() -> int { throw std::bad_alloc(); }), -1);
  EXPECT_EQ(plat::Guarded(-1, []() -> int64_t { return int64_t{1} << 40; }), int64_t{1} << 40)
      << "a 64-bit result is not cut to the failure value's int";
  EXPECT_EQ(plat::Guarded(nullptr, []() -> const char* { throw 1; }), nullptr);
  static const char kText[] = "named type";
  EXPECT_EQ(plat::Guarded<const void*>(nullptr, [] { return kText; }), static_cast<const void*>(kText))
      << "the result type may be named";
  bool ran = false;
  plat::GuardedVoid([&] {
    ran = true;
    throw std::runtime_error("x");
  });
  EXPECT_TRUE(ran);
}

TEST(EqualConstantTime, EqualOnlyForTheSameBytesAndLength) {
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {{"", "", true},          {"mac-value", "mac-value", true}, {"mac-value", "mac-valuf", false},
               {"Mac-value", "mac-value", false}, {"mac-value", "mac-valu", false}, {"", "x", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(plat::EqualConstantTime(c.a, std::strlen(c.a), c.b, std::strlen(c.b)), c.equal);
  }
}

struct ReadCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool ok;
};

TEST(ByteReader, FailsInsteadOfRunningPastTheEndAndStaysFailed) {
  const uint8_t data[] = {1, 2, 3, 4, 5, 6};
  plat::ByteReader r(data, sizeof data);
  uint32_t v = 0;
  uint16_t w = 0;
  ASSERT_TRUE(r.U32LE(v));
  EXPECT_EQ(v, 0x04030201u);
  EXPECT_FALSE(r.U32BE(v));
  EXPECT_FALSE(r.U16BE(w));  // failed once, failed for good
  EXPECT_FALSE(r.ok());
}

TEST(ByteWriter, WritesWhatTheReaderReadsBack) {
  std::vector<uint8_t> out;
  plat::ByteWriter w(out);
  w.U16BE(0x0102);
  w.U32LE(0xA0B0C0D0);
  w.FixedText("toolong", 4);
  plat::ByteReader r(out);
  uint16_t a;
  uint32_t b;
  std::string t;
  ASSERT_TRUE(r.U16BE(a) && r.U32LE(b) && r.FixedText(4, t));
  EXPECT_EQ(a, 0x0102);
  EXPECT_EQ(b, 0xA0B0C0D0u);
  EXPECT_EQ(t, "too");
  EXPECT_TRUE(r.empty());
}

// A strict record fails the case once for each text nothing looked at: read
// after it came, or named as expected, it passes; read only before it came,
// or with another text named, it fails.
TEST(SeenTexts, ATextNobodyLookedAtFailsAStrictRecord) {
  using Look = std::function<void(SeenTexts&)>;
  const Look nothing = [](SeenTexts&) {};
  const struct {
    const char* name;
    Look before, after;  // around the text "b"
    int failures;
  } rows[] = {
      {"unseen", nothing, nothing, 1},
      {"read after it came", nothing, [](SeenTexts& s) { EXPECT_EQ(s.back(), "b"); }, 0},
      {"read only before it came", [](SeenTexts& s) { EXPECT_TRUE(s.empty()); }, nothing, 1},
      {"expected", [](SeenTexts& s) { s.Expect("b"); }, nothing, 0},
      {"another text expected", [](SeenTexts& s) { s.Expect("c"); }, nothing, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      SeenTexts texts(true);
      r.before(texts);
      texts.push_back("b");
      r.after(texts);
    }
    ASSERT_EQ(failures.size(), r.failures);
    if (r.failures) {
      EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("\"b\""), std::string::npos);
    }
  }
}
