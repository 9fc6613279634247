// The sign core's other paths: identity verification (its envelope opened
// with openssl), the bank-token cache that ends without a dialog, a long
// gate address, and the court IC-card calls through the court dialogs'
// double.
#include <OskelPKIX_QM.h>
#include <plat/crypt.h>

#include "free_check.h"
#include "signing/steps.h"
#include "sign_fixture.h"
#include "vid_certs.h"

namespace {

using namespace signtest;

class SignPaths : public SignFixture {
 protected:
  void SetUp() override {
    SignFixture::SetUp();
    PlaceFakeDialogs();
  }
  int SignText(const char* text, int option, blocktest::Out& out, const char* serverCert = "",
               QVSignExData* extra = nullptr) {
    return QV_SignData(s_.get(), gate_.c_str(), "", "", 0, text, serverCert, option, "", 3, extra, &out.p, &out.n);
  }
  // The server's certificate for the identity envelope, whose format takes a 1,024-bit key.
  nimbra::test::IssuedCert Server() {
    serverKey_ = pki_ / "server.key";
    EXPECT_EQ(0, nimbra::test::RunProgram({"openssl", "genrsa", "-out", serverKey_.string(), "1024"}));
    nimbra::test::IssueOptions o;
    o.key = serverKey_;
    return ca_->Issue("/C=KR/O=Sign Test/CN=server", o);
  }
  fs::path serverKey_;
};

TEST_F(SignPaths, TheIdNumberAndRandomGoToTheServerInItsEnvelope) {
  auto server = Server();
  ASSERT_FALSE(server.der.empty());

  const std::string random = "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x01\x02\x03\x04\x05";
  Record rec = SoftwareRecord(signer_);
  memcpy(rec->pRandom, random.data(), random.size());
  rec->nRandomLen = int(random.size());
  Choose(0, std::move(rec), 0);
  QV_SetIDNum(s_.get(), "8001011234567");
  blocktest::Out out;
  ASSERT_EQ(0, SignText("abc", 0x4 | 0x8, out, server.pem.c_str())) << ErrMsg();
  EXPECT_EQ(0, s_->szIDNum[0]);
  const std::string envelope = Unhex(s_->szVidInfo);
  ASSERT_GT(envelope.size(), 128u);
  // The session key under the server's key, then the sealed number and random.
  WriteBytes(dir_.path() / "ek.bin", envelope.substr(0, 128));
  WriteBytes(dir_.path() / "sealed.bin", envelope.substr(128));
  std::string key;
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "pkeyutl", "-decrypt", "-inkey", serverKey_.string(), "-in",
                                         (dir_.path() / "ek.bin").string()},
                                        &key));
  ASSERT_EQ(16u, key.size());
  std::string plain;
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "enc", "-d", "-seed-cbc", "-provider", "legacy", "-provider",
                                         "default", "-K", blocktest::Hex(key), "-iv", std::string(32, '0'), "-in",
                                         (dir_.path() / "sealed.bin").string()},
                                        &plain));
  EXPECT_NE(std::string::npos, plain.find("8001011234567"));
  EXPECT_NE(std::string::npos, plain.find(random));
}

// A server whose key is not of the envelope's size could never open it: the
// identity check fails and the page gets no envelope.
TEST_F(SignPaths, AServerCertificateTheEnvelopeCannotServeFailsTheIdentityCheck) {
  const auto server = ca_->Issue("/C=KR/O=Sign Test/CN=big server");  // a 2,048-bit key
  ASSERT_FALSE(server.der.empty());
  Record rec = SoftwareRecord(signer_);
  memset(rec->pRandom, 0x5a, 20);
  rec->nRandomLen = 20;
  Choose(0, std::move(rec), 0);
  QV_SetIDNum(s_.get(), "8001011234567");
  blocktest::Out out;
  EXPECT_NE(0, SignText("abc", 0x4 | 0x8, out, server.pem.c_str()));
  EXPECT_EQ(-1401, LastCode());
  EXPECT_EQ(0, s_->szVidInfo[0]);
}

// The page's ID number goes into the envelope and nowhere else: no copy of it
// is freed unwiped, whether the envelope is made or the VID check refuses it.
TEST_F(SignPaths, NoCopyOfTheIdNumberIsFreedUnwiped) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  static const char kIdNumber[] = "9107152345678";
  const auto server = Server();
  for (int option : {0x4 | 0x8, 0x40 | 0x4 | 0x8}) {
    SCOPED_TRACE(option);
    Record rec = SoftwareRecord(signer_);
    memset(rec->pRandom, 0x5a, 20);
    rec->nRandomLen = 20;
    Choose(0, std::move(rec), 0);
    QV_SetIDNum(s_.get(), kIdNumber);
    nimbra::test::FreeChecker check(kIdNumber);
    blocktest::Out out;
    SignText("abc", option, out, server.pem.c_str());
    EXPECT_EQ(option & 0x40 ? -1401 : 0, LastCode());
    EXPECT_EQ(0u, check.hits()) << check.first_hit_size();
  }
}

TEST_F(SignPaths, IdentityVerificationWithoutRandomStillSignsButWithoutIdNumberFails) {
  Choose(0, SoftwareRecord(signer_), 0);
  blocktest::Out out;
  ASSERT_EQ(0, SignText("abc", 0x4, out));
  EXPECT_EQ(-1400, LastCode());
  EXPECT_EQ("abc", CmsVerify(Unhex(std::string(out.p, size_t(out.n)))));

  Record rec = SoftwareRecord(signer_);
  rec->pRandom[0] = 1;
  rec->nRandomLen = 20;
  Choose(0, std::move(rec), 0);
  Env("NIMBRA_FAKE_ZRGUI_Get_IDNum", "0");
  blocktest::Out none;
  EXPECT_EQ(-1, SignText("abc", 0x4, none));
  EXPECT_EQ(-1201, LastCode());
  EXPECT_EQ(nullptr, none.p);
  ASSERT_TRUE(tvn_->WaitFor({{"channel", "window"}, {"msg", "1099"}}));
  EXPECT_EQ("1099", Notices().back());
}

// Before a key goes into a bank token, the ID number must give the VID in the
// certificate: a wrong one ends with -1401 before the token is touched, the
// right one goes on to the token's new PIN (refused here: -1200).
TEST_F(SignPaths, TheTokenCopyFirstChecksTheIdNumberAgainstTheCertificatesVid) {
  const std::vector<uint8_t> random = {0x31, 0x42, 0x53, 0x64, 0x75, 0x86, 0x97, 0xa8, 0xb9, 0xca,
                                       0xdb, 0xec, 0xfd, 0x0e, 0x1f, 0x20, 0x31, 0x42, 0x53, 0x64};
  const std::string idn = "8001011234567";
  Signer vidSigner;
  vidSigner.cert = ca_->Issue("/C=KR/O=Sign Test/OU=people/CN=vid signer", nimui::test::VidOptions(idn, random));
  ASSERT_FALSE(vidSigner.cert.der.empty()) << ca_->error();
  vidSigner.keyDer = signer_.keyDer;
  const auto server = Server();
  struct Case {
    int bank;
    const char* idNumber;
    int code;
    bool tokenAsked;
  } cases[] = {{0x40, "8001011234568", -1401, false},
               {0x20, "8001011234568", -1401, false},
               {0x40, idn.c_str(), -1200, true},
               {0x20, idn.c_str(), -1200, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bank) + " " + c.idNumber);
    fs::remove(log_);
    Record rec = SoftwareRecord(vidSigner);
    memcpy(rec->pRandom, random.data(), random.size());
    rec->nRandomLen = int(random.size());
    Choose(0, std::move(rec), 0);
    Env("NIMBRA_FAKE_ZRGUI_Get_PWD", "0");
    QV_SetIDNum(s_.get(), c.idNumber);
    blocktest::Out out;
    EXPECT_EQ(-1, SignText("abc", c.bank | 0x4 | 0x8, out, server.pem.c_str()));
    EXPECT_EQ(c.code, LastCode()) << ErrMsg();
    EXPECT_EQ(c.tokenAsked, !Logged("ZRGUI_Get_PWD").empty());
  }
}

// The mobile service hands back a PKCS #1 signature made elsewhere: it is
// wrapped into a SignedData that openssl accepts, also in a high-integrity
// process, where the toolkit wants a key context beside the certificate.
TEST_F(SignPaths, TheMobileServicesSignatureIsWrappedIntoASignedData) {
  const std::string text = "mobile text";
  WriteBytes(dir_.path() / "m.txt", text);
  std::string signature;
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "dgst", "-sha256", "-sign", signer_.cert.key_pem.string(),
                                         (dir_.path() / "m.txt").string()},
                                        &signature));
  Record rec = SoftwareRecord(signer_);
  rec->nKeyLen = 0;  // the service keeps the key
  ASSERT_EQ(0, KTO_BIN_Set(rec->pRelaySig, signature.data(), uint32_t(signature.size())));
  Choose(0, std::move(rec), 10);
  blocktest::Out out;
  ASSERT_EQ(0, SignText(text.c_str(), 0x100, out)) << ErrMsg();
  EXPECT_EQ(text, CmsVerify(Unbase64(std::string(out.p, size_t(out.n)), dir_.path())));
}

// A CSP key's handles are released however the call ends once the key is
// chosen, here at a refused ID number before anything is signed.
TEST_F(SignPaths, TheCspHandlesAreReleasedWhenIdentityVerificationEndsTheCall) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  Record rec = SoftwareRecord(signer_);
  rec->hSignProv = prov;
  rec->pRandom[0] = 1;
  rec->nRandomLen = 20;
  Choose(0, std::move(rec), 3);
  Env("NIMBRA_FAKE_ZRGUI_Get_IDNum", "0");
  blocktest::Out out;
  EXPECT_EQ(-1, SignText("abc", 0x4, out));
  EXPECT_EQ(-1201, LastCode());
  DWORD length = 0;
  EXPECT_FALSE(CryptGetProvParam(prov, PP_NAME, nullptr, &length, 0)) << "the provider is still held";
}

TEST_F(SignPaths, AFailedBankTokenCacheEndsWithoutADialog) {
  s_->nSecContext = 0x60;
  std::string pin = "123456", password = "token-pass";
  QVSignExData extra{};
  extra.pin = pin.data();
  extra.password = password.data();
  blocktest::Out out;
  EXPECT_EQ(-1, SignText("abc", 0x2 | 0x40000, out, "", &extra));
  EXPECT_NE(0, LastCode());
  EXPECT_EQ(6, s_->nLocation);
  EXPECT_EQ(0, s_->szPin[0]);  // cleared whatever the outcome
  EXPECT_TRUE(Logged("ZRGUI_Select_Cert_SignEx").empty());
  EXPECT_TRUE(Notices().empty());
}

TEST_F(SignPaths, ALongGateAddressReachesTheSessionManagerWhole) {
  const std::string gate = "h" + std::string(3000, 'a') + ".example:443";
  Choose(-1);
  blocktest::Out out;
  EXPECT_EQ(-1, QV_SignData(s_.get(), gate.c_str(), "", "", 0, "abc", "", 0, "", 3, nullptr, &out.p, &out.n));
  auto requests = KeyRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(std::string::npos, requests[0].find("SESSIONINFO=" + gate + ":" + pid_));
}

TEST_F(SignPaths, ALargeForcedLocationIsIgnoredButStillSelectsMode2) {
  for (int forced : {4, 11, -1}) {
    SCOPED_TRACE(forced);
    s_->nLocation = 0;
    fs::remove(log_);
    Choose(-1);
    blocktest::Out out;
    QV_SignData(s_.get(), gate_.c_str(), "", "", forced, "abc", "", 0x20000, "", 3, nullptr, &out.p, &out.n);
    auto calls = Logged("ZRGUI_Select_Cert_SignEx");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("2", calls[0][7]);
    EXPECT_EQ(forced == 4 ? 4 : 0, s_->nLocation);
  }
}

// The session manager holds the session's certificate and password: with
// 0x40 alone the password goes to the dialog; with 0x20 too the cache is
// tried silently, and after a miss the dialog gets no password.
TEST_F(SignPaths, TheSessionPasswordReachesTheDialogOnlyWhenNotTriedSilently) {
  ASSERT_EQ(0, qvcs::getSessionInfo(s_.get(), ("SEARCH_ENC\nSESSIONINFO=" + gate_ + ":" + pid_ + "\n").c_str(),
                                    gate_.c_str()));
  ASSERT_EQ(0, qvcs::SetSessionInfo(s_.get(), gate_.c_str(), "cn=me", "cn=ca", 0, "cached-pass"));
  struct Case {
    int context;
    const char* password;
  } cases[] = {{0x40, "cached-pass"}, {0x60, "(null)"}, {0x20, "(null)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    fs::remove(log_);
    s_->nSecContext = c.context;
    Choose(-1);
    blocktest::Out out;
    EXPECT_EQ(-1, SignText("abc", 0x2, out));
    auto calls = Logged("ZRGUI_Select_Cert_SignEx");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("cn=me", calls[0][4]);
    EXPECT_EQ(c.password, calls[0][19]);
  }
}

// A long toolkit or medium text is cut to the 1,024-byte message buffer at a
// character boundary; the password-tries text takes the number in its "%d"
// and nothing else of it is read as a format.
TEST_F(SignPaths, MessagesAreCutWholeAndTheTriesTextIsNoFormat) {
  std::string reason;
  for (int i = 0; i < 1500; ++i) reason += "\xb0\xa1";  // a double-byte character of code page 949
  qvcs::sign::FailSign(s_.get(), 5, reason);
  EXPECT_EQ(-1300, LastCode());
  const std::string msg = s_->szErrMsg;
  const std::string head = "[Error Code] 5 \n";
  ASSERT_EQ(head, msg.substr(0, head.size()));
  EXPECT_LT(msg.size(), 1024u);
  EXPECT_EQ(0u, (msg.size() - head.size()) % 2) << "a character was split";

  ZRQV_SetLanguage(1033);
  qvcs::sign::FailPasswordTries(s_.get(), 7);
  EXPECT_EQ(128, LastCode());
  EXPECT_EQ("The password was entered wrongly 7 times.", std::string(s_->szErrMsg));
  ZRQV_SetLanguage(1042);
}

class CourtSign : public SignPaths {
 protected:
  void ChooseCourt(const char* dialog, int result, Record rec = nullptr) {
    Env((std::string("NIMBRA_FAKE_") + dialog).c_str(), std::to_string(result));
    if (rec) HandRecord(std::move(rec));
  }
};

TEST_F(CourtSign, TheCourtCardSignsAfterTheCourtDialog) {
  ChooseCourt("ZRGUI_Select_Cert_SignEx4Court", 0, SoftwareRecord(signer_));
  blocktest::Out out;
  ASSERT_EQ(0, QV_SignData4OEM(s_.get(), gate_.c_str(), "ca", "0a", 0, "court text", "", 0x100 | 0x10000, "", 3,
                               nullptr, nullptr, &out.p, &out.n, 9))
      << ErrMsg();
  EXPECT_EQ("court text", CmsVerify(WrapSignedData(Unbase64(std::string(out.p, size_t(out.n)), dir_.path()))));
  auto calls = Logged("ZRGUI_Select_Cert_SignEx4Court");
  ASSERT_EQ(1u, calls.size());
  const auto& a = calls[0];
  ASSERT_EQ(30u, a.size());  // 28 arguments, the text's second word
  EXPECT_EQ("ca", a[3]);
  EXPECT_EQ("0a", a[6]);
  EXPECT_EQ("0", a[7]);
  EXPECT_EQ("3", a[9]);
  EXPECT_EQ("(null)", a[11]);
  EXPECT_EQ("BANNER", a[12]);
  EXPECT_EQ("0", a[17]);
  EXPECT_EQ(gate_, a[22]);
  EXPECT_EQ("9", a[27]);
  EXPECT_EQ("court", a[28]);  // the text, cut at its space by the log's split
  EXPECT_EQ(2, s_->nLocation);
  ASSERT_TRUE(tvn_->WaitFor({{"channel", "window"}, {"msg", "1099"}}));
  EXPECT_EQ((std::vector<std::string>{"1098", "1099"}), Notices());
}

TEST_F(CourtSign, EachCourtDialogResultBecomesItsError) {
  struct Case {
    bool automatic;
    int result, code;
  } cases[] = {
      {false, -5, 145}, {false, -4, -706}, {false, -3, 107}, {false, -2, 128}, {false, -1, -1201},
      {true, -6, -160}, {true, -5, 145},   {true, -4, -160}, {true, -3, 107},  {true, -2, 128},  {true, -1, -1201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.automatic) + " " + std::to_string(c.result));
    blocktest::Out out;
    int rc;
    if (c.automatic) {
      ChooseCourt("ZRGUI_Select_Cert_SignExAuto4Court", c.result);
      rc = QV_SignDataAuto4OEM(s_.get(), gate_.c_str(), "", "", 0, "abc", "", 0, "", "card-pin", 3, 0, nullptr,
                               &out.p, &out.n, 1);
    } else {
      ChooseCourt("ZRGUI_Select_Cert_SignEx4Court", c.result);
      rc = QV_SignData4OEM(s_.get(), gate_.c_str(), "", "", 0, "abc", "", 0, "", 3, nullptr, nullptr, &out.p, &out.n,
                           1);
    }
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(c.code, LastCode());
    EXPECT_EQ(nullptr, out.p);
  }
  // The automatic call hands the page's card PIN to its dialog as the password.
  auto calls = Logged("ZRGUI_Select_Cert_SignExAuto4Court");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("card-pin", calls[0][18]);
  EXPECT_EQ("(null)", calls[0][20]);
}

}  // namespace
