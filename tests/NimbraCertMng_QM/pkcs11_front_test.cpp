// The PKCS#11 front-end of the certificate manager on our fake module, with
// the utility and dialogs doubles in the ActiveX folder and message boxes
// answered through the test operator.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <OskelPKIX_QM.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <tarvok/mem.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_calls.h"
#include "fake_p11.h"
#include "machine_fixture.h"
#include "p11_test_support.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Windows folder that Place maps to the host through machine_ before it puts the doubles there;
// the approval test later deletes the utility double from this same folder.
const char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";
const char kModuleA[] = "C:\\Program Files\\Fake\\tokena.dll";
const char kModuleB[] = "C:\\Program Files\\Fake\\tokenb.dll";
// The doubles take their scripted answers from the environment, which outlives a test, so SetUp
// and TearDown clear the names listed here. A variable missing from the list would carry its
// answer into the next test.
const char* const kScript[] = {"NIMBRA_FAKE_ZRQV_VerifyTokenID", "NIMBRA_FAKE_ZRGUI_SelectPKCS11Prov",
                               "NIMBRA_FAKE_ZRGUI_SelectPKCS11Prov_OUT", "NIMBRA_FAKE_ZRGUI_Get_PWD_Single",
                               "NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT"};

// Gives each test two configured providers, the two doubles and an empty context. Tests script the
// doubles through environment variables and the module through the fake_p11 calls, run the
// front-end on ctx_, then compare code_, msg_ and the logs.
class Pkcs11Front : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_p11_reset();
    setenv("NIMBRA_FAKE_LOG", log_.c_str(), 1);
    for (const char* v : kScript) unsetenv(v);
    // Both module paths get the same fake library, so tests tell the providers apart by the path
    // in ctx_.szName and not by how the module behaves.
    for (auto [module, stem] : {std::pair{"C:\\Program Files\\Fake", "tokena"}, {"C:\\Program Files\\Fake", "tokenb"}})
      p11test::LinkModule(machine_, module, stem, nimbra::test::BuildLibDir() / "libfakep11.so");
    p11test::WriteConfig(machine_, "A B", {{"A", "Token A", kModuleA, ""}, {"B", "Token B", kModuleB, ""}});
    Place("libfake_NimbraUtil_QM.so", "libNimbraUtil_QM.so");
    Place("libfake_NimbraUI_QM.so", "libNimbraUI_QM.so");
    // The default provider is kept outside the context, so clearing ctx_ alone would leave the one
    // set by an earlier test.
    SetP11DefaultProvider(nullptr);
    memset(&ctx_, 0, sizeof ctx_);
  }
  // Runs after a failed ASSERT too, so a context that a test left open is still closed. Tests that
  // closed it themselves arrive here with a cleared context, which the call has to accept.
  void TearDown() override {
    ZRQV_ClosePKCS11(&ctx_, nullptr, nullptr);
    unsetenv("NIMBRA_FAKE_LOG");
    for (const char* v : kScript) unsetenv(v);
  }
  void Place(const char* fake, const char* as) {
    fs::path to = machine_.Host(std::string(kActiveX) + as);
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / fake, to, fs::copy_options::overwrite_existing);
  }
  // Taking the log also empties it: ProviderChoice relies on this when a row that shows the dialog
  // is followed by one that must not.
  std::string Calls() { return nimbra::test::TakeCallLog(log_); }
  int Open() { return ZRQV_OpenPKCS11(&ctx_, 0, &code_, msg_); }

  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir tmp_;
  fs::path log_ = tmp_.path() / "calls.log";
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  KTO_PKCS11_CTX ctx_{};
  int code_ = 0;
  char msg_[1024] = {};
};

// Each row opens and looks at which module path ends up in szName. A path already there wins over
// the default, a name after the bar is looked up as a display name, and an empty szName falls back
// on the default. With an empty szName and a default such as Token C, which matches no provider,
// the dialog comes up.
TEST_F(Pkcs11Front, ProviderChoice) {
  struct Case {
    const char* name;
    const char* szName;      // set in the context before opening
    const char* defaultProv;  // SetP11DefaultProvider
    const char* choice;       // the dialog's answer: null cancels
    int result, code;
    const char* module;       // the context's module afterwards
    bool asked;
  } cases[] = {
      {"default provider by display name, any case", "", "token b", nullptr, 0, 0, kModuleB, false},
      {"no matching default: the user chooses", "", "Token C", "Token A", 0, 0, kModuleA, true},
      {"choice cancelled", "", "Token C", nullptr, -1, 5001, "", true},
      {"display name after the bar", "x|TOKEN A", nullptr, nullptr, 0, 0, kModuleA, false},
      {"module path set by the caller", kModuleB, "token a", nullptr, 0, 0, kModuleB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memset(&ctx_, 0, sizeof ctx_);
    strcpy(ctx_.szName, c.szName);
    SetP11DefaultProvider(c.defaultProv);
    if (c.choice) {
      setenv("NIMBRA_FAKE_ZRGUI_SelectPKCS11Prov", "0", 1);
      setenv("NIMBRA_FAKE_ZRGUI_SelectPKCS11Prov_OUT", c.choice, 1);
    } else {
      // The _OUT variable may still hold Token A from the row before. That does no harm: without
      // the first variable the double reports a cancel.
      unsetenv("NIMBRA_FAKE_ZRGUI_SelectPKCS11Prov");
    }
    code_ = 0;
    EXPECT_EQ(Open(), c.result);
    EXPECT_EQ(code_, c.code);
    EXPECT_STREQ(ctx_.szName, c.module);
    EXPECT_EQ(ctx_.hModule != 0, c.result == 0);
    EXPECT_EQ(Calls().find("ZRGUI_SelectPKCS11Prov") != std::string::npos, c.asked);
    ZRQV_ClosePKCS11(&ctx_, nullptr, nullptr);
  }
  char buf[8] = "x";
  // The setter cuts 300 characters to 255. The getter cuts to the buffer it is given: size 4
  // yields three characters and the terminator, still with result 0, while a null buffer gives -1.
  SetP11DefaultProvider(std::string(300, 'p').c_str());
  char whole[512] = {};
  EXPECT_EQ(GetP11DefaultProvider(whole, sizeof whole), 0);
  EXPECT_EQ(strlen(whole), 255u);
  EXPECT_EQ(GetP11DefaultProvider(buf, 4), 0);
  EXPECT_STREQ(buf, "ppp");
  EXPECT_EQ(GetP11DefaultProvider(nullptr, 4), -1);
}

// The scripted check answers 0 for an approved driver and 5010 for a refused one. A refusal, or a
// check that could not run, leads to the message box, and the button clicked there decides whether
// the module is loaded.
TEST_F(Pkcs11Front, UnapprovedDriversLoadOnlyWhenTheUserAccepts) {
  strcpy(ctx_.szName, "x|Token A");
  const std::string warning = "This security token driver is not approved. Continue?";

  // Approved: no question.
  setenv("NIMBRA_FAKE_ZRQV_VerifyTokenID", "0", 1);
  ASSERT_EQ(Open(), 0) << code_;
  EXPECT_EQ(ctx_.bVerified, 1);
  ZRQV_ClosePKCS11(&ctx_, nullptr, nullptr);

  // Refused with No: 5015, and no code of the module has run.
  strcpy(ctx_.szName, "x|Token A");
  setenv("NIMBRA_FAKE_ZRQV_VerifyTokenID", "5010", 1);
  op_.OnMessageBox(warning, [](plat::testop::Win& box) { box.Click(IDNO); });
  fake_p11_take_log();
  EXPECT_EQ(Open(), -1);
  EXPECT_EQ(code_, CERTMNG_ERR_TOKEN_NOT_APPROVED);
  EXPECT_STREQ(msg_, "text 5015 ");
  EXPECT_EQ(ctx_.hModule, 0u);
  EXPECT_STREQ(fake_p11_take_log(), "");
  ASSERT_EQ(op_.MessageBoxes().size(), 1u);
  EXPECT_EQ(op_.MessageBoxes()[0].caption, "Notice");
  EXPECT_EQ(op_.MessageBoxes()[0].type, UINT(MB_ICONWARNING | MB_YESNO));

  // Refused, but accepted with Yes: opened, not verified.
  op_.OnMessageBox(warning, [](plat::testop::Win& box) { box.Click(IDYES); });
  // szName is not filled again after the refusal, so a refused open has to leave a name that opens
  // on the next try.
  ASSERT_EQ(Open(), 0) << code_;
  EXPECT_EQ(ctx_.bVerified, 0);
  ZRQV_ClosePKCS11(&ctx_, nullptr, nullptr);

  // A serial naming the token exempt lets nothing past the check: the serial
  // is the module's own answer, and reading it would run the module first.
  fake_p11_set_serial("MMAXHM0123456789");
  strcpy(ctx_.szName, "x|Token A");
  op_.OnMessageBox(warning, [](plat::testop::Win& box) { box.Click(IDNO); });
  fake_p11_take_log();
  EXPECT_EQ(Open(), -1);
  EXPECT_EQ(code_, CERTMNG_ERR_TOKEN_NOT_APPROVED);
  EXPECT_STREQ(fake_p11_take_log(), "");
  fake_p11_set_serial("0123456789ABCDEF");

  // No utility library: no check ran, so the user is asked.
  fs::remove(machine_.Host(std::string(kActiveX) + "libNimbraUtil_QM.so"));
  strcpy(ctx_.szName, "x|Token A");
  op_.OnMessageBox(warning, [](plat::testop::Win& box) { box.Click(IDNO); });
  EXPECT_EQ(Open(), -1);
  EXPECT_EQ(code_, CERTMNG_ERR_TOKEN_NOT_APPROVED);
  // Boxes add up over the whole test: one each for the No, the Yes, the exempt serial and the
  // missing library. The approved open added none.
  EXPECT_EQ(op_.MessageBoxes().size(), 4u);
}

// The text in szInfo is what exempts this open. The check is scripted to refuse with 5010, so if
// it did run, the log would name it and a message box would come up.
TEST_F(Pkcs11Front, CloudModuleOpensWithoutTheCheck) {
  strcpy(ctx_.szName, kModuleA);
  strcpy(ctx_.szInfo, KTO_PKCS11_CLOUD_INFO);
  strcpy(ctx_.szInitData, "A|B");
  setenv("NIMBRA_FAKE_ZRQV_VerifyTokenID", "5010", 1);
  ASSERT_EQ(Open(), 0) << code_;
  EXPECT_THAT(Calls(), Not(HasSubstr("ZRQV_VerifyTokenID")));
  EXPECT_EQ(op_.MessageBoxes().size(), 0u);
}

TEST_F(Pkcs11Front, PinDialogLoginAndLogoutWipingThePin) {
  strcpy(ctx_.szName, kModuleA);
  setenv("NIMBRA_FAKE_ZRQV_VerifyTokenID", "0", 1);
  ASSERT_EQ(Open(), 0) << code_;
  // Cancelled: 1008 with the PKI core's sentence.
  EXPECT_EQ(ZRQV_LoginPKCS11(&ctx_, 0, &code_, msg_), -1);
  EXPECT_EQ(code_, KTO_PKCS11_ERR_PIN_CANCELLED);
  EXPECT_GT(strlen(msg_), 0u);
  EXPECT_THAT(Calls(), HasSubstr("ZRGUI_Get_PWD_Single 0 7  127"));

  setenv("NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1", 1);
  setenv("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "4321", 1);
  ASSERT_EQ(ZRQV_LoginPKCS11(&ctx_, 0, &code_, msg_), 0) << code_;
  EXPECT_STREQ(fake_p11_last_pin(), "4321");
  EXPECT_STREQ(ctx_.szPin, "4321");

  ctx_.bVerified = 1;
  // Makes the module's logout fail. The caller gets -1 and the module's own code, but the verified
  // mark and the PIN have to go all the same, or a failing token would keep the PIN in memory.
  fake_p11_set("logout_rv", CKR_DEVICE_ERROR);
  EXPECT_EQ(ZRQV_LogoutPKCS11(&ctx_, &code_, msg_), -1);
  EXPECT_EQ(code_, int(CKR_DEVICE_ERROR));
  EXPECT_EQ(ctx_.bVerified, 0);
  // Compares the whole array and not the text: clearing just the first byte would pass a string
  // comparison while 321 stayed behind it.
  EXPECT_EQ(std::string(ctx_.szPin, sizeof ctx_.szPin), std::string(sizeof ctx_.szPin, '\0'));

  EXPECT_EQ(ZRQV_ClosePKCS11(&ctx_, &code_, msg_), 0);
  KTO_PKCS11_CTX zero{};
  EXPECT_EQ(memcmp(&ctx_, &zero, sizeof zero), 0);
  // A null context: 127 only when both outputs are there.
  code_ = 0;
  EXPECT_EQ(ZRQV_LogoutPKCS11(nullptr, &code_, nullptr), -1);
  EXPECT_EQ(code_, 0);
  EXPECT_EQ(ZRQV_LogoutPKCS11(nullptr, &code_, msg_), -1);
  EXPECT_EQ(code_, CERTMNG_ERR_INVALID_ARGUMENT);
}

// The first login sends 9999, which the module refuses. szPin must be wiped then, because a PIN
// left there could be sent again on the next login and use up another of the token's tries.
TEST_F(Pkcs11Front, ARefusedPinIsAskedForAgainNotSentAgain) {
  strcpy(ctx_.szName, kModuleA);
  setenv("NIMBRA_FAKE_ZRQV_VerifyTokenID", "0", 1);
  ASSERT_EQ(Open(), 0) << code_;
  setenv("NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1", 1);
  setenv("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "9999", 1);
  fake_p11_set("login_rv", CKR_PIN_INCORRECT);
  EXPECT_EQ(ZRQV_LoginPKCS11(&ctx_, 0, &code_, msg_), -1);
  EXPECT_EQ(code_, int(CKR_PIN_INCORRECT));
  EXPECT_STREQ(fake_p11_last_pin(), "9999");
  EXPECT_THAT(Calls(), HasSubstr("ZRGUI_Get_PWD_Single"));
  EXPECT_EQ(std::string(ctx_.szPin, sizeof ctx_.szPin), std::string(sizeof ctx_.szPin, '\0'));
  // The next login shows the PIN dialog again and sends only what it answers.
  fake_p11_set("login_rv", CKR_OK);
  setenv("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "4321", 1);
  ASSERT_EQ(ZRQV_LoginPKCS11(&ctx_, 0, &code_, msg_), 0) << code_;
  EXPECT_THAT(Calls(), HasSubstr("ZRGUI_Get_PWD_Single"));
  EXPECT_STREQ(fake_p11_last_pin(), "4321");
}

// A self-signed certificate with the key usage given, as DER.
std::string SelfSigned(const fs::path& dir, const std::string& name, const std::string& subject,
                       const std::string& usage) {
  fs::path key = dir / (name + ".key"), der = dir / (name + ".der");
  // -nodes leaves the key unencrypted, so openssl asks for no passphrase. A non-zero exit returns
  // an empty string, which the caller has to check before using the value.
  if (nimbra::test::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", key.string(),
                                "-subj", subject, "-days", "30", "-addext", "keyUsage=critical," + usage,
                                "-outform", "DER", "-out", der.string()}) != 0)
    return "";
  std::ifstream f(der, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

CK_OBJECT_HANDLE AddObject(CK_OBJECT_CLASS cls, const std::string& id, const std::string& value = "",
                           const std::string& subject = "") {
  // The attributes point straight into the arguments, and CK_ATTRIBUTE takes a non-const pointer,
  // hence the casts. Value and subject go in only when given, so an object made from class and
  // identifier alone lacks both attributes.
  std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<char*>(id.data()), id.size()}};
  if (!value.empty()) t.push_back({CKA_VALUE, const_cast<char*>(value.data()), value.size()});
  if (!subject.empty()) t.push_back({CKA_SUBJECT, const_cast<char*>(subject.data()), subject.size()});
  return fake_p11_add_object(t.data(), t.size());
}

// One has a signing and a key management certificate under the same subject, Two has a signing
// certificate alone. Three objects therefore give two list items, and the key management part of
// Two's item stays empty.
TEST_F(Pkcs11Front, ListPairsEachSigningCertificateWithItsKeyManagementCertificate) {
  std::string one = SelfSigned(tmp_.path(), "one", "/CN=One/O=Test/C=KR", "digitalSignature");
  std::string two = SelfSigned(tmp_.path(), "two", "/CN=Two/O=Test/C=KR", "digitalSignature");
  std::string oneKm = SelfSigned(tmp_.path(), "onekm", "/CN=One/O=Test/C=KR", "keyEncipherment");
  ASSERT_FALSE(one.empty() || two.empty() || oneKm.empty());
  // The subject attribute only has to be there; the list reads the value.
  AddObject(CKO_CERTIFICATE, "s1", one, "x");
  AddObject(CKO_CERTIFICATE, "s2", two, "x");
  AddObject(CKO_CERTIFICATE, "k1", oneKm, "x");
  strcpy(ctx_.szName, kModuleA);
  setenv("NIMBRA_FAKE_ZRQV_VerifyTokenID", "0", 1);
  ASSERT_EQ(Open(), 0) << code_;
  auto list = std::make_unique<PKCS11CertList>();
  // Fills the list with 0xEE so that a count, length or terminator the call does not write itself
  // fails the checks below.
  memset(list.get(), 0xEE, sizeof *list);
  ASSERT_EQ(ZRQV_GetCertKeysFromPKCS11(&ctx_, list.get(), &code_, msg_), 0) << code_;
  ASSERT_EQ(list->nCount, 2);
  int first = strstr(list->szSubjectDN[0], "One") ? 0 : 1;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list->certDER[first]), list->nCertLen[first]), one);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list->keyId[first]), list->nKeyIdLen[first]), "s1");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list->kmCertDER[first]), list->nKmCertLen[first]), oneKm);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list->kmKeyId[first]), list->nKmKeyIdLen[first]), "k1");
  EXPECT_EQ(list->nKmCertLen[1 - first], 0);
  EXPECT_EQ(strlen(list->szExpireDate[first]), 10u) << "the date of the not-after text";
  EXPECT_NE(list->szSerial[first][0], 0);

  // Acceptable list with an empty issuer list and a CA text nobody matches.
  ASSERT_EQ(ZRQV_GetAcceptableCertKeysFromPKCS11(&ctx_, 1, nullptr, "nobody:1.2.3", list.get(), &code_, msg_), 0);
  EXPECT_EQ(list->nCount, 0);

  // Twelve items at most.
  for (int i = 0; i < 13; ++i) AddObject(CKO_CERTIFICATE, "m" + std::to_string(i), two, "x");
  ASSERT_EQ(ZRQV_GetCertKeysFromPKCS11(&ctx_, list.get(), &code_, msg_), 0);
  // The token now has 15 signing certificates: One, Two and 13 more copies of Two under their own
  // identifiers, which count separately. The call stops at 12 and still reports success.
  EXPECT_EQ(list->nCount, 12);
}

// The caller names the key by the identifier kk. The call has to find both halves of the pair,
// leave their handles in the context and sign with the private one.
TEST_F(Pkcs11Front, KcdsaSigningTakesThePublicKeyOfTheIdentifier) {
  std::string value(128, '\x5A');
  CK_OBJECT_HANDLE priv = AddObject(CKO_PRIVATE_KEY, "kk");
  CK_OBJECT_HANDLE pub = AddObject(CKO_PUBLIC_KEY, "kk", value);
  strcpy(ctx_.szName, kModuleA);
  setenv("NIMBRA_FAKE_ZRQV_VerifyTokenID", "0", 1);
  ASSERT_EQ(Open(), 0) << code_;
  // If the call relied on a handle that is already set, this stale value would survive and the
  // comparison with pub below would fail.
  ctx_.hPubKey = 4242;  // left over from another key
  const std::string data = "to sign";
  unsigned char* sig = nullptr;
  int sigLength = 0;
  fake_p11_take_log();
  ASSERT_EQ(ZRQV_SignDataFromPKCS11(&ctx_, 0, reinterpret_cast<const unsigned char*>("kk"), 2, 0, nullptr, 21,
                                    reinterpret_cast<const unsigned char*>(data.data()), int(data.size()), &sig,
                                    &sigLength, &code_, msg_),
            0)
      << code_;
  EXPECT_EQ(ctx_.hPrivKey, priv);
  EXPECT_EQ(ctx_.hPubKey, pub);
  EXPECT_THAT(fake_p11_take_log(), HasSubstr("C_SignInit mech=0x82 key=" + std::to_string(priv)));
  EXPECT_EQ(sigLength, 64);
  // The call allocates the signature and the caller owns it, to be released with KTO_MemFree.
  KTO_MemFree(sig);

  // No private key of the identifier: the PKI core's code and sentence.
  EXPECT_EQ(ZRQV_SignDataFromPKCS11(&ctx_, 0, reinterpret_cast<const unsigned char*>("zz"), 2, 0, nullptr, 4,
                                    reinterpret_cast<const unsigned char*>(data.data()), int(data.size()), &sig,
                                    &sigLength, &code_, msg_),
            -1);
  EXPECT_EQ(code_, KTO_PKCS11_ERR_NO_OBJECT);
}

}  // namespace
