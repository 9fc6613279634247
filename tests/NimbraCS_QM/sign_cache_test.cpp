// The sign core's silent use of a cached choice on the bank's memory token:
// read with the page's PIN and password (dataEX), the choice stored with the
// session manager for the next call, and the token cache's failures ending
// the call without a dialog.
#include <OskelPKIX_QM.h>

#include <fstream>

#include "sign_fixture.h"
#include "signing/steps.h"
#include "token_fixture.h"

namespace {

using namespace signtest;

constexpr char kTokenPin[] = "1234";
constexpr char kTokenSerial[] = "KB77";

// The memory token of the first bank (location 6) through its driver's double,
// holding the signer's certificate and its key encrypted under kPass.
class TokenCache : public SignFixture {
 protected:
  void SetUp() override {
    SignFixture::SetUp();
    PlaceFakeDialogs();
    fs::path driver = machine_.Host("C:\\Windows\\system32\\libKOOKUSBXP.so");
    fs::create_directories(driver.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_KOOKUSBXP.so", driver,
                  fs::copy_options::overwrite_existing);
    Env("NIMBRA_FAKE_KOOKUSB_IMAGE", image_.string());
    Env("NIMBRA_FAKE_KOOKUSB_SERIAL", kTokenSerial);
    WriteToken();
  }

  // The token's memory as the bank's tool writes it: PIN hash, then the key
  // and the certificate records under the PIN's record key (SEED-CBC). The
  // key record's room before the certificate's takes a 1,024-bit key.
  void WriteToken() {
    const fs::path pem = pki_ / "token.key", p8 = pki_ / "token.p8";
    ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                           "rsa_keygen_bits:1024", "-out", pem.string()}));
    signer_.cert = ca_->Issue("/C=KR/O=Sign Test/OU=people/CN=token signer", {.key = pem});
    ASSERT_FALSE(signer_.cert.der.empty()) << ca_->error();
    ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-128-cbc", "-in", pem.string(),
                                           "-outform", "DER", "-out", p8.string(), "-passout",
                                           std::string("pass:") + kPass}));
    const usbtest::Bytes key = nimbra::test::ReadBytes(p8), pin(kTokenPin, kTokenPin + 4);
    const usbtest::OpensslKey k = usbtest::OpensslRecordKey(dir_.path(), kTokenPin);
    ASSERT_FALSE(k.key.empty());
    usbtest::Bytes memory(8192, 0);
    auto poke = [&](size_t at, const usbtest::Bytes& record) {
      ASSERT_FALSE(record.size() <= 2) << "an empty record at " << at;
      std::copy(record.begin(), record.end(), memory.begin() + long(at));
    };
    poke(3300, usbtest::Record(usbtest::OpensslSha1(dir_.path(), pin)));
    poke(4000, usbtest::Record(usbtest::OpensslSeed(dir_.path(), true, k, key)));
    poke(5000, usbtest::Record(usbtest::OpensslSeed(dir_.path(), true, k, signer_.cert.der)));
    std::ofstream(image_, std::ios::binary).write(reinterpret_cast<const char*>(memory.data()), long(memory.size()));
  }

  // The page's call in dataEX mode with the session's choice cached (0x40, 0x20).
  int SignFromToken(const char* pin, const char* password, const char* serial, blocktest::Out& out) {
    s_->nSecContext = 0x40 | 0x20;
    QVSignExData extra{};
    extra.pin = const_cast<char*>(pin);
    extra.password = const_cast<char*>(password);
    extra.tokenSerial = const_cast<char*>(serial);
    return QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "token text", "", 0x2 | 0x40000 | 0x100, "", 3, &extra,
                       &out.p, &out.n);
  }
  bool DialogShown() { return !Logged("ZRGUI_Select_Cert_SignEx").empty(); }
  // The SETSESSIONINFO requests the session manager received.
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    for (const auto& r : KeyRequests())
      if (r.rfind("SETSESSIONINFO\n", 0) == 0) out.push_back(r);
    return out;
  }

  fs::path image_ = dir_.path() / "token.bin";
};

TEST_F(TokenCache, ThePagesPinAndPasswordSignSilentlyAndTheChoiceIsStoredForTheSession) {
  blocktest::Out out;
  ASSERT_EQ(0, SignFromToken(kTokenPin, kPass, kTokenSerial, out)) << LastCode() << " " << ErrMsg();
  EXPECT_EQ("token text", CmsVerify(Unbase64(std::string(out.p, size_t(out.n)), dir_.path())));
  EXPECT_FALSE(DialogShown());
  EXPECT_EQ(6, s_->nLocation);
  EXPECT_EQ('\0', s_->szPin[0]) << "the page's PIN is cleared after the read";
  // One begin notice for the choice, the end one for the call.
  ASSERT_TRUE(tvn_->WaitFor({{"channel", "window"}, {"msg", "1099"}}));
  EXPECT_EQ((std::vector<std::string>{"1098", "1099"}), Notices());

  // The session manager keeps the token's certificate, its location and the
  // page's password for the next silent hit; the next lookup brings them back.
  const auto stored = Stored();
  ASSERT_EQ(1u, stored.size());
  EXPECT_NE(std::string::npos, stored[0].find("\nLOCATION=6\n")) << stored[0];
  EXPECT_NE(std::string::npos, stored[0].find("cn=token signer,ou=people")) << stored[0];
  s_->nLocation = 0;
  s_->szSubject[0] = 0;
  ASSERT_TRUE(qvcs::sign::LookupSession(s_.get(), gate_.c_str()));
  EXPECT_EQ(6, s_->nLocation);
  EXPECT_NE(nullptr, strstr(s_->szSubject, "cn=token signer,ou=people")) << s_->szSubject;
  // The session's password opens to the page's (handed out for the file media only).
  s_->nLocation = 0;
  qvcs::sign::Secrets secrets;
  qvcs::sign::OpenSecrets(s_.get(), secrets);
  EXPECT_EQ(kPass, std::string(secrets.password.c_str()));
}

// A failed token read ends the call: no dialog, no prompt notice, the
// medium's failure as the page's error.
TEST_F(TokenCache, ATokenCacheFailureEndsTheCallWithoutADialog) {
  struct Case {
    const char* name;
    const char* pin;
    const char* password;
    const char* serial;
    bool token;
    int code;
  } cases[] = {
      {"another token's serial", kTokenPin, kPass, "KB78", true, -1705},
      {"no serial named", kTokenPin, kPass, nullptr, true, -1705},
      {"the key's password wrong", kTokenPin, "Wrong-Pass1", kTokenSerial, true, -1704},
      {"a wrong PIN", "9999", kPass, kTokenSerial, true, -1701},
      {"no token", kTokenPin, kPass, kTokenSerial, false, -1700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.token) fs::remove(image_);
    fs::remove(log_);
    s_->nErrCode = 0;
    blocktest::Out out;
    EXPECT_EQ(-1, SignFromToken(c.pin, c.password, c.serial, out));
    EXPECT_EQ(c.code, LastCode()) << ErrMsg();
    EXPECT_EQ(nullptr, out.p);
    EXPECT_EQ(0, out.n);
    EXPECT_FALSE(DialogShown());
    EXPECT_EQ('\0', s_->szPin[0]);
  }
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(Stored().empty());
}

}  // namespace
