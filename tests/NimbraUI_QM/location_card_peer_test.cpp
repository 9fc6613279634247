// The storage location dialog's card probe against the built-in card: a
// private pcscd with our card emulator answers, so the card is offered as
// the IC card itself; pulled, it is not, and without a CSP for it neither.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>

#include "iccard_fixture.h"

namespace {

using plat::testop::Operator;
using plat::testop::Win;
using LocationCard = iccard_test::IcCardTest;

TEST_F(LocationCard, TheBuiltInCardIsOfferedOnlyWhileItAnswers) {
  const auto& pki = iccard_test::GetPki();
  ASSERT_EQ(pki.error, "");
  zrsc_test::PkiCard card;
  card.cert = pki.npki;
  auto& rig = Rig(card.Config());
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};

  op.OnDialog(3048, [&](Win& w) {
    EXPECT_TRUE(w.Enabled(3050));
    w.Click(3050);
    w.Click(IDOK);
  });
  int location = 0;
  EXPECT_EQ(ZRGUI_LocationEx(1033, 0, 0, &location, 0, nullptr, nullptr), 0);
  EXPECT_EQ(location, 2) << "the card itself, not its CSP";

  ASSERT_TRUE(rig.Pull(0));
  op.OnDialog(3048, [&](Win& w) {
    EXPECT_FALSE(w.Enabled(3050));
    w.Click(IDCANCEL);
  });
  location = 2;
  EXPECT_EQ(ZRGUI_LocationEx(1033, 0, 0, &location, 0x70, nullptr, nullptr), -1);
  EXPECT_EQ(location, 2);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

}  // namespace
