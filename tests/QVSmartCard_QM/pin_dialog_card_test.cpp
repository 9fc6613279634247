// The PIN dialogs with a card: what the dialog took is the PIN the card
// sees, and the marked card kind answers without a dialog.
#include <plat/test_operator.h>

#include <cstring>

#include "card_fixture.h"

using namespace zrsc_test;
using plat::testop::Win;

namespace {

class PinDialogCardTest : public CardTest {
 protected:
  // Passes the operator's own failures on to gtest, so that they fail the test.
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
};

TEST_F(PinDialogCardTest, ThePinTypedInTheDialogIsTheOneTheCardVerifies) {
  PkiCard card;
  card.pin = "5678";
  card.cert = Der(300, 1);
  card.key = Der(200, 2);
  PcscRig& rig = Rig(card.Config(), 1);
  ASSERT_EQ(ZRSC_ConnectCard(), 0);
  op_.OnDialog(101, [](Win& w) {
    w.Type(1001, "5678");
    w.Click(IDOK);
  });
  char out[16] = {};
  ASSERT_EQ(ZRSC_GetPassword(out), 0) << "no marker: the dialog asks";
  EXPECT_STREQ(out, "5678");
  rig.ClearTrace();
  // The trace was cleared after the dialog, so the VERIFY found below belongs to this read.
  SetRead r = ReadNpki(false);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.cert, card.cert);
  auto verifies = WithPrefix(rig.Apdus(), "0020");
  ASSERT_FALSE(verifies.empty());
  // Skips ten digits, the five header bytes, so the check doesn't depend on which PIN reference
  // was used. What remains is "5678" as 35 36 37 38, padded with zeros to eight bytes.
  EXPECT_EQ(verifies.back().substr(10), "3536373800000000");
}

TEST_F(PinDialogCardTest, AMarkedCardGivesTheBuiltInPinWithoutADialogButNotToTheCourtVariant) {
  PkiCard marked;
  marked.extra = {"getdata 0121 4E424B"};
  Rig(marked.Config(), 1);
  ASSERT_EQ(ZRSC_ConnectCard(), 0);
  char out[16] = {};
  // No dialog handler is registered yet: this call and the next must answer from the card's marker
  // alone.
  EXPECT_EQ(ZRSC_GetPassword2(1042, out), 0);
  EXPECT_STREQ(out, "k-Vari37");
  std::memset(out, 0, sizeof out);
  EXPECT_EQ(ZRSC_GetPassword3(1042, out, "prompt", nullptr), 0);
  EXPECT_STREQ(out, "k-Vari37");
  op_.OnDialog(101, [](Win& w) {
    w.Type(1001, "court");
    w.Click(IDOK);
  });
  EXPECT_EQ(ZRSC_GetPassword4Court(1042, out), 0);
  EXPECT_STREQ(out, "court");
  // Zero handlers left proves that the dialog really opened and used the one registered above.
  EXPECT_EQ(op_.HandlersLeft(), 0) << "the court variant always asks";
}

}  // namespace
