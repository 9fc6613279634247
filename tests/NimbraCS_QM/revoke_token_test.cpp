// Revocation of a pair held on a USB token: the memory token (its driver's
// double over an 8 KiB image made with openssl) or the bank's (SoftHSM2).
// Revoked through the openssl CMP mock, the pair leaves the token, which asks
// its PIN again for the deletion; a held certificate stays, and a deletion the
// PIN does not open fails the call.
#include "revoke_recover_fixture.h"
#include "token_fixture.h"

namespace {

using namespace revoketest;
using usbtest::Bytes;

constexpr char kTokenPin[] = "tok-5521";
constexpr int kPinAddress = 3300, kKeyAddress = 4000, kCertAddress = 5000;

class RevokeFromToken : public RevokeRecover {
 protected:
  void SetUp() override {
    RevokeRecover::SetUp();
    OnWindowsXP();
    const fs::path driver = machine_.Host("C:\\Windows\\system32\\libKOOKUSBXP.so");
    fs::create_directories(driver.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_KOOKUSBXP.so", driver,
                  fs::copy_options::overwrite_existing);
    const std::string key = RsaKeyDer(Pki().user.key_pem, dir_.path());
    const Bytes image = usbtest::TokenImageWithOpenssl(dir_.path(), kTokenPin, Pki().user.der,
                                                       Bytes(key.begin(), key.end()));
    ASSERT_EQ(8192u, image.size());
    WriteBytes(image_, std::string(image.begin(), image.end()));
    Env("NIMBRA_FAKE_KOOKUSB_IMAGE", image_.string());
  }
  // The PIN dialog's answers in turn ("<cancel>" cancels one).
  void AnswerPin(const std::string& answers) {
    Env("NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1");
    Env("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", answers);
  }
  Bytes Image() const { return nimbra::test::ReadBytes(image_); }
  // The certificate the token holds, opened with openssl under the PIN.
  Bytes TokenCertificate() {
    const Bytes sealed = usbtest::ReadRecord(Image(), kCertAddress);
    if (sealed.empty()) return {};
    return usbtest::OpensslSeed(dir_.path(), false, usbtest::OpensslRecordKey(dir_.path(), kTokenPin), sealed);
  }
  fs::path image_ = dir_.path() / "token.bin";
};

// Locations 5 (any token) and 6 (the memory token) both reach it.
TEST_F(RevokeFromToken, ARevokedPairLeavesTheTokenUnlessItIsOnlyHeld) {
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  const Bytes before = Image();
  for (int location : {5, 6}) {
    SCOPED_TRACE(location);
    WriteBytes(image_, std::string(before.begin(), before.end()));
    AnswerPin(kTokenPin);
    ChooseRevoke(0, UserRecord(), location);
    ASSERT_EQ(0, Revoke("127.0.0.1", 6, 3, 5, mock.port())) << LastCode() << " " << ErrMsg();
    EXPECT_EQ(before, Image()) << "a held certificate stays";

    ChooseRevoke(0, UserRecord(), location);
    ASSERT_EQ(0, Revoke("127.0.0.1", 1, 3, 5, mock.port())) << LastCode() << " " << ErrMsg();
    const Bytes after = Image();
    EXPECT_EQ((Bytes{0, 0}), usbtest::Slice(after, kCertAddress, 2));
    EXPECT_EQ((Bytes{0, 0}), usbtest::Slice(after, kKeyAddress, 2));
    EXPECT_EQ(usbtest::Slice(before, kPinAddress, 22), usbtest::Slice(after, kPinAddress, 22)) << "the PIN stays";
  }
  // Only the deletions asked the PIN: a held certificate is not touched.
  EXPECT_EQ(2u, Logged("ZRGUI_Get_PWD_Single").size());
}

// The CA has revoked it, but the token keeps the pair: the call fails with
// the token's code, and the pair is still there to be deleted by hand.
TEST_F(RevokeFromToken, ADeletionThePinDoesNotOpenFailsTheCallAndKeepsThePair) {
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  const Bytes before = Image();
  for (const char* answer : {"<cancel>", "wrong-pin"}) {
    SCOPED_TRACE(answer);
    AnswerPin(answer);
    ChooseRevoke(0, UserRecord(), 5);
    EXPECT_EQ(-1, Revoke("127.0.0.1", 1, 3, 5, mock.port()));
    EXPECT_EQ(-400, LastCode());
    EXPECT_NE("", ErrMsg());
    EXPECT_EQ(before, Image());
  }
  EXPECT_EQ(Pki().user.der, TokenCertificate());
}

// Location 7 reaches the bank's token (SoftHSM2 under the bank's module
// name), whose signing objects the deletion removes, even with the memory
// token present.
TEST_F(RevokeFromToken, ARevokedPairLeavesTheBanksToken) {
  constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so", kBankPin[] = "1234";
  const Bytes memory = Image();
  const fs::path tokens = dir_.path() / "tokens";
  fs::create_directories(tokens);
  WriteBytes(dir_.path() / "softhsm2.conf", "directories.tokendir = " + tokens.string() +
                                                "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
  Env("SOFTHSM2_CONF", (dir_.path() / "softhsm2.conf").string());
  ASSERT_EQ(0, nimbra::test::RunProgram({"softhsm2-util", "--init-token", "--free", "--label", "zivi", "--so-pin",
                                         "5678", "--pin", kBankPin}));
  const fs::path module = machine_.Host("C:\\Program Files\\Brenmoor\\KIUPUSB\\libnstkiuppkcs#11.so");
  fs::create_directories(module.parent_path());
  fs::copy_file(kSoftHsm, module, fs::copy_options::overwrite_existing);
  const auto tool = [&](std::vector<std::string> more, std::string* out = nullptr) {
    std::vector<std::string> a{"pkcs11-tool", "--module", kSoftHsm, "--token-label", "zivi", "--login", "--pin",
                               kBankPin};
    a.insert(a.end(), more.begin(), more.end());
    return nimbra::test::RunProgram(a, out);
  };
  const fs::path cert = dir_.path() / "bank-cert.der", key = dir_.path() / "bank-key.der";
  WriteBytes(cert, std::string(Pki().user.der.begin(), Pki().user.der.end()));
  WriteBytes(key, RsaKeyDer(Pki().user.key_pem, dir_.path()));
  ASSERT_EQ(0, tool({"--write-object", cert.string(), "--type", "cert", "--label", "yessignSignCert"}));
  ASSERT_EQ(0, tool({"--write-object", key.string(), "--type", "data", "--label", "yessignSignPri", "--private"}));
  const auto labels = [&] {
    std::string listing;
    tool({"--list-objects"}, &listing);
    return listing;
  };
  ASSERT_NE(std::string::npos, labels().find("yessignSignCert"));

  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  AnswerPin(kBankPin);
  ChooseRevoke(0, UserRecord(), 7);
  ASSERT_EQ(0, Revoke("127.0.0.1", 1, 3, 5, mock.port())) << LastCode() << " " << ErrMsg();
  const std::string after = labels();
  EXPECT_EQ(std::string::npos, after.find("yessignSignCert")) << after;
  EXPECT_EQ(std::string::npos, after.find("yessignSignPri")) << after;
  EXPECT_EQ(memory, Image()) << "the memory token beside it keeps its pair";
}

}  // namespace
