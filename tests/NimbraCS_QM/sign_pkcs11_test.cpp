// The signing exports with a key on a SoftHSM2 token (location 8): the real
// sign dialog and the real PIN prompt through the test operator, the token
// signing through the context the dialog logged in, and openssl checking
// the result.
#include <plat/test_operator.h>
#include <plat/user.h>
#include <plat/module.h>
#include <plat/registry.h>

#include "languages.h"
#include "lifecycle/process_state.h"
#include "signing/steps.h"
#include "session_answer.h"
#include "sign_fixture.h"
#include "softhsm_support.h"
#include "seen_texts.h"

namespace {

using namespace signtest;
using plat::testop::Operator;
using plat::testop::Win;

using nimbra::test::kEnglish;
constexpr int kSignDialog = 3016, kPinPrompt = 3041, kPkcs11Medium = 3170, kStorageTokenArrow = 3215,
              kCloudItem = 1196, kCertList = 3024, kDialogOk = 1007;

bool Closed(const KTO_PKCS11_CTX& ctx) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&ctx);
  return std::all_of(bytes, bytes + sizeof ctx, [](unsigned char b) { return b == 0; });
}

// The real dialogs library, the user's answers to its boxes and PIN prompt,
// and the choice of a token signer in the sign dialog; the token medium
// itself is the subclass's.
class TokenDialog : public SignFixture {
 protected:
  void SetUp() override {
    SignFixture::SetUp();
    ZRQV_SetLanguage(kEnglish);
    fs::create_symlink(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so",
                       machine_.Host(std::string(kActiveX) + "libNimbraUI_QM.so"));
    ui_ = LoadLibraryA((std::string(kActiveX) + "NimbraUI_QM.dll").c_str());
    ASSERT_NE(0u, ui_);
    // SoftHSM is no approved token driver: the user accepts it. Other boxes are kept.
    op_.On([](Win& w) { return w.IsMessageBox(); },
           [this](Win& w) {
             if (GetDlgItem(w.hwnd, IDYES)) return void(w.Click(IDYES));
             boxes_.push_back(w.MessageText());
             w.Click(IDOK);
           },
           0)
        .Optional("records every box for the cases to check");
    // The token's PIN, whenever the certificate manager logs in.
    op_.OnDialog(
           kPinPrompt,
           [](Win& w) {
             w.Type(3013, "1234");
             w.Click(IDOK);
           },
           0)
        .Optional("answers the token's PIN whenever a login asks; the cloud signer asks none");
  }
  void TearDown() override {
    qvcs::sign::ClosePkcs11();
    if (ui_) FreeLibrary(ui_);
    SignFixture::TearDown();
  }

  // The medium's button pressed (and, for an arrow, the menu's item
  // picked), the row whose name is `label` picked and OK pressed.
  void PickTokenSigner(int medium, std::string label, int menuItem = 0) {
    if (menuItem) op_.OnMenu([menuItem](plat::testop::MenuView& m) { ASSERT_TRUE(m.Pick(UINT(menuItem))); });
    op_.OnDialog(kSignDialog, [this, medium, label](Win& w) {
      ASSERT_TRUE(w.Click(medium));
      op_.Pump();  // a menu's pick arrives as a posted command
      const auto list = w.ReadList(kCertList);
      int row = -1;
      for (size_t r = 0; r < list.rows.size() && row < 0; ++r)
        if (list.rows[r].cells.at(2) == label) row = int(r);
      ASSERT_GE(row, 0) << "the token's signer is listed";
      w.ClickRow(kCertList, row);
      w.Click(kDialogOk);
    });
  }

  Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  HMODULE ui_ = 0;
  ::nimbra::test::SeenTexts boxes_;
};

class SignToken : public TokenDialog {
 protected:
  static void SetUpTestSuite() { g_pki = Pki::Get(); }
  static void TearDownTestSuite() {
    delete g_pki;
    g_pki = nullptr;
    unsetenv("SOFTHSM2_CONF");
  }

  void SetUp() override {
    TokenDialog::SetUp();
    ASSERT_TRUE(g_pki && g_pki->ok) << "PKI or token set-up failed";
    // A fresh copy of the token for every test.
    fs::copy(g_pki->dir / "token" / "tokens", work_.path() / "tokens", fs::copy_options::recursive);
    WriteConf(work_.path());
    p11test::LinkModule(machine_, "C:\\Program Files\\SoftHSM", "softhsm2", kSoftHsm);
    p11test::WriteConfig(machine_, "SoftHSM", {{"SoftHSM", "Soft token", kModule, ""}});
    SetP11DefaultProvider("Soft token");
  }

  void PickTokenSigner() { TokenDialog::PickTokenSigner(kPkcs11Medium, "Signer"); }
  std::string CaPem() const { return g_pki->Path("ca.crt"); }
  // The token's random value for the signer's key (id 01).
  void PutRandom() {
    KTO_PKCS11_CTX ctx{};
    KTO_PKCS11_PROVIDER_INFO info{};
    strncpy(info.szName, kModule, sizeof info.szName - 1);
    ASSERT_EQ(0, KTO_PKCS11_SetProvider(&ctx, &info));
    ASSERT_EQ(0, KTO_PKCS11_Initialize(&ctx)) << ctx.nLastError;
    ASSERT_EQ(0, KTO_PKCS11_SetPin(&ctx, "1234"));
    ASSERT_EQ(0, KTO_PKCS11_Login(&ctx, nullptr, nullptr)) << ctx.nLastError;
    const unsigned char id[] = {0x01}, random[20] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    ASSERT_EQ(0, KTO_PKCS11_PutRandom(&ctx, id, 1, random, int(sizeof random)));
    KTO_PKCS11_Finalize(&ctx);
  }

  nimbra::test::TempDir work_;
};

TEST_F(SignToken, TheTokensKeySignsWhatTheUserChoseAndTheContextIsClosedAfter) {
  struct Case {
    int option;
    bool base64;
  } cases[] = {{0, false}, {0x100 | 0x200, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    PickTokenSigner();
    blocktest::Out out;
    ASSERT_EQ(0, QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "token text", "", c.option, "", 3, nullptr, &out.p,
                             &out.n))
        << ErrMsg();
    EXPECT_EQ(8, s_->nLocation);
    const std::string text(out.p, size_t(out.n));
    EXPECT_EQ("token text", CmsVerify(c.base64 ? Unbase64(text, dir_.path()) : Unhex(text), CaPem()));
    EXPECT_TRUE(Closed(qvcs::ThePkcs11Context()));
  }
  EXPECT_EQ(0, op_.HandlersLeft());
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

// A token key's co-signature is bracketed by its own prompt notices.
TEST_F(SignToken, TheTokensKeyCoSignsBetweenItsOwnPromptNotices) {
  Signer first = MakeSigner("/C=KR/O=Sign Test/OU=people/CN=first signer");
  WriteBytes(dir_.path() / "text.txt", "contract");
  fs::path der = dir_.path() / "first.der";
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "cms", "-sign", "-binary", "-nodetach", "-in",
                                         (dir_.path() / "text.txt").string(), "-signer", first.cert.cert_pem.string(),
                                         "-inkey", first.cert.key_pem.string(), "-outform", "DER", "-out",
                                         der.string()}));
  PickTokenSigner();
  const std::string hex = blocktest::Hex(ReadText(der));
  blocktest::Out out;
  ASSERT_EQ(0, QV_SignDataAdd(s_.get(), gate_.c_str(), "", hex.c_str(), 0x100, "", 3, &out.p, &out.n)) << ErrMsg();
  std::string result = Unbase64(std::string(out.p, size_t(out.n)), dir_.path());
  if (result.find("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02") > 8) result = WrapSignedData(result);
  // Two CAs: the first signer's and the token's.
  const fs::path both = dir_.path() / "both.pem";
  WriteBytes(both, ReadText(ca_->cert().cert_pem) + ReadText(CaPem()));
  EXPECT_EQ("contract", CmsVerify(result, both.string()));
  EXPECT_TRUE(Closed(qvcs::ThePkcs11Context()));
  ASSERT_TRUE(tvn_->WaitForCount({{"channel", "window"}, {"msg", "1099"}}, 2));
  EXPECT_EQ((std::vector<std::string>{"1098", "1099", "1098", "1099"}), Notices());
}

// Once the token's key is chosen, a call that ends before the signature
// (here the identity envelope, without a server certificate) still closes
// the token's session.
TEST_F(SignToken, AFailureAfterTheChoiceClosesTheTokensSession) {
  PutRandom();  // so that the envelope is attempted
  PickTokenSigner();
  QV_SetIDNum(s_.get(), "8001011234567");
  blocktest::Out out;
  EXPECT_EQ(-1, QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "abc", "", 0x4 | 0x8, "", 3, nullptr, &out.p, &out.n));
  EXPECT_EQ(-1401, LastCode()) << ErrMsg();
  EXPECT_EQ(8, s_->nLocation);
  EXPECT_TRUE(Closed(qvcs::ThePkcs11Context()));
}

// The token choice the sign dialog cached for the page's server comes back
// silently when the session manager hands the session's random key: the
// second signature shows no window (a window would fail the test), logs in
// with the cached PIN and verifies.
TEST_F(SignToken, TheCachedTokenChoiceSignsSilentlyWithTheSessionsRandomKey) {
  // The cache's seed is the machine's setting (0x1000); the dialog caches the
  // choice (0x200) for the token's location (its mask bit).
  const std::string seed = "00112233445566778899aabbccddeeff";
  HKEY key = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraUtil", 0, nullptr, 0,
                                           KEY_WRITE, nullptr, &key, nullptr));
  RegSetValueExA(key, "CacheSeed", 0, REG_SZ, reinterpret_cast<const BYTE*>(seed.c_str()), DWORD(seed.size() + 1));
  RegCloseKey(key);
  s_->nSecContext = 0x200 | 0x1000;
  s_->nSecOptionStorage = 0x1000;
  PickTokenSigner();
  blocktest::Out first;
  ASSERT_EQ(0, QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "first", "", 0, "", 3, nullptr, &first.p, &first.n))
      << ErrMsg();
  ASSERT_EQ(0, op_.HandlersLeft());
  const std::string der = ReadText(g_pki->Path("s.der"));
  auto info = std::make_unique<KTO_CERT_INFO>();
  ASSERT_EQ(0, KTO_ExtractCertInfo(0, nullptr, reinterpret_cast<const unsigned char*>(der.data()), int(der.size()), 1,
                                   info.get()));
  const std::string subject = info->subjectDN, issuer = info->issuerDN;

  // The session manager's answer: the session's certificate at location 8
  // and the random key sealed under the session key it hands out.
  const blocktest::Keys keys(0x51);
  StartTvn({{"SEARCH_ENC", SearchAnswer(keys, "SUBJECT=" + subject + "\nISSUER=" + issuer + "\nLOCATION=8\n",
                                        SealForSession(keys, seed))}});

  s_->nSecContext = 0x200 | 0x1000 | 0x40 | 0x20;
  PutRandom();
  // With identity verification (an empty ID number), the key's random value is
  // read too; the envelope is sealed for a server key of its format's size.
  const fs::path serverPem = work_.path() / "server.crt";
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
                                         (work_.path() / "server.key").string(), "-out", serverPem.string(), "-subj",
                                         "/CN=server"}));
  const std::string serverCert = ReadText(serverPem.string());
  blocktest::Out out;
  ASSERT_EQ(0, QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "second", serverCert.c_str(), 0x2 | 0x100 | 0x4 | 0x10,
                           "", 3, nullptr, &out.p, &out.n))
      << ErrMsg();
  EXPECT_EQ("second", CmsVerify(Unbase64(std::string(out.p, size_t(out.n)), dir_.path()), CaPem()));
  EXPECT_NE(-1400, LastCode()) << "the token's random value was read";
  EXPECT_NE('\0', s_->szVidInfo[0]);
  EXPECT_EQ(8, s_->nLocation);
  EXPECT_TRUE(Closed(qvcs::ThePkcs11Context()));
  // The first call's 1098, 1098, 1099, then one 1098 and the 1099 of the silent one.
  ASSERT_TRUE(tvn_->WaitForCount({{"channel", "window"}, {"msg", "1099"}}, 2));
  EXPECT_EQ((std::vector<std::string>{"1098", "1098", "1099", "1098", "1099"}), Notices());

  // A co-signature of an openssl SignedData takes the same cached token silently.
  Signer other = MakeSigner("/C=KR/O=Sign Test/OU=people/CN=first signer");
  WriteBytes(dir_.path() / "text.txt", "contract");
  const fs::path signedData = dir_.path() / "first.der";
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "cms", "-sign", "-binary", "-nodetach", "-in",
                                         (dir_.path() / "text.txt").string(), "-signer", other.cert.cert_pem.string(),
                                         "-inkey", other.cert.key_pem.string(), "-outform", "DER", "-out",
                                         signedData.string()}));
  blocktest::Out added;
  ASSERT_EQ(0, QV_SignDataAdd(s_.get(), gate_.c_str(), "", blocktest::Hex(ReadText(signedData)).c_str(), 0x2, "", 3,
                              &added.p, &added.n))
      << ErrMsg();
  std::string result = Unhex(std::string(added.p, size_t(added.n)));
  if (result.find("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02") > 8) result = WrapSignedData(result);
  const fs::path both = dir_.path() / "both.pem";
  WriteBytes(both, ReadText(ca_->cert().cert_pem) + ReadText(CaPem()));
  EXPECT_EQ("contract", CmsVerify(result, both.string()));
  EXPECT_TRUE(Closed(qvcs::ThePkcs11Context()));
}

// The cloud-signing module (location 12) is our fake PKCS#11 module holding
// the signer's certificate and key, installed where the certificate manager
// looks for it, with the session's configuration text naming its version.
class SignCloud : public TokenDialog {
 protected:
  void SetUp() override {
    TokenDialog::SetUp();
    const fs::path module = machine_.Host("C:\\Program Files\\Brenmoor\\Skarvel\\dll\\libQuellcore.so");
    fs::create_directories(module.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfakequell_1_0_0_3.so", module);
    const fs::path pem = dir_.path() / "cloud.pem";
    WriteBytes(pem, ReadText(signer_.cert.cert_pem) + ReadText(signer_.cert.key_pem));
    Env("FAKE_P11_SIGNER", pem.string());
    strcpy(s_->szSkarvelConfData, "A|B&url|x|1.0.0.3");
  }
  void PickCloudSigner() { PickTokenSigner(kStorageTokenArrow, "signer one", kCloudItem); }
  std::string CaPem() const { return ca_->cert().cert_pem.string(); }
};

TEST_F(SignCloud, TheCloudKeySignsWhatTheUserChoseAndTheContextIsClosedAfter) {
  struct Case {
    int option;
    bool base64;
  } cases[] = {{0, false}, {0x100 | 0x200, true}};
  const std::string text = "cloud text";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    PickCloudSigner();
    blocktest::Out out;
    ASSERT_EQ(0, QV_SignDataEx(s_.get(), gate_.c_str(), "", "", 0, reinterpret_cast<const unsigned char*>(text.data()),
                               int(text.size()), "", c.option, "", 3, nullptr, nullptr, &out.p, &out.n))
        << ErrMsg();
    EXPECT_EQ(12, s_->nLocation);
    const std::string result(out.p, size_t(out.n));
    EXPECT_EQ(text, CmsVerify(c.base64 ? Unbase64(result, dir_.path()) : Unhex(result), CaPem()));
    EXPECT_TRUE(Closed(qvcs::ThePkcs11Context()));
  }
  EXPECT_EQ(0, op_.HandlersLeft());
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

}  // namespace
