// A CSP key below high integrity on Windows 7: the sign core signs through
// the elevated CSP server (its own process) and lets it go afterwards. The
// prompt notices then travel over TCP to the session manager's fixed port,
// where this program's stand-in listens.
#include <OskelPKIX_QM.h>
#include <plat/com.h>
#include <plat/crypt.h>
#include <qvUACWrapper_QM.h>
#include <uac/interfaces.h>

#include "sign_fixture.h"
#include "installer.h"

namespace {

using namespace signtest;

class SignCsp : public SignFixture {
 protected:
  void SetUp() override {
    SignFixture::SetUp();
    // The stand-in again, on the port the utility library's channel is fixed to.
    StandInOnTheFixedPort();
    machine_.config().integrity = plat::kIntegrityMedium;
    machine_.Apply();
    const fs::path bin = nimbra::test::BuildBinDir();
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, bin / "uacsvr");
    nimbra::test::InstallLocalServer(uac::CLSID_CSPSvr, bin / "uacsvr", true);
    PlaceFakeDialogs();
  }
  void TearDown() override {
    while (GetpICSPSvr()) CSPVistaSvrUnInitialize();
    SignFixture::TearDown();
  }
  // The prompt notices that reached the stand-in over TCP, once there are n.
  std::vector<std::string> TcpNotices(size_t n) {
    const auto notice = [](const std::map<std::string, std::string>& e) {
      auto r = e.find("request");
      return e.count("channel") && e.at("channel") == "tcp" && r != e.end() &&
             (r->second.starts_with("SENDMESSAGE\nMSG=1098\n") || r->second.starts_with("SENDMESSAGE\nMSG=1099\n"));
    };
    tvn_->WaitForCount({{"channel", "tcp"}, {"word", "SENDMESSAGE"}}, n);
    std::vector<std::string> out;
    for (auto& e : tvn_->Events())
      if (notice(e)) out.push_back(e["request"].substr(16, 4));
    return out;
  }
};

// The connection the dialog left (its listing named the key) signs, and it
// is let go after the signature.
TEST_F(SignCsp, ACspKeySignsThroughTheCspServerBelowHighIntegrity) {
  // The signer's key and certificate in a container of the user's.
  const fs::path blob = pki_ / "csp.blob";
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "rsa", "-in", signer_.cert.key_pem.string(), "-outform",
                                         "MSBLOB", "-out", blob.string()}));
  std::string key = ReadText(blob);
  key[4] = 0x00;  // a signature key: CALG_RSA_SIGN
  key[5] = 0x24;
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "signer", MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptImportKey(prov, reinterpret_cast<const BYTE*>(key.data()), DWORD(key.size()), 0, 0, &k));
  ASSERT_TRUE(CryptSetKeyParam(k, KP_CERTIFICATE, signer_.cert.der.data(), 0));
  CryptDestroyKey(k);
  CryptReleaseContext(prov, 0);
  // What the dialog leaves: the server connection whose listing named the key.
  ASSERT_EQ(0, CSPVistaSvrInitialize());
  auto list = std::make_unique<CSPDNList>();
  CSPDNList* raw = list.get();
  ASSERT_EQ(0, ZRQV_GetAcceptableCertPriKeyHandlesFromCSP4Vista(MS_ENHANCED_PROV_A, 1, nullptr, "", &raw, nullptr,
                                                                 nullptr));
  ASSERT_EQ(1, list->nCount);
  Record rec = SoftwareRecord(signer_);
  rec->nKeyLen = 0;  // the key stays in the container
  Choose(0, std::move(rec), 3);
  blocktest::Out out;
  ASSERT_EQ(0, QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "csp text", "", 0x100, "", 3, nullptr, &out.p,
                           &out.n))
      << ErrMsg();
  EXPECT_EQ("csp text", CmsVerify(Unbase64(std::string(out.p, size_t(out.n)), dir_.path())));
  EXPECT_EQ(nullptr, GetpICSPSvr()) << "the server connection is let go after the signature";
  EXPECT_EQ((std::vector<std::string>{"1098", "1098", "1099"}), TcpNotices(3));
}

}  // namespace
