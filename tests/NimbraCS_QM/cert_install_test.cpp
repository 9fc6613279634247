// The page's certificate exports on a throwaway machine, with the dialogs
// library's double: a request read by openssl and its certificate (made by
// openssl over the request's key) installed, CA installs into the root
// store, a held certificate and key stored by CA type, deletion, and the
// trust-list shortcut.
#include <gtest/gtest.h>

#include <NimbraCS_QM.h>
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/store.h>
#include <plat/com.h>
#include <plat/fs.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <scoped_env.h>
#include <tarvok/asn1.h>
#include <tarvok/base64.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <uac/interfaces.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hard_store.h"
#include "issued_store/store_step.h"
#include "installer.h"
#include "machine_fixture.h"
#include "qv_common/errors.h"
#include "test_pki.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::MachineSpec;
using nimbra::test::ScopedEnvs;

// Ends in a backslash so a file name can be appended to it directly; the result is a path on the
// emulated machine, which Host() turns into a real one.
constexpr char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";

using nimbra::test::ReadText;
using qvcs::TextOf;
// The cast only drops const, because KTO_BIN has a mutable pointer even for input. The text is
// copied out while `out` still holds the buffer. A failure is recorded with EXPECT, since ASSERT
// cannot be used in a function that returns a value.
std::string Base64(const std::vector<uint8_t>& der) {
  KTO_BIN in{uint32_t(der.size()), const_cast<uint8_t*>(der.data())};
  tarvok::OwnedBin out;
  EXPECT_EQ(0, KTO_BinToBase64(out.get(), &in));
  const auto v = out.view();
  return std::string(v.begin(), v.end());
}
// The request's PEM under the label openssl reads ("PUBLIC KEY").
std::string OpensslPem(std::string pem) {
  // 15 is the length of "PUBLIC KEY INFO". Both the BEGIN and the END line carry the label, hence
  // the loop; it ends because the replacement no longer contains the text searched for.
  for (size_t at; (at = pem.find("PUBLIC KEY INFO")) != std::string::npos;) pem.replace(at, 15, "PUBLIC KEY");
  return pem;
}
// The certificate the test CA issues for kim over the key of the request
// <dir>/req.pem (made by openssl): its PEM text, or empty.
std::string IssuedOver(const fs::path& dir) {
  // With -force_pubkey openssl certifies a bare public key, so the private half can stay with the
  // library. The caller must have written req.pem first, and must check for an empty result before
  // using it.
  const auto& ca = nimui::test::GetHardPki().ca->cert();
  const fs::path cert = dir / "issued.pem";
  if (nimbra::test::RunProgram({"openssl", "x509", "-new", "-subj", "/C=KR/O=yessign/OU=personal4IB/CN=kim",
                                "-force_pubkey", (dir / "req.pem").string(), "-CA", ca.cert_pem.string(), "-CAkey",
                                ca.key_pem.string(), "-days", "30", "-out", cert.string()}) != 0)
    return "";
  return ReadText(cert);
}
// Gives the DN in the library's own spelling, so that lookups and expected texts are not built
// from openssl's slash form. A failed extraction is recorded but does not stop the calling test.
std::string SubjectDn(const std::vector<uint8_t>& der) {
  auto info = std::make_unique<KTO_CERT_INFO>();
  EXPECT_EQ(0, KTO_ExtractCertInfo(0, nullptr, der.data(), int(der.size()), 1, info.get()));
  return info->subjectDN;
}

// Fixture for tests that call the library in this process. gtest builds a new one for each test,
// so machine, folder, session and box history start fresh; within one test they carry over from
// call to call.
class CertInstall : public ::testing::Test {
 protected:
  // The root store and the key database lie under Program Files: the page's
  // process runs with the integrity that may write there.
  explicit CertInstall(MachineSpec::Os os = MachineSpec::Os::Win7)
      : machine_(MachineSpec{.os = os, .integrity = plat::kIntegrityHigh}) {}
  // Declared first, so it is built before the members below and destroyed after them.
  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir dir_;
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();
  ScopedEnvs env_;
  // The button for question boxes. The handler reads it when a box appears, so a test may change
  // it between two calls.
  int answer_ = IDYES;

  // The shared PKI is checked first because the tests build on its certificates; an error there
  // ends the test with its own text. The session is zeroed before any call, and the attach work is
  // run by hand as the functions are called directly here.
  void SetUp() override {
    ASSERT_EQ("", nimui::test::GetHardPki().error);
    memset(s_.get(), 0, sizeof *s_);
    PerformDLLAttachJob();
    // The dialogs double takes the real library's name and place, so loading from that path yields
    // the double. copy_file creates no folders: this one must already exist on the machine.
    fs::path to = machine_.Host(std::string(kActiveX) + "libNimbraUI_QM.so");
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUI_QM.so", to, fs::copy_options::overwrite_existing);
    Env("NIMBRA_FAKE_LOG", (dir_.path() / "fake.log").string());
    // The caption tells a question from a notice: text 1278 gets the test's answer, every other
    // box gets OK. A notice therefore never blocks a test, whatever answer_ holds.
    op_.OnAnyBox([this](plat::testop::Win& w) {
             const bool question = w.Caption() == TextOf(1278);
             w.Click(question ? answer_ : IDOK);
           })
        .Optional("closes any notice; a case may show none");
  }
  // Environment variables belong to the whole process and would reach the next test. gtest calls
  // this before the members are destroyed, so the old values are back while dir_ and machine_
  // still exist.
  void TearDown() override {
    env_.Restore();
  }
  void Env(const char* name, const std::string& value) { env_.Set(name, value); }
  std::string FakeLog() { return ReadText(dir_.path() / "fake.log"); }
  // Lists the boxes since the start of the test, not since the last call, so later counts include
  // earlier boxes.
  std::vector<std::string> BoxTexts() {
    std::vector<std::string> out;
    for (const auto& b : op_.MessageBoxes()) out.push_back(b.text);
    return out;
  }
  // The library hands over the string, and ZRQV_Free must release it. The result is copied before
  // that happens; null becomes an empty path.
  std::string RootStore() {
    std::unique_ptr<char, decltype(&ZRQV_Free)> root(ZRQV_Get_CertStorage_Root(), &ZRQV_Free);
    return root ? root.get() : "";
  }
};

TEST_F(CertInstall, ARequestsKeyComesBackAsAPublicKeyAndItsCertificateInstalls) {
  // The plain variable sets what the double's dialog returns, and the one ending in _OUT sets the
  // text the user typed.
  Env("NIMBRA_FAKE_ZRGUI_Get_PWD", "1");
  Env("NIMBRA_FAKE_ZRGUI_Get_PWD_OUT", "Req-Pass12");
  char* req = nullptr;
  int reqLen = 0;
  ASSERT_EQ(0, QV_GenerateCertReq(s_.get(), 2048, &req, &reqLen)) << s_->szErrMsg;
  ASSERT_TRUE(req);
  // Copied by length before the library's buffer is freed; the PEM is needed several times below.
  const std::string pem(req, size_t(reqLen));
  KTO_MemFree(req);
  // The session keeps the password so that the install of type 2 can open the new key without
  // asking again.
  EXPECT_STREQ("Req-Pass12", s_->szCertReqPassword);
  EXPECT_EQ(0u, pem.find("-----BEGIN PUBLIC KEY INFO-----"));
  std::ofstream(dir_.path() / "req.pem") << OpensslPem(pem);
  std::string text;
  // openssl reading the key shows that the PEM holds a well-formed public key and not just the
  // right label.
  ASSERT_EQ(0, nimbra::test::RunProgram(
                   {"openssl", "pkey", "-pubin", "-in", (dir_.path() / "req.pem").string(), "-noout", "-text"}, &text))
      << pem;
  EXPECT_NE(std::string::npos, text.find("2048 bit"));

  // The authority's certificate over that key, made by openssl.
  std::string certPem = IssuedOver(dir_.path());
  ASSERT_FALSE(certPem.empty());
  Env("NIMBRA_FAKE_ZRGUI_Install_Cert", "1");
  // No answer is set for the single password dialog, so success here rests on the password kept in
  // the session.
  EXPECT_EQ(0, QV_InstallCertificate(s_.get(), 2, certPem.data())) << s_->szErrMsg;
  EXPECT_NE(std::string::npos, FakeLog().find("ZRGUI_Install_Cert 2 kim - yessignCA Class 1 ")) << FakeLog();
  // All 128 bytes are compared, since a string comparison would stop at the first zero and miss
  // characters left behind it.
  EXPECT_EQ(std::string(128, '\0'), std::string(s_->szCertReqPassword, 128)) << "the kept password is wiped";
  // The session's copy is gone by now, so the password is given outright. This checks that the
  // private key was stored along with the certificate.
  EXPECT_EQ(0, ZRQV30_Check_Private_PWD(certPem.c_str(), "Req-Pass12", 0)) << "the key opens under the password";
}

TEST_F(CertInstall, ACancelledPasswordGivesNoRequest) {
  // Both outputs start with junk, so the checks below prove that a failed call clears them. No
  // dialog answer is set, which the double treats as a cancel.
  char* req = reinterpret_cast<char*>(1);
  int reqLen = 5;
  EXPECT_EQ(-1, QV_GenerateCertReq(s_.get(), 2048, &req, &reqLen));
  EXPECT_EQ(nullptr, req);
  EXPECT_EQ(0, reqLen);
  EXPECT_EQ(-1200, s_->nErrCode);
}

TEST_F(CertInstall, TypeFiveAsksThePasswordUntilItFitsOrTheUserCancels) {
  Env("NIMBRA_FAKE_ZRGUI_Get_PWD", "1");
  Env("NIMBRA_FAKE_ZRGUI_Get_PWD_OUT", "Req-Pass12");
  char* req = nullptr;
  int reqLen = 0;
  ASSERT_EQ(0, QV_GenerateCertReq(s_.get(), 2048, &req, &reqLen));
  // From here to the certificate the steps match IssuedOver, except that the subject is lee.
  std::ofstream(dir_.path() / "req.pem") << OpensslPem(std::string(req, size_t(reqLen)));
  KTO_MemFree(req);
  const auto& ca = *nimui::test::GetHardPki().ca;
  const fs::path cert = dir_.path() / "issued.pem";
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "x509", "-new", "-subj", "/C=KR/O=yessign/OU=personal4IB/CN=lee",
                                         "-force_pubkey", (dir_.path() / "req.pem").string(), "-CA",
                                         ca.cert().cert_pem.string(), "-CAkey", ca.cert().key_pem.string(), "-days",
                                         "30", "-out", cert.string()}));
  std::string certPem = ReadText(cert);
  Env("NIMBRA_FAKE_ZRGUI_Install_Cert", "1");
  Env("NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1");

  // The kept password is gone after a call; wrong twice, then cancelled.
  memset(s_->szCertReqPassword, 0, sizeof s_->szCertReqPassword);
  // The bars separate the answers to successive dialogs: two wrong passwords, then a cancel.
  Env("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "wrong-1|wrong-2|<cancel>");
  EXPECT_EQ(-1, QV_InstallCertificate(s_.get(), 5, certPem.data()));
  EXPECT_EQ(-1311, s_->nErrCode);
  const auto texts = BoxTexts();
  // Two wrong tries and one closing notice for the cancelled install make three. The count is
  // asserted because the entries are indexed next.
  ASSERT_EQ(3u, texts.size());
  EXPECT_EQ(texts[0], texts[1]) << "the wrong-password message, once per wrong try";

  // Clears the place reached in the previous list, so that the new list is read from its first
  // answer.
  unsetenv("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT_TURN");
  Env("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "wrong-1|Req-Pass12");
  // The same certificate still installs after the cancelled attempt, so a failed try must not
  // discard the pending key.
  EXPECT_EQ(0, QV_InstallCertificate(s_.get(), 5, certPem.data())) << s_->szErrMsg;
  EXPECT_EQ(std::string(128, '\0'), std::string(s_->szCertReqPassword, 128));
  const auto after = BoxTexts();
  // Three boxes remain from the cancelled call and one wrong try adds the fourth, at index 3.
  ASSERT_EQ(4u, after.size());
  EXPECT_EQ(texts[0], after[3]) << "the wrong-password message for the one wrong try";
}

TEST_F(CertInstall, OtherTypesAreRefusedAtOnceAndADeclinedCaIsReported) {
  std::string pem = ReadText(nimui::test::GetHardPki().ca->cert().cert_pem);
  // A password is planted to show that even a call refused for its type wipes it.
  strcpy(s_->szCertReqPassword, "kept");
  EXPECT_EQ(-1, QV_InstallCertificate(s_.get(), 0, pem.data()));
  EXPECT_EQ(-1, QV_InstallCertificate(s_.get(), 6, pem.data()));
  EXPECT_TRUE(op_.MessageBoxes().empty());
  EXPECT_EQ(std::string::npos, FakeLog().find("ZRGUI_Install_Cert"));
  EXPECT_EQ(0, s_->szCertReqPassword[0]);

  // Type 1 is accepted, but the double has no answer set and so declines. Unlike the refused
  // types, this ends with a notice and an error code.
  EXPECT_EQ(-1, QV_InstallCertificate(s_.get(), 1, pem.data()));
  EXPECT_EQ(-1311, s_->nErrCode);
  ASSERT_EQ(1u, op_.MessageBoxes().size());
  EXPECT_EQ(TextOf(1424), op_.MessageBoxes()[0].caption);
}

TEST_F(CertInstall, AnAcceptedCaCertificateLandsInTheRootStore) {
  const auto& caCert = nimui::test::GetHardPki().ca->cert();
  std::string pem = ReadText(caCert.cert_pem);
  Env("NIMBRA_FAKE_ZRGUI_Install_Cert", "1");
  ASSERT_EQ(0, QV_InstallCertificate(s_.get(), 1, pem.data())) << s_->szErrMsg;
  EXPECT_NE(std::string::npos, FakeLog().find("ZRGUI_Install_Cert 1 yessignCA Class 1 ")) << FakeLog();
  tarvok::OwnedBin stored;
  // Looked up by subject DN and then compared byte for byte, so another certificate of the same
  // name would not pass.
  ASSERT_EQ(0, KTO_GetCertificateFromStorage(RootStore().c_str(), 1, SubjectDn(caCert.der).c_str(), stored.get()));
  const auto v = stored.view();
  EXPECT_EQ(caCert.der, std::vector<uint8_t>(v.begin(), v.end()));
}

TEST_F(CertInstall, DeletionAsksFirstAndTakesTheProfileCopy) {
  qvcs::store::IssuedItems in;
  const auto& p = nimui::test::GetHardPki();
  // The item structure takes bare pointers into the shared PKI data, which must outlive the call.
  in.subject = p.dn;
  in.signCert = {p.hong.der.data(), int(p.hong.der.size())};
  in.signKey = {p.keyAes.data(), int(p.keyAes.size())};
  int code = 0;
  char text[4096] = {};
  ASSERT_EQ(0, qvcs::store::StoreIssued(qvcs::store::kRequestInProcess, 0, {&code, text, sizeof text}, in, 0).result)
      << text;
  // Only the returned record counts, not the result code, because after a deletion the lookup is
  // expected to fail. A record that does come back has to be freed.
  auto stored = [&] {
    CertKeyDerData* raw = nullptr;
    ZRQV_GetCertKeyDerDataFromHardEx(nullptr, p.dn.c_str(), nullptr, 5, &raw, &code, text);
    if (raw) ZRQV_FreeCertKeyDerData(raw);
    return raw != nullptr;
  };
  ASSERT_TRUE(stored());
  // The function takes a mutable char*, so the test passes its own copy and leaves the shared PKI
  // text alone.
  std::string dn = p.dn;

  answer_ = IDNO;
  // A null UTF-16 DN is allowed; the narrow one alone then names the certificate. Answering No
  // gives -608 and leaves the entry in place.
  EXPECT_EQ(-1, QV_DeleteCertificate(s_.get(), dn.data(), nullptr));
  EXPECT_EQ(-608, s_->nErrCode);
  EXPECT_TRUE(stored());
  ASSERT_EQ(1u, op_.MessageBoxes().size());
  EXPECT_EQ(TextOf(10190) + "\n\n[" + dn + "]\n", op_.MessageBoxes()[0].text);

  // A question too long for its text is refused without being asked.
  std::string longDn = "cn=" + std::string(2100, 'x') + ",c=KR";
  EXPECT_EQ(-1, QV_DeleteCertificate(s_.get(), longDn.data(), nullptr));
  EXPECT_EQ(-608, s_->nErrCode);
  EXPECT_EQ(1u, op_.MessageBoxes().size());

  // The stores take the entry's name from the UTF-16 DN: one that names
  // another certificate than the question is refused before it is asked.
  answer_ = IDYES;
  const std::u16string wide = plat::AnsiToUtf16(dn);
  std::string shown = "cn=harmless,ou=test,c=KR";
  // The answer is now Yes, so a question shown by mistake would be confirmed. The box count and
  // stored() together show that neither the question nor the deletion took place.
  EXPECT_EQ(-1, QV_DeleteCertificate(s_.get(), shown.data(), wide.c_str()));
  EXPECT_EQ(-851, s_->nErrCode);
  EXPECT_EQ(1u, op_.MessageBoxes().size());
  EXPECT_TRUE(stored());

  // With both forms naming the same subject, the question is asked and the copy in the profile
  // goes.
  EXPECT_EQ(0, QV_DeleteCertificate(s_.get(), dn.data(), wide.c_str())) << s_->szErrMsg;
  EXPECT_EQ(TextOf(10190) + "\n\n[" + dn + "]\n", op_.MessageBoxes().back().text);
  EXPECT_FALSE(stored());
}

// A subject with a character the code page cannot hold: the narrow DN
// carries '?' where the UTF-16 DN has the character. The two forms name the
// same certificate and it is deleted; a UTF-16 DN of another subject is
// refused.
TEST_F(CertInstall, ADnBeyondTheCodePageIsDeletedInItsTwoForms) {
  const auto& p = nimui::test::GetHardPki();
  nimbra::test::IssueOptions options;
  // Issuing over the existing key lets the ready-made encrypted key p.keyAes be stored with the
  // new certificate.
  options.key = p.hong.key_pem;
  const nimbra::test::IssuedCert cert = p.ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=Ja\u0109o", options);
  ASSERT_FALSE(cert.der.empty());
  std::string dn = SubjectDn(cert.der);
  ASSERT_NE(dn.find("Ja?o"), std::string::npos) << dn;
  std::u16string wide = plat::AnsiToUtf16(dn);
  // The wide form is made from the narrow one by putting the real character back in place of '?'.
  // The assertion above guarantees that there is one to find.
  wide[wide.find(u'?')] = u'\u0109';
  char profile[MAX_PATH] = {};
  ASSERT_EQ(S_OK, SHGetFolderPathA(0, CSIDL_PROFILE, 0, 0, profile));
  int code = 0;
  char text[1024] = {};
  // Both forms are given when storing, so the entry can be named by its real character.
  ASSERT_EQ(0, ZRQV_PutCertKeyToHard(dn.c_str(), wide.c_str(), cert.der.data(), int(cert.der.size()), p.keyAes.data(),
                                     int(p.keyAes.size()), nullptr, 0, nullptr, 0, nullptr, 0, 5, profile, 0, 1,
                                     &code, text))
      << text;
  auto stored = [&] {
    CertKeyDerData* raw = nullptr;
    // The UTF-16 DN goes into this lookup too, because the narrow one has lost a character.
    ZRQV_GetCertKeyDerDataFromHardEx(nullptr, dn.c_str(), wide.c_str(), 5, &raw, &code, text);
    if (raw) ZRQV_FreeCertKeyDerData(raw);
    return raw != nullptr;
  };
  ASSERT_TRUE(stored());

  // Another subject in what the code page can hold: refused before the question.
  std::u16string other = wide;
  // Turns "Ja" into "Je" and keeps the character beyond the code page. The mismatch thus lies
  // where the narrow DN holds a real letter, which its '?' cannot excuse.
  other[other.find(u"Ja") + 1] = u'e';
  EXPECT_EQ(-1, QV_DeleteCertificate(s_.get(), dn.data(), other.c_str()));
  EXPECT_EQ(-851, s_->nErrCode);
  EXPECT_TRUE(op_.MessageBoxes().empty());
  EXPECT_TRUE(stored());

  EXPECT_EQ(0, QV_DeleteCertificate(s_.get(), dn.data(), wide.c_str())) << s_->szErrMsg;
  ASSERT_EQ(1u, op_.MessageBoxes().size());
  EXPECT_EQ(TextOf(10190) + "\n\n[" + dn + "]\n", op_.MessageBoxes()[0].text);
  EXPECT_FALSE(stored());
}

class CertInstallXp : public CertInstall {
 protected:
  // Only the operating system changes; the integrity level and the set-up are inherited.
  CertInstallXp() : CertInstall(MachineSpec::Os::WinXP) {}
};

// CA type by store: 0 lets the issuer decide (a government issuer: store
// type 3); an unknown type and bad Base64 are refused before any dialog.
TEST_F(CertInstallXp, AHeldCertificateIsFiledByCaTypeAfterTheMediumChoice) {
  nimbra::test::TempDir tmp;
  // A government issuer, so that CA type 0 has something to decide from.
  nimbra::test::TestCa gov(tmp.path(), "/C=KR/O=Government of Korea/OU=GPKI/CN=CA131000001");
  ASSERT_TRUE(gov.ok()) << gov.error();
  const auto user = gov.Issue("/C=KR/O=Government of Korea/OU=people/CN=park");
  const fs::path p8 = tmp.path() / "key.p8";
  // The key goes in as an encrypted PKCS #8 in DER, under the same password that the dialog double
  // types later.
  ASSERT_EQ(0,
            nimbra::test::RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-128-cbc", "-in", user.key_pem.string(),
                                      "-outform", "DER", "-out", p8.string(), "-passout", "pass:Gov-Pass12"}));
  std::string cert = Base64(user.der), key = Base64(nimbra::test::ReadBytes(p8));

  // Exclamation marks are outside the Base64 alphabet, so decoding fails before the CA type or the
  // key matters.
  std::string bad = "!!!";
  EXPECT_EQ(-1, QV_InstallCertKey(s_.get(), 1, bad.data(), key.data(), nullptr, nullptr));
  EXPECT_EQ(-1102, s_->nErrCode);
  EXPECT_EQ(-1, QV_InstallCertKey(s_.get(), 55, cert.data(), key.data(), nullptr, nullptr));
  EXPECT_EQ(-2008, s_->nErrCode);
  // Neither refusal may reach the dialog that asks for the storage medium.
  EXPECT_EQ(std::string::npos, FakeLog().find("ZRGUI_LocationEx"));

  // A CSP choice is told apart and the dialog opens again; then the hard disk.
  Env("NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1");
  Env("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "Gov-Pass12");
  // The first choice, 3, is the CSP and the second, 0, the hard disk. One call uses up both.
  Env("NIMBRA_FAKE_LOCATIONS_OUT", "3|0");
  ASSERT_EQ(0, QV_InstallCertKey(s_.get(), 0, cert.data(), key.data(), nullptr, nullptr)) << s_->szErrMsg;
  ASSERT_EQ(1u, op_.MessageBoxes().size());
  EXPECT_EQ(TextOf(20288), op_.MessageBoxes()[0].text);
  CertKeyDerData* raw = nullptr;
  int code = 0;
  char text[1024] = {};
  const std::string dn = SubjectDn(user.der);
  // Reading back under store type 3 proves that type 0 was resolved from the issuer, since the
  // call itself never named 3.
  ASSERT_EQ(0, ZRQV_GetCertKeyDerDataFromHardEx(nullptr, dn.c_str(), nullptr, 3, &raw, &code, text)) << text;
  EXPECT_EQ(int(user.der.size()), raw->nCertLen);
  ZRQV_FreeCertKeyDerData(raw);

  Env("NIMBRA_FAKE_LOCATIONS_OUT", "0");
  unsetenv("NIMBRA_FAKE_LOCATIONS_OUT_TURN");
  // The medium dialog now returns -1, a cancel, which ends the install with its own code even
  // though the list still offers the hard disk.
  Env("NIMBRA_FAKE_ZRGUI_LocationEx", "-1");
  EXPECT_EQ(-1, QV_InstallCertKey(s_.get(), 0, cert.data(), key.data(), nullptr, nullptr));
  EXPECT_EQ(-2017, s_->nErrCode);
}

// The library as a page loads it, on a machine whose system drive is D: (C:
// a CD-ROM drive without a disc). It chooses D:\TarvokSSL\key\ for the key
// database, and its request and install work there: in the page's process at
// high integrity, and through the elevated broker at medium integrity, which
// writes the caller's folder (a key left in any other folder could never be
// installed).
TEST(CertInstallShared, TheFolderTheLibraryChoosesIsTheOneItsRequestAndInstallUse) {
  for (DWORD integrity : {plat::kIntegrityHigh, plat::kIntegrityMedium}) {
    SCOPED_TRACE(integrity == plat::kIntegrityHigh ? "high integrity" : "medium integrity, the broker");
    // Each turn gets a new machine, so the second cannot pass on files left by the first.
    nimbra::test::ScratchMachine machine({.os = MachineSpec::Os::Win7, .integrity = integrity, .system_drive = 'D'});
    machine.SetDrive('C', plat::DriveType::CdRom, false);
    // The configuration is edited first; Apply() then puts it into effect, before the library is
    // loaded and picks its folder.
    machine.config().environment["ProgramFiles"] = "D:\\Program Files";
    machine.Apply();
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
    const fs::path ui = machine.Host("D:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
    // Unlike in the fixture, the folder on D: is created here before the copy.
    fs::create_directories(ui.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUI_QM.so", ui, fs::copy_options::overwrite_existing);
    nimbra::test::TempDir dir;
    ScopedEnvs env;
    env.Set("NIMBRA_FAKE_LOG", (dir.path() / "fake.log").string());
    env.Set("NIMBRA_FAKE_ZRGUI_Get_PWD", "1");
    env.Set("NIMBRA_FAKE_ZRGUI_Get_PWD_OUT", "Req-Pass12");
    env.Set("NIMBRA_FAKE_ZRGUI_Install_Cert", "1");

    // Loading the built library runs its own start-up, so PerformDLLAttachJob is not called here.
    // RTLD_NOW makes an unresolved symbol fail at this line and not in a later call.
    void* cs = dlopen((nimbra::test::BuildLibDir() / "libNimbraCS_QM.so").c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, cs) << dlerror();
    // decltype takes the signature from the header, so the pointer type follows any change to the
    // declaration.
    auto request = reinterpret_cast<decltype(&QV_GenerateCertReq)>(dlsym(cs, "QV_GenerateCertReq"));
    auto install = reinterpret_cast<decltype(&QV_InstallCertificate)>(dlsym(cs, "QV_InstallCertificate"));
    ASSERT_TRUE(request && install);
    auto s = std::make_unique<QVSession>();
    memset(s.get(), 0, sizeof *s);
    char* req = nullptr;
    int reqLen = 0;
    ASSERT_EQ(0, request(s.get(), 1024, &req, &reqLen)) << s->szErrMsg;
    std::ofstream(dir.path() / "req.pem") << OpensslPem(std::string(req, size_t(reqLen)));
    KTO_MemFree(req);
    std::string certPem = IssuedOver(dir.path());
    ASSERT_FALSE(certPem.empty());
    EXPECT_EQ(0, install(s.get(), 2, certPem.data())) << s->szErrMsg;
    // Each file should hold four bytes and one record: 4 + 2217 = 2221 and 4 + 5250 = 5254. A
    // second record in key.db would give 4438.
    const std::pair<const char*, uintmax_t> files[] = {{"D:\\TarvokSSL\\key\\key.db", 4 + 2217},
                                                       {"D:\\TarvokSSL\\key\\user.db", 4 + 5250}};
    for (const auto& [file, size] : files) {
      // With an error code, a missing file yields a huge size and a failed comparison instead of
      // an exception.
      std::error_code ec;
      EXPECT_EQ(size, fs::file_size(machine.Host(file), ec)) << file << ": one record";
    }
    dlclose(cs);
  }
}

TEST_F(CertInstall, AStoredTrustListAnswersOkWithoutTheDirectory) {
  const auto& caCert = nimui::test::GetHardPki().ca->cert();
  void* decoded = nullptr;
  KTO_BIN der{uint32_t(caCert.der.size()), const_cast<uint8_t*>(caCert.der.data())};
  // The number passed to the decoder must be the one passed to KTO_ASN_FreePDU below.
  ASSERT_EQ(0, KTO_ASN_DecodePDU(&decoded, &der, 177));
  ASSERT_EQ(0, KTO_PutCertificateToStorageEx(RootStore().c_str(), 1, static_cast<KTO_Certificate*>(decoded)));
  KTO_ASN_FreePDU(decoded, 177);
  auto info = std::make_unique<KTO_CERT_INFO>();
  // Subject and serial are taken in the library's spelling, the form in which the attribute below
  // names the certificate.
  ASSERT_EQ(0, KTO_ExtractCertInfo(0, nullptr, caCert.der.data(), int(caCert.der.size()), 1, info.get()));

  // No directory runs at this address: only the shortcut can answer.
  std::string server = "127.0.0.1:1", base = "o=test", classes = "";
  // After the semicolon comes the pair to look for, as subject DN, colon, serial.
  std::string attrs = std::string("certificateTrustList;") + info->subjectDN + ":" + info->serial;
  char* out = nullptr;
  int outLen = 0;
  ASSERT_EQ(0, QV_GetCertFromLdap(s_.get(), server.data(), base.data(), classes.data(), attrs.data(), &out, &outLen))
      << s_->szErrMsg;
  // The length leaves out the terminating zero, which the string comparison next relies on.
  EXPECT_EQ(2, outLen);
  EXPECT_STREQ("OK", out);
  KTO_MemFree(out);
  // The call writes into the caller's buffer, so attrs cannot be used for a second request; the
  // loop below takes a fresh copy for each case.
  EXPECT_STREQ("certificateTrustList", attrs.c_str()) << "the list is cut at its first \";\"";

  // A pair without a serial, or no pair, makes the directory be asked.
  for (std::string list :
       {std::string("certificateTrustList;") + info->subjectDN, std::string("CERTIFICATETRUSTLIST;")}) {
    // The pointer is junk and outLen is still 2 from the successful call, so both must be cleared
    // on failure. With nothing answering at the address, -2011 shows that the shortcut was not
    // taken.
    out = reinterpret_cast<char*>(1);
    EXPECT_EQ(-1, QV_GetCertFromLdap(s_.get(), server.data(), base.data(), classes.data(), list.data(), &out, &outLen));
    EXPECT_EQ(-2011, s_->nErrCode);
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, outLen);
  }
}

}  // namespace
