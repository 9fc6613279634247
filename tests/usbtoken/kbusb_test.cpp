// The memory token against its driver double over an 8 KiB image: the layout
// cross-checked with the openssl CLI, listings, writes, deletes, the PIN
// change and initialisation, and that a failure leaves the token as it was.
#include <plat/fs.h>
#include <plat/module.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstring>
#include <memory>

#include "free_check.h"
#include "token_fixture.h"
#include "usb/kbusb.h"

namespace usbtest {
namespace {

using namespace certmng;
using plat::testop::Operator;
using plat::testop::Win;

constexpr char kPin[] = "pin-7f3a9c2e";
const std::string kSubject = kUserSubject;

// Looks at all 24 bytes instead of stopping at the first zero, so characters left behind a
// terminator count as a PIN that was not wiped.
bool PinBufferIsZero() {
  const char* p = kbusb::PinBuffer();
  for (int i = 0; i < 24; ++i)
    if (p[i]) return false;
  return true;
}

// Tests build an image with MakeToken or Blank, call the ZRQV functions and judge by three things:
// the result with its code and text, the driver double's call log, and the raw bytes from Memory.
// Comparing the whole image before and after shows that a failed call changed nothing.
class MemoryToken : public TokenMachine {
 public:
  // Plain pattern bytes: the tests compare the key byte for byte and nothing here parses it. Its
  // length matters, because the two length bytes checked below are worked out from 300.
  Bytes key = PatternBytes(300, 0x31);
  std::unique_ptr<USBTokenCertList> list = std::make_unique<USBTokenCertList>();
  int code = 0;
  char text[1024] = "";

  void SetUp() override {
    TokenMachine::SetUp();
    // The user's signing certificate of the process's one test CA, shared by
    // every suite here.
    ASSERT_FALSE(cert().empty()) << "the test CA could not issue the user's certificate";
    std::memset(list.get(), 0, sizeof *list);
    PlaceDriver();
    PlaceDoubles();
  }
  void TearDown() override {
    EXPECT_TRUE(PinBufferIsZero()) << "the PIN buffer is zeroed after every operation";
    TokenMachine::TearDown();
  }
  const Bytes& cert() const { return UserCert(0).der; }
  void MakeToken(const std::string& pin = kPin) { MakeTokenWithOpenssl(*this, tmp.path(), pin, cert(), key); }
  // A listing appends to the list and does not clear it, so a test that lists twice and looks at
  // entry 0 has to set nCount back to 0 first.
  int ListWith(const char* pin) { return ZRQV_GetCertKeysFromKBUSB(list.get(), pin, &code, text); }
};

TEST_F(MemoryToken, ATokenMadeWithOpensslListsThroughOurs) {
  MakeToken();
  ASSERT_EQ(ListWith(kPin), 0) << code << " " << text;
  ASSERT_EQ(list->nCount, 1);
  EXPECT_NE(std::string(list->szSubjectDN[0]).find("Hong Gildong"), std::string::npos) << list->szSubjectDN[0];
  EXPECT_NE(std::string(list->szIssuerDN[0]).find("yessignCA Class 1"), std::string::npos);
  EXPECT_EQ(Bytes(list->certDER[0], list->certDER[0] + list->nCertLen[0]), cert());
  EXPECT_EQ(Bytes(list->keyDER[0], list->keyDER[0] + list->nKeyLen[0]), key);
  EXPECT_STREQ(list->szTokenPIN[0], kPin);
  EXPECT_STREQ(list->szPolicy[0], "1.2.410.200005.1.1.1");
  EXPECT_EQ(std::strlen(list->szExpireDate[0]), 10u) << list->szExpireDate[0];
  EXPECT_EQ(CountCalls("UsbKey_Close"), 1);
}

TEST_F(MemoryToken, OurRecordsDecryptWithOpenssl) {
  Blank();
  char pin[24] = "1234abcd";
  ASSERT_EQ(ZRQV_Initialize_KBUSB(0, pin, &code, text), 0) << code;
  ASSERT_EQ(ZRQV_PutCertKeyToKBUSB(cert().data(), static_cast<int>(cert().size()), key.data(),
                                   static_cast<int>(key.size()), nullptr, 0, nullptr, 0, 1, pin, &code, text),
            0)
      << code << " " << text;
  Bytes mem = Memory();
  // The PIN record at 3300 is the SHA-1 of the PIN's characters without the terminator, here the 8
  // bytes of 1234abcd. The hash is 20 bytes, so the record with its two length bytes takes 22.
  EXPECT_EQ(ReadRecord(mem, 3300), OpensslSha1(tmp.path(), Bytes(pin, pin + 8)));
  OpensslKey k = OpensslRecordKey(tmp.path(), pin);
  EXPECT_EQ(OpensslSeed(tmp.path(), false, k, ReadRecord(mem, 5000)), cert());
  EXPECT_EQ(OpensslSeed(tmp.path(), false, k, ReadRecord(mem, 4000)), key);
  // Lengths are two bytes, big-endian: 300 bytes encrypt to 304 = 0x0130.
  EXPECT_EQ(Slice(mem, 4000, 2), (Bytes{0x01, 0x30}));
}

struct ListCase {
  const char* name;
  bool filtered;
  const char* pin;
  std::function<void(MemoryToken&)> arrange;
  int result, code, items;
  friend void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }
};

class MemoryTokenListing : public MemoryToken, public ::testing::WithParamInterface<ListCase> {};

TEST_P(MemoryTokenListing, GivesItsResultAndCode) {
  const ListCase& c = GetParam();
  MakeToken();
  if (c.arrange) c.arrange(*this);
  int r = c.filtered ? ZRQV_GetAcceptableCertKeysFromKBUSB(1, nullptr, "yessignCA", list.get(), c.pin, &code, text)
                     : ListWith(c.pin);
  EXPECT_EQ(r, c.result);
  EXPECT_EQ(code, c.code) << text;
  EXPECT_EQ(list->nCount, c.items);
}

// Results and codes are separate: a wrong PIN sets -400 both times, but the plain listing returns
// -1 and the filtered one -2. A cancelled dialog and a certificate the filter refuses are
// successes with no entry. The poked lengths are big-endian, so 0x0F 0xA0 is 4000, and 5000 + 2 +
// 4000 = 9002 would run past the 8192 bytes; 0x0C 0x79 is 3193, which from 4000 would run far into
// the certificate record.
const ListCase kListCases[] = {
    {"WrongPinFails", false, "0000", nullptr, -1, -400, 0},
    {"WrongPinInTheFilteredListingIsMinusTwo", true, "0000", nullptr, -2, -400, 0},
    {"ACertificateClaiming4000BytesFails", false, kPin, [](MemoryToken& t) { t.Poke(5000, {0x0F, 0xA0}); }, -1,
     -414, 0},
    {"AKeyRecordOf3193BytesIsNoKey", false, kPin, [](MemoryToken& t) { t.Poke(4000, {0x0C, 0x79}); }, -1, -414, 0},
    {"AnEmptyTokenHasNoCertificate", false, kPin, [](MemoryToken& t) { t.Poke(5000, {0, 0}); }, -1, -414, 0},
    {"NoTokenPluggedIn", false, kPin, [](MemoryToken& t) { fs::remove(t.image); }, -1, -413, 0},
    {"ATokenNotReady", false, kPin, [](MemoryToken& t) { t.Script("KOOKUSB_NOT_READY", "1"); }, -1, -413, 0},
    {"NoDriver", false, kPin,
     [](MemoryToken& t) { fs::remove(t.machine.Host("C:\\Windows\\system32\\libKOOKUSBXP.so")); }, -1, -412, 0},
    {"ACancelledDialogAddsNothing", false, nullptr, nullptr, 0, 0, 0},
    {"ThePinFromTheDialog", false, "",
     [](MemoryToken& t) {
       t.Script("ZRGUI_Get_PWD_Single", "1");
       t.Script("ZRGUI_Get_PWD_Single_OUT", kPin);
     },
     0, 0, 1},
    {"ACertificateTheFilterRefusesAddsNothing", true, kPin,
     [](MemoryToken& t) { t.Script("ZRQV_IsAcceptableCert", "0"); }, 0, 0, 0},
    {"AFullListTakesNoMore", false, kPin, [](MemoryToken& t) { t.list->nCount = 4; }, -1, -415, 4},
};
INSTANTIATE_TEST_SUITE_P(Cases, MemoryTokenListing, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemoryToken, AMissingDriverIsNamedInTheText) {
  fs::remove(machine.Host("C:\\Windows\\system32\\libKOOKUSBXP.so"));
  EXPECT_EQ(ZRQV_IsKBUSBAvailable(), 0);
  EXPECT_EQ(ListWith(kPin), -1);
  EXPECT_STREQ(text, "The token driver cannot be loaded: KOOKUSBXP.DLL");
}

// The driver counts only from the system folder: one of its name in a folder
// a page or download can fill (the current folder, here the user's temp
// folder) never runs, loaded by the search or already held by the process.
TEST_F(MemoryToken, ADriverOfTheNameInTheCurrentFolderNeverRuns) {
  MakeToken();
  fs::remove(machine.Host("C:\\Windows\\system32\\libKOOKUSBXP.so"));
  const std::string temp = "C:\\Documents and Settings\\user\\Local Settings\\Temp";
  Place("libfake_KOOKUSBXP.so", temp, "libKOOKUSBXP.so");
  // The current directory belongs to the whole process, so it is saved here and set back at the
  // end; otherwise later tests would run from the temp folder.
  char before[MAX_PATH] = {};
  ASSERT_GT(GetCurrentDirectoryA(sizeof before, before), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(temp.c_str()));
  EXPECT_EQ(ZRQV_IsKBUSBAvailable(), 0);
  // Loading by full path puts a module of the driver's name into the process, so a lookup by bare
  // name could now find it. The non-zero handle also proves that the copy is loadable, so the 0
  // from the availability call is a decision and not the effect of a broken file.
  HMODULE planted = LoadLibraryA((temp + "\\KOOKUSBXP.DLL").c_str());
  EXPECT_NE(planted, HMODULE{0});
  EXPECT_EQ(ZRQV_IsKBUSBAvailable(), 0);
  EXPECT_EQ(CountCalls("UsbKey_Find"), 0);
  EXPECT_TRUE(FreeLibrary(planted));
  EXPECT_TRUE(SetCurrentDirectoryA(before));
}

TEST_F(MemoryToken, AvailabilityClosesTheToken) {
  MakeToken();
  EXPECT_EQ(ZRQV_IsKBUSBAvailable(), 1);
  EXPECT_EQ(CountCalls("UsbKey_Close"), 1);
  Script("KOOKUSB_NOT_READY", "1");
  EXPECT_EQ(ZRQV_IsKBUSBAvailable(), 0);
}

class MemoryTokenWrite : public MemoryToken {
 protected:
  Bytes cert2 = PatternBytes(700, 0x44);
  Bytes key2 = PatternBytes(500, 0x55);
  // A non-zero overwrite skips the question about the stored certificate. The key-management pair
  // is passed as null with length 0.
  int Put(const Bytes& c, const Bytes& k, int overwrite, const char* pin = kPin) {
    return ZRQV_PutCertKeyToKBUSB(c.data(), static_cast<int>(c.size()), k.data(), static_cast<int>(k.size()), nullptr,
                                  0, nullptr, 0, overwrite, pin, &code, text);
  }
};

TEST_F(MemoryTokenWrite, AsksBeforeOverwritingAndNoLeavesTheToken) {
  MakeToken();
  Bytes before = Memory();
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnMessageBox("A certificate is already stored there. Overwrite it?", [](Win& box) { box.Click(IDNO); });
  EXPECT_EQ(Put(cert2, key2, 0), -1);
  EXPECT_EQ(code, -416);
  EXPECT_EQ(Memory(), before);
  ASSERT_EQ(op.MessageBoxes().size(), 1u);
  EXPECT_EQ(op.MessageBoxes()[0].caption, "Error");
  EXPECT_TRUE(op.MessageBoxes()[0].type & MB_SYSTEMMODAL);
  op.OnMessageBox("A certificate is already stored there. Overwrite it?", [](Win& box) { box.Click(IDYES); });
  EXPECT_EQ(Put(cert2, key2, 0), 0);
  OpensslKey k = OpensslRecordKey(tmp.path(), kPin);
  EXPECT_EQ(OpensslSeed(tmp.path(), false, k, ReadRecord(Memory(), 5000)), cert2);
  EXPECT_EQ(op.MessageBoxes().size(), 2u);
}

TEST_F(MemoryTokenWrite, OversizedRecordsAreRefusedBeforeAnythingIsTouched) {
  MakeToken();
  // Padding decides these limits, since it adds at least one byte up to the next multiple of 16. A
  // 3183-byte certificate becomes 3184 and ends at 5000 + 2 + 3184 = 8186, inside 8192; 3184 bytes
  // become 3200 and would end at 8202. A 991-byte key becomes 992 and ends at 4994; 992 bytes
  // become 1008 and would end at 5010, inside the certificate record.
  struct {
    size_t certLen, keyLen;
    int code;
  } cases[] = {{3183, 991, 0}, {3184, 300, -403}, {700, 992, -405}, {700, 3193, -405}};
  for (const auto& c : cases) {
    std::filesystem::remove(log);
    int r = Put(PatternBytes(c.certLen, 1), PatternBytes(c.keyLen, 2), 1);
    if (c.code == 0) {
      EXPECT_EQ(r, 0) << c.certLen << "/" << c.keyLen << " fits: " << code;
      continue;
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(code, c.code) << c.certLen << "/" << c.keyLen;
    EXPECT_EQ(Calls(), "") << "refused before the driver is even loaded";
  }
  // The largest pair that fits: the key ends where the certificate begins, which ends at the memory's end.
  OpensslKey k = OpensslRecordKey(tmp.path(), kPin);
  EXPECT_EQ(OpensslSeed(tmp.path(), false, k, ReadRecord(Memory(), 4000)), PatternBytes(991, 2));
  EXPECT_EQ(OpensslSeed(tmp.path(), false, k, ReadRecord(Memory(), 5000)), PatternBytes(3183, 1));
}

TEST_F(MemoryTokenWrite, AFailedWriteLeavesTheOldRecords) {
  // The write fails in turn at the certificate's length bytes, its data, the key's length bytes
  // and its data. Failures at 5000 or 5002 give -403 and those at 4000 or 4002 give -405.
  for (const char* at : {"5000", "5002", "4000", "4002"}) {
    MakeToken();
    Bytes before = Memory();
    Script("KOOKUSB_FAIL_AT", at);
    EXPECT_EQ(Put(cert2, key2, 1), -1) << at;
    EXPECT_EQ(code, std::string(at).starts_with("5") ? -403 : -405) << at;
    EXPECT_EQ(Memory(), before) << "failing at " << at;
    unsetenv("NIMBRA_FAKE_KOOKUSB_FAIL_AT");
    list->nCount = 0;
    EXPECT_EQ(ListWith(kPin), 0) << at;
    EXPECT_EQ(Bytes(list->certDER[0], list->certDER[0] + list->nCertLen[0]), cert());
  }
}

TEST_F(MemoryTokenWrite, CancellingThePinDialogIsReported) {
  MakeToken();
  Bytes before = Memory();
  // No dialog answer is scripted, so the null PIN ends in a cancelled dialog. The write reports
  // that as -1 and the delete as -2, both with -400; a write with a wrong PIN gives the same pair
  // of values as a cancelled one.
  EXPECT_EQ(Put(cert2, key2, 1, nullptr), -1);
  EXPECT_EQ(code, -400);
  EXPECT_EQ(Memory(), before);
  EXPECT_EQ(ZRQV_DeleteCertKeyFromKBUSB(kSubject.c_str(), "", &code, text), -2);
  EXPECT_EQ(code, -400);
  EXPECT_EQ(Memory(), before);
  EXPECT_EQ(Put(cert2, key2, 1, "wrong"), -1);
  EXPECT_EQ(code, -400);
  EXPECT_EQ(Memory(), before);
}

TEST_F(MemoryToken, DeleteComparesTheSubjectWithoutCase) {
  MakeToken();
  Bytes before = Memory();
  EXPECT_EQ(ZRQV_DeleteCertKeyFromKBUSB("cn=Somebody Else,o=yessign,c=KR", kPin, &code, text), -1);
  EXPECT_EQ(code, -417);
  EXPECT_STREQ(text, "No such certificate: cn=Somebody Else,o=yessign,c=KR");
  EXPECT_EQ(Memory(), before);
  ASSERT_EQ(ListWith(kPin), 0);
  std::string dn = list->szSubjectDN[0];
  for (auto& ch : dn) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ZRQV_DeleteCertKeyFromKBUSB(dn.c_str(), kPin, &code, text), 0) << code;
  Bytes mem = Memory();
  // Only the two length bytes are checked: a length of zero is what makes a record empty, as in
  // the listing case with a poked certificate length.
  EXPECT_EQ(Slice(mem, 4000, 2), (Bytes{0, 0}));
  EXPECT_EQ(Slice(mem, 5000, 2), (Bytes{0, 0}));
  EXPECT_EQ(Slice(mem, 3300, 22), Slice(before, 3300, 22)) << "the PIN stays";
}

class MemoryTokenPin : public MemoryToken {
 protected:
  // Null PINs make the call ask through the dialog, up to tries times; given PINs are used as they
  // are and tried once.
  int Change(const char* oldPin, const char* newPin, int tries) {
    return ZRQV_ChangePinNumber_KBUSB(0, oldPin, newPin, tries, &code, text);
  }
  // Comparing the key as well proves more than that the PIN is accepted: the record must have been
  // encrypted again under the key that this PIN gives.
  bool ListsWith(const char* pin) {
    list->nCount = 0;
    return ListWith(pin) == 0 && list->nCount == 1 &&
           Bytes(list->keyDER[0], list->keyDER[0] + list->nKeyLen[0]) == key;
  }
};

TEST_F(MemoryTokenPin, GivenPinsChangeWithoutADialog) {
  MakeToken();
  EXPECT_EQ(Change(kPin, "new-pin-55", 1), 0) << code;
  EXPECT_TRUE(ListsWith("new-pin-55"));
  EXPECT_FALSE(ListsWith(kPin));
  EXPECT_EQ(CountCalls("ZRGUI_Change_PWD"), 0);
}

TEST_F(MemoryTokenPin, AWrongOldPinAsksAgainWhileTriesLast) {
  MakeToken();
  Script("ZRGUI_Change_PWD", "1");
  // The double hands out the parts between the bars one call at a time. With three tries, bad1 and
  // bad2 each bring the message box, and the third entry, the real PIN, makes the change.
  Script("ZRGUI_Change_PWD_OLD_OUT", std::string("bad1|bad2|") + kPin);
  Script("ZRGUI_Change_PWD_NEW_OUT", "fresh-88");
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnMessageBox("The PIN is wrong. Enter it again.", [](Win& box) { box.Click(IDOK); }, 2);
  EXPECT_EQ(Change(nullptr, nullptr, 3), 0) << code << " " << text;
  EXPECT_EQ(CountCalls("ZRGUI_Change_PWD 1033 12"), 3);
  EXPECT_EQ(op.MessageBoxes().size(), 2u);
  EXPECT_TRUE(ListsWith("fresh-88"));
}

TEST_F(MemoryTokenPin, RunningOutOfTriesFails) {
  MakeToken();
  Script("ZRGUI_Change_PWD", "1");
  Script("ZRGUI_Change_PWD_OLD_OUT", "bad");
  Script("ZRGUI_Change_PWD_NEW_OUT", "fresh-88");
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnMessageBox("The PIN is wrong. Enter it again.", [](Win& box) { box.Click(IDOK); });
  EXPECT_EQ(Change(nullptr, nullptr, 2), -1);
  EXPECT_EQ(code, -400);
  EXPECT_EQ(CountCalls("ZRGUI_Change_PWD"), 2);
  EXPECT_EQ(Change(nullptr, nullptr, 0), -1);
  EXPECT_EQ(code, -415);
  EXPECT_EQ(Change("bad", "fresh-88", 3), -1) << "given PINs are tried once";
  EXPECT_EQ(code, -400);
  Script("ZRGUI_Change_PWD", "0");
  EXPECT_EQ(Change(nullptr, nullptr, 3), -2);
  EXPECT_TRUE(ListsWith(kPin));
}

TEST_F(MemoryTokenPin, AnInterruptedChangeLeavesTheTokenReadableWithTheOldPin) {
  // A change rewrites the PIN hash at 3300 and both encrypted records, because the record key
  // comes from the PIN. A failure at one of these addresses must undo what was already written, or
  // the hash and the records would belong to different PINs.
  for (const char* at : {"3300", "5002", "4002"}) {
    MakeToken();
    Bytes before = Memory();
    Script("KOOKUSB_FAIL_AT", at);
    EXPECT_EQ(Change(kPin, "new-pin-55", 1), -1) << at;
    unsetenv("NIMBRA_FAKE_KOOKUSB_FAIL_AT");
    EXPECT_EQ(Memory(), before) << at;
    EXPECT_TRUE(ListsWith(kPin)) << at;
  }
}

TEST_F(MemoryTokenPin, AChangeKeepsWhateverRecordIsPresent) {
  MakeToken();
  Poke(5000, {0, 0});  // no certificate: the key is still carried over
  EXPECT_EQ(Change(kPin, "new-pin-55", 1), 0) << code;
  // Read through openssl, since a listing of a token without a certificate fails with -414 and
  // gives no key back.
  OpensslKey k = OpensslRecordKey(tmp.path(), "new-pin-55");
  EXPECT_EQ(OpensslSeed(tmp.path(), false, k, ReadRecord(Memory(), 4000)), key);
}

TEST_F(MemoryToken, InitialisationEmptiesTheTokenAndGivesTheDialogsPinBack) {
  MakeToken();
  Script("ZRGUI_Get_PWD", "1");
  Script("ZRGUI_Get_PWD_OUT", "typed-1234");
  char pin[24] = "";
  EXPECT_EQ(ZRQV_Initialize_KBUSB(0, pin, &code, text), 0) << code;
  EXPECT_STREQ(pin, "typed-1234");
  EXPECT_EQ(CountCalls("ZRGUI_Get_PWD 1033 4 1024"), 1);
  Bytes mem = Memory();
  EXPECT_EQ(Slice(mem, 4000, 2), (Bytes{0, 0}));
  EXPECT_EQ(Slice(mem, 5000, 2), (Bytes{0, 0}));
  EXPECT_EQ(ReadRecord(mem, 3300), OpensslSha1(tmp.path(), Bytes(pin, pin + 10)));
  Script("ZRGUI_Get_PWD", "0");
  // The first call filled the buffer; unless it is emptied, the old entry would be taken as a
  // given PIN and no dialog would come up.
  pin[0] = 0;
  EXPECT_EQ(ZRQV_Initialize_KBUSB(0, pin, &code, text), -2);
  EXPECT_EQ(Memory(), mem);
}

TEST_F(MemoryToken, TheSerialIsCutToTheCallersBuffer) {
  MakeToken();
  Script("KOOKUSB_SERIAL", "KB0012345678");
  char serial[5] = "xxxx";
  EXPECT_EQ(ZRQV_ReadSerialFromKBUSB(serial, sizeof serial, &code, text), 0);
  EXPECT_STREQ(serial, "KB00");
  unsetenv("NIMBRA_FAKE_KOOKUSB_SERIAL");
  EXPECT_EQ(ZRQV_ReadSerialFromKBUSB(serial, sizeof serial, &code, text), -1);
  EXPECT_EQ(code, -418);
}

TEST_F(MemoryToken, NoFreedBlockKeepsThePin) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  MakeToken();
  {
    // The checker looks for kPin in freed blocks while it lives. The second change goes back to
    // kPin, so the PIN passes through once as the old one and once as the new one.
    nimbra::test::FreeChecker check(kPin);
    EXPECT_EQ(ListWith(kPin), 0);
    EXPECT_EQ(ZRQV_ChangePinNumber_KBUSB(0, kPin, "new-pin-55", 1, &code, text), 0);
    EXPECT_EQ(ZRQV_ChangePinNumber_KBUSB(0, "new-pin-55", kPin, 1, &code, text), 0);
    EXPECT_EQ(check.hits(), 0u) << "block of " << check.first_hit_size();
  }
  // The listing left a copy of the PIN in the list, which is freed after the test; it is cleared
  // by hand because the list belongs to the caller.
  std::memset(list.get(), 0, sizeof *list);
}

}  // namespace
}  // namespace usbtest
