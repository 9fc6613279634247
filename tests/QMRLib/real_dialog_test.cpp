// The parsing driver with the real signing dialog in the ActiveX folder: an
// enveloped mail opens with a certificate on the national store, chosen and
// its key's password typed through the test operator as a user would. Its own
// process: the driver keeps the dialogs library it loaded.
#include <gtest/gtest.h>

#include <NimbraCertMng_QM.h>
#include <QMRLib.h>
#include <example_walk.h>
#include <machine_fixture.h>
#include <oskel/store.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <tarvok/asn1.h>
#include <tarvok/certinfo.h>
#include <test_pki.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "qmjSmime/parsing.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::RunProgram;
using plat::testop::Operator;
using plat::testop::Win;

const std::string kInner = "Content-Type: text/plain\r\n\r\nFor bob's eyes.\r\n";

// The dialogs library of this build where the engine loads it.
void PlaceDialogs(const nimbra::test::ScratchMachine& machine) {
  fs::path to = machine.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
  fs::create_directories(to.parent_path());
  fs::copy_file(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so", to);
}

// The selection dialog, when it opens, is answered as its owner would: the
// rows it lists counted into `rows`, the password typed, OK.
void AnswerTheSelection(Operator& op, const char* password, size_t& rows) {
  op.OnDialog(3016, [&rows, password](Win& w) {
    rows = w.ReadList(3024).rows.size();
    w.Type(3013, password);
    w.Click(1007);
  });
}

// The real signing dialog in the ActiveX folder: bob's certificate with its
// password-encrypted key on the national store, chosen and opened through the
// test operator as a user would.
TEST(RealDialog, AnEnvelopedMailOpensThroughTheRealDialogOnTheNationalStore) {
  nimbra::test::ScratchMachine machine{nimbra::test::MachineSpec{.integrity = plat::kIntegrityHigh}};
  PlaceDialogs(machine);
  // The national store files a certificate under its accredited CA's name.
  nimbra::test::TempDir dir;
  nimbra::test::TestCa ca(dir.path() / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
  ASSERT_TRUE(ca.ok()) << ca.error();
  const auto bob = ca.Issue("/C=KR/O=yessign/OU=personal4IB/CN=bob");
  const fs::path p8 = dir.path() / "bob.p8";
  ASSERT_EQ(RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-128-cbc", "-in", bob.key_pem.string(), "-outform",
                        "DER", "-out", p8.string(), "-passout", "pass:Bob-Pass12"}),
            0);
  const auto key = nimbra::test::ReadBytes(p8);
  auto info = std::make_unique<KTO_CERT_INFO>();
  ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, bob.der.data(), int(bob.der.size()), 1, info.get()), 0);
  int code = 0;
  char text[1024] = "";
  ASSERT_EQ(ZRQV_PutCertKeyToHard(info->subjectDN, nullptr, bob.der.data(), int(bob.der.size()), key.data(),
                                  int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, nullptr, 0, 1, &code, text),
            0)
      << code << " " << text;

  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  size_t rows = 0;
  AnswerTheSelection(op, "Bob-Pass12", rows);
  const fs::path in = dir.path() / "in", out = dir.path() / "out";
  std::ofstream(in, std::ios::binary) << kInner;
  std::string log;
  ASSERT_EQ(RunProgram({"openssl", "smime", "-encrypt", "-provider", "legacy", "-provider", "default", "-binary",
                        "-seed", "-in", in.string(), "-out", out.string(), bob.cert_pem.string()},
                       &log),
            0)
      << log;
  const auto mail = nimbra::test::ReadBytes(out);
  std::unique_ptr<CSMIME, void (*)(CSMIME*)> obj(
      qmjSMIME_createSmimeObj(std::string(mail.begin(), mail.end()).c_str(), 0), qmjSMIME_destroySmimeObj);
  EXPECT_EQ(obj->parsing(0, 0), kInner);
  EXPECT_EQ(obj->Result, 0);
  EXPECT_EQ(obj->MessageType, ENVELOPED);
  EXPECT_EQ(rows, 1u);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

// The examples' script run as examples/README.md writes it, on the English
// and the Korean machine its walk names: the certificate and key it files
// where the signing dialog lists them, and its two mails, which openssl
// verifies and opens. The engine verifies the signed one under the test CA
// once the machine trusts it, with its text as a page hands it to the viewer
// control (in the machine's code page), and not once one signed byte
// changed; it opens the enveloped one with the certificate chosen in the real
// dialog, to the text the script signed.
class ExampleMails : public ::testing::TestWithParam<std::tuple<const char*, LANGID, DWORD>> {};

TEST_P(ExampleMails, TheExamplesScriptMakesMailsThatVerifyAndOpen) {
  const auto [root, language, codepage] = GetParam();
  nimbra::test::ScratchMachine machine{
      nimbra::test::MachineSpec{.integrity = plat::kIntegrityHigh, .language = language, .codepage = codepage}};
  PlaceDialogs(machine);
  nimbra::test::TempDir dir;
  const nimbra::test::ExampleMails made = nimbra::test::RunExamplesScript(root, dir.path());
  ASSERT_FALSE(made.folder.empty()) << made.command << "\n" << made.log;
  // Its last lines name the root it filed on and the password it used.
  EXPECT_NE(made.log.find("Filed on the machine root " + machine.root().string()), std::string::npos) << made.log;
  EXPECT_NE(made.log.find("password Test-Pass12"), std::string::npos) << made.log;

  const std::string entry = "C:\\Program Files\\NPKI\\example\\USER\\cn=Test Person,ou=people,o=example,c=KR\\";
  const fs::path cert = machine.Host(entry + "signCert.der"), key = machine.Host(entry + "signPri.key");
  ASSERT_TRUE(fs::exists(cert));
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path& files = made.folder;
  for (const char* name : {"ca.pem", "ca.der", "signer.pem", "signed.eml", "enveloped.eml"})
    EXPECT_TRUE(fs::exists(files / name)) << name;
  std::string log;
  ASSERT_EQ(RunProgram({"openssl", "x509", "-in", (files / "signer.pem").string(), "-outform", "DER", "-out",
                        (dir.path() / "signer.der").string()}),
            0);
  EXPECT_EQ(nimbra::test::ReadBytes(cert), nimbra::test::ReadBytes(dir.path() / "signer.der"));

  // openssl, the mails' peer: the signature verifies under the CA, the
  // envelope opens with the filed key and its password.
  EXPECT_EQ(RunProgram({"openssl", "smime", "-verify", "-in", (files / "signed.eml").string(), "-CAfile",
                        (files / "ca.pem").string(), "-out", (dir.path() / "verified").string()},
                       &log),
            0)
      << log;
  EXPECT_EQ(RunProgram({"openssl", "smime", "-decrypt", "-provider", "legacy", "-provider", "default", "-in",
                        (files / "enveloped.eml").string(), "-recip",
                        (files / "signer.pem").string(), "-inkey", key.string(), "-keyform", "DER", "-passin",
                        "pass:Test-Pass12", "-out", (dir.path() / "opened").string()},
                       &log),
            0)
      << log;

  // The engine: the machine trusts the test CA, so the signer's path validates.
  ASSERT_EQ(nimbra::test::TrustForSignatures(nimbra::test::ReadBytes(files / "ca.der")), 0);
  // A mail as a page hands it to the control: the page's text in the
  // machine's code page.
  auto mail = [&](const fs::path& file) { return plat::Utf8ToAnsi(nimbra::test::ReadText(file)); };
  // The text a mail shows: its first part's decoded bytes.
  auto shown = [](CSMIME& obj) {
    const std::string plain = obj.parsing(0, 0);
    KTO_BIN text{uint32_t(plain.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(plain.data()))};
    std::unique_ptr<QmjMimeObj, void (*)(QmjMimeObj*)> entity(qmjSMIME_createMimeObjToParsing(nullptr, &text),
                                                                qmjSMIME_destroyMimeObj);
    std::unique_ptr<MimeContent, void (*)(MimeContent*)> parts(entity ? qmjSMIME_getMimeContent(entity.get()) : nullptr,
                                                               qmjSMIME_deleteMimeContent);
    return parts && parts->pData ? std::string(parts->pData, size_t(parts->nDataLen)) : std::string();
  };
  std::string signed_text;
  {
    std::unique_ptr<CSMIME, void (*)(CSMIME*)> obj(qmjSMIME_createSmimeObj(mail(files / "signed.eml").c_str(), 0),
                                                    qmjSMIME_destroySmimeObj);
    ASSERT_TRUE(obj);
    signed_text = shown(*obj);
    EXPECT_NE(signed_text.find("Hello from Test Person.\n\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94."),
              std::string::npos)
        << signed_text;
    EXPECT_EQ(obj->Result, 0);
    ASSERT_EQ(obj->SignerInfos.size(), 1u);
    const SignerInfo& signer = obj->SignerInfos[0];
    KTO_BIN der{uint32_t(signer.CertLen), signer.Cert.get()};
    void* pdu = nullptr;
    ASSERT_EQ(KTO_ASN_DecodePDU(&pdu, &der, KTO_PDU_CERTIFICATE), 0);
    char message[1024] = "";
    EXPECT_EQ(qmjSMIME_VerifyCert(static_cast<KTO_Certificate*>(pdu), 1, 0, message), 0) << message;
    KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
  }
  {
    std::string changed = mail(files / "signed.eml");
    const size_t hello = changed.find("Hello from Test Person");
    ASSERT_NE(hello, std::string::npos);
    changed[hello + 1] = 'a';
    std::unique_ptr<CSMIME, void (*)(CSMIME*)> obj(qmjSMIME_createSmimeObj(changed.c_str(), 0), qmjSMIME_destroySmimeObj);
    ASSERT_TRUE(obj);
    EXPECT_NE(shown(*obj).find("Hallo from Test Person"), std::string::npos);
    EXPECT_NE(obj->Result, 0) << "a changed signed text verified";
  }
  // The enveloped mail asks for its certificate: the one the script filed,
  // opened with its password.
  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  size_t rows = 0;
  AnswerTheSelection(op, "Test-Pass12", rows);
  std::unique_ptr<CSMIME, void (*)(CSMIME*)> obj(qmjSMIME_createSmimeObj(mail(files / "enveloped.eml").c_str(), 0),
                                                  qmjSMIME_destroySmimeObj);
  ASSERT_TRUE(obj);
  EXPECT_EQ(shown(*obj), signed_text);
  EXPECT_EQ(obj->Result, 0);
  EXPECT_EQ(obj->MessageType, ENVELOPED);
  EXPECT_EQ(rows, 1u);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothMachines, ExampleMails,
                         ::testing::Values(std::make_tuple("en", LANGID(1033), DWORD(1252)),
                                           std::make_tuple("ko", LANGID(1042), DWORD(949))),
                         [](const auto& info) { return std::string(std::get<0>(info.param)); });

}  // namespace
