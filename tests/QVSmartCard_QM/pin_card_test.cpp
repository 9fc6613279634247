// PIN verification, the built-in PIN of the marked card kind, and the card
// queries, through a real pcscd.
#include <plat/registry.h>

#include <cstring>

#include "card_fixture.h"
#include "free_check.h"
#include "pcsc.h"
#include "pin.h"

using namespace zrsc_test;

namespace {
// Connects reader r of the rig as the connect exports do.
void ConnectTo(PcscRig& rig, int r) {
  ASSERT_TRUE(zrsc::pcsc::LoadLibrary());
  ASSERT_TRUE(zrsc::pcsc::ConnectReader(rig.Reader(r)));
  zrsc::ReadAtrAndKind();
}
}  // namespace

// One card per case, since a wrong PIN changes the card's counter. The three names give six
// readers, of which five hold a card.
TEST_F(CardTest, VerifyWithTriesReportsWhatTheCardAnswers) {
  struct Case {
    const char* what;
    std::string extra;  // the card's VERIFY behaviour
    const char* pin;
    int rc, tries;
  } cases[] = {
      {"accepted", "", "1234", 0, -1},
      {"63 C3", "verify_answer 63C3", "1234", ZRSC_ERR_CARD_ACCESS_DENIED, 3},
      {"wrong PIN counts down", "", "9999", ZRSC_ERR_CARD_ACCESS_DENIED, 2},
      {"69 84 blocked", "verify_answer 6984", "1234", ZRSC_ERR_CARD_ACCESS_DENIED, 0},
      {"6A 80 leaves -1", "verify_answer 6A80", "1234", ZRSC_ERR_CARD_ACCESS_DENIED, -1},
  };
  std::string config;
  for (size_t i = 0; i < std::size(cases); ++i) {
    PkiCard c;
    // The rig replaces the placeholder with the reader's port, so case i sits in reader i.
    c.reader = "{R" + std::to_string(i) + "}";
    if (!cases[i].extra.empty()) c.extra = {cases[i].extra};
    config += c.Config();
  }
  PcscRig& rig = Rig(config, int(std::size(cases)), {"Pin A", "Pin B", "Pin C"});
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    ConnectTo(rig, int(i));
    // No case expects 55, so the check below also proves that tries is written on success and on
    // failure.
    int tries = 55;
    EXPECT_EQ(ZRSC_VerifyPinWithRC(cases[i].pin, &tries), cases[i].rc);
    EXPECT_EQ(tries, cases[i].tries);
    zrsc::pcsc::Disconnect();
  }
}

TEST_F(CardTest, VerifySendsThePinInEightBytesAndRetriesWithTheOtherReference) {
  PkiCard card;
  // The card knows reference 81 only, so the first VERIFY, with 01, must fail and the second
  // succeed.
  card.extra = {"verify_p2 81"};
  PcscRig& rig = Connected(card);
  ASSERT_EQ(ZRSC_VerifyPin("1234"), 0);
  auto verifies = WithPrefix(rig.Apdus(), "0020");
  ASSERT_EQ(verifies.size(), 2u);
  // Reads as header 00 20 00 01, length 08, then 31 32 33 34 for "1234" and four zero bytes up to
  // eight.
  EXPECT_EQ(verifies[0], "00200001083132333400000000");  // 6A 88: the card knows no such reference
  EXPECT_EQ(verifies[1], "00200081083132333400000000");
  EXPECT_EQ(rig.Apdus().front(), "00A4010002F300");      // kinds but 1 select first
  EXPECT_EQ(ZRSC_VerifyPin("123456789"), -1);            // nine characters are refused unsent
  // Still the two from before: the refused PIN added no command.
  EXPECT_EQ(WithPrefix(rig.Apdus(), "0020").size(), 2u);
}

// The order of commands depends on the kind taken from the ATR: kind 1 gets VERIFY first and the
// selection after it. The second card carries only the court directory, and verifying must succeed
// there too.
TEST_F(CardTest, KindOneVerifiesBeforeSelectingAndOtherKindsFallBackToTheCourtDirectory) {
  PkiCard kind1;
  kind1.atr = AtrOfKind(1);
  PkiCard court_only;
  court_only.reader = "{R1}";
  court_only.npki = false;
  court_only.court = true;
  PcscRig& rig = Rig(kind1.Config() + court_only.Config(), 2);
  ConnectTo(rig, 0);
  // Drops anything sent while connecting, so apdus[0] is the first command of ZRSC_VerifyPin.
  rig.ClearTrace();
  EXPECT_EQ(ZRSC_VerifyPin("1234"), 0);
  auto apdus = rig.Apdus(0);
  ASSERT_GE(apdus.size(), 2u);
  EXPECT_EQ(apdus[0].substr(0, 4), "0020");
  EXPECT_EQ(apdus[1], "00A4010002F300");
  zrsc::pcsc::Disconnect();
  ConnectTo(rig, 1);
  EXPECT_EQ(ZRSC_VerifyPin("1234"), 0);
  zrsc::pcsc::Disconnect();
}

// A refused value, here one of nine characters, leaves the stored PIN as it was. An empty string
// is accepted and clears it, whereas null is refused.
TEST_F(CardTest, SetPasswordKeepsAtMostEightCharacters) {
  ASSERT_EQ(ZRSC_SetPassword("abcdefgh"), 0);
  EXPECT_EQ(zrsc::CurrentPin(), "abcdefgh");
  EXPECT_EQ(ZRSC_SetPassword("123456789"), -1);
  EXPECT_EQ(zrsc::CurrentPin(), "abcdefgh");
  EXPECT_EQ(ZRSC_SetPassword("12"), 0);
  EXPECT_EQ(zrsc::CurrentPin(), "12");
  EXPECT_EQ(ZRSC_SetPassword(""), 0);
  EXPECT_EQ(zrsc::CurrentPin(), "");
  EXPECT_EQ(ZRSC_SetPassword(nullptr), -1);
}

// The marker is the three-byte answer to data object 0121. The second card differs in the last
// byte (4C for 4B) and the third returns only two bytes, so both must be refused.
TEST_F(CardTest, TheMarkedCardKindGetsTheBuiltInPinFromItsSetting) {
  PkiCard marked, other, short_answer;
  marked.extra = {"getdata 0121 4E424B"};
  other.reader = "{R1}";
  other.extra = {"getdata 0121 4E424C"};
  short_answer.reader = "{R2}";
  short_answer.extra = {"getdata 0121 4E42"};
  PcscRig& rig = Rig(marked.Config() + other.Config() + short_answer.Config(), 3, {"Mark A", "Mark B"});
  char out[16] = {};
  ConnectTo(rig, 0);
  rig.ClearTrace();
  ASSERT_TRUE(zrsc::TakeBuiltInPin(out));
  EXPECT_STREQ(out, "k-Vari37");
  EXPECT_EQ(zrsc::CurrentPin(), "k-Vari37");
  // Exactly one command after the clear: GET DATA for 0121 asking for 3 bytes.
  EXPECT_EQ(rig.Apdus(0), std::vector<std::string>{"00CA012103"});
  // The machine's setting replaces the default.
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\TarvokWeb\\ICCard", &key), 0);
  const char value[] = "x-Test12";
  // The size counts the terminator, as REG_SZ data should: eight characters are written as 9
  // bytes.
  ASSERT_EQ(RegSetValueExA(key, "BuiltInPin", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value), 0);
  RegCloseKey(key);
  // Same connection as before, so the default handed out by the first call must not have been
  // kept.
  ASSERT_TRUE(zrsc::TakeBuiltInPin(out));
  EXPECT_STREQ(out, "x-Test12");
  zrsc::pcsc::Disconnect();
  for (int r : {1, 2}) {
    ConnectTo(rig, r);
    // A visible filler shows that a refusal leaves the caller's buffer alone.
    std::strcpy(out, "untouched");
    EXPECT_FALSE(zrsc::TakeBuiltInPin(out)) << r;
    EXPECT_STREQ(out, "untouched");
    zrsc::pcsc::Disconnect();
  }
  EXPECT_FALSE(zrsc::TakeBuiltInPin(out));  // no card
}

TEST_F(CardTest, NoFreedBlockKeepsThePinAfterVerifyingAndCounting) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator owns free()";
  static const char kSecret[] = "Zq7#pN2x";
  PkiCard card;
  card.pin = kSecret;
  card.key = Der(300, 1);
  card.cert = Der(500, 2);
  PcscRig& rig = Connected(card, kSecret);
  {
    // The checker lives only in this block. The card description holds the PIN too, but it is set
    // up before the block and destroyed after it, so the test's own copy isn't counted.
    nimbra::test::FreeChecker check(kSecret);
    EXPECT_EQ(ZRSC_SetPassword(kSecret), 0);
    EXPECT_EQ(ZRSC_VerifyPin(kSecret), 0);
    int tries = 0;
    EXPECT_EQ(ZRSC_VerifyPinWithRC(kSecret, &tries), 0);
    int count = 0;
    EXPECT_EQ(ZRSC_GetCertListNumber(&count), 0);
    EXPECT_EQ(count, 1);
    // Clears the stored PIN while the checker is still watching, so a block released by that is
    // examined as well.
    EXPECT_EQ(ZRSC_SetPassword(""), 0);
    EXPECT_EQ(check.hits(), 0u) << "a freed block of " << check.first_hit_size() << " bytes held the PIN";
  }
  // One more than the two explicit verify calls: counting the certificates verifies the PIN too.
  EXPECT_EQ(WithPrefix(rig.Apdus(), "0020").size(), 3u);
}

// The flag is 1 for npki, 2 for gpki, 3 for both and 4 for neither. CheckICCARD accepts the first
// three and answers a read error for 4. The identify query succeeds only on the card that has that
// option set.
TEST_F(CardTest, AppletQueriesTellWhichApplicationsACardCarries) {
  PkiCard npki, gpki, both, none, identify, select61;
  gpki.reader = "{R1}";
  gpki.npki = false;
  gpki.gpki = true;
  both.reader = "{R2}";
  both.gpki = true;
  none.reader = "{R3}";
  none.npki = false;
  identify.reader = "{R4}";
  identify.identify = true;
  select61.reader = "{R5}";
  select61.npki = false;
  // This card answers the selection with 61 10 (16 bytes waiting) instead of 90 00. That has to
  // count as found, hence flag 1 in the table.
  select61.extra = {"applet D4106509900030 6110"};
  PcscRig& rig = Rig(npki.Config() + gpki.Config() + both.Config() + none.Config() + identify.Config() + select61.Config(),
                     6, {"Applet A", "Applet B", "Applet C"});
  struct Case {
    int reader, flag, check, identify;
  } cases[] = {
      {0, 1, 0, ZRSC_ERR_CARD_READ_ERROR}, {1, 2, 0, ZRSC_ERR_CARD_READ_ERROR}, {2, 3, 0, ZRSC_ERR_CARD_READ_ERROR},
      {3, 4, ZRSC_ERR_CARD_READ_ERROR, ZRSC_ERR_CARD_READ_ERROR}, {4, 1, 0, 0}, {5, 1, 0, ZRSC_ERR_CARD_READ_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader);
    ConnectTo(rig, c.reader);
    int flag = 0;
    EXPECT_EQ(ZRSC_Determine_ICCard_Applet(&flag), 0);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(CheckICCARD(), c.check);
    EXPECT_EQ(ZRSC_CheckSCardIndentifyInfo(), c.identify);
    zrsc::pcsc::Disconnect();
  }
  // Without a card the selections fail: certflag 4.
  ConnectTo(rig, 0);
  // Pulled after connecting, so the query runs on a connection whose card has gone. It still
  // returns 0 and reports the absence through the flag.
  ASSERT_TRUE(rig.Pull(0));
  int flag = 0;
  EXPECT_EQ(ZRSC_Determine_ICCard_Applet(&flag), 0);
  EXPECT_EQ(flag, 4);
}

// The card is set up without the npki application, so flag 1 can only come from the kind in its
// ATR. The empty trace confirms that neither connecting nor asking sent a command.
TEST_F(CardTest, AKindOneCardIsAnNpkiCardWithoutAsking) {
  PkiCard card;
  card.atr = AtrOfKind(1);
  card.npki = false;
  PcscRig& rig = Connected(card);
  int flag = 0;
  EXPECT_EQ(ZRSC_Determine_ICCard_Applet(&flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_TRUE(rig.Apdus().empty());
}

TEST_F(CardTest, CspNameComesFromTheInformationApplet) {
  // 14-byte answers: bit 0 of byte 3; longer ones: bits 0 and 1 of byte 26.
  std::string info30(60, '0');
  struct Case {
    std::string response;
    int rc;
    const char* name;
  } cases[] = {
      {"0000000100000000000000009000", 0, "Shinhwa Smart Card CSP v2.5"},
      {"0000000200000000000000009000", 0, "untouched"},
      {info30.substr(0, 52) + "02" + "0000009000", 0, "Keycorp CSP"},
      {info30.substr(0, 52) + "03" + "0000009000", 0, "Shinhwa Smart Card CSP v2.5"},
      {info30.substr(0, 52) + "00" + "0000009000", -1, "untouched"},
      {"", ZRSC_ERR_CARD_READ_ERROR, "untouched"},
  };
  std::string config;
  for (size_t i = 0; i < std::size(cases); ++i) {
    config += "card {R" + std::to_string(i) + "} " + AtrOfKind(2) + "\n";
    // No applet line for this card, so the selection fails and the call ends in a read error.
    if (cases[i].response.empty()) continue;
    size_t len = cases[i].response.size() / 2;
    char waiting[8];
    // The selection announces the length of the answer: 14 bytes give 610E, 32 bytes give 6120.
    snprintf(waiting, sizeof waiting, "61%02X", unsigned(len & 0xFF));
    config += "applet D4106509900050 " + std::string(waiting) + "\nresponse " + cases[i].response + "\n";
  }
  PcscRig& rig = Rig(config, int(std::size(cases)), {"Csp A", "Csp B", "Csp C"});
  // The first reader holding a card answers: each case pulls the one before.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    char name[64] = "untouched";
    // The trace is emptied per case so that one GET RESPONSE, and no older one, is found below.
    rig.ClearTrace();
    EXPECT_EQ(GetCSPProviderName(name), cases[i].rc);
    EXPECT_STREQ(name, cases[i].name);
    if (!cases[i].response.empty()) {
      auto resp = WithPrefix(rig.Apdus(int(i)), "00C0");
      ASSERT_EQ(resp.size(), 1u);
      char want[32];
      // The length asked for must be the one announced: 00C000000E for 14 bytes, 00C0000020 for
      // 32.
      snprintf(want, sizeof want, "00C00000%02X", unsigned(cases[i].response.size() / 2 & 0xFF));
      EXPECT_EQ(resp[0], want);
    }
    ASSERT_TRUE(rig.Pull(int(i)));
  }
  char name[64] = "untouched";
  // The loop has pulled the last card, so there is nothing left to connect to.
  EXPECT_EQ(GetCSPProviderName(name), ZRSC_ERR_CONNECT_FAIL);
}

TEST_F(CardTest, TheHsmSerialIsReadFromTheReaderWithItsName) {
  std::string config = "card {R0} " + AtrOfKind(2) + "\ngetdata 0111 30313233343536373839414243444546\n" +
                       "card {R2} " + AtrOfKind(2) + "\ngetdata 0111 464646\n";
  // Each entry has two readers, so {R2} is the first reader of the second name. Both entries hold
  // a card that answers object 0111, and only the reader's name tells them apart.
  PcscRig& rig = Rig(config, 2, {"Samsung ElectronicsCo., Ltd S3FC9UB USB Smart Card II", "Other Reader"});
  char buf[17] = {};
  char* p = buf;
  ASSERT_EQ(ZRSC_ReadSerialFromTarvokHSM(&p), 0);
  EXPECT_STREQ(buf, "0123456789ABCDEF");
  // The last byte, 10, asks for 16 bytes; with the terminator they just fit the 17 of buf.
  EXPECT_EQ(rig.Apdus(0), std::vector<std::string>{"00CA011110"});
  EXPECT_TRUE(rig.Apdus(2).empty());
  ASSERT_TRUE(rig.Pull(0));
  std::memset(buf, 0, sizeof buf);
  // The card in the other reader is still present, yet its serial must not be taken instead.
  EXPECT_EQ(ZRSC_ReadSerialFromTarvokHSM(&p), -1);
  EXPECT_STREQ(buf, "");
}
