// The on-screen keyboard option set through the real broker, which hands it
// to the utility library of its own process.
#include <string>

#include "bridge_support.h"

namespace {

TEST(BridgeVKey, TheBrokerTakesAnyOptionAndKeepsAnswering) {
  auto machine = bridge_test::MakeMachine();
  ASSERT_EQ(qvUACInitialize(), 0);
  const std::string options[] = {
      "QV_VKEY_TRANSKEY&SINGLE&host:443:a,b",
      "QV_VKEY_USAFEON&https://install.example/|640,480&1.0.0.1",
      "QV_VKEY_TRANSKEY&SINGLE&..:443:" + std::string(3000, ','),  // refused folder, cut to 511 characters
      "QV_VKEY_USAFEON&" + std::string(4000, '|'),
      "QV_VKEY_NO_USE",
  };
  for (const auto& o : options) EXPECT_EQ(SetVKeyOptForUAC(o.c_str()), 0) << o.substr(0, 40);
  // The same connection still serves a method that answers from the broker.
  EXPECT_EQ(SetVKeyOptForUAC(""), 0);
  EXPECT_NE(GetpIUAC(), nullptr);
  while (GetpIUAC()) qvUACUnInitialize();
}

}  // namespace
