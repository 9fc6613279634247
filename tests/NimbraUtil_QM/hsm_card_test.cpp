// The token driver check's card path: the ATR of the card in a reader of a
// real pcscd (our card emulator behind the virtual reader) is the token id the
// signed token list's rows are matched against.
#include <QVSmartCard_QM.h>

#include "cards.h"
#include "driver_install_fixture.h"
#include "pcsc_rig.h"

namespace {

using namespace trusttest;

class CardDriverInstall : public DriverInstall {
 protected:
  CardDriverInstall() { zrsc_test::UsePrivatePcscd(); }
  ~CardDriverInstall() override { ZRSC_DisconnectCard2(); }
};

TEST_F(CardDriverInstall, TheCardsAtrPicksItsRow) {
  zrsc_test::PcscRig rig;
  zrsc_test::PkiCard card;
  // No zero byte: the id is the hex of the whole ATR.
  card.atr = "3B0A8065A20102013172D643";
  ASSERT_TRUE(rig.Start(card.Config(), 1)) << rig.dir();

  // Rows of other cards, and one longer than this card's id, leave it unlisted.
  List({{"3B2A008065A2", "Windows 7", "1.0", "http://vendor.example/other-card"},
        {"3B0A8065A20102013172D64300", "Windows 7", "1.0", "http://vendor.example/longer"}},
       p.root);
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(code, ZRQV_ERR_HSM_NO_TOKEN);
  EXPECT_EQ(Opened(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");

  // The check before left the card free, so this one reads its ATR again.
  fs::remove(record);
  List({{"3B2A008065A2", "Windows 7", "1.0", "http://vendor.example/other-card"},
        {"3b0a8065a201", "Windows 7", "1.0", "http://vendor.example/card"}},
       p.root);
  EXPECT_EQ(Run(), 0) << code << " " << message;
  EXPECT_EQ(Opened(), "http://vendor.example/card");
}

}  // namespace
