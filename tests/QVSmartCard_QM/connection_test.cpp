// The PC/SC layer and the connect exports through a real pcscd.
#include <plat/base.h>
#include <plat/test_operator.h>

#include <cstring>

#include "card_fixture.h"
#include "pcsc.h"
#include "readers.h"

using namespace zrsc_test;

namespace {

std::string IniReader(const std::string& path) {
  char buf[260] = {};
  GetPrivateProfileStringA("ICCARD", "Reader", "<none>", buf, sizeof buf, path.c_str());
  return buf;
}

std::string PlainCard(const std::string& reader, const std::string& atr) { return "card " + reader + " " + atr + "\n"; }

}  // namespace

TEST_F(CardTest, CardKindsFollowTheAtrTableAndUnknownOrLongAtrsGiveZero) {
  struct Case {
    std::string atr;
    int kind;
  };
  std::vector<Case> cases;
  // Rows 0 to 4 give kinds 1 to 5, and rows 5, 6 and 7 all give kind 6.
  for (int row = 0; row < 8; ++row) cases.push_back({kAtrRows[row], row < 5 ? row + 1 : 6});
  cases.push_back({std::string(kAtrRows[6]) + "01020304", 6});         // row 7 and more bytes
  // A single differing byte is enough to turn a table row into an unknown card of kind 0.
  cases.push_back({"3B69000080634946108307FFFF", 0});                  // differs in byte 12
  // The row's 13 bytes and 8 more make 21, while the extended row above has 17 and still matches.
  cases.push_back({std::string(kAtrRows[1]) + "0102030405060708", 0}); // 21 bytes: cannot be read
  std::string config;
  // Case i sits in reader {Ri}, so the case index also serves as the reader index in the loop
  // below.
  for (size_t i = 0; i < cases.size(); ++i) config += PlainCard("{R" + std::to_string(i) + "}", cases[i].atr);
  PcscRig& rig = Rig(config, int(cases.size()), {"Kinds A", "Kinds B", "Kinds C", "Kinds D", "Kinds E", "Kinds F"});
  ASSERT_TRUE(zrsc::pcsc::LoadLibrary());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].atr);
    ASSERT_TRUE(zrsc::pcsc::ConnectReader(rig.Reader(int(i))));
    zrsc::ReadAtrAndKind();
    EXPECT_EQ(zrsc::Info().kind, cases[i].kind);
    // Each reader is let go before the next is connected, so every kind is read from its own card.
    zrsc::pcsc::Disconnect();
  }
}

TEST_F(CardTest, AtrStringComesFromTheFirstReaderHoldingACard) {
  PcscRig& rig = Rig(PlainCard("{R1}", kAtrRows[3]), 1);
  unsigned char atr[20];
  // The filler shows how far the call writes: byte 13 must still be 0xEE after a 13-byte ATR.
  std::memset(atr, 0xEE, sizeof atr);
  ASSERT_EQ(ZRSC_GetAtrString(atr), 0);
  EXPECT_EQ(Hex(Blob(atr, atr + 13)), kAtrRows[3]);
  EXPECT_EQ(atr[13], 0xEE);  // 13 bytes written, the rest untouched
  EXPECT_EQ(ZRSC_DisconnectCard(), 0);
  // A second disconnect finds nothing connected and still reports success.
  EXPECT_EQ(ZRSC_DisconnectCard(), 0);
  // With its only card pulled, the rig has no reader left to take an ATR from, so the call has to
  // fail.
  ASSERT_TRUE(rig.Pull(1));
  EXPECT_EQ(ZRSC_GetAtrString(atr), ZRSC_ERR_CONNECT_FAIL);
}

TEST_F(CardTest, ListingStopsAtTenReadersWithCards) {
  std::string config;
  // Eleven cards are one more than the listing accepts. It then returns false, so a caller can't
  // take the names as a full list.
  for (int r = 0; r < 11; ++r) config += PlainCard("{R" + std::to_string(r) + "}", kAtrRows[1]);
  PcscRig& rig = Rig(config, 11, {"Many A", "Many B", "Many C", "Many D", "Many E", "Many F"});
  ASSERT_TRUE(zrsc::pcsc::LoadLibrary());
  std::vector<std::string> names;
  EXPECT_FALSE(zrsc::pcsc::ListReaders(names));
  // Pulling card 4 leaves ten. The emptied reader is skipped without leaving a gap, so index 3 is
  // still reader 3 while index 4 becomes reader 5.
  ASSERT_TRUE(rig.Pull(4));
  ASSERT_TRUE(zrsc::pcsc::ListReaders(names));
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names[3], rig.Reader(3));
  EXPECT_EQ(names[4], rig.Reader(5));
}

TEST_F(CardTest, ConnectCardTakesTheOnlyReaderAndLeavesAnEmptyRememberedValue) {
  PkiCard card;
  card.reader = "{R1}";
  PcscRig& rig = Rig(card.Config(), 1);
  // The remembered name matches no reader here. With a single reader that holds a card no question
  // is asked, and the stale value is emptied while the entry stays in the file.
  ZRSC_SetCardReader("Some Old Reader");
  ASSERT_EQ(ZRSC_ConnectCardEx(), 0);
  EXPECT_EQ(IniReader(zrsc::ReaderInfPath()), "");
  EXPECT_EQ(zrsc::Info().kind, 2);
  // The trace is cleared after connecting, so any APDU found below was sent by CheckICCARD itself.
  rig.ClearTrace();
  EXPECT_EQ(CheckICCARD(), 0);
  EXPECT_FALSE(rig.Apdus(1).empty());
}

TEST_F(CardTest, ConnectCardPrefersTheRememberedReaderAndAsksAmongSeveralOtherwise) {
  PkiCard a, b;
  a.reader = "{R0}";
  b.reader = "{R1}";
  // The two cards differ in kind, so the kind read after connecting tells which reader was taken.
  b.atr = AtrOfKind(4);
  PcscRig& rig = Rig(a.Config() + b.Config(), 2);
  ZRSC_SetCardReader(rig.Reader(1).c_str());
  ASSERT_EQ(ZRSC_ConnectCard(), 0);
  EXPECT_EQ(zrsc::Info().kind, 4);
  EXPECT_EQ(IniReader(zrsc::ReaderInfPath()), rig.Reader(1));
  ZRSC_DisconnectCard();
  // The remembered reader is gone: its value is emptied, and the user is
  // asked to choose between the two others (and cancels).
  ZRSC_SetCardReader("Unplugged Reader 00 00");
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  // The handler is queued before the connect call, which returns only once the dialog is closed.
  // HandlersLeft being 0 then proves that the dialog was really shown.
  op.OnDialog(5041, [](plat::testop::Win& w) { w.Click(IDCANCEL); });
  EXPECT_EQ(ZRSC_ConnectCard(), ZRSC_ERR_CONNECT_FAIL);
  EXPECT_EQ(op.HandlersLeft(), 0);
  EXPECT_EQ(IniReader(zrsc::ReaderInfPath()), "");
}

TEST_F(CardTest, ConnectCard2LooksForAPkiCardAndReportsWhatItFinds) {
  PkiCard pki;
  pki.reader = "{R1}";
  pki.atr = AtrOfKind(5);
  // The applet line follows the card line it belongs to, so this card answers for an applet other
  // than the PKI one.
  std::string plain = PlainCard("{R0}", kAtrRows[1]) + "applet A000000001\n";
  PcscRig& rig = Rig(plain + pki.Config(), 2, {"Pair", "Empty"});
  // The first reader's card has no PKI applet: the second one is taken.
  ASSERT_EQ(ZRSC_ConnectCard2(), 0);
  EXPECT_EQ(zrsc::Info().kind, 5);
  EXPECT_EQ(ZRSC_DisconnectCard2(), 0);
  // A remembered reader that holds no card fails the whole search.
  ZRSC_SetCardReader(rig.Reader(2).c_str());
  EXPECT_EQ(ZRSC_ConnectCard2(), ZRSC_ERR_CONNECT_FAIL);
  // Forgetting the reader lets the search cover all readers again; otherwise the next calls would
  // fail because of the empty remembered one.
  ZRSC_SetCardReader(nullptr);
  // Without the PKI card no reader qualifies.
  ASSERT_TRUE(rig.Pull(1));
  // The two codes tell the cases apart: here {R0} still holds a card, but one without the PKI
  // applet. Once that card is pulled too, no card is left and the result is a connect failure.
  EXPECT_EQ(ZRSC_ConnectCard2(), ZRSC_ERR_NO_WINSCARD);
  ASSERT_TRUE(rig.Pull(0));
  EXPECT_EQ(ZRSC_ConnectCard2(), ZRSC_ERR_CONNECT_FAIL);
}

TEST_F(CardTest, ThePresenceTestSeesACardPulledFromTheConnectedReader) {
  PkiCard card;
  PcscRig& rig = Connected(card);
  // The text and the 77 below are markers: the calls must leave the caller's buffers as they were.
  char dn[256] = "unchanged";
  EXPECT_EQ(ZRSC_GetCertDN(0, dn), 0);
  EXPECT_STREQ(dn, "unchanged");
  ASSERT_TRUE(rig.Pull(0));
  EXPECT_EQ(ZRSC_GetCertDN(0, dn), ZRSC_ERR_NO_CARD);
  int tries = 77;
  EXPECT_EQ(ZRSC_VerifyPinWithRC("1234", &tries), ZRSC_ERR_NO_CARD);
  EXPECT_EQ(tries, 77);
  EXPECT_EQ(CheckICCARD(), ZRSC_ERR_NO_CARD);
}

TEST_F(CardTest, AMissingEntryPointFailsWhatNeedsIt) {
  PkiCard card;
  PcscRig& rig = Rig(card.Config(), 1);
  machine_.config().hidden_exports = {"SCardTransmit"};
  machine_.Apply();
  ASSERT_EQ(ZRSC_ConnectCard(), 0);  // connecting needs no transmission
  EXPECT_EQ(CheckICCARD(), ZRSC_ERR_CARD_READ_ERROR);
  // The check fails before a single APDU reaches the card.
  EXPECT_TRUE(rig.Apdus().empty());
  // The card is let go first, so the next connect has to go through the hidden SCardConnectA.
  ZRSC_DisconnectCard();
  machine_.config().hidden_exports = {"SCardConnectA"};
  machine_.Apply();
  EXPECT_EQ(ZRSC_ConnectCard(), ZRSC_ERR_CONNECT_FAIL);
  EXPECT_EQ(ZRSC_ConnectCard2(), ZRSC_ERR_CONNECT_FAIL);
  // With the entry points back, the same process connects again, so an earlier failure must not be
  // remembered.
  machine_.config().hidden_exports = {};
  machine_.Apply();
  EXPECT_EQ(ZRSC_ConnectCard2(), 0);
}

TEST_F(CardTest, ConnectingAgainWithoutADisconnectLetsTheHeldCardGoFirst) {
  PkiCard card;
  Rig(card.Config(), 1);
  // Each connect holds the card exclusively: a second one finds it free only
  // if the first connection was let go rather than forgotten.
  ASSERT_EQ(ZRSC_ConnectCard(), 0);
  EXPECT_EQ(ZRSC_ConnectCard(), 0);
  // Switching between the two exports shows that each lets go of a connection the other one made.
  EXPECT_EQ(ZRSC_ConnectCard2(), 0);
  EXPECT_EQ(ZRSC_ConnectCard(), 0);
  ZRSC_DisconnectCard();
}
