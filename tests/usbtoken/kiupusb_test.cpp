// The bank token through its PKCS#11 module, on SoftHSM2 copied in under the
// bank's module names; objects cross-checked with pkcs11-tool both ways.
#include <OskelPKIX_QM.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "bank_fixture.h"
#include "usb/kiupusb.h"
#include "usb/kiupusb_module.h"

namespace usbtest {
namespace {

using namespace certmng;
using plat::testop::Operator;
using plat::testop::Win;

// Tests fill the token from outside with pkcs11-tool through WriteObject, or through Put, and
// mostly read it back by the other route. Open has to come before the KIUPUSB calls that take the
// token, and the module handle and the PIN live in token until KIUPUSB_CloseToken. TearDown closes
// again after tests that closed already, so a second close has to be harmless.
class BankToken : public BankMachine {
 public:
  KIUPUSBToken token{};
  std::unique_ptr<USBTokenCertList> list = std::make_unique<USBTokenCertList>();
  int code = 0;
  char text[1024] = "";
  const Bytes& cert = UserCert(0).der;
  const Bytes& kmCert = UserCert(1).der;
  Bytes key = PatternBytes(1200, 0x21), kmKey = PatternBytes(1100, 0x42);

  void SetUp() override {
    BankMachine::SetUp();
    ASSERT_FALSE(cert.empty());
    std::memset(list.get(), 0, sizeof *list);
    InstallSoftHsm("nstkiuppkcs#11");
  }
  void TearDown() override {
    KIUPUSB_CloseToken(&token);
    BankMachine::TearDown();
  }
  // Clears the whole structure first, so it is for a token that is not open: the module handle of
  // an open one would be lost. The PIN goes in through szPIN, cut to leave a terminator; a null
  // pin leaves it empty, and the opening in mode 1 then asks by dialog.
  int Open(const char* pin, int mode = 1) {
    std::memset(&token, 0, sizeof token);
    if (pin) std::strncpy(token.szPIN, pin, sizeof token.szPIN - 1);
    return KIUPUSB_OpenToken(&token, mode, 0, &code, text);
  }
  // Without the key-management pair its pointers are null but its lengths stay non-zero, so the
  // code under test has to go by the pointers.
  int Put(const Bytes& c, const Bytes& k, int silent, bool withKm = true) {
    return KIUPUSB_PutCertKey(&token, c.data(), static_cast<int>(c.size()), k.data(), static_cast<int>(k.size()),
                              withKm ? kmCert.data() : nullptr, static_cast<int>(kmCert.size()),
                              withKm ? kmKey.data() : nullptr, static_cast<int>(kmKey.size()), silent, &code, text);
  }
  // The assertions end this helper only; a test that calls it goes on after a failed write, so
  // later failures may come from here.
  void WriteSet() {
    ASSERT_EQ(WriteObject(cert, "cert", "yessignSignCert"), 0);
    ASSERT_EQ(WriteObject(key, "data", "yessignSignPri"), 0);
  }
};

TEST_F(BankToken, ObjectsWrittenWithPkcs11ToolListThroughOurs) {
  WriteSet();
  // Key-management labels are told by their beginning, whatever the case.
  ASSERT_EQ(WriteObject(kmCert, "cert", "YESSIGNKMCERT-2"), 0);
  ASSERT_EQ(WriteObject(kmKey, "data", "yessignkmpri.old"), 0);
  ASSERT_EQ(Open(kTokenPin), 0) << code << " " << text;
  ASSERT_EQ(KIUPUSB_ReadCertKeys(&token, list.get(), &code, text), 0) << code << " " << text;
  ASSERT_EQ(list->nCount, 1);
  EXPECT_EQ(Bytes(list->certDER[0], list->certDER[0] + list->nCertLen[0]), cert);
  EXPECT_EQ(Bytes(list->keyDER[0], list->keyDER[0] + list->nKeyLen[0]), key);
  EXPECT_EQ(Bytes(list->kmCertDER[0], list->kmCertDER[0] + list->nKmCertLen[0]), kmCert);
  EXPECT_EQ(Bytes(list->kmKeyDER[0], list->kmKeyDER[0] + list->nKmKeyLen[0]), kmKey);
  EXPECT_NE(std::string(list->szSubjectDN[0]).find("Hong Gildong"), std::string::npos);
  EXPECT_STREQ(list->szPolicy[0], "1.2.410.200005.1.1.1");
  EXPECT_STREQ(token.szPIN, kTokenPin);
  KIUPUSB_CloseToken(&token);
  EXPECT_EQ(token.szPIN[0], 0) << "the PIN is wiped at close";
}

TEST_F(BankToken, OurObjectsReadBackWithPkcs11Tool) {
  ASSERT_EQ(Open(kTokenPin), 0) << code << " " << text;
  Operator op({.on_failure = PLAT_GTEST_FAILURE});  // an empty token asks nothing: a box would stall
  ASSERT_EQ(Put(cert, key, 0), 0) << code << " " << text;
  KIUPUSB_CloseToken(&token);
  EXPECT_EQ(ReadObject("cert", "yessignSignCert"), cert);
  EXPECT_EQ(ReadObject("data", "yessignSignPri"), key);
  EXPECT_EQ(ReadObject("cert", "yessignKmCert"), kmCert);
  EXPECT_EQ(ReadObject("data", "yessignKmPri"), kmKey);
  EXPECT_TRUE(op.MessageBoxes().empty());
  // The key objects are private: without log-in they do not show.
  std::string out;
  // This listing gives no PIN, so it sees public objects alone: the certificate has to show and
  // the private key object must not.
  nimbra::test::RunProgram({"pkcs11-tool", "--module", "/usr/lib/softhsm/libsofthsm2.so", "--token-label", "zivi",
                            "--list-objects"},
                           &out);
  EXPECT_EQ(out.find("yessignSignPri"), std::string::npos) << out;
  EXPECT_NE(out.find("yessignSignCert"), std::string::npos) << out;
}

TEST_F(BankToken, ReplacingAsksAndNoKeepsTheSet) {
  WriteSet();
  ASSERT_EQ(Open(kTokenPin), 0);
  Bytes cert2 = UserCert(2).der;
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnMessageBox("A certificate is already stored there. Overwrite it?", [](Win& box) { box.Click(IDNO); });
  EXPECT_EQ(Put(cert2, key, 0, false), -1);
  EXPECT_EQ(code, CERTMNG_ERR_OVERWRITE_REFUSED);
  EXPECT_EQ(ReadObject("cert", "yessignSignCert"), cert);
  op.OnMessageBox("A certificate is already stored there. Overwrite it?", [](Win& box) { box.Click(IDYES); });
  EXPECT_EQ(Put(cert2, key, 0, false), 0) << code;
  EXPECT_EQ(Put(cert, key, 1, false), 0) << "silent: no question";
  EXPECT_EQ(op.MessageBoxes().size(), 2u);
  KIUPUSB_CloseToken(&token);
  std::vector<std::string> labels = Labels();
  // Sorted because the order in which objects are listed is not fixed. Exactly two labels show
  // that each write replaced the pair instead of adding to it.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"yessignSignCert", "yessignSignPri"}));
  EXPECT_EQ(ReadObject("cert", "yessignSignCert"), cert);
}

TEST_F(BankToken, ABadCertificateKeepsTheOldSet) {
  WriteSet();
  ASSERT_EQ(Open(kTokenPin), 0);
  Bytes bad = cert;
  // Half of the DER still claims its full length in the outer header, so the toolkit cannot parse
  // it. The new key must not reach the token either, though it is not what the toolkit objects to.
  bad.resize(bad.size() / 2);
  EXPECT_EQ(Put(bad, PatternBytes(50, 9), 1), -1);
  EXPECT_GT(code, 1000) << "the toolkit's code: " << text;
  KIUPUSB_CloseToken(&token);
  EXPECT_EQ(Labels().size(), 2u);
  EXPECT_EQ(ReadObject("cert", "yessignSignCert"), cert);
  EXPECT_EQ(ReadObject("data", "yessignSignPri"), key);
}

TEST_F(BankToken, FiveObjectsReadAsTheFirstFour) {
  WriteSet();
  ASSERT_EQ(WriteObject(kmCert, "cert", "yessignKmCert"), 0);
  ASSERT_EQ(WriteObject(kmKey, "data", "yessignKmPri"), 0);
  ASSERT_EQ(WriteObject(PatternBytes(10, 1), "data", "extra"), 0);
  ASSERT_EQ(Open(kTokenPin), 0);
  EXPECT_EQ(KIUPUSB_ReadCertKeys(&token, list.get(), &code, text), 0) << code << " " << text;
  // At most one, since the four objects returned may or may not include both halves of the signing
  // pair.
  EXPECT_LE(list->nCount, 1);
  EXPECT_EQ(Put(cert, key, 1), 0) << code;
  KIUPUSB_CloseToken(&token);
  EXPECT_EQ(Labels().size(), 5u) << "four replaced, the fifth the module did not return stays";
}

TEST_F(BankToken, ASigningCertificateWithoutKeyGivesNoEntry) {
  ASSERT_EQ(WriteObject(cert, "cert", "yessignSignCert"), 0);
  ASSERT_EQ(Open(kTokenPin), 0);
  EXPECT_EQ(KIUPUSB_ReadCertKeys(&token, list.get(), &code, text), 0);
  EXPECT_EQ(list->nCount, 0);
  list->nCount = 4;
  // Written while the token is open, so the second read has a complete pair to offer and only the
  // full list keeps it out. That read still returns 0, unlike the memory token's listing, which
  // fails with -415.
  WriteSet();
  EXPECT_EQ(KIUPUSB_ReadCertKeys(&token, list.get(), &code, text), 0);
  EXPECT_EQ(list->nCount, 4) << "a full list takes no more";
}

TEST_F(BankToken, TheFilterRefusesWithText20347) {
  WriteSet();
  ASSERT_EQ(Open(kTokenPin), 0);
  Script("ZRQV_IsAcceptableCert", "0");
  EXPECT_EQ(KIUPUSB_ReadAcceptableCertKeys(&token, 1, nullptr, "yessignCA", list.get(), &code, text), -1);
  EXPECT_EQ(list->nCount, 0);
  EXPECT_STREQ(text, "This certificate cannot be used here.");
  Script("ZRQV_IsAcceptableCert", "1");
  EXPECT_EQ(KIUPUSB_ReadAcceptableCertKeys(&token, 1, nullptr, "yessignCA", list.get(), &code, text), 0);
  EXPECT_EQ(list->nCount, 1);
  // One filter call for each of the two reads, the refused one included.
  EXPECT_EQ(CountCalls("ZRQV_IsAcceptableCert 1 yessignCA"), 2);
}

TEST_F(BankToken, DeleteMatchesTheSubjectWithoutCase) {
  WriteSet();
  ASSERT_EQ(Open(kTokenPin), 0);
  EXPECT_EQ(KIUPUSB_DeleteCertKey(&token, "CN=Nobody,O=yessign,C=KR", &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED) << "nothing was deleted, and the caller hears it";
  EXPECT_STREQ(text, "text 110 CN=Nobody,O=yessign,C=KR");
  // This read does two jobs: it shows that the pair survived the failed delete, and it supplies
  // the subject that is upper-cased below to differ in case only.
  EXPECT_EQ(KIUPUSB_ReadCertKeys(&token, list.get(), &code, text), 0);
  ASSERT_EQ(list->nCount, 1) << "no match leaves the token unchanged";
  std::string dn = list->szSubjectDN[0];
  std::transform(dn.begin(), dn.end(), dn.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(KIUPUSB_DeleteCertKey(&token, dn.c_str(), &code, text), 0);
  KIUPUSB_CloseToken(&token);
  EXPECT_TRUE(Labels().empty());
}

struct OpenCase {
  const char* name;
  std::function<void(BankToken&)> arrange;
  const char* pin;
  int result;
  const char* text;
  friend void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }
};
class BankTokenOpening : public BankToken, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(BankTokenOpening, GivesItsResult) {
  const OpenCase& c = GetParam();
  if (c.arrange) c.arrange(*this);
  // The marker shows which outcomes leave the caller's text alone: a success and a cancelled
  // dialog do, a failure writes its own.
  std::strcpy(text, "untouched");
  EXPECT_EQ(Open(c.pin), c.result);
  EXPECT_STREQ(text, c.text);
  if (c.result != 0) {
    EXPECT_EQ(token.hModule, 0u) << "a failed opening releases the module itself";
  }
}

// The opening tries nstkiuppkcs#11 first and goes on to ispkcs#11 when the first loads but lacks
// the PKCS#11 functions. The driver double of the memory token serves as such a library. With no
// file at all the text names the first module; when both load and neither has the functions, the
// text is CKR_FUNCTION_NOT_SUPPORTED.
const OpenCase kOpenCases[] = {
    {"RightPin", nullptr, kTokenPin, 0, "untouched"},
    {"WrongPin", nullptr, "9999", -1, "The PIN is wrong."},
    {"ADialogThatIsCancelled", nullptr, nullptr, -2, "untouched"},
    {"ThePinFromTheDialog",
     [](BankToken& t) {
       t.Script("ZRGUI_Get_PWD_Single", "1");
       t.Script("ZRGUI_Get_PWD_Single_OUT", kTokenPin);
     },
     nullptr, 0, "untouched"},
    {"NoModuleAtAll",
     [](BankToken& t) { fs::remove(t.machine.Host(std::string(kKiupFolder) + "\\libnstkiuppkcs#11.so")); },
     kTokenPin, -1, "text 138 nstkiuppkcs#11.dll"},
    {"TheOlderModuleWhenTheFirstHasNoFunctions",
     [](BankToken& t) {
       t.InstallFake("libfake_KOOKUSBXP.so", "nstkiuppkcs#11");
       t.InstallSoftHsm("ispkcs#11");
     },
     kTokenPin, 0, "untouched"},
    {"AModuleWithoutTheFunctions",
     [](BankToken& t) {
       t.InstallFake("libfake_KOOKUSBXP.so", "nstkiuppkcs#11");
       t.InstallFake("libfake_KOOKUSBXP.so", "ispkcs#11");
     },
     kTokenPin, -1, "CKR_FUNCTION_NOT_SUPPORTED"},
};
INSTANTIATE_TEST_SUITE_P(Cases, BankTokenOpening, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BankToken, TheDialogIsKind10WithA24ByteBuffer) {
  Script("ZRGUI_Get_PWD_Single", "1");
  Script("ZRGUI_Get_PWD_Single_OUT", kTokenPin);
  ASSERT_EQ(Open(nullptr), 0);
  EXPECT_EQ(CountCalls("ZRGUI_Get_PWD_Single 1033 10 (null) 24"), 1) << Calls();
  EXPECT_STREQ(token.szPIN, kTokenPin) << "the PIN of the log-in is kept for the front-end";
}

TEST_F(BankToken, AvailabilityNeedsTheFirstModule) {
  EXPECT_EQ(ZRQV_IsKIUPUSBAvailable(), 1);
  fs::rename(machine.Host(std::string(kKiupFolder) + "\\libnstkiuppkcs#11.so"),
             machine.Host(std::string(kKiupFolder) + "\\libispkcs#11.so"));
  EXPECT_EQ(ZRQV_IsKIUPUSBAvailable(), 0) << "the older module alone does not count";
  // Now the first name exists again, but as a library without PKCS#11 functions, so the 1 comes
  // from the older module, which did not count while the first name was absent.
  InstallFake("libfake_KOOKUSBXP.so", "nstkiuppkcs#11");
  EXPECT_EQ(ZRQV_IsKIUPUSBAvailable(), 1) << "a first module that cannot list slots leads to the older one";
}

TEST(BankTokenRecords, AppendsAreBounded) {
  const Bytes& cert = UserCert(0).der;
  // Parentheses make these a count and a fill value, so big is 4097 bytes of 3. The two large ones
  // are one byte over 4096 and 2048, and the calls below refuse them.
  Bytes key(100, 1), km(100, 2), big(4097, 3), bigKey(2049, 4);
  auto list = std::make_unique<USBTokenCertList>();
  std::memset(list.get(), 0, sizeof *list);
  auto add = [&](const Bytes& c, const Bytes& k, const Bytes* kc, const Bytes* kk) {
    return KIUPUSB_AddToCertList(list.get(), c.data(), static_cast<int>(c.size()), k.data(),
                                 static_cast<int>(k.size()), kc ? kc->data() : nullptr,
                                 kc ? static_cast<int>(kc->size()) : 0, kk ? kk->data() : nullptr,
                                 kk ? static_cast<int>(kk->size()) : 0);
  };
  EXPECT_EQ(add(big, key, nullptr, nullptr), -1);
  EXPECT_EQ(add(cert, bigKey, nullptr, nullptr), -1);
  EXPECT_EQ(add(cert, key, &big, &km), -1) << "the key-management pair is bounded too";
  EXPECT_EQ(add(cert, key, &cert, &bigKey), -1);
  EXPECT_EQ(add(Bytes(50, 7), key, nullptr, nullptr), -1) << "not a certificate";
  // The five refused calls must not have moved the count, or the next good entry would land in the
  // wrong row.
  EXPECT_EQ(list->nCount, 0);
  // A marker value: passing the certificate without its key must not write the column, not even to
  // zero it.
  list->nKmCertLen[0] = 77;
  EXPECT_EQ(add(cert, key, &cert, nullptr), 0);
  EXPECT_EQ(list->nKmCertLen[0], 77) << "half a pair leaves its columns as they were";
  // One entry is in, so three more fill the four rows and the call after the loop is one too many.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(add(cert, key, &cert, &km), 0);
  EXPECT_EQ(add(cert, key, nullptr, nullptr), -1);
  EXPECT_EQ(list->nCount, 4);
  EXPECT_EQ(list->nKmKeyLen[3], 100);
}

TEST(BankTokenRecords, Pkcs11ErrorsCarryTheStandardNames) {
  // The language is fixed because some codes, such as 0xE0 below, get their text from it instead
  // of the standard name.
  ZRQV_SetLanguage(1033);
  struct {
    unsigned long rv;
    const char* text;
  } cases[] = {{0xA0, "CKR_PIN_INCORRECT"},
               {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
               {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
               {0x6A, "CKR_KEY_UNEXTRACTABLE"},
               {0x4242, "[PKCS11] Unknown Error"}};
  for (const auto& c : cases) {
    int code = 0;
    char text[1024] = "";
    // The error value comes back twice, as the result and in code, even for one such as 0x4242
    // that gets no name of its own.
    EXPECT_EQ(KIUPUSB_SetPKCS11Error(c.rv, 0, &code, text), static_cast<int>(c.rv));
    EXPECT_EQ(code, static_cast<int>(c.rv));
    EXPECT_STREQ(text, c.text);
  }
  int code = 0;
  char text[1024] = "";
  KIUPUSB_SetPKCS11Error(0xE0, 0, &code, text);
  EXPECT_EQ(code, 0xE0);
  EXPECT_STRNE(text, "CKR_TOKEN_NOT_PRESENT") << "a language text instead";
  EXPECT_STRNE(text, "");
}

TEST(BankTokenRecords, TheTableHasTheSixtyEightNamesInOrder) {
  EXPECT_STREQ(p11mod::kFunctionNames[0], "C_Initialize");
  EXPECT_STREQ(p11mod::kFunctionNames[67], "C_WaitForSlotEvent");
  // Binding to module 0 leaves the stub called below without a target; it then has to return an
  // error, since a jump through a null pointer would crash.
  p11mod::Bind(0);
  EXPECT_EQ(p11mod::FindObjects(1, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED) << "an unbound stub calls nothing";
}

}  // namespace
}  // namespace usbtest
