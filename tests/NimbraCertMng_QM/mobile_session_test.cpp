// The phone session tables: the key rule, the default row, look-ups and clears,
// with the utility library's double answering process id and decoding.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "machine_fixture.h"

namespace {

namespace fs = std::filesystem;

// Drives the two phone session tables, kind 9 and kind 10, through their store, look-up, read and
// clear functions. A text split at "&" gives the key and up to four data columns, and the flags
// choose the table and whether the default row is written. SetUp empties both tables, because they
// outlive a test, and installs a fake utility library that reports process id 1234 and decodes
// coded keys. Field reads one column back and returns "<fail>" when the read is refused, which
// keeps that apart from an empty column.
class SessionTables : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine;

  void SetUp() override {
    ClearMPhoneData(nullptr, 9);
    ClearMPhoneData(nullptr, 10);
    fs::path to = machine.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUtil_QM.so");
    fs::create_directories(to.parent_path());
    // copy_file without an overwrite option fails if the target exists, so this relies on every
    // test starting with a fresh machine.
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUtil_QM.so", to);
    setenv("NIMBRA_FAKE_ZRQV_GetCurrentProcessId", "1234", 1);
  }
  void TearDown() override {
    for (const char* v : {"NIMBRA_FAKE_ZRQV_GetCurrentProcessId", "NIMBRA_FAKE_ZRQV_GetDecPidStr",
                          "NIMBRA_FAKE_ZRQV_GetDecPidStr_OUT"})
      unsetenv(v);
  }
  static std::string Field(const char* key, int field, int kind) {
    char out[1024] = "untouched";
    if (GetMPhoneData(key, field, out, sizeof out, kind) != 0) return "<fail>";
    return out;
  }
};

TEST_F(SessionTables, AnAddressGetsTheProcessIdAndIsFoundByItsBareForm) {
  ASSERT_EQ(SetMPhoneDataEx("10.1.1.1:443&a&b&c&hello", 0x10), 0);
  // The caller looks up the bare address although the row is stored with the process id appended;
  // the same rule is applied to the key on both sides.
  EXPECT_EQ(GetMPhoneDataIndex("10.1.1.1:443", 9), 0);
  EXPECT_EQ(GetMPhoneDataIndex("10.1.1.1:443", 10), -1);
  EXPECT_EQ(Field("10.1.1.1:443", 4, 9), "hello");
  EXPECT_EQ(Field("10.1.1.1:443", 1, 9), "a");
  EXPECT_EQ(Field("10.1.1.1:443", 3, 9), "c");
  EXPECT_EQ(Field("10.1.1.1:443", 5, 9), "<fail>");
  EXPECT_STREQ(GetMPhoneMsg("10.1.1.1:443", 9), "hello");
  EXPECT_EQ(GetMPhoneMsg("10.1.1.1:443", 10), nullptr);
  // Stored with the id: the full form of another process does not match.
  EXPECT_EQ(GetMPhoneDataIndex("10.1.1.1:443:1234:x", 9), -1);
}

TEST_F(SessionTables, KeysFollowTheKeyRule) {
  struct Case {
    const char* text;
    int flags;
    const char* lookup;
    int kind;
    int row;
  } cases[] = {
      {"a:b:c:d&x", 0x10, "A:B:C:D", 9, 0},            // four parts: kept as they are, case ignored
      {"HOST&x", 0x20, "host", 10, 0},                  // relay table
      {"h&x", 0x30, "h", 9, 0},                         // 0x30 goes to the kind-9 table only
      {"ignored&x", 0x11, "127.0.0.0", 9, 1},           // flag 1: the default row
      {"ignored&x", 0x21, "127.0.0.0", 10, 1},
  };
  for (const Case& c : cases) {
    ClearMPhoneData(nullptr, 9);
    ClearMPhoneData(nullptr, 10);
    ASSERT_EQ(SetMPhoneDataEx(c.text, c.flags), 0) << c.text;
    EXPECT_EQ(GetMPhoneDataIndex(c.lookup, c.kind), c.row) << c.text;
    // 19 - kind swaps 9 and 10, so each case also proves that the other table got nothing, even
    // for flag 0x30.
    EXPECT_EQ(GetMPhoneDataIndex(c.lookup, 19 - c.kind), -1) << c.text;
  }
}

// Flag 1 only selects the default row; without 0x10 or 0x20 there is no table to put it in. The
// call still reports success, so a return of 0 does not prove that a row exists.
TEST_F(SessionTables, NothingIsStoredWithoutATableFlag) {
  EXPECT_EQ(SetMPhoneDataEx("h&x", 0), 0);
  EXPECT_EQ(SetMPhoneDataEx("h&x", 1), 0);
  EXPECT_EQ(GetMPhoneDataIndex("h", 9), -1);
  EXPECT_EQ(GetMPhoneDataIndex("127.0.0.0", 9), -1);
  EXPECT_EQ(SetMPhoneDataEx(nullptr, 0x10), -1);
}

TEST_F(SessionTables, ACodedKeyIsDecodedAndAFailedOrEmptyDecodeFailsTheCall) {
  setenv("NIMBRA_FAKE_ZRQV_GetDecPidStr_OUT", "10.2.2.2:80:99:7", 1);
  // A leading ";;" marks a coded key. The decoded text has four parts already, so it becomes the
  // key as it stands and no process id is added.
  ASSERT_EQ(SetMPhoneDataEx(";;QUJD&d&e&f&coded", 0x10), 0);
  EXPECT_EQ(Field("10.2.2.2:80:99:7", 4, 9), "coded");

  // The decoder now reports failure, and the store must fail with it instead of keeping the coded
  // text as a key.
  setenv("NIMBRA_FAKE_ZRQV_GetDecPidStr", "-1", 1);
  EXPECT_EQ(SetMPhoneDataEx(";;bad&d", 0x10), -1);
  unsetenv("NIMBRA_FAKE_ZRQV_GetDecPidStr");
  setenv("NIMBRA_FAKE_ZRQV_GetDecPidStr_OUT", "", 1);
  EXPECT_EQ(SetMPhoneDataEx(";;&d", 0x10), -1) << "an empty key must not be stored";
  EXPECT_EQ(Field("10.2.2.2:80:99:7", 4, 9), "coded") << "a failed call leaves the row";
}

TEST_F(SessionTables, ACodedKeyFailsWithoutTheUtilityLibrary) {
  fs::remove(machine.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUtil_QM.so"));
  EXPECT_EQ(SetMPhoneDataEx(";;QUJD&d", 0x10), -1);
  // Without the library the process id reads 0.
  ASSERT_EQ(SetMPhoneDataEx("h&d", 0x10), 0);
  EXPECT_EQ(GetMPhoneDataIndex("h:0:x:y", 9), -1);
  EXPECT_EQ(GetMPhoneDataIndex("h", 9), 0);
}

TEST_F(SessionTables, AKeyTooLongForTheAddressColumnIsRefusedNotCut) {
  // 122 characters plus the five of ":1234" make 127, the longest key accepted; one more gives 128
  // and is refused. Cutting it instead would let two long addresses end up with the same key.
  std::string fits(127 - 5, 'k');  // with ":1234"
  ASSERT_EQ(SetMPhoneDataEx((fits + "&a").c_str(), 0x10), 0);
  EXPECT_EQ(GetMPhoneDataIndex(fits.c_str(), 9), 0);
  std::string tooLong = fits + "k";
  EXPECT_EQ(SetMPhoneDataEx((tooLong + "&b").c_str(), 0x10), -1);
  EXPECT_EQ(GetMPhoneDataIndex(tooLong.c_str(), 9), -1);
  // The refused store must not disturb the row that was already there.
  EXPECT_EQ(Field(fits.c_str(), 1, 9), "a");
}

TEST_F(SessionTables, DataIsCutToItsColumnAndReadBackWithinTheCallersSize) {
  std::string big(2000, 'm');
  ASSERT_EQ(SetMPhoneDataEx(("h&" + std::string(300, 'a') + "&b&c&" + big + "&more").c_str(), 0x20), 0);
  // Data, unlike the key, is cut silently: 300 characters become 127 in column 1, and 2000 become
  // 1023 in column 4. The part after the fourth is dropped.
  EXPECT_EQ(Field("h", 1, 10), std::string(127, 'a'));
  EXPECT_EQ(Field("h", 4, 10), std::string(1023, 'm'));
  char small[8];
  std::memset(small, 'Z', sizeof small);
  ASSERT_EQ(GetMPhoneData("h", 2, small, 4, 10), 0);
  EXPECT_STREQ(small, "b");
  ASSERT_EQ(GetMPhoneData("h", 4, small, 4, 10), 0);
  // The caller's size includes the terminator, so a size of 4 yields three characters and a zero,
  // and the fifth byte keeps its 'Z'.
  EXPECT_EQ(std::string(small, 4), std::string("mmm\0", 4));
  EXPECT_EQ(small[4], 'Z');
  EXPECT_EQ(GetMPhoneData("h", 4, small, 0, 10), -1);
  EXPECT_EQ(GetMPhoneData(nullptr, 4, small, 4, 10), -1);
  EXPECT_EQ(GetMPhoneData("h", 4, nullptr, 4, 10), -1);
  std::memset(small, 'Z', sizeof small);
  // An unknown kind returns 0 like a successful read, so a caller cannot tell from the result that
  // its buffer was never written.
  EXPECT_EQ(GetMPhoneData("h", 4, small, 4, 3), 0);
  EXPECT_EQ(small[0], 'Z') << "another kind copies nothing";
}

TEST_F(SessionTables, MissingPartsLeaveTheirColumnsEmpty) {
  ASSERT_EQ(SetMPhoneDataEx("h&a&b&c&first", 0x10), 0);
  // Storing under an existing key replaces the whole row. If columns without a new part kept their
  // old text, "first" would still be read as the message.
  ASSERT_EQ(SetMPhoneDataEx("h&only", 0x10), 0);
  EXPECT_EQ(Field("h", 1, 9), "only");
  EXPECT_EQ(Field("h", 2, 9), "");
  EXPECT_EQ(Field("h", 4, 9), "");
}

TEST_F(SessionTables, ClearsTakeOneRowOrTheWholeTable) {
  ASSERT_EQ(SetMPhoneDataEx("x&d", 0x11), 0);
  ASSERT_EQ(SetMPhoneDataEx("h&a", 0x10), 0);
  ASSERT_EQ(SetMPhoneDataEx("r&a", 0x20), 0);
  // Clearing a key that is not in the table succeeds and changes nothing; the clear below ignores
  // case like the look-ups do.
  EXPECT_EQ(ClearMPhoneData("other", 9), 0);
  EXPECT_EQ(GetMPhoneDataIndex("h", 9), 0);
  EXPECT_EQ(ClearMPhoneData("H", 9), 0);
  EXPECT_EQ(GetMPhoneDataIndex("h", 9), -1);
  // The default row sits at index 1, apart from the session's row, so removing the session by key
  // leaves it in place.
  EXPECT_EQ(GetMPhoneDataIndex("127.0.0.0", 9), 1);
  EXPECT_EQ(ClearMPhoneData("", 9), 0);
  EXPECT_EQ(GetMPhoneDataIndex("127.0.0.0", 9), -1) << "the default row goes too";
  EXPECT_EQ(GetMPhoneDataIndex("r", 10), 0) << "the other kind stays";
}

}  // namespace
