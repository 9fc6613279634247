// The store step's writes that land on a device, by flow column: the phone
// through its library's double, the bank token on SoftHSM2 behind the token
// library, and a Windows CSP container of the crypto layer's emulation; each
// read back from the device itself.
#include <gtest/gtest.h>

#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <csp_pki.h>
#include <plat/com.h>
#include <plat/crypt.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <uac/interfaces.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bank_fixture.h"
#include "hard_store.h"
#include "issued_items.h"
#include "cert_request/flow.h"
#include "cert_request/request_common.h"
#include "issued_store/store_step.h"
#include "phone_fixture.h"
#include "qv_common/errors.h"
#include "installer.h"

namespace {

namespace fs = std::filesystem;
using namespace qvcs::store;
using plat::testop::Win;
using qvcs::TextOf;

bool OnHardDisk(int storeType) {
  CertKeyDerData* raw = nullptr;
  int code = 0;
  char text[1024] = {};
  ZRQV_GetCertKeyDerDataFromHardEx(nullptr, nimui::test::GetHardPki().dn.c_str(), nullptr, storeType, &raw, &code,
                                   text);
  if (raw) ZRQV_FreeCertKeyDerData(raw);
  return raw != nullptr;
}

void ForgetHardEntry() {
  int code = 0;
  char text[1024] = {}, profile[MAX_PATH] = {};
  qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, profile);
  ZRQV_DeleteCertKeyFromHardEx(nimui::test::GetHardPki().dn.c_str(), nullptr, 5, profile, &code, text);
}

// ---- the phone ----

class IssuedToPhone : public phonetest::PhoneMachine {
 protected:
  void SetUp() override {
    PhoneMachine::SetUp();
    ASSERT_EQ("", nimui::test::GetHardPki().error);
    Install("libfake_ubikey.so");
    // The re-request's copy on the hard disk goes through the broker.
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
    // The "also on the hard disk" question is answered as the case says.
    op_.OnAnyBox([this](Win& w) { w.Click(w.MessageText() == TextOf(kTextAlsoHard) ? (alsoHard_ ? IDYES : IDNO) : IDOK); })
        .Optional("closes any notice; a case may show none");
  }
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  bool alsoHard_ = false;
};

// The phone takes the pair in every column; the question that follows is
// asked by the column's rule (in process: not when the process needs the
// bridge, as a Windows 7 process at medium integrity does), under its
// caption, and Yes puts a copy on the hard disk as well.
TEST_F(IssuedToPhone, ThePhoneTakesThePairAndTheColumnDecidesTheQuestion) {
  struct Case {
    const char* name;
    const FlowColumn* column;
    bool asked;
    std::string caption;
    bool yes;
  };
  const Case cases[] = {
      {"request in process", &kRequestInProcess, false, "", true},
      {"request elevated, No", &kRequestElevated, true, TextOf(kCaptionNotice), false},
      {"re-request, Yes", &kReRequest, true, kInformationCaption, true},
      {"renewal, No", &kRenewal, true, TextOf(kCaptionConfirm), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetHardEntry();
    alsoHard_ = c.yes;
    const size_t before = op_.MessageBoxes().size();
    IssuedItems in = issuedtest::HardPkiItems();
    char profile[MAX_PATH] = {};
    qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, profile);
    in.profileDir = profile;
    int code = 0;
    char text[4096] = {};
    const StoreOutcome out = StoreIssued(*c.column, 0, {&code, text, sizeof text}, in, kPhone);
    EXPECT_EQ(0, out.result) << text;
    EXPECT_FALSE(out.fellBack);
    EXPECT_FALSE(out.offerCopy);
    const std::string calls = Calls();
    EXPECT_NE(std::string::npos, calls.find("SetCert " + std::to_string(in.signCert.length))) << calls;
    EXPECT_NE(std::string::npos, calls.find("SetKey " + std::to_string(in.signKey.length))) << calls;
    EXPECT_NE(std::string::npos, calls.find("Tranx2Phone")) << calls;
    const auto& boxes = op_.MessageBoxes();
    ASSERT_EQ(before + (c.asked ? 1 : 0), boxes.size());
    if (c.asked) {
      EXPECT_EQ(TextOf(kTextAlsoHard), boxes.back().text);
      EXPECT_EQ(c.caption, boxes.back().caption);
    }
    // The copy on the hard disk exists only after a Yes (the in-process
    // column asks nothing here and writes none).
    EXPECT_EQ(c.asked && c.yes, OnHardDisk(5));
  }
}

// ---- the bank token ----

class IssuedToToken : public usbtest::BankMachine {
 protected:
  void SetUp() override {
    BankMachine::SetUp();
    ASSERT_EQ("", nimui::test::GetHardPki().error);
    InstallSoftHsm("nstkiuppkcs#11");
    op_.OnAnyBox([](Win& w) { w.Click(IDOK); })
        .Optional("closes any notice; a case may show none");
    // The token's PIN, when the process has the real dialogs library loaded
    // (a build that keeps every linked library) instead of its double.
    op_.OnDialog(
           kTokenPinDialog,
           [](Win& w) {
             w.Type(kTokenPinEdit, usbtest::kTokenPin);
             w.Click(IDOK);
           },
           0)
        .Optional("shows only where the real dialogs library stands in for its double");
  }
  static constexpr int kTokenPinDialog = 3041, kTokenPinEdit = 3013;
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
};

// The in-process request writes with the reset PIN; the other columns with
// an empty one, so the token library asks it through its dialog. Either way
// the certificate and key are on the token, read back by pkcs11-tool, and no
// box was shown.
TEST_F(IssuedToToken, TheBankTokenHoldsTheIssuedPairInEveryColumn) {
  struct Case {
    const char* name;
    const FlowColumn* column;
    int medium;
  };
  const Case cases[] = {
      {"request in process, bank token", &kRequestInProcess, 7},
      {"request elevated, bank token", &kRequestElevated, 7},
      {"re-request, first token slot", &kReRequest, 5},
      {"renewal, bank token", &kRenewal, 7},
  };
  Script("ZRGUI_Get_PWD_Single", "1");
  Script("ZRGUI_Get_PWD_Single_OUT", usbtest::kTokenPin);
  const auto& p = nimui::test::GetHardPki();
  const usbtest::Bytes key = usbtest::PatternBytes(300, 'N');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts on a token without the pair, so what it reads back is its own.
    ASSERT_TRUE(ReadObject("cert", "yessignSignCert").empty());
    ASSERT_TRUE(ReadObject("data", "yessignSignPri").empty());
    IssuedItems in = issuedtest::HardPkiItems();
    in.signKey = {key.data(), int(key.size())};
    in.tokenPin = usbtest::kTokenPin;
    int code = 0;
    char text[4096] = {};
    const StoreOutcome out = StoreIssued(*c.column, 0, {&code, text, sizeof text}, in, c.medium);
    EXPECT_EQ(0, out.result) << code << " " << text;
    EXPECT_EQ(c.medium, out.medium);
    EXPECT_FALSE(out.fellBack);
    EXPECT_EQ(p.hong.der, ReadObject("cert", "yessignSignCert"));
    EXPECT_EQ(key, ReadObject("data", "yessignSignPri"));
    EXPECT_FALSE(OnHardDisk(5));
    ASSERT_EQ(0, Tool({"--delete-object", "--type", "cert", "--label", "yessignSignCert"}));
    ASSERT_EQ(0, Tool({"--delete-object", "--type", "data", "--label", "yessignSignPri"}));
  }
  EXPECT_TRUE(op_.MessageBoxes().empty()) << op_.MessageBoxes().front().text;
}

// The in-process request to the bank token: the PIN its reset chose is the
// one the store step writes the issued pair with, so the token asks nothing
// more (its dialog's double would refuse) and the pair lands on it.
TEST_F(IssuedToToken, TheRequestWritesTheBankTokenWithThePinItsResetChose) {
  InstallFake("libfake_SecureKeyEx.so", "SecureKeyEx");  // takes the reset SoftHSM2 refuses unlogged
  // The reset's new PIN (SoftHSM2 keeps the one it was made with), then the key's password.
  Script("ZRGUI_Get_PWD", "1");
  Script("ZRGUI_Get_PWD_OUT", std::string(usbtest::kTokenPin) + "|Token-Pass77");
  unsetenv("NIMBRA_FAKE_ZRGUI_Get_PWD_OUT_TURN");
  auto session = std::make_unique<QVSession>();
  std::memset(session.get(), 0, sizeof *session);
  qvcs::certreq::NewPassword password, resetPin;
  ASSERT_EQ(0, qvcs::certreq::PrepareMedium(session.get(), qvcs::certreq::Preparation::kRequest, 1, 7, password, &resetPin))
      << session->szErrMsg;
  const auto& p = nimui::test::GetHardPki();
  const usbtest::Bytes key = usbtest::PatternBytes(300, 'R');
  qvcs::certreq::ProtocolOutputs out;
  KTO_BIN_Set(&out.signCert, p.hong.der.data(), p.hong.der.size());
  KTO_BIN_Set(&out.encSignKey, key.data(), key.size());
  const qvcs::certreq::CaRow* row = qvcs::certreq::FindRow(qvcs::certreq::kRequestRows, 1);
  ASSERT_NE(row, nullptr);
  const IssuedItems in = qvcs::certreq::Items(out, *row, password.data(), resetPin.data());
  // SoftHSM2 stays logged in after the reset's double, so an empty PIN would
  // be written without a prompt here; the bank's module asks again.
  ASSERT_NE(in.tokenPin, nullptr);
  EXPECT_STREQ(in.tokenPin, usbtest::kTokenPin) << "the store step gets the PIN the reset chose";
  int code = 0;
  char text[4096] = {};
  const StoreOutcome stored = StoreIssued(kRequestInProcess, 0, {&code, text, sizeof text}, in, 7);
  EXPECT_EQ(0, stored.result) << code << " " << text;
  EXPECT_EQ(7, stored.medium);
  EXPECT_FALSE(stored.fellBack);
  EXPECT_EQ(0, CountCalls("ZRGUI_Get_PWD_Single")) << Calls();
  EXPECT_EQ(p.hong.der, ReadObject("cert", "yessignSignCert"));
  EXPECT_EQ(key, ReadObject("data", "yessignSignPri"));
  EXPECT_TRUE(op_.MessageBoxes().empty()) << op_.MessageBoxes().front().text;
}

// The memory token (its driver's double over an 8 KiB image) takes the pair
// with the reset PIN, and the token library lists it back.
TEST_F(IssuedToToken, TheMemoryTokenHoldsTheIssuedPair) {
  PlaceDriver();
  const usbtest::Bytes oldKey = usbtest::PatternBytes(200, 'K');
  usbtest::MakeTokenWithOpenssl(*this, tmp.path(), usbtest::kTokenPin, usbtest::UserCert(2).der, oldKey);
  const auto& p = nimui::test::GetHardPki();
  const usbtest::Bytes key = usbtest::PatternBytes(250, 'M');
  IssuedItems in = issuedtest::HardPkiItems();
  in.signKey = {key.data(), int(key.size())};
  in.tokenPin = usbtest::kTokenPin;
  int code = 0;
  char text[4096] = {};
  const StoreOutcome out = StoreIssued(kRequestInProcess, 0, {&code, text, sizeof text}, in, 6);
  EXPECT_EQ(0, out.result) << code << " " << text;
  EXPECT_EQ(6, out.medium);
  auto list = std::make_unique<USBTokenCertList>();
  std::memset(list.get(), 0, sizeof *list);
  char pin[129] = "1234";
  ASSERT_EQ(0, ZRQV_GetCertKeysFromUSBToken(list.get(), 0, pin, 6, &code, text)) << text;
  ASSERT_EQ(1, list->nCount);
  EXPECT_EQ(p.hong.der, usbtest::Bytes(list->certDER[0], list->certDER[0] + list->nCertLen[0]));
  EXPECT_EQ(key, usbtest::Bytes(list->keyDER[0], list->keyDER[0] + list->nKeyLen[0]));
  EXPECT_TRUE(op_.MessageBoxes().empty());
}

// ---- the Windows CSP ----

constexpr char kProv[] = "Keycorp CSP";

class IssuedToCsp : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [fake, as] : {std::pair{"libfake_NimbraUtil_QM.so", "libNimbraUtil_QM.so"},
                            std::pair{"libfake_NimbraUI_QM.so", "libNimbraUI_QM.so"}}) {
      fs::path to = machine_.Host(std::string("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\") + as);
      fs::create_directories(to.parent_path());
      fs::copy_file(nimbra::test::BuildFakesDir() / fake, to, fs::copy_options::overwrite_existing);
    }
  }
  // A container with a signature key of its own, as the protocol client
  // leaves it, and a certificate issued for that key.
  std::string Container(const std::string& name, bool signature) {
    HCRYPTPROV p = 0;
    EXPECT_TRUE(CryptAcquireContextA(&p, name.c_str(), kProv, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    pki_.MakeKey(name);
    const std::string blob = pki_.PrivateBlob(name, signature);
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptImportKey(p, reinterpret_cast<const BYTE*>(blob.data()), DWORD(blob.size()), 0, 0, &k));
    CryptDestroyKey(k);
    CryptReleaseContext(p, 0);
    return pki_.Cert(name + "c", "/O=Test/CN=" + name, signature ? "digitalSignature" : "keyEncipherment", false, "",
                     name);
  }
  static std::string Held(HCRYPTKEY key, DWORD param) {
    DWORD n = 0;
    if (!CryptGetKeyParam(key, param, nullptr, &n, 0)) return {};
    std::string v(n, '\0');
    if (!CryptGetKeyParam(key, param, reinterpret_cast<BYTE*>(v.data()), &n, 0)) return {};
    v.resize(n);
    return v;
  }
  int InMy() {
    HCERTSTORE s = CSP_OpenSystemStore();
    int n = -1;
    CSP_GetCertListNumFromReg(s, &n);
    CSP_CloseSystemStore(s);
    return n;
  }

  nimbra::test::ScratchMachine machine_;
  nimbra::test::CspPki pki_;
};

Bytes Of(const std::string& s) { return {reinterpret_cast<const unsigned char*>(s.data()), int(s.size())}; }

// Both certificates join their containers' keys and the MY store, and the
// identity-verification random value is attached to the signing key; read
// back through handles of a new acquisition, since the store uses up the
// ones it is given.
TEST_F(IssuedToCsp, BothCertificatesJoinTheirKeysAndTheRandomValueTheSigningKey) {
  const std::string signCert = Container("issued-sign", true), kmCert = Container("issued-km", false);
  const std::string random(20, '\x5a');
  HCRYPTPROV signProv = CSP_AcquireCSP(kProv, "issued-sign", 0), kmProv = CSP_AcquireCSP(kProv, "issued-km", 0);
  ASSERT_NE(0u, signProv);
  ASSERT_NE(0u, kmProv);
  HCRYPTKEY signKey = 0, kmKey = 0;
  ASSERT_TRUE(CryptGetUserKey(signProv, AT_SIGNATURE, &signKey));
  ASSERT_TRUE(CryptGetUserKey(kmProv, AT_KEYEXCHANGE, &kmKey));
  IssuedItems in = issuedtest::HardPkiItems();
  in.signCert = Of(signCert);
  in.kmCert = Of(kmCert);
  in.random = Of(random);
  in.cspName = kProv;
  in.signContainer = "issued-sign";
  in.kmContainer = "issued-km";
  in.signProv = signProv;
  in.kmProv = kmProv;
  in.signKeyHandle = signKey;
  in.kmKeyHandle = kmKey;
  int code = 0;
  char text[4096] = {};
  const StoreOutcome out = StoreIssued(kRequestInProcess, 0, {&code, text, sizeof text}, in, kCSP);
  EXPECT_EQ(0, out.result) << code << " " << text;
  EXPECT_EQ(kCSP, out.medium);
  CSP_ReleaseCSP(signProv);
  CSP_ReleaseCSP(kmProv);
  EXPECT_EQ(2, InMy());
  struct Read {
    const char* container;
    DWORD spec;
    std::string cert, random;
  };
  for (const Read& r :
       {Read{"issued-sign", AT_SIGNATURE, signCert, random}, Read{"issued-km", AT_KEYEXCHANGE, kmCert, ""}}) {
    SCOPED_TRACE(r.container);
    HCRYPTPROV p = CSP_AcquireCSP(kProv, r.container, 0);
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGetUserKey(p, r.spec, &k));
    EXPECT_EQ(r.cert, Held(k, KP_CERTIFICATE));
    EXPECT_EQ(r.random, Held(k, KP_VID_RANDOM));
    CryptDestroyKey(k);
    CSP_ReleaseCSP(p);
  }
  EXPECT_FALSE(OnHardDisk(5)) << "the keys live in the CSP: nothing goes to the disk";
}

// A certificate the CSP cannot read ends the flow with the column's code.
TEST_F(IssuedToCsp, AnUnreadableCertificateEndsTheFlowWithTheColumnsCode) {
  Container("issued-sign", true);
  const std::string broken(300, 'A');
  for (auto [column, expected] : {std::pair{&kRequestInProcess, -752}, std::pair{&kRequestElevated, -707}}) {
    HCRYPTPROV prov = CSP_AcquireCSP(kProv, "issued-sign", 0);
    HCRYPTKEY key = CSP_GetKeyFromCSP(prov);
    IssuedItems in = issuedtest::HardPkiItems();
    in.signCert = Of(broken);
    in.cspName = kProv;
    in.signContainer = "issued-sign";
    in.signProv = prov;
    in.signKeyHandle = key;
    int code = 0;
    char text[4096] = {};
    EXPECT_EQ(-1, StoreIssued(*column, 0, {&code, text, sizeof text}, in, kCSP).result);
    EXPECT_EQ(expected, code);
    CSP_DestroyKey(key);
    CSP_ReleaseCSP(prov);
  }
  EXPECT_EQ(0, InMy());
}

}  // namespace
