// The record format and the command routines over a scripted channel: the
// byte-level cases that a card rarely shows.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "commands.h"
#include "records.h"

namespace {

using plat::SecureBytes;

std::string Hex(plat::ByteView b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

SecureBytes FromHex(const std::string& h) {
  SecureBytes b;
  EXPECT_TRUE(zrsc::HexToBytes(h, b)) << h;
  return b;
}

// Answers commands in turn from a script (a missing answer: transmission
// failure) and records what it was sent.
class Script : public zrsc::Channel {
 public:
  explicit Script(std::vector<std::string> answers) : answers_(answers.begin(), answers.end()) {}
  bool Transmit(plat::ByteView command, SecureBytes& answer) override {
    sent.push_back(Hex(command));
    if (answers_.empty()) return false;
    answer = FromHex(answers_.front());
    answers_.pop_front();
    return true;
  }
  std::vector<std::string> sent;

 private:
  std::deque<std::string> answers_;
};

// A record answer "70 L data" with status 90 00.
std::string Record(const std::string& data_hex, int length) {
  char l[3];
  snprintf(l, sizeof l, "%02X", length & 0xFF);
  return "70" + std::string(l) + data_hex + "9000";
}

}  // namespace

TEST(RecordFormat, AOneRecordFileCarriesFortyBytes) {
  SecureBytes payload(20, 0xAB);
  SecureBytes stream = zrsc::LayOutStream(payload, 1);
  ASSERT_EQ(stream.size(), 40u);
  Script card({"9000"});
  ASSERT_TRUE(zrsc::cmd::UpdateFile(card, "F305", 1, payload));
  // 70 28, the length 00 14, the 20 bytes and 18 zero bytes.
  EXPECT_EQ(card.sent[0], "00DC012C2A" "7028" "0014" + Hex(payload) + std::string(36, '0'));
}

TEST(RecordFormat, DerLengthsCutTheirRead) {
  struct Case {
    std::string bytes;
    size_t len;
  } cases[] = {
      {"3003020101FFFF", 5}, {"3080", 2}, {"308101FF", 4}, {"30820003AABBCC00", 7},
      {"3082FFFF00", 5},  // longer than what was read: what was read
      {"31020000", 0}, {"30", 0}, {"3084", 0}, {"308F0102030405060708090A0B0C0D0E0F", 17},
  };
  for (const auto& c : cases) EXPECT_EQ(zrsc::DerElementLength(FromHex(c.bytes)), c.len) << c.bytes;
}

TEST(Commands, SelectTakesSixtyOneAsSuccessAndFallsBackToTheApplet) {
  struct Case {
    std::vector<std::string> answers;
    bool ok;
    size_t sent;
  } cases[] = {
      {{"9000"}, true, 1}, {{"6110"}, true, 1}, {{"6A82", "9000"}, true, 2}, {{"6A82", "6A82"}, false, 2},
      {{"6A82", "6123"}, true, 2}, {{"6A82"}, false, 2}, {{"01029000"}, true, 1},
  };
  for (const auto& c : cases) {
    Script card(c.answers);
    EXPECT_EQ(zrsc::cmd::SelectFile(card, "F300", "D4106509900030"), c.ok) << c.answers[0];
    ASSERT_EQ(card.sent.size(), c.sent);
    EXPECT_EQ(card.sent[0], "00A4010002F300");
    if (c.sent == 2) {
      EXPECT_EQ(card.sent[1], "00A4040007D4106509900030");
    }
  }
  Script card2({"6A82", "9000"});
  EXPECT_TRUE(zrsc::cmd::SelectFile2(card2, "F303", "D4106509900030"));
  EXPECT_EQ(card2.sent, (std::vector<std::string>{"00A4000002F303", "00A4000007D4106509900030"}));
}

TEST(Commands, VerifyAsksAgainWithTheOtherReferenceOnlyForUnknownReferences) {
  struct Case {
    std::vector<std::string> answers;
    bool ok;
    int tries;
    size_t sent;
  } cases[] = {
      {{"6A82", "9000"}, true, -1, 2}, {{"6A88", "63C1"}, false, 1, 2}, {{"63C2"}, false, 2, 1},
      {{"6984"}, false, 0, 1},         {{"6A80"}, false, -1, 1},        {{}, false, -1, 1},
  };
  for (const auto& c : cases) {
    Script card(c.answers);
    int tries = 99;
    EXPECT_EQ(zrsc::cmd::VerifyPinWithRC(card, "123456789", tries), c.ok);
    EXPECT_EQ(tries, c.tries);
    ASSERT_EQ(card.sent.size(), c.sent);
    EXPECT_EQ(card.sent[0], "00200001083132333435363738");  // eight bytes of the PIN only
    if (c.sent == 2) {
      EXPECT_EQ(card.sent[1], "00200081083132333435363738");
    }
  }
}

TEST(Commands, LengthDrivenReadsCheckTheLengthAgainstTheFile) {
  // 1,401 bytes do not fit 28 records of 50.
  Script too_long({"70320579" "9000"});
  SecureBytes out;
  EXPECT_FALSE(zrsc::cmd::ReadFile(too_long, "F304", 28, out));
  EXPECT_EQ(too_long.sent.size(), 1u);
  // 60 bytes: record 1 gives 48, record 2 the remaining 12.
  std::string first = "003C" + std::string(96, 'A');
  std::string second = std::string(24, 'B') + std::string(76, '0');
  Script ok({"7032003C9000", Record(first, 50), Record(second, 50)});
  ASSERT_TRUE(zrsc::cmd::ReadFile(ok, "F304", 28, out));
  EXPECT_EQ(ok.sent, (std::vector<std::string>{"00B2012404", "00B2012434", "00B2022434"}));
  EXPECT_EQ(Hex(out), std::string(96, 'A') + std::string(24, 'B'));
  // A card that answers fewer bytes than its length promises gives no payload.
  Script short_answer({"7032003C9000", Record(first, 50), Record("BBBB", 50)});
  EXPECT_FALSE(zrsc::cmd::ReadFile(short_answer, "F304", 28, out));
}

TEST(Commands, CountDrivenReadsStopAtTheFirstMissingRecord) {
  std::string rec1 = "0005" "3003020101" + std::string(86, '0');
  SecureBytes out;
  Script two({Record(rec1, 50), "6A83"});
  ASSERT_TRUE(zrsc::cmd::ReadFile2(two, "F303", 30, out));
  EXPECT_EQ(Hex(out), "3003020101");  // the DER element alone
  EXPECT_EQ(two.sent.size(), 2u);
  Script none({"6A83"});
  EXPECT_FALSE(zrsc::cmd::ReadFile2(none, "F303", 30, out));
  // A first payload byte of zero is no key.
  Script zero({Record("0005" + std::string(96, '0'), 50)});
  EXPECT_FALSE(zrsc::cmd::ReadFile2(zero, "F303", 1, out));
  // An answer longer than 2,002 bytes fails the read.
  Script huge({"70FF" + std::string(4002, 'A') + "9000"});
  EXPECT_FALSE(zrsc::cmd::ReadFile2(huge, "F303", 30, out));
  // Records claiming more than the file holds fail it.
  Script over({Record(rec1, 0xFF)});
  EXPECT_FALSE(zrsc::cmd::ReadFile3(over, "F303", 1, out));
}

TEST(Commands, WritersFallBackToAppendingAndEndEarlyOnlyAsTheirRuleSays) {
  const SecureBytes key700(700, 0);
  auto script_refusing_from = [](int record, int records, bool append_ok) {
    std::vector<std::string> a;
    for (int k = 1; k <= records; ++k) a.push_back(k < record ? "9000" : "6A84");
    a.insert(a.begin() + (record - 1) + 1, append_ok ? "9000" : "6A84");
    return a;
  };
  // Deletes: 700 zero bytes in 14..16 records end after one append attempt.
  Script del(script_refusing_from(15, 16, false));
  EXPECT_TRUE(zrsc::cmd::UpdateFile3(del, "F303", 14, 16, key700, zrsc::cmd::EarlyEnd::AsDeletes));
  EXPECT_EQ(del.sent.size(), 16u);
  EXPECT_EQ(del.sent.back().substr(0, 8), "00E20018");
  // Puts: the same 700 bytes need record 15; a refused append fails the write.
  Script put(script_refusing_from(15, 16, false));
  EXPECT_FALSE(zrsc::cmd::UpdateFile3(put, "F303", 14, 16, key700, zrsc::cmd::EarlyEnd::WholePayload));
  // With the append accepted, every later record is appended.
  Script grow({"9000", "6A83", "9000", "9000"});
  EXPECT_TRUE(zrsc::cmd::UpdateFile2(grow, "F303", 3, key700));
  ASSERT_EQ(grow.sent.size(), 4u);
  EXPECT_EQ(grow.sent[1].substr(0, 8), "00DC0204");
  EXPECT_EQ(grow.sent[2].substr(0, 8), "00E20000");
  EXPECT_EQ(grow.sent[3].substr(0, 8), "00E20000");
  // A minimum above the maximum fails at once; a failed transmission fails.
  Script unused({});
  EXPECT_FALSE(zrsc::cmd::UpdateFile3(unused, "F303", 17, 16, key700, zrsc::cmd::EarlyEnd::AsDeletes));
  EXPECT_TRUE(unused.sent.empty());
  EXPECT_FALSE(zrsc::cmd::UpdateFile(unused, "F303", 14, key700));
}

TEST(Commands, GetDataStopsAtAZeroByteAndAtLe) {
  SecureBytes out;
  Script card({"4E424B009000", "41424344459000", "6A88"});
  ASSERT_TRUE(zrsc::cmd::GetData(card, 0x01, 0x21, 3, out));
  EXPECT_EQ(Hex(out), "4E424B");
  ASSERT_TRUE(zrsc::cmd::GetData(card, 0x01, 0x11, 3, out));
  EXPECT_EQ(Hex(out), "414243");
  EXPECT_FALSE(zrsc::cmd::GetData(card, 0x01, 0x21, 3, out));
  EXPECT_EQ(card.sent[0], "00CA012103");
}
