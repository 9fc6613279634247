// Certificate request and renewal on the media beside the hard disk, each
// issued by the CMP test CA through the real dialogs and read back from the
// medium itself: a removable drive, a SoftHSM2 token (PKCS#11) and a
// container of the CSP emulation.
#include <plat/crypt.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cert_request_flow.h"
#include "lifecycle/process_state.h"
#include "qv_common/errors.h"
#include "signing/steps.h"
#include "softhsm_support.h"

namespace {

using namespace certreqtest;

constexpr int kRemovableRadio = 3049, kCspRadio = 3191, kPkcs11Radio = 3052, kTokenPinDialog = 3041,
              kTokenPinEdit = 3013, kDriveChoice = 3083, kCertList = 3024,
              kUnapprovedDriver = 10177;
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
                                                          RequestPki().ca->cert().key_pem, "", "");
    ASSERT_TRUE(signedCa_->ok());
    signedCa_->IssueUnderOrganisation("yessign");
  }
  // The renewal dialog opened on a device medium (option 0x200): the issued
  // certificate picked from the device's list, nothing typed.
  int RenewFromDevice(int location, int port, int caType = 0x103, int option = 0x200,
                      const char* caAddress = "127.0.0.1") {
    op.OnDialog(kRenewDialog, [](Win& w) {
      const auto list = w.ReadList(kCertList);
      int issued = -1;
      for (size_t i = 0; i < list.rows.size(); ++i)
        for (const std::string& cell : list.rows[i].cells)
          if (cell.find("Issued User") != std::string::npos) issued = int(i);
      ASSERT_GE(issued, 0) << "the issued certificate is offered among " << list.rows.size();
      ASSERT_TRUE(w.ClickRow(kCertList, issued));
      w.Click(kRenewOk);
    });
    std::string address = caAddress;
    return QV_RenewCertificate(s_.get(), port, address.data(), nullptr, location, option, caType, 3);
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

// What the CSP holds for one certificate of the MY store.
struct CspEntry {
  std::string cert;       // DER
  std::string container;  // the container its private key lives in
  std::string keysCert;   // the certificate the container's signing key carries
};

// The MY store's certificates of the issuing CA's users, each with what its
// key's container holds.
std::vector<CspEntry> IssuedInCsp() {
  std::vector<CspEntry> out;
  HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
  for (PCCERT_CONTEXT c = nullptr; my && (c = CertEnumCertificatesInStore(my, c));) {
    CspEntry e;
    e.cert.assign(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
    HCRYPTPROV p = 0;
    DWORD spec = 0;
    BOOL callerFrees = FALSE;
    if (CryptAcquireCertificatePrivateKey(c, 0, nullptr, &p, &spec, &callerFrees) && p) {
      char name[256] = {};
      DWORD n = sizeof name - 1;
      if (CryptGetProvParam(p, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &n, 0)) e.container = name;
      HCRYPTKEY k = 0;
      if (CryptGetUserKey(p, AT_SIGNATURE, &k)) {
        n = 0;
        if (CryptGetKeyParam(k, KP_CERTIFICATE, nullptr, &n, 0)) {
          e.keysCert.resize(n);
          CryptGetKeyParam(k, KP_CERTIFICATE, reinterpret_cast<BYTE*>(e.keysCert.data()), &n, 0);
          e.keysCert.resize(n);
        }
        CryptDestroyKey(k);
      }
      if (callerFrees) CryptReleaseContext(p, 0);
    }
    out.push_back(std::move(e));
  }
  if (my) CertCloseStore(my, 0);
  return out;
}

// The names of the CSP's key sets.
std::vector<std::string> CspContainers() {
  std::vector<std::string> out;
  HCRYPTPROV p = 0;
  if (!CryptAcquireContextA(&p, "", kCsp, PROV_RSA_FULL, 0)) return out;
  char name[256];
  for (DWORD flags = CRYPT_FIRST;; flags = 0) {
    DWORD n = sizeof name;
    if (!CryptGetProvParam(p, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &n, flags)) break;
    out.emplace_back(name);
  }
  CryptReleaseContext(p, 0);
  std::sort(out.begin(), out.end());
  return out;
}

// A renewal opened on the CSP sends a kur from the CSP's keys; the old
// certificate and its container go, the new certificate joins the MY store
// and the container of its new signing key, and no password is asked.
TEST_F(MediaRequest, ACspRenewalPutsTheNewKeyAndCertificateInTheCsp) {
  // The CSP offers only signing certificates, known by their key usage.
  constexpr char kSigning[] = "digitalSignature,nonRepudiation";
  ca_->IssueWithKeyUsage(kSigning);
  std::strcpy(s_->szProviders1, kCsp);
  Choose(kCspRadio);
  ASSERT_EQ(0, Request(0x103)) << ErrMsg();
  const auto before = IssuedInCsp();
  ASSERT_EQ(1u, before.size());
  const std::string oldKey = PublicKeyOf(before[0].cert, dir_.path());

  // The authority that takes only PBM-protected requests refuses the key
  // update: the old certificate and its key stay as they were.
  EXPECT_EQ(-1, RenewFromDevice(3, ca_->port()));
  EXPECT_EQ(-1300, LastCode()) << ErrMsg();
  const auto kept = IssuedInCsp();
  ASSERT_EQ(1u, kept.size());
  EXPECT_EQ(before[0].cert, kept[0].cert);
  EXPECT_EQ(before[0].cert, kept[0].keysCert);

  StartSignedCa();
  signedCa_->IssueWithKeyUsage(kSigning);
  ASSERT_EQ(0, RenewFromDevice(3, signedCa_->port())) << ErrMsg();
  EXPECT_EQ(0xA7, BodyTag(signedCa_->Requests().at(0))) << "a kur";
  const auto after = IssuedInCsp();
  ASSERT_EQ(1u, after.size()) << "the renewed certificate replaces the old one in the MY store";
  const CspEntry& renewed = after[0];
  EXPECT_NE(before[0].cert, renewed.cert);
  EXPECT_NE(oldKey, PublicKeyOf(renewed.cert, dir_.path())) << "a new key";
  EXPECT_FALSE(renewed.container.empty());
  EXPECT_EQ(renewed.cert, renewed.keysCert) << "the new signing key carries the new certificate";
  HCRYPTPROV gone = 0;
  if (before[0].container != renewed.container) {
    EXPECT_FALSE(CryptAcquireContextA(&gone, before[0].container.c_str(), kCsp, PROV_RSA_FULL, 0))
        << "the old container is deleted";
  }
  const fs::path der = dir_.path() / "renewed.der";
  WriteBytes(der, renewed.cert);
  EXPECT_NE(std::string::npos, Subject(der).find("Issued User")) << Subject(der);
  EXPECT_EQ(Dates(der), ErrMsg());
  EXPECT_TRUE(StoredCerts().empty()) << "nothing on the disk";
  EXPECT_EQ(0, op.HandlersLeft()) << "no password dialog";
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

// A CSP renewal the user stops after the exchange, with a No to the root
// question: the CA issued a new certificate, but the old certificate and its
// key set are still the user's, untouched, and still sign; the key sets made
// for the refused certificate are gone.
TEST_F(MediaRequest, ACspRenewalRefusedAtTheRootQuestionKeepsTheOldCertificateAndKeys) {
  constexpr char kSigning[] = "digitalSignature,nonRepudiation";
  ca_->IssueWithKeyUsage(kSigning);
  std::strcpy(s_->szProviders1, kCsp);
  Choose(kCspRadio);
  ASSERT_EQ(0, Request(0x103)) << ErrMsg();
  const auto before = IssuedInCsp();
  ASSERT_EQ(1u, before.size());
  const auto containersBefore = CspContainers();
  ASSERT_FALSE(containersBefore.empty());

  StartSignedCa();
  signedCa_->IssueWithKeyUsage(kSigning);
  answerYes_ = false;
  // CA type 11 with option bit 1 asks the root question (the test CA's root
  // is unknown); its list names the test CA.
  EXPECT_EQ(-1, RenewFromDevice(3, signedCa_->port(), 0x100 | 11, 0x200 | 0x1, "127.0.0.1;CMP Test CA"));
  EXPECT_EQ(-1301, LastCode()) << ErrMsg();
  ASSERT_FALSE(signedCa_->Requests().empty());
  EXPECT_EQ(0xA7, BodyTag(signedCa_->Requests().at(0))) << "the key update ran";
  EXPECT_EQ(std::vector<std::string>{qvcs::TextOf(20291)}, boxes_);
  const auto kept = IssuedInCsp();
  ASSERT_EQ(1u, kept.size());
  EXPECT_EQ(before[0].cert, kept[0].cert);
  EXPECT_EQ(before[0].container, kept[0].container);
  EXPECT_EQ(before[0].cert, kept[0].keysCert) << "the old key set still carries its certificate";
  EXPECT_EQ(containersBefore, CspContainers()) << "no key set of the refused certificate is left";
}

// A CSP request the user stops after the exchange, with a No to the root
// question: the user's key set and certificate from before stay, and no key
// set made for the refused certificate is left beside them.
TEST_F(MediaRequest, ACspRequestRefusedAtTheRootQuestionLeavesNoNewKeySet) {
  std::strcpy(s_->szProviders1, kCsp);
  Choose(kCspRadio);
  ASSERT_EQ(0, Request(0x103)) << ErrMsg();
  const auto before = IssuedInCsp();
  ASSERT_EQ(1u, before.size());
  const auto containersBefore = CspContainers();
  ASSERT_FALSE(containersBefore.empty());

  Choose(kCspRadio);
  answerYes_ = false;
  // CA type 11 with option bit 1 asks the root question (the test CA's root is unknown).
  EXPECT_EQ(-1, Request(0x100 | 11, 0x1));
  EXPECT_EQ(-1301, LastCode()) << ErrMsg();
  EXPECT_EQ(std::vector<std::string>{qvcs::TextOf(20291)}, boxes_);
  const auto kept = IssuedInCsp();
  ASSERT_EQ(1u, kept.size());
  EXPECT_EQ(before[0].cert, kept[0].cert);
  EXPECT_EQ(before[0].cert, kept[0].keysCert) << "the user's key set still carries its certificate";
  EXPECT_EQ(containersBefore, CspContainers()) << "no key set of the refused certificate is left";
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
    boxes_.Expect(qvcs::TextOf(kUnapprovedDriver));
    op.OnDialog(kTokenPinDialog,
                [](Win& w) {
                  w.Type(kTokenPinEdit, "1234");
                  w.Click(IDOK);
                },
                0);
  }
  // The token's certificates issued by the test CA, with their object ids
  // and public keys as openssl reads them.
  struct TokenCert {
    std::string id, der, pubkey;
  };
  std::vector<TokenCert> IssuedOnToken() {
    std::string listing;
    EXPECT_EQ(0, Peer(Tool({"--list-objects", "--type", "cert"}), &listing));
    std::vector<TokenCert> out;
    for (const std::string& line : p11test::Lines(listing)) {
      const size_t at = line.find("ID:");
      if (at == std::string::npos) continue;
      TokenCert c;
      c.id = line.substr(at + 3);
      c.id.erase(0, c.id.find_first_not_of(' '));
      const fs::path file = work_.path() / "read.der";
      if (Peer(Tool({"--read-object", "--type", "cert", "--id", c.id, "--output-file", file.string()})) != 0) continue;
      c.der = ReadFile(file);
      if (Subject(file).find("Issued User") == std::string::npos) continue;
      Peer({"openssl", "x509", "-inform", "DER", "-in", file.string(), "-noout", "-pubkey"}, &c.pubkey);
      out.push_back(std::move(c));
    }
    return out;
  }
  // The process's PKCS#11 context is all zero once closed.
  static bool ContextClosed() {
    const auto* ctx = reinterpret_cast<const unsigned char*>(&qvcs::ThePkcs11Context());
    return std::all_of(ctx, ctx + sizeof(KTO_PKCS11_CTX), [](unsigned char b) { return b == 0; });
  }
  size_t PrivateKeyCount() { return ObjectCount("privkey"); }
  // The token's objects of one type (privkey, pubkey, cert).
  size_t ObjectCount(const char* type) {
    std::string listing;
    EXPECT_EQ(0, Peer(Tool({"--list-objects", "--type", type}), &listing));
    size_t n = 0;
    for (const std::string& line : p11test::Lines(listing)) n += line.find("ID:") != std::string::npos;
    return n;
  }
  nimbra::test::TempDir work_;
};

// The token logs in with its PIN (no new password is asked), the protocol
// client makes the keys on it, and the issued certificate lies on the token
// beside them; nothing goes to the disk, and the library's context is closed.
TEST_F(TokenRequest, TheTokenMakesTheKeysAndHoldsTheIssuedCertificate) {
  ASSERT_TRUE(IssuedOnToken().empty());
  Choose(kPkcs11Radio);
  ASSERT_EQ(0, Request(0x103)) << ErrMsg();
  EXPECT_TRUE(StoredCerts().empty());
  const auto issued = IssuedOnToken();
  ASSERT_EQ(1u, issued.size()) << "the issued certificate is on the token";
  const fs::path file = dir_.path() / "token.der";
  WriteBytes(file, issued[0].der);
  EXPECT_EQ(Dates(file), ErrMsg());
  EXPECT_TRUE(ContextClosed());
}

// A renewal opened on the token logs in with the token's PIN, makes the new
// keys on the token and sends a kur signed there; the old certificate and
// keys leave the token, the new certificate lies beside its new keys, and
// the library's context is closed.
TEST_F(TokenRequest, ARenewalOnTheTokenMakesNewKeysThereAndReplacesTheCertificate) {
  Choose(kPkcs11Radio);
  ASSERT_EQ(0, Request(0x103)) << ErrMsg();
  const auto issuedBefore = IssuedOnToken();
  ASSERT_EQ(1u, issuedBefore.size());
  const size_t privateKeysBefore = PrivateKeyCount();

  // A refused key update leaves the old certificate and keys, and no new
  // key behind, on the token.
  EXPECT_EQ(-1, RenewFromDevice(8, ca_->port()));
  EXPECT_EQ(-1300, LastCode()) << ErrMsg();
  const auto kept = IssuedOnToken();
  ASSERT_EQ(1u, kept.size());
  EXPECT_EQ(issuedBefore[0].der, kept[0].der);
  EXPECT_EQ(privateKeysBefore, PrivateKeyCount());
  EXPECT_TRUE(ContextClosed());

  StartSignedCa();
  ASSERT_EQ(0, RenewFromDevice(8, signedCa_->port())) << ErrMsg();
  EXPECT_EQ(0xA7, BodyTag(signedCa_->Requests().at(0))) << "a kur";
  const auto issued = IssuedOnToken();
  ASSERT_EQ(1u, issued.size()) << "the renewed certificate replaces the old one on the token";
  EXPECT_NE(issuedBefore[0].der, issued[0].der);
  const fs::path file = dir_.path() / "renewed.der";
  WriteBytes(file, issued[0].der);
  EXPECT_EQ(Dates(file), ErrMsg());
  // The new certificate's key is the token's public key under the same id.
  std::string certKey, tokenKey;
  ASSERT_EQ(0, Peer({"openssl", "x509", "-inform", "DER", "-in", file.string(), "-noout", "-pubkey"}, &certKey));
  const std::string pub = (work_.path() / "pub.der").string();
  ASSERT_EQ(0, Peer(Tool({"--read-object", "--type", "pubkey", "--id", issued[0].id, "--output-file", pub})));
  ASSERT_EQ(0, Peer({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", pub}, &tokenKey));
  EXPECT_EQ(certKey, tokenKey);
  EXPECT_NE(issuedBefore[0].pubkey, certKey) << "a new key";
  std::string privateKeys;
  Peer(Tool({"--list-objects", "--type", "privkey"}), &privateKeys);
  EXPECT_NE(std::string::npos, privateKeys.find(issued[0].id)) << "the private key is on the token beside it";
  EXPECT_TRUE(StoredCerts().empty());
  EXPECT_TRUE(ContextClosed());
  for (const std::string& box : boxes_) EXPECT_EQ(qvcs::TextOf(kUnapprovedDriver), box) << "only the driver question";
}

// A token renewal the user stops after the exchange, with a No to the root
// question: the old certificate and keys stay on the token, and the keys the
// key update made there for the refused certificate are gone again.
TEST_F(TokenRequest, ARenewalRefusedAtTheRootQuestionLeavesTheTokenAsItWas) {
  Choose(kPkcs11Radio);
  ASSERT_EQ(0, Request(0x103)) << ErrMsg();
  const auto issuedBefore = IssuedOnToken();
  ASSERT_EQ(1u, issuedBefore.size());
  const size_t privateKeysBefore = PrivateKeyCount(), publicKeysBefore = ObjectCount("pubkey"),
               certsBefore = ObjectCount("cert");

  StartSignedCa();
  answerNoTo_ = qvcs::TextOf(20291);
  // CA type 11 with option bit 1 asks the root question (the test CA's root
  // is unknown); its list names the test CA.
  EXPECT_EQ(-1, RenewFromDevice(8, signedCa_->port(), 0x100 | 11, 0x200 | 0x1, "127.0.0.1;CMP Test CA"));
  EXPECT_EQ(-1301, LastCode()) << ErrMsg();
  ASSERT_FALSE(signedCa_->Requests().empty());
  EXPECT_EQ(0xA7, BodyTag(signedCa_->Requests().at(0))) << "the key update ran";
  EXPECT_NE(boxes_.end(), std::find(boxes_.begin(), boxes_.end(), answerNoTo_)) << "the root question was asked";
  const auto kept = IssuedOnToken();
  ASSERT_EQ(1u, kept.size());
  EXPECT_EQ(issuedBefore[0].der, kept[0].der);
  EXPECT_EQ(issuedBefore[0].id, kept[0].id);
  EXPECT_EQ(privateKeysBefore, PrivateKeyCount()) << "no new private key is left";
  EXPECT_EQ(publicKeysBefore, ObjectCount("pubkey")) << "no new public key is left";
  EXPECT_EQ(certsBefore, ObjectCount("cert"));
  // The old signing key is still there under its id.
  std::string privateKeys;
  ASSERT_EQ(0, Peer(Tool({"--list-objects", "--type", "privkey"}), &privateKeys));
  EXPECT_NE(std::string::npos, privateKeys.find(issuedBefore[0].id));
  EXPECT_TRUE(ContextClosed());
}

// A token request the user stops after the exchange, with a No to the root
// question: the keys the exchange made on the token for the refused
// certificate are gone again, and the user's certificate and keys from
// before stay under their id.
TEST_F(TokenRequest, ARequestRefusedAtTheRootQuestionLeavesNoNewKeyOnTheToken) {
  Choose(kPkcs11Radio);
  ASSERT_EQ(0, Request(0x103)) << ErrMsg();
  const auto issuedBefore = IssuedOnToken();
  ASSERT_EQ(1u, issuedBefore.size());
  const size_t privateKeysBefore = PrivateKeyCount(), publicKeysBefore = ObjectCount("pubkey"),
               certsBefore = ObjectCount("cert");

  Choose(kPkcs11Radio);
  answerNoTo_ = qvcs::TextOf(20291);
  // CA type 11 with option bit 1 asks the root question (the test CA's root is unknown).
  EXPECT_EQ(-1, Request(0x100 | 11, 0x1));
  EXPECT_EQ(-1301, LastCode()) << ErrMsg();
  EXPECT_NE(boxes_.end(), std::find(boxes_.begin(), boxes_.end(), answerNoTo_)) << "the root question was asked";
  const auto kept = IssuedOnToken();
  ASSERT_EQ(1u, kept.size());
  EXPECT_EQ(issuedBefore[0].der, kept[0].der);
  EXPECT_EQ(issuedBefore[0].id, kept[0].id);
  EXPECT_EQ(privateKeysBefore, PrivateKeyCount()) << "no new private key is left";
  EXPECT_EQ(publicKeysBefore, ObjectCount("pubkey")) << "no new public key is left";
  EXPECT_EQ(certsBefore, ObjectCount("cert"));
  std::string privateKeys;
  ASSERT_EQ(0, Peer(Tool({"--list-objects", "--type", "privkey"}), &privateKeys));
  EXPECT_NE(std::string::npos, privateKeys.find(issuedBefore[0].id)) << "the user's signing key stays";
  EXPECT_TRUE(ContextClosed());
}

}  // namespace
