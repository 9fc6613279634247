// The bank token's wrapper route (token files "Cert" and "Pri" behind the
// MAGER double), the serial numbers and the PIN resets of both routes.
#include <OskelPKIX_QM.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <memory>

#include "bank_fixture.h"
#include "usb/kiupusb.h"

namespace usbtest {
namespace {

using namespace certmng;
using plat::testop::Operator;
using plat::testop::Win;

// The double keeps the token as plain files in one folder, so a test can lay them out with PutFile
// without going through the wrapper, run the KIUPUSB_Mager calls and compare the files afterwards.
// SetUp points the double at that folder through MAGER_DIR before anything is opened.
class MagerToken : public BankMachine {
 public:
  KIUPUSBToken token{};
  std::unique_ptr<USBTokenCertList> list = std::make_unique<USBTokenCertList>();
  int code = 0;
  char text[1024] = "";
  fs::path files = tmp.path() / "mager";
  const Bytes& cert = UserCert(0).der;
  Bytes key = PatternBytes(900, 0x17);

  void SetUp() override {
    BankMachine::SetUp();
    std::memset(list.get(), 0, sizeof *list);
    fs::create_directories(files);
    Script("MAGER_DIR", files.string());
    InstallFake("libfake_ZRmagerapi.so", "ZRmagerapi");
  }
  void TearDown() override {
    KIUPUSB_MagerClose(&token);
    BankMachine::TearDown();
  }
  void PutFile(const char* name, const Bytes& b) {
    std::ofstream(files / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  Bytes File(const char* name) { return nimbra::test::ReadBytes(files / name); }
  bool Has(const char* name) { return fs::exists(files / name); }
  // Clears token, so it is for one that is not open; loops close it before the next round. A null
  // pin leaves szPIN empty: in mode 1 that leads to the dialog, in mode 2 the opening succeeds
  // without a PIN.
  int Open(const char* pin, int mode = 1) {
    std::memset(&token, 0, sizeof token);
    if (pin) std::strncpy(token.szPIN, pin, sizeof token.szPIN - 1);
    return KIUPUSB_MagerOpen(&token, mode, &code, text);
  }
  int Put(const Bytes& c, const Bytes& k, int silent) {
    return KIUPUSB_MagerPutCertKey(&token, c.data(), static_cast<int>(c.size()), k.data(),
                                   static_cast<int>(k.size()), nullptr, 0, nullptr, 0, silent, &code, text);
  }
};

TEST_F(MagerToken, ReadsTheTwoTokenFiles) {
  PutFile("Cert", cert);
  PutFile("Pri", key);
  ASSERT_EQ(Open("1234"), 0) << text;
  ASSERT_EQ(KIUPUSB_MagerReadCertKeys(&token, list.get(), &code, text), 0) << code << " " << text;
  ASSERT_EQ(list->nCount, 1);
  EXPECT_EQ(Bytes(list->certDER[0], list->certDER[0] + list->nCertLen[0]), cert);
  EXPECT_EQ(Bytes(list->keyDER[0], list->keyDER[0] + list->nKeyLen[0]), key);
  EXPECT_EQ(list->nKmCertLen[0], 0);
  EXPECT_STREQ(token.szPIN, "1234");
  KIUPUSB_MagerClose(&token);
  EXPECT_EQ(token.szPIN[0], 0);
  EXPECT_EQ(CountCalls("MAGER_DisconnectCard"), 1);
}

TEST_F(MagerToken, AnEmptyTokenReadsAsNothingButTheFilteredReadFails) {
  ASSERT_EQ(Open("1234"), 0);
  EXPECT_EQ(KIUPUSB_MagerReadCertKeys(&token, list.get(), &code, text), 0);
  EXPECT_EQ(list->nCount, 0);
  EXPECT_EQ(KIUPUSB_MagerReadAcceptableCertKeys(&token, 1, nullptr, "yessignCA", list.get(), &code, text), -1);
  EXPECT_EQ(code, 0x6A);
  EXPECT_STREQ(text, "CKR_KEY_UNEXTRACTABLE");
}

TEST_F(MagerToken, AFileLargerThanItsBufferIsNeverReadIntoIt) {
  // One byte over 2048. The log tells a size query from a read into a buffer, so the last check
  // proves that the size was refused before any certificate bytes were copied.
  PutFile("Cert", PatternBytes(2049, 1));
  PutFile("Pri", key);
  ASSERT_EQ(Open("1234"), 0);
  EXPECT_EQ(KIUPUSB_MagerReadCertKeys(&token, list.get(), &code, text), -1);
  EXPECT_EQ(code, 0x6A);
  EXPECT_EQ(Calls().find("MAGER_ReadFile Cert buffer"), std::string::npos) << Calls();
}

struct PinCase {
  const char* name;
  const char* lockCount;
  const char* pin;
  int result;
  const char* text;
  friend void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }
};
class MagerTokenPin : public MagerToken, public ::testing::WithParamInterface<PinCase> {};

TEST_P(MagerTokenPin, OpeningGivesItsResult) {
  const PinCase& c = GetParam();
  // The lock count decides the text for a wrong PIN: with 2 it is reported as wrong, with 3 as
  // locked. The right PIN and the cancelled dialog leave the text alone.
  Script("MAGER_GetLockCount", c.lockCount);
  std::strcpy(text, "untouched");
  EXPECT_EQ(Open(c.pin), c.result);
  EXPECT_STREQ(text, c.text);
  if (c.result != 0) {
    EXPECT_EQ(CountCalls("MAGER_DisconnectCard"), 1) << "the failed opening lets the token go";
  }
}

const PinCase kPinCases[] = {
    {"RightPin", "0", "1234", 0, "untouched"},
    {"WrongPinWithTriesLeft", "2", "9999", -1, "The PIN is wrong."},
    {"WrongPinOnALockedToken", "3", "9999", -1, "The PIN is locked."},
    {"CancelledDialog", "0", nullptr, -2, "untouched"},
};
INSTANTIATE_TEST_SUITE_P(Cases, MagerTokenPin, ::testing::ValuesIn(kPinCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MagerToken, OpeningWithoutTheWrapperOrAnAnsweringToken) {
  // Scripted values are decimal, so 48 is 0x30, the PKCS#11 device error.
  Script("MAGER_ConnectCard", "48");
  EXPECT_EQ(Open("1234"), -1);
  EXPECT_EQ(code, 0x30);
  EXPECT_STREQ(text, "CKR_DEVICE_ERROR");
  EXPECT_EQ(ZRQV_IsKIUPUSBAvailable_Mager(), 0);
  Script("MAGER_ConnectCard", "0");
  EXPECT_EQ(ZRQV_IsKIUPUSBAvailable_Mager(), 1);
  EXPECT_EQ(CountCalls("MAGER_DisconnectCard"), 2);
  fs::remove(machine.Host(std::string(kKiupFolder) + "\\libZRmagerapi.so"));
  EXPECT_EQ(ZRQV_IsKIUPUSBAvailable_Mager(), 0);
  EXPECT_EQ(Open("1234"), -1);
  EXPECT_STREQ(text, "text 138 ZRmagerapi.dll");
}

TEST_F(MagerToken, WritingAsksOnlyWhenBothFilesAreThere) {
  ASSERT_EQ(Open("1234"), 0);
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  // Both files are missing, so no question comes although silent is 0; no answer has been prepared
  // for a box yet.
  EXPECT_EQ(Put(cert, key, 0), 0) << code << " " << text;
  EXPECT_EQ(File("Cert"), cert);
  EXPECT_EQ(File("Pri"), key);
  op.OnMessageBox("A certificate is already stored there. Overwrite it?", [](Win& box) { box.Click(IDNO); });
  EXPECT_EQ(Put(UserCert(2).der, PatternBytes(10, 1), 0), -1);
  EXPECT_EQ(code, CERTMNG_ERR_OVERWRITE_REFUSED);
  EXPECT_EQ(File("Cert"), cert);
  EXPECT_EQ(op.MessageBoxes().size(), 1u);
}

// The files the write found are put back, a lone one too, and the file it
// could not write is taken away: nothing of the token's is erased.
TEST_F(MagerToken, AFailedWritePutsTheOldFilesBack) {
  // The round without Pri must come first, because the later one leaves Pri in the folder. The
  // certificate is written before the key, so a failure at Pri comes when the old certificate is
  // already gone and has to be written back.
  for (bool pair : {false, true}) {
    SCOPED_TRACE(pair ? "a pair" : "a lone certificate file");
    PutFile("Cert", cert);
    if (pair) PutFile("Pri", key);
    ASSERT_EQ(Open("1234"), 0);
    Script("MAGER_FAIL_WRITE", "Pri");
    EXPECT_EQ(Put(UserCert(2).der, PatternBytes(10, 1), 1), -1);
    EXPECT_EQ(code, 6);
    EXPECT_STREQ(text, "Fail:Put certification and key to USB token");
    EXPECT_EQ(File("Cert"), cert);
    if (pair) EXPECT_EQ(File("Pri"), key);
    else EXPECT_FALSE(Has("Pri"));
    KIUPUSB_MagerClose(&token);
  }
  // Files too large to read back are refused before anything is erased.
  std::filesystem::remove(log);
  // The token is closed at this point and the size check still answers first: no wrapper call is
  // logged, not even a query.
  EXPECT_EQ(Put(PatternBytes(2049, 1), key, 1), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(Calls().find("MAGER_"), std::string::npos) << Calls();
}

// The old pair is put back after a failed write or delete; when that fails
// too the pair is lost, and the failure's text says so after its own.
TEST_F(MagerToken, ARestoreThatFailsIsReported) {
  const std::string lost = " (the earlier certification and key could not be put back)";
  // The names in failWrites are used up in turn: with Pri,Cert the new certificate is written, the
  // new key fails, and then putting the old certificate back fails. For the delete, the erase of
  // Pri fails after Cert is gone, and the write meant to restore Cert fails too.
  struct Case {
    const char* name;
    const char* failWrites;
    const char* failErases;
    bool remove;
    const char* text;
  } cases[] = {
      {"a write, then the restore's write", "Pri,Cert", "", false, "Fail:Put certification and key to USB token"},
      {"a delete's erase, then the restore's write", "Cert", "Pri", true, "CKR_FUNCTION_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew each round, since the round before lost the pair.
    PutFile("Cert", cert);
    PutFile("Pri", key);
    ASSERT_EQ(Open("1234"), 0);
    Script("MAGER_FAIL_WRITE", c.failWrites);
    Script("MAGER_FAIL_ERASE", c.failErases);
    if (c.remove) {
      ASSERT_EQ(KIUPUSB_MagerReadCertKeys(&token, list.get(), &code, text), 0);
      EXPECT_EQ(KIUPUSB_MagerDeleteCertKey(&token, list->szSubjectDN[0], &code, text), -1);
    } else {
      EXPECT_EQ(Put(UserCert(2).der, PatternBytes(10, 1), 1), -1);
    }
    EXPECT_EQ(code, 6);
    EXPECT_EQ(std::string(text), c.text + lost);
    KIUPUSB_MagerClose(&token);
  }
}

TEST_F(MagerToken, DeleteErasesOnlyTheCertificateAskedFor) {
  PutFile("Cert", cert);
  PutFile("Pri", key);
  ASSERT_EQ(Open("1234"), 0);
  // A well-formed subject that is not the stored one. The -1 here differs from the 0 at the end of
  // the test, where the token holds no pair at all.
  EXPECT_EQ(KIUPUSB_MagerDeleteCertKey(&token, "CN=Kim Cheolsu,OU=personal4IB,O=yessign,C=KR", &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED) << "nothing was deleted, and the caller hears it";
  EXPECT_STREQ(text, "text 110 CN=Kim Cheolsu,OU=personal4IB,O=yessign,C=KR");
  EXPECT_TRUE(Has("Cert") && Has("Pri")) << "another certificate's DN erases nothing";
  ASSERT_EQ(KIUPUSB_MagerReadCertKeys(&token, list.get(), &code, text), 0);
  std::string dn = list->szSubjectDN[0];
  for (auto& ch : dn) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The scripted fault strikes once: this delete erases Cert, fails at Pri and writes Cert back,
  // and the same call repeated below goes through.
  Script("MAGER_FAIL_ERASE", "Pri");
  EXPECT_EQ(KIUPUSB_MagerDeleteCertKey(&token, dn.c_str(), &code, text), -1);
  EXPECT_EQ(code, 6);
  EXPECT_EQ(File("Cert"), cert) << "a half-done delete is undone";
  EXPECT_EQ(KIUPUSB_MagerDeleteCertKey(&token, dn.c_str(), &code, text), 0);
  EXPECT_FALSE(Has("Cert") || Has("Pri"));
  EXPECT_EQ(KIUPUSB_MagerDeleteCertKey(&token, dn.c_str(), &code, text), 0) << "nothing left: 0";
}

// Only the token's own "no such file" means no pair: a token whose key file
// answers the size query with an error stops every call before anything is
// asked, written or erased, and says why.
TEST_F(MagerToken, ATokenThatCannotTellWhetherItHoldsAPairIsNeverTakenForAnEmptyOne) {
  PutFile("Cert", cert);
  fs::create_directory(files / "Pri");  // a key file that is there and cannot be read
  ASSERT_EQ(Open("1234"), 0);
  // A marker that is neither 0 nor 1: the flag must be written even when the query fails. It then
  // reads 0, so a caller has to look at the result before it uses the flag.
  int flag = 7;
  EXPECT_EQ(KIUPUSB_MagerHasCertKey(&flag), -1);
  EXPECT_EQ(flag, 0);
  Operator op({.on_failure = PLAT_GTEST_FAILURE});  // no question may come up
  // Each case is a callable so that its call, and any scripting it needs, runs inside the loop
  // after the log and code have been reset.
  struct Case {
    const char* name;
    std::function<int()> call;
  } cases[] = {
      {"a listing", [&] { return KIUPUSB_MagerReadCertKeys(&token, list.get(), &code, text); }},
      {"a write that would ask", [&] { return Put(UserCert(2).der, PatternBytes(10, 1), 0); }},
      {"a silent write whose first write fails",
       [&] {
         // The fault waits at the first write. If the code got that far, it would have to restore
         // a key it cannot read; the log must show that it did not try to write.
         Script("MAGER_FAIL_WRITE", "Cert");
         return Put(UserCert(2).der, PatternBytes(10, 1), 1);
       }},
      {"a delete", [&] { return KIUPUSB_MagerDeleteCertKey(&token, "CN=anyone", &code, text); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    code = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(code, 0x30);
    EXPECT_STREQ(text, "CKR_DEVICE_ERROR");
    EXPECT_EQ(Calls().find("MAGER_WriteFile"), std::string::npos) << Calls();
    EXPECT_EQ(Calls().find("MAGER_EraseFile"), std::string::npos) << Calls();
    EXPECT_EQ(File("Cert"), cert);
    EXPECT_TRUE(fs::is_directory(files / "Pri"));
  }
  EXPECT_EQ(list->nCount, 0);
  EXPECT_TRUE(op.MessageBoxes().empty());
}

TEST_F(MagerToken, TheSerialFitsTheCallersBuffer) {
  ASSERT_EQ(Open(nullptr, 2), 0);
  char serial[8] = "";
  EXPECT_EQ(KIUPUSB_MagerReadSerial(&token, serial, 5, &code, text), -1);
  EXPECT_EQ(code, 5);
  Script("MAGER_GetSN", "0");
  // Eight bytes take seven characters and the terminator, so MG0000123456 is cut to MG00001 and
  // the call succeeds.
  Script("MAGER_GetSN_OUT", "MG0000123456");
  EXPECT_EQ(KIUPUSB_MagerReadSerial(&token, serial, sizeof serial, &code, text), 0);
  EXPECT_STREQ(serial, "MG00001");
}

TEST_F(MagerToken, ResetFormatsAndSetsThePinFromTheInitialOne) {
  PutFile("Cert", cert);
  PutFile("Pri", key);
  EXPECT_EQ(MagerInitialPin(), "90901313");
  ASSERT_EQ(Open(nullptr, 2), 0);
  EXPECT_EQ(KIUPUSB_MagerReset(&token, "4321", &code, text), 0);
  EXPECT_EQ(File(".pin"), (Bytes{'4', '3', '2', '1'}));
  EXPECT_FALSE(Has("Cert"));
  PutFile("Cert", cert);
  // Formatting comes before the PIN change, so a failure at this step cannot be undone: the result
  // is -1 and the certificate is gone all the same.
  Script("MAGER_ChangePIN", "6");
  EXPECT_EQ(KIUPUSB_MagerReset(&token, "5555", &code, text), -1);
  EXPECT_FALSE(Has("Cert")) << "formatted even when the PIN change fails";
}

// ---- the PKCS#11 route's serial and reset ----

class BankSerial : public BankMachine {
 public:
  KIUPUSBToken token{};
  int code = 0;
  char text[1024] = "";
  char serial[32] = "";
  void TearDown() override {
    KIUPUSB_CloseToken(&token);
    BankMachine::TearDown();
  }
  // The cleared structure holds no PIN and no dialog answer is scripted, so these tests rely on
  // mode 2 opening without one.
  int OpenForSerial() {
    std::memset(&token, 0, sizeof token);
    return KIUPUSB_OpenToken(&token, 2, 1, &code, text);
  }
  int Serial(int size = 32) { return KIUPUSB_ReadSerial(&token, serial, size, &code, text); }
};

TEST_F(BankSerial, TheModulesOwnSerialFunctionComesFirst) {
  InstallFake("libfake_nstp11.so", "nstkiuppkcs#11");
  ASSERT_EQ(OpenForSerial(), 0) << code << " " << text;
  EXPECT_EQ(Serial(), 0) << code << " " << text;
  // Copied out because the next call overwrites the buffer. PKCS#11 gives the token serial a field
  // of 16 characters; a 5-byte buffer takes the first four and a terminator.
  std::string whole = serial;
  EXPECT_EQ(whole.size(), 16u) << "the token information's serial";
  EXPECT_EQ(Serial(5), 0);
  EXPECT_EQ(std::string(serial), whole.substr(0, 4));
  Script("NST_ReadSerial", "48");
  EXPECT_EQ(Serial(), -1);
  EXPECT_EQ(code, 0x30);
}

// sn and open script the answers of the SecureKey doubles, and null leaves that answer unscripted.
// The serial is compared on failure too, where it has to stay empty.
struct SerialCase {
  const char* name;
  std::vector<const char*> libs;  // fakes installed: "SecureKey", "SecureKeyEx"
  const char* sn;
  const char* open;
  int result, code;
  const char* serial;
  friend void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }
};
class BankSerialLibraries : public BankSerial, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(BankSerialLibraries, WithoutTheModulesFunction) {
  const SerialCase& c = GetParam();
  // SoftHSM lacks the serial function used in the test above, so the code has to go on to the
  // SecureKey libraries.
  InstallSoftHsm("nstkiuppkcs#11");
  for (const char* lib : c.libs) InstallFake(std::string("libfake_") + lib + ".so", lib);
  if (c.sn) Script("SECUREKEY_SN", c.sn);
  if (c.open) Script("SECUREKey_Open", c.open);
  ASSERT_EQ(OpenForSerial(), 0) << code << " " << text;
  EXPECT_EQ(Serial(), c.result);
  EXPECT_EQ(code, c.code);
  EXPECT_STREQ(serial, c.serial);
}

// SecureKey alone is not enough: without SecureKeyEx the code is 0x54, as when there is neither. A
// serial of 0 returns -1 but leaves code at 0, so a caller must go by the result. The largest
// value, 4294967295, is 2 to the 32nd minus 1; printed as a signed 32-bit number it would come out
// as -1.
const SerialCase kSerialCases[] = {
    {"NoLibraries", {}, "77", nullptr, -1, 0x54, ""},
    {"SecureKeyWithoutSecureKeyEx", {"SecureKey"}, "77", nullptr, -1, 0x54, ""},
    {"ASerialOfZeroFails", {"SecureKey", "SecureKeyEx"}, "0", nullptr, -1, 0, ""},
    {"TheLargestSerial", {"SecureKey", "SecureKeyEx"}, "4294967295", nullptr, 0, 0, "4294967295"},
    {"AnOpeningThatFails", {"SecureKey", "SecureKeyEx"}, "77", "7", -1, 7, ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, BankSerialLibraries, ::testing::ValuesIn(kSerialCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BankSerial, AResetThatTheModuleRefusesGoesToSecureKeyEx) {
  InstallSoftHsm("nstkiuppkcs#11");
  InstallFake("libfake_SecureKeyEx.so", "SecureKeyEx");
  std::memset(&token, 0, sizeof token);
  ASSERT_EQ(KIUPUSB_OpenToken(&token, 2, 0, &code, text), 0);
  EXPECT_EQ(KIUPUSB_ResetPIN(&token, "8642", &code, text), 0);
  EXPECT_EQ(CountCalls("D_UnlockToken"), 1);
  EXPECT_EQ(CountCalls("D_InitPIN 8642"), 1);
  // This function reports success with 1 and failure with 0, unlike the KIUPUSB functions, where 0
  // is success.
  Script("D_UnlockToken", "0");
  EXPECT_EQ(KIUPUSB_UnlockToken("8642"), -1);
  fs::remove(machine.Host(std::string(kKiupFolder) + "\\libSecureKeyEx.so"));
  // Set back to success so that the missing library is the one reason left for the -1 that
  // follows.
  Script("D_UnlockToken", "1");
  EXPECT_EQ(KIUPUSB_UnlockToken("8642"), -1);
}

}  // namespace
}  // namespace usbtest
