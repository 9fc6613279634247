// The IC-card readers hold the session manager (the stand-in, window path) in
// its prompt state around the card access, whatever the read gives.
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine_fixture.h"
#include "pcsc_rig.h"
#include "torvane_standin.h"

namespace {

using nimbra::test::torvane::Torvane;

TEST(CardReaders, PromptBeginAndEndAroundTheRead) {
  // No card: the reads go to this process's own pcscd socket, where none
  // answers (pcsc-lite reads the socket once, whichever case talks first).
  zrsc_test::UsePrivatePcscd();
  nimbra::test::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;  // the window path
  nimbra::test::ScratchMachine m(spec);
  nimbra::test::TempDir dir;
  Torvane tvn(dir.path(), {"--port", "0"});
  ASSERT_GT(tvn.port(), 0);
  CertKeyDerData* out = nullptr;
  int code = 0;
  char text[1024] = "";
  char pin[16] = "1234";
  // No reader holds a card: the read fails and the prompt state still ends.
  EXPECT_EQ(GetICCardCertKeyFromCache("card:443", &out, 0, "pw", pin, "", 3, &code, text), -2);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(GetICCardCertKeyFromCache4Court("card:443", &out, 0, "pw", pin, "", 3, 0, &code, text), -2);
  ASSERT_TRUE(tvn.WaitFor({{"channel", "window"}, {"msg", "1099"}, {"via", "window"}}));
  std::vector<std::string> seen;
  for (auto& e : tvn.Events())
    if (e["channel"] == "window") seen.push_back(e["msg"] + "/" + e["wparam"]);
  // Both calls, each bracketed (the second END may still be on its way).
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"1098/0", "1099/0", "1098/0"}));
}

}  // namespace
