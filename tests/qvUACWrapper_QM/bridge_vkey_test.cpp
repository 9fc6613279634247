// The on-screen keyboard option set through the real broker, which keeps at
// most 511 characters of it and hands it to the utility library of its own
// process; its trace on the com channel says what it kept of what it got.
#include <scoped_env.h>

#include <string>

#include "bridge_support.h"

namespace {

TEST(BridgeVKey, TheBrokerTakesAnyOptionAndKeepsAnswering) {
  nimbra::test::ScopedEnv trace("NIMBRA_TRACE", "com");  // the broker started below traces to our standard error
  auto machine = bridge_test::MakeMachine();
  struct Case {
    std::string option;
    size_t kept;
  };
  const Case cases[] = {
      {"QV_VKEY_TRANSKEY&SINGLE&host:443:a,b", 36},
      {"QV_VKEY_USAFEON&https://install.example/|640,480&1.0.0.1", 56},
      {"QV_VKEY_TRANSKEY&SINGLE&..:443:" + std::string(3000, ','), 511},
      {"QV_VKEY_USAFEON&" + std::string(4000, '|'), 511},
      {"QV_VKEY_NO_USE", 14},
  };
  testing::internal::CaptureStderr();
  const int started = qvUACInitialize();
  for (const Case& c : cases) EXPECT_EQ(SetVKeyOptForUAC(c.option.c_str()), 0) << c.option.substr(0, 40);
  // The same connection still serves a method that answers from the broker.
  EXPECT_EQ(SetVKeyOptForUAC(""), 0);
  const bool connected = GetpIUAC() != nullptr;
  while (GetpIUAC()) qvUACUnInitialize();
  const std::string traced = testing::internal::GetCapturedStderr();
  ASSERT_EQ(started, 0);
  EXPECT_TRUE(connected);
  size_t at = 0;
  for (const Case& c : cases) {
    const std::string line =
        "IUAC SetVKeyOpt: " + std::to_string(c.kept) + " of " + std::to_string(c.option.size()) + " characters kept";
    at = traced.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << traced;
    if (at == std::string::npos) break;
  }
}

}  // namespace
