// Certificate request and renewal on the media beside the hard disk, each
// issued by the CMP test CA through the real dialogs and read back from the
// medium itself: a removable drive, a SoftHSM2 token (PKCS#11) and a
// container of the CSP emulation.
#include <plat/crypt.h>

#include <cstring>
#include <string>
#include <vector>

#include "cert_request_flow.h"
#include "lifecycle/process_state.h"
#include "signing/steps.h"
#include "softhsm_support.h"

namespace {

using namespace certreqtest;

constexpr int kRemovableRadio = 3049, kCspRadio = 3191, kPkcs11Radio = 3052, kTokenPinDialog = 3041,
              kTokenPinEdit = 3013, kDriveChoice = 3083;
const char* const kCsp = MS_ENHANCED_PROV_A;

std::string PublicKeyOf(const std::string& der, const fs::path& dir) {
  const fs::path file = dir / "cert.der";
  WriteBytes(file, der);
  std::string out;
  nimbra::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", file.string(), "-noout", "-pubkey"}, &out);
  return out;
}

class MediaRequest : public CertRequestFlow {
 protected:
  void Choose(int radio) {
    op.OnDialog(kLocationDialog, [radio](Win& w) {
      ASSERT_TRUE(w.Enabled(radio)) << radio;
      w.Click(radio);
      w.Click(IDOK);
    });
  }
  // The renewal dialog opened on medium `location` (option 0x200): the held
  // certificate unlocked with the password it was stored under.
  int Renew(int location, const std::string& oldPassword) {
    op.OnDialog(kRenewDialog, [oldPassword](Win& w) {
      w.Type(kRenewPassword, oldPassword);
      w.Click(kRenewOk);
    });
    char address[] = "127.0.0.1";
    return QV_RenewCertificate(s_.get(), signedCa_->port(), address, nullptr, location, 0x200, 3, 3);
  }
  // The authority of key updates: it takes requests signed with the old key.
  void StartSignedCa() {
    signedCa_ = std::make_unique<nimbra::test::CmpTestCa>(RequestPki().ca->cert().cert_pem,
                                                          RequestPki().ca->cert().key_pem, "", "",
                                                          RequestPki().server.cert_pem, RequestPki().server.key_pem);
    ASSERT_TRUE(signedCa_->ok());
    signedCa_->IssueUnderOrganisation("yessign");
  }
  void TearDown() override {
    signedCa_.reset();
    CertRequestFlow::TearDown();
  }
  std::unique_ptr<nimbra::test::CmpTestCa> signedCa_;
};

// ---- the removable drive ----

// The request files the certificate on drive E: and nowhere else; the
// renewal opened on the drive puts the new certificate back there, and the
// key opens under the new password each time.
TEST_F(MediaRequest, TheDriveTakesTheRequestAndTheRenewalKeepsItThere) {
  machine_.SetDrive('E', plat::DriveType::Removable, true);
  Choose(kRemovableRadio);
  EnterNewPassword();
  // The store asks which drive; E: is the one offered.
  op.OnDialog(kDriveChoice, [](Win& w) { w.Click(IDOK); });
  ASSERT_EQ(0, Request(3)) << ErrMsg();
  auto certs = StoredCerts();
  ASSERT_EQ(1u, certs.size());
  EXPECT_NE(std::string::npos, certs[0].string().find("drives/e/NPKI")) << certs[0];
  ExpectKeyOpens(certs[0]);
  EXPECT_EQ(Dates(certs[0]), ErrMsg());
  const std::string firstKey = PublicKeyOf(ReadText(certs[0]), dir_.path());

  StartSignedCa();
  EnterNewPassword();
  ASSERT_EQ(0, Renew(1, kNewPass)) << ErrMsg();
  EXPECT_EQ(0xA7, BodyTag(signedCa_->Requests().at(0))) << "a kur";
  certs = StoredCerts();
  ASSERT_EQ(1u, certs.size()) << "the renewed certificate replaces the old one on the drive";
  EXPECT_NE(std::string::npos, certs[0].string().find("drives/e/NPKI")) << certs[0];
  EXPECT_NE(firstKey, PublicKeyOf(ReadText(certs[0]), dir_.path())) << "a new key";
  ExpectKeyOpens(certs[0]);
  EXPECT_EQ(Dates(certs[0]), ErrMsg());
  EXPECT_EQ(0, op.HandlersLeft());
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

// ---- the Windows CSP ----

// The keys are made in the CSP that the page's provider list names; no
// password is asked, and the certificate joins the signing key's container
// and the MY store.
TEST_F(MediaRequest, TheCspHoldsTheKeysAndTakesTheIssuedCertificate) {
  std::strcpy(s_->szProviders1, kCsp);
  Choose(kCspRadio);
  // Bit 0x100 of the CA type goes to the protocol client, whose device keys then sign with SHA-256.
  ASSERT_EQ(0, Request(0x103)) << ErrMsg();
  EXPECT_EQ(0, op.HandlersLeft()) << "no password dialog";
  EXPECT_TRUE(StoredCerts().empty()) << "nothing on the disk";

  HCERTSTORE my = CSP_OpenSystemStore();
  int inMy = -1;
  CSP_GetCertListNumFromReg(my, &inMy);
  CSP_CloseSystemStore(my);
  EXPECT_GE(inMy, 1);
  HCRYPTPROV p = CSP_AcquireCSP(kCsp, nullptr, 0);
  ASSERT_NE(0u, p) << "the signing pair is in the default container";
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGetUserKey(p, AT_SIGNATURE, &k));
  DWORD n = 0;
  ASSERT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, nullptr, &n, 0));
  std::string cert(n, '\0');
  ASSERT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, reinterpret_cast<BYTE*>(cert.data()), &n, 0));
  CryptDestroyKey(k);
  CSP_ReleaseCSP(p);
  cert.resize(n);
  const fs::path der = dir_.path() / "csp.der";
  WriteBytes(der, cert);
  EXPECT_NE(std::string::npos, Subject(der).find("Issued User")) << Subject(der);
  EXPECT_EQ(Dates(der), ErrMsg());
}

// ---- the PKCS#11 token ----

class TokenRequest : public MediaRequest {
 protected:
  static void SetUpTestSuite() { g_pki = Pki::Get(); }
  static void TearDownTestSuite() {
    delete g_pki;
    g_pki = nullptr;
    unsetenv("SOFTHSM2_CONF");
  }
  void SetUp() override {
    MediaRequest::SetUp();
    ASSERT_TRUE(g_pki && g_pki->ok) << "PKI or token set-up failed";
    fs::copy(g_pki->dir / "token" / "tokens", work_.path() / "tokens", fs::copy_options::recursive);
    WriteConf(work_.path());
    p11test::LinkModule(machine_, "C:\\Program Files\\SoftHSM", "softhsm2", kSoftHsm);
    p11test::WriteConfig(machine_, "SoftHSM", {{"SoftHSM", "Soft token", kModule, ""}});
    SetP11DefaultProvider("Soft token");
    // SoftHSM is no approved token driver: the user accepts it.
    answerYes_ = true;
    op.OnDialog(kTokenPinDialog,
                [](Win& w) {
                  w.Type(kTokenPinEdit, "1234");
                  w.Click(IDOK);
                },
                0);
  }
  // The token's certificates, DER, as pkcs11-tool reads them.
  std::vector<std::string> TokenCerts() {
    std::string listing;
    EXPECT_EQ(0, Peer(Tool({"--list-objects", "--type", "cert"}), &listing));
    std::vector<std::string> out;
    for (const std::string& line : p11test::Lines(listing)) {
      const size_t at = line.find("ID:");
      if (at == std::string::npos) continue;
      std::string id = line.substr(at + 3);
      id.erase(0, id.find_first_not_of(' '));
      const std::string file = (work_.path() / "read.der").string();
      if (Peer(Tool({"--read-object", "--type", "cert", "--id", id, "--output-file", file})) == 0)
        out.push_back(ReadFile(file));
    }
    return out;
  }
  nimbra::test::TempDir work_;
};

// The token logs in with its PIN (no new password is asked), the protocol
// client makes the keys on it, and the issued certificate lies on the token
// beside them; nothing goes to the disk, and the library's context is closed.
TEST_F(TokenRequest, TheTokenMakesTheKeysAndHoldsTheIssuedCertificate) {
  const size_t before = TokenCerts().size();
  Choose(kPkcs11Radio);
  ASSERT_EQ(0, Request(0x103)) << ErrMsg();
  EXPECT_TRUE(StoredCerts().empty());
  const auto certs = TokenCerts();
  ASSERT_GT(certs.size(), before);
  int issued = 0;
  for (const std::string& der : certs) {
    const fs::path file = dir_.path() / "token.der";
    WriteBytes(file, der);
    if (Subject(file).find("Issued User") == std::string::npos) continue;
    ++issued;
    EXPECT_EQ(Dates(file), ErrMsg());
  }
  EXPECT_GE(issued, 1) << "the issued certificate is on the token";
  const auto* ctx = reinterpret_cast<const unsigned char*>(&qvcs::ThePkcs11Context());
  EXPECT_TRUE(std::all_of(ctx, ctx + sizeof(KTO_PKCS11_CTX), [](unsigned char b) { return b == 0; }))
      << "the context is closed";
}

}  // namespace
