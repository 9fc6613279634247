// The USB-token front-ends: which token a location reaches, the PIN given
// back, the wait window, cancelled dialogs, serials and resets.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "bank_fixture.h"
#include "usb/kbusb.h"

namespace usbtest {
namespace {

// A machine with the driver in place and no token yet; a test adds the memory token, the bank
// token or both. Both would carry the same certificate, UserCert(0), so the private keys differ in
// length, 200 and 300 bytes, and that length tells which token filled the list.
class FrontEnd : public BankMachine {
 public:
  std::unique_ptr<USBTokenCertList> list = std::make_unique<USBTokenCertList>();
  int code = 0;
  char text[1024] = "";
  Bytes kbKey = PatternBytes(200, 'K'), bankKey = PatternBytes(300, 'B');

  void SetUp() override {
    BankMachine::SetUp();
    std::memset(list.get(), 0, sizeof *list);
    PlaceDriver();
  }
  void MemoryToken() { MakeTokenWithOpenssl(*this, tmp.path(), kTokenPin, UserCert(0).der, kbKey); }
  // The objects are written through the system's SoftHSM2 library, while the front-end loads the
  // copy in the KIUPUSB folder. Both follow SOFTHSM2_CONF to the same token store, so the copy
  // sees the pair.
  void BankToken() {
    InstallSoftHsm("nstkiuppkcs#11");
    ASSERT_EQ(WriteObject(UserCert(0).der, "cert", "yessignSignCert"), 0);
    ASSERT_EQ(WriteObject(bankKey, "data", "yessignSignPri"), 0);
  }
  // 'K' memory token, 'B' bank token, '-' no item.
  char Source() const {
    // Two or more items also give '-', so a call that read both tokens does not pass for either of
    // them.
    if (list->nCount != 1) return '-';
    return list->nKeyLen[0] == 200 ? 'K' : list->nKeyLen[0] == 300 ? 'B' : '?';
  }
};

// One row: the location asked, the tokens present, then the expected return value, error code and
// Source letter.
struct RouteCase {
  int location;
  bool memory, bank;
  int result, code;
  char source;
  friend void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << "location " << c.location << (c.memory ? " memory" : "") << (c.bank ? " bank" : "");
  }
};
class FrontEndRoutes : public FrontEnd, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(FrontEndRoutes, TheLocationChoosesTheToken) {
  const RouteCase& c = GetParam();
  if (c.memory) MemoryToken();
  if (c.bank) BankToken();
  // The PIN is passed in, so no row depends on a scripted dialog.
  char pin[129] = "1234";
  EXPECT_EQ(ZRQV_GetCertKeysFromUSBToken(list.get(), 0, pin, c.location, &code, text), c.result) << text;
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(Source(), c.source);
}

// Location 5 prefers the memory token and falls back to the bank token, 6 reaches the memory token
// alone and 7 the bank token alone. With only the bank token present, 5 therefore gives 'B' while
// 6 fails with -1 and code 136.
const RouteCase kRoutes[] = {
    {5, true, true, 0, 0, 'K'},     {5, false, true, 0, 0, 'B'},   {5, false, false, -1, 136, '-'},
    {6, true, true, 0, 0, 'K'},     {6, false, true, -1, 136, '-'}, {7, true, true, 0, 0, 'B'},
    {7, true, false, -1, 136, '-'},
};
// Names must be unique and hold no blanks or signs: {5, true, true} becomes Location5MemoryBank
// and {5, false, false} becomes Location5None.
INSTANTIATE_TEST_SUITE_P(Cases, FrontEndRoutes, ::testing::ValuesIn(kRoutes), [](const auto& info) {
  const RouteCase& c = info.param;
  return "Location" + std::to_string(c.location) + (c.memory ? "Memory" : "") + (c.bank ? "Bank" : "") +
         (!c.memory && !c.bank ? "None" : "");
});

TEST_F(FrontEnd, ThePinOfTheDialogIsGivenBackOnlyWhenAsked) {
  BankToken();
  Script("ZRGUI_Get_PWD_Single", "1");
  Script("ZRGUI_Get_PWD_Single_OUT", kTokenPin);
  char pin[129] = "";
  // Flags 0: the read succeeds with the PIN from the dialog, yet the caller's buffer stays empty.
  // The same call with 0x40 fills it.
  EXPECT_EQ(ZRQV_GetCertKeysFromUSBToken(list.get(), 0, pin, 5, &code, text), 0);
  EXPECT_STREQ(pin, "");
  EXPECT_EQ(ZRQV_GetCertKeysFromUSBToken(list.get(), 0x40, pin, 5, &code, text), 0);
  EXPECT_STREQ(pin, kTokenPin);
  // A call adds to the list and does not clear it, so two reads of one certificate leave two
  // items.
  EXPECT_EQ(list->nCount, 2);
}

TEST_F(FrontEnd, TheMemoryTokenNeverGivesItsPinBack) {
  MemoryToken();
  Script("ZRGUI_Get_PWD_Single", "1");
  Script("ZRGUI_Get_PWD_Single_OUT", kTokenPin);
  char pin[129] = "";
  // The same 0x40 that returns the bank token's PIN has no effect on the buffer here.
  EXPECT_EQ(ZRQV_GetCertKeysFromUSBToken(list.get(), 0x40, pin, 5, &code, text), 0);
  EXPECT_EQ(Source(), 'K');
  EXPECT_STREQ(pin, "");
  EXPECT_EQ(CountCalls("ZRGUI_Get_PWD_Single 1033 13 (null) 24"), 1) << "the memory token's own dialog";
}

TEST_F(FrontEnd, TheWaitWindowGoesOnEveryWayOut) {
  // The successful pass comes first; the second removes the image, so the call has no memory token
  // to read and takes the failure path.
  for (bool found : {true, false}) {
    if (found) MemoryToken();
    else fs::remove(image);
    // A real window, whose handle the scripted ZRGUI_Show_Info hands to the front-end. IsWindow
    // can then tell whether the front-end destroyed it.
    HWND wait = CreateWindowExA(0, "STATIC", "wait", WS_POPUP, 0, 0, 10, 10, 0, 0, 0, nullptr);
    ASSERT_NE(wait, 0u);
    Script("ZRGUI_Show_Info", std::to_string(wait));
    list->nCount = 0;
    char pin[129] = "1234";
    EXPECT_EQ(ZRQV_GetAcceptableCertKeysFromUSBToken(1, nullptr, "yessignCA", list.get(), 0, pin, 6, &code, text),
              found ? 0 : -1);
    EXPECT_FALSE(IsWindow(wait)) << (found ? "after a listing" : "after a failure");
    EXPECT_NE(Calls().find("ZRGUI_Show_Info 1033 Reading certificates."), std::string::npos) << Calls();
  }
}

// The PIN is empty and no dialog is scripted, which counts as cancelled. The three calls report it
// differently: the read returns 0 with no items, the write -1 and the delete -2, the last two with
// CERTMNG_ERR_PIN_CANCELLED.
TEST_F(FrontEnd, ACancelledDialogOnTheBankToken) {
  BankToken();
  const Bytes& cert = UserCert(0).der;
  char empty[129] = "";
  EXPECT_EQ(ZRQV_GetCertKeysFromUSBToken(list.get(), 0, empty, 7, &code, text), 0);
  EXPECT_EQ(list->nCount, 0);
  EXPECT_EQ(ZRQV_PutCertKeyToUSBToken(cert.data(), static_cast<int>(cert.size()), bankKey.data(), 10, nullptr, 0,
                                      nullptr, 0, 1, "", 7, &code, text),
            -1);
  EXPECT_EQ(code, CERTMNG_ERR_PIN_CANCELLED) << "a write that did not happen is not a success";
  // Cleared so that the code checked next comes from the delete and is not left over from the
  // write.
  code = 0;
  EXPECT_EQ(ZRQV_DeleteCertKeyFromUSBToken("CN=x", "", 7, &code, text), -2);
  EXPECT_EQ(code, CERTMNG_ERR_PIN_CANCELLED);
  // The write offered only the first 10 bytes of bankKey, so had it gone through, this would read
  // 10 bytes and not 300.
  EXPECT_EQ(ReadObject("data", "yessignSignPri"), bankKey);
}

TEST_F(FrontEnd, WriteAndDeleteReachTheBankToken) {
  BankToken();
  const Bytes& other = UserCert(2).der;
  Bytes key2 = PatternBytes(64, 3);
  EXPECT_EQ(ZRQV_PutCertKeyToUSBToken(other.data(), static_cast<int>(other.size()), key2.data(),
                                      static_cast<int>(key2.size()), nullptr, 0, nullptr, 0, 1, kTokenPin, 7, &code,
                                      text),
            0)
      << code << " " << text;
  // The new certificate took the place of the one BankToken stored under the same label.
  EXPECT_EQ(ReadObject("cert", "yessignSignCert"), other);
  // Location 5 finds no memory token and falls back to the bank token, so it deletes the pair
  // written through location 7.
  EXPECT_EQ(ZRQV_DeleteCertKeyFromUSBToken("cn=kim cheolsu,ou=personal4IB,o=yessign,c=KR", kTokenPin, 5, &code, text),
            0);
  EXPECT_TRUE(Labels().empty()) << "the DN text is the toolkit's: " << text;
}

// A delete whose subject is not the bank token's certificate leaves the pair
// and reports that nothing was deleted, on either route to the token.
TEST_F(FrontEnd, ADeleteOfAnotherCertificateLeavesTheBankTokensPairAndSaysSo) {
  const char* other = "cn=nobody,o=yessign,c=KR";
  BankToken();
  // -1 with CERTMNG_ERR_DELETE_FAILED means nothing matched, as distinct from the -2 of a
  // cancelled PIN dialog.
  EXPECT_EQ(ZRQV_DeleteCertKeyFromUSBToken(other, kTokenPin, 7, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
  EXPECT_EQ(ReadObject("data", "yessignSignPri"), bankKey);

  // Without a PKCS#11 module the wrapper's two token files are the pair.
  fs::remove(machine.Host(std::string(kKiupFolder) + "\\libnstkiuppkcs#11.so"));
  const fs::path files = tmp.path() / "mager";
  fs::create_directories(files);
  Script("MAGER_DIR", files.string());
  InstallFake("libfake_ZRmagerapi.so", "ZRmagerapi");
  // Both files start with known bytes, so the checks at the end show that neither was touched.
  for (const auto& [name, bytes] : {std::pair{"Cert", UserCert(0).der}, std::pair{"Pri", bankKey}})
    std::ofstream(files / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  code = 0;
  EXPECT_EQ(ZRQV_DeleteCertKeyFromUSBToken(other, kTokenPin, 7, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
  EXPECT_EQ(nimbra::test::ReadBytes(files / "Pri"), bankKey);
  EXPECT_EQ(nimbra::test::ReadBytes(files / "Cert"), UserCert(0).der);
}

// Both tokens can answer here, so each serial shows which one the location reached. PKCS#11 gives
// a token's serial number a fixed field of 16 characters, hence the length check for the bank
// token.
TEST_F(FrontEnd, SerialsByLocation) {
  MemoryToken();
  Script("KOOKUSB_SERIAL", "KB77");
  InstallFake("libfake_nstp11.so", "nstkiuppkcs#11");
  char serial[64] = "";
  EXPECT_EQ(ZRQV_ReadSerialFromUSBToken(serial, sizeof serial, 5, &code, text), 0);
  EXPECT_STREQ(serial, "KB77");
  EXPECT_EQ(ZRQV_ReadSerialFromUSBToken(serial, sizeof serial, 7, &code, text), 0) << code << " " << text;
  EXPECT_EQ(std::strlen(serial), 16u) << serial;
}

TEST_F(FrontEnd, TheBankSerialWithoutASessionStillAsksTheSerialLibraries) {
  // SoftHSM2 with no initialised token lists a slot but opens no session on it.
  fs::remove_all(tmp.path() / "tokens");
  // The configuration still names this folder, so it is put back empty.
  fs::create_directories(tmp.path() / "tokens");
  InstallSoftHsm("nstkiuppkcs#11");
  InstallFake("libfake_SecureKey.so", "SecureKey");
  InstallFake("libfake_SecureKeyEx.so", "SecureKeyEx");
  // 4294967295 is the largest unsigned 32-bit value; handled as a signed int it would come out as
  // -1.
  Script("SECUREKEY_SN", "4294967295");
  char serial[64] = "";
  EXPECT_EQ(ZRQV_ReadSerialFromUSBToken(serial, sizeof serial, 7, &code, text), 0) << code << " " << text;
  EXPECT_STREQ(serial, "4294967295");
  EXPECT_EQ(CountCalls("SECUREKey_GetSNEx"), 1);
}

TEST_F(FrontEnd, Resets) {
  // The memory token: a missing driver is "no token".
  fs::remove(machine.Host("C:\\Windows\\system32\\libKOOKUSBXP.so"));
  char pin[24] = "5678";
  EXPECT_EQ(ZRQV_ResetUSBTokenKB(0, pin, 0, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_NO_USB_TOKEN);
  EXPECT_STREQ(text, "text 136 ");
  EXPECT_EQ(ZRQV_ResetUSBTokenKB(0, nullptr, 0, &code, text), -1);
  PlaceDriver();
  MemoryToken();
  EXPECT_EQ(ZRQV_ResetUSBTokenKB(0, pin, 0, &code, text), 0);
  // MemoryToken set the PIN to 1234, so a match with the SHA-1 of 5678 proves the reset reached
  // the token's memory. Only the four digits are hashed, without the terminating zero.
  EXPECT_EQ(ReadRecord(Memory(), 3300), OpensslSha1(tmp.path(), Bytes(pin, pin + 4)));
  // The bank token: SoftHSM refuses C_InitPIN without log-in, so SecureKeyEx unlocks it.
  code = 0;
  // Neither a bank module nor SecureKeyEx is installed at this point, so the reset finds no token.
  EXPECT_EQ(ZRQV_ResetUSBTokenZIVI("8642", 0, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_NO_USB_TOKEN);
  BankToken();
  InstallFake("libfake_SecureKeyEx.so", "SecureKeyEx");
  EXPECT_EQ(ZRQV_ResetUSBTokenZIVI("8642", 0, &code, text), 0);
  EXPECT_EQ(CountCalls("D_InitPIN 8642"), 1);
}

TEST_F(FrontEnd, TheRainbowSerialFromAPkcs11Module) {
  fs::path so = machine.Host("C:\\Tokens\\librainbow.so");
  fs::create_directories(so.parent_path());
  fs::copy_file("/usr/lib/softhsm/libsofthsm2.so", so);
  unsigned char* serial = nullptr;
  int length = 0;
  // The Windows name rainbow.dll leads to librainbow.so in the same folder of the test machine.
  ASSERT_EQ(ZRQV_ReadSerialFromRainbow2032("C:\\Tokens\\rainbow.dll", &serial, &length, 0, 0), 0);
  // Built from the returned length, so the serial needs no terminating zero. The caller owns the
  // buffer and gives it back with KTO_PKCS11_Free.
  std::string s(reinterpret_cast<char*>(serial), static_cast<size_t>(length));
  KTO_PKCS11_Free(serial);
  std::string slots;
  // pkcs11-tool reads the same token store through the system library, which makes it an
  // independent witness for the serial.
  ASSERT_EQ(nimbra::test::RunProgram({"pkcs11-tool", "--module", "/usr/lib/softhsm/libsofthsm2.so",
                                      "--list-token-slots"},
                                     &slots),
            0);
  EXPECT_NE(slots.find("serial num         : " + s), std::string::npos) << s << "\n" << slots;
  std::string tooLong(261, 'a');
  EXPECT_EQ(ZRQV_ReadSerialFromRainbow2032(tooLong.c_str(), &serial, &length, 0, 0), -1);
}

TEST_F(FrontEnd, TheHardwareTokenSerialWithoutItsReader) {
  unsigned char* serial = nullptr;
  int length = 0;
  // Even on failure the call hands over a buffer and a length of 16. The buffer starts with a zero
  // byte, so it reads as an empty string, and the caller still has to free it with KTO_MemFree.
  EXPECT_NE(ZRQV_ReadSerialFromTarvokHSM(&serial, &length), 0) << "the IC card library's answer comes through";
  EXPECT_EQ(length, 16);
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(serial)), "");
  KTO_MemFree(serial);
}

}  // namespace
}  // namespace usbtest
