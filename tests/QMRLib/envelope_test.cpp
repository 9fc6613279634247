// Enveloped mail opened through the certificate dialog: envelopes from
// `openssl cms -encrypt`, the choice from the dialogs double, which hands out
// the certificate and key files the test names.
#include <gtest/gtest.h>

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <QMRLib.h>
#include <heap_peak.h>
#include <machine_fixture.h>
#include <test_pki.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qmjSmime/envelope_decrypt.h"
#include "qmjUtil/mime_codec.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::RunProgram;

// The whole inner mail, headers included, with CRLF line ends. Decryption must give it back byte
// for byte.
const std::string kRecipientOnlyMail = "Content-Type: text/plain\r\n\r\nFor the recipient only.\r\n";

// One key holder in the forms the tests need: raw bytes to compare with what the object keeps, PEM
// for the openssl command, and DER files for the dialogs double.
struct Party {
  std::vector<uint8_t> cert;
  fs::path cert_pem, cert_der, key_der;
};

class EnvelopeMail : public ::testing::Test {
 protected:
  // Puts the dialogs double on the scratch machine, under the name and folder of the real dialog
  // library. The machine is new for each test, so the copy is made each time.
  EnvelopeMail() {
    fs::path to = machine.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUI_QM_choice.so", to,
                  fs::copy_options::overwrite_existing);
  }
  // Environment variables belong to the process, so an answer or a pair left set would leak into
  // the next test. Some tests rely on the pairs they do not offer being unset.
  ~EnvelopeMail() override {
    for (const char* v : {"NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx", "NIMBRA_FAKE_CHOICE_CERT", "NIMBRA_FAKE_CHOICE_KEY",
                          "NIMBRA_FAKE_CHOICE_KMCERT", "NIMBRA_FAKE_CHOICE_KMKEY"})
      unsetenv(v);
  }
  // The CA and each party are made once per process: no case changes them.
  static void SetUpTestSuite() {
    pki_ = new nimbra::test::TempDir;
    ca_ = new nimbra::test::TestCa(pki_->path() / "ca", "/C=KR/O=Test/CN=Test Mail CA");
    parties_ = new std::map<std::string, Party>;
  }
  static void TearDownTestSuite() {
    // The CA keeps its files inside the temporary folder, so the folder is deleted last.
    delete parties_;
    delete ca_;
    delete pki_;
  }
  // Returns a copy of the party for this name and issues a certificate only the first time it is
  // asked for.
  Party Make(const std::string& cn) {
    if (auto it = parties_->find(cn); it != parties_->end()) return it->second;
    Party p;
    auto issued = ca_->Issue("/C=KR/O=Test/CN=" + cn);
    EXPECT_FALSE(issued.der.empty()) << ca_->error();
    p.cert = issued.der;
    p.cert_pem = issued.cert_pem;
    p.cert_der = pki_->path() / (cn + ".cert.der");
    std::ofstream(p.cert_der, std::ios::binary).write(reinterpret_cast<const char*>(p.cert.data()), std::streamsize(p.cert.size()));
    p.key_der = pki_->path() / (cn + ".key.der");
    // The traditional form writes the bare RSA key (PKCS#1) instead of wrapping it in PKCS#8.
    const int rc = RunProgram({"openssl", "rsa", "-in", issued.key_pem.string(), "-traditional", "-outform", "DER",
                               "-out", p.key_der.string()});
    EXPECT_EQ(rc, 0);
    // A party whose certificate or key failed is not kept, so a later test tries again instead of
    // reusing half a party.
    if (!issued.der.empty() && rc == 0) parties_->emplace(cn, p);
    return p;
  }
  // The Base64 body of an envelope of the mail for one recipient.
  std::string Envelope(const Party& to, const std::string& mail = kRecipientOnlyMail) {
    // The unnamed stream closes at the end of this statement, so the mail is fully written before
    // openssl reads it.
    std::ofstream(dir.path() / "mail.txt", std::ios::binary) << mail;
    fs::path der = dir.path() / "env.der";
    std::string log;
    // OpenSSL keeps SEED in its legacy provider. Naming one provider stops the default from
    // loading by itself, so both are named. The binary option keeps the mail's bytes unchanged.
    EXPECT_EQ(RunProgram({"openssl", "cms", "-encrypt", "-provider", "legacy", "-provider", "default", "-seed",
                          "-binary", "-in", (dir.path() / "mail.txt").string(), "-outform", "DER", "-out", der.string(),
                          to.cert_pem.string()},
                         &log),
              0)
        << log;
    auto bytes = nimbra::test::ReadBytes(der);
    return qmj::MimeBase64EncodeText(bytes.data(), bytes.size());
  }
  // Tells the dialogs double which files to hand out; the variable names choose the signing pair
  // or the key-management pair.
  void Offer(const char* cert_var, const char* key_var, const Party& p) {
    setenv(cert_var, p.cert_der.c_str(), 1);
    setenv(key_var, p.key_der.c_str(), 1);
  }

  nimbra::test::TempDir dir;
  nimbra::test::ScratchMachine machine{nimbra::test::MachineSpec{}};
  CSMIME obj;
  // Shared by all tests of the suite, so they are static and live from SetUpTestSuite to
  // TearDownTestSuite.
  static nimbra::test::TempDir* pki_;
  static nimbra::test::TestCa* ca_;
  static std::map<std::string, Party>* parties_;
};
nimbra::test::TempDir* EnvelopeMail::pki_ = nullptr;
nimbra::test::TestCa* EnvelopeMail::ca_ = nullptr;
std::map<std::string, Party>* EnvelopeMail::parties_ = nullptr;

// The key-management pair belongs to eve and cannot open bob's envelope; its failure must not end
// the attempt or leave an error in Result.
TEST_F(EnvelopeMail, TheSigningPairOpensWhatTheKeyManagementPairCannot) {
  Party bob = Make("bob"), eve = Make("eve");
  std::string body = Envelope(bob);
  Offer("NIMBRA_FAKE_CHOICE_KMCERT", "NIMBRA_FAKE_CHOICE_KMKEY", eve);
  Offer("NIMBRA_FAKE_CHOICE_CERT", "NIMBRA_FAKE_CHOICE_KEY", bob);
  EXPECT_EQ(qmj::DecryptEnvelopedMessage(obj, body, false, 0, false), kRecipientOnlyMail);
  EXPECT_EQ(obj.Result, 0);
  EXPECT_EQ(obj.MessageType, SMIME_PLAIN | ENVELOPED);
  EXPECT_EQ(obj.ContentEncAlg, 8);  // SEED
  ASSERT_EQ(obj.RecipientInfos.size(), 1u);
  auto held = obj.RecipientInfos[0].Cert.view();
  // The certificate recorded for the recipient shows which pair did the opening: bob's and not
  // eve's.
  EXPECT_EQ(std::vector<uint8_t>(held.begin(), held.end()), bob.cert);
  EXPECT_STREQ(obj.RecipientInfos[0].Issuer, "");
  EXPECT_EQ(obj.BannerPath, nullptr);
}

// The two pairs of the test above change places: now the key-management pair is bob's. Exactly one
// recipient is recorded, with his certificate.
TEST_F(EnvelopeMail, TheKeyManagementPairIsTriedFirst) {
  Party bob = Make("bob"), eve = Make("eve");
  std::string body = Envelope(bob);
  Offer("NIMBRA_FAKE_CHOICE_KMCERT", "NIMBRA_FAKE_CHOICE_KMKEY", bob);
  Offer("NIMBRA_FAKE_CHOICE_CERT", "NIMBRA_FAKE_CHOICE_KEY", eve);
  EXPECT_EQ(qmj::DecryptEnvelopedMessage(obj, body, false, 0, false), kRecipientOnlyMail);
  ASSERT_EQ(obj.RecipientInfos.size(), 1u);
  auto held = obj.RecipientInfos[0].Cert.view();
  EXPECT_EQ(std::vector<uint8_t>(held.begin(), held.end()), bob.cert);
}

TEST_F(EnvelopeMail, AWrongKeyFailsWithTheDeEnvelopeCode) {
  Party bob = Make("bob"), eve = Make("eve");
  std::string body = Envelope(bob);
  // Only the signing pair is offered, and it is eve's, so no usable pair is left to fall back on.
  Offer("NIMBRA_FAKE_CHOICE_CERT", "NIMBRA_FAKE_CHOICE_KEY", eve);
  EXPECT_EQ(qmj::DecryptEnvelopedMessage(obj, body, false, 0, false), "");
  EXPECT_NE(obj.Result, 0);
  EXPECT_TRUE(obj.RecipientInfos.empty());
}

// The first three rows offer a pair that would open the envelope, so their failure comes from the
// dialog's answer alone. The last row lets the dialog succeed but hands out no files, which ends
// in the same 504 as the answer -7.
TEST_F(EnvelopeMail, DialogAnswersAndEmptyRecordsGiveTheirCodes) {
  Party bob = Make("bob");
  std::string body = Envelope(bob);
  struct Case {
    const char* answer;
    bool files;
    int result;
  } cases[] = {{"-1", true, 512}, {"-2", true, 502}, {"-7", true, 504}, {"0", false, 504}};
  for (const Case& c : cases) {
    // A new object per row, so a code left from the row before cannot pass for this one's.
    CSMIME fresh;
    setenv("NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx", c.answer, 1);
    if (c.files) Offer("NIMBRA_FAKE_CHOICE_CERT", "NIMBRA_FAKE_CHOICE_KEY", bob);
    else {
      // The rows before set these variables, so they must be removed for the row without files.
      unsetenv("NIMBRA_FAKE_CHOICE_CERT");
      unsetenv("NIMBRA_FAKE_CHOICE_KEY");
    }
    EXPECT_EQ(qmj::DecryptEnvelopedMessage(fresh, body, false, 0, false), "") << c.answer;
    EXPECT_EQ(fresh.Result, c.result) << c.answer;
    EXPECT_TRUE(fresh.RecipientInfos.empty()) << c.answer;
  }
}

TEST_F(EnvelopeMail, RecipientsAreListedByIssuerAndSerial) {
  Party bob = Make("bob");
  std::string body = Envelope(bob);
  // Points into body without copying it, so body must stay alive and unchanged during the call.
  KTO_BIN in{uint32_t(body.size()), reinterpret_cast<uint8_t*>(body.data())};
  tarvok::OwnedBin der;
  std::vector<qmj::EnvelopeRecipient> list;
  // Starts at a value the call should never leave, so an untouched count cannot pass.
  int count = -1;
  // Stops the test on failure, because list[0] is read below.
  ASSERT_EQ(qmj::DecodeEnvelopedData(&in, der, list, count, true), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].kind, 1);
  EXPECT_NE(std::string(list[0].issuer).find("Test Mail CA"), std::string::npos) << list[0].issuer;
  EXPECT_NE(std::string(list[0].serial), "");
  EXPECT_FALSE(der.empty());
}

// Reading the recipients of a large envelope copied its structure and its
// encrypted content apart, twice its size more for a moment; the opening now
// needs about one more copy of the content (the plaintext) beside the body.
TEST_F(EnvelopeMail, ALargeEnvelopeOpensWithAboutOneMoreCopyOfItsContent) {
  Party bob = Make("bob");
  std::string mail = "Content-Type: text/plain\r\n\r\n";
  // Each line is 80 bytes with its CRLF. After the 28 bytes of headers it takes 104,858 lines to
  // pass 8 MiB, so the mail is 8,388,668 bytes.
  const std::string line = std::string(78, 'm') + "\r\n";
  while (mail.size() < (size_t(8) << 20)) mail += line;
  std::string body = Envelope(bob, mail);
  Offer("NIMBRA_FAKE_CHOICE_CERT", "NIMBRA_FAKE_CHOICE_KEY", bob);
  std::string opened;
  double growth = 0;
  {
    // Started after the envelope is built, so the memory used by openssl's output and its Base64
    // text is not counted as growth.
    nimbra::test::HeapPeak peak;
    // The body is moved in, so the test adds no second copy of it to the measurement.
    opened = qmj::DecryptEnvelopedMessage(obj, std::move(body), false, 0, false);
    growth = double(peak.Growth()) / double(mail.size());
  }
  // Compared inside EXPECT_TRUE so that a failure prints only the size and not two texts of 8 MiB.
  EXPECT_TRUE(opened == mail) << opened.size();
  EXPECT_LT(growth, 1.5) << "measured as " << nimbra::test::HeapPeak::Method();
}

TEST_F(EnvelopeMail, ABodyThatIsNoEnvelopeEndsBeforeAnyDialog) {
  // The dialog would answer as cancelled if it were reached; the check on the cancelled code below
  // then proves it was not.
  setenv("NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx", "-1", 1);
  EXPECT_EQ(qmj::DecryptEnvelopedMessage(obj, "bm90IGFuIGVudmVsb3Bl", false, 0, false), "");
  EXPECT_NE(obj.Result, 0);
  EXPECT_NE(obj.Result, SMIME_ERR_CERT_CANCELLED);
  // The enveloped mark is set even when the body cannot be read as an envelope.
  EXPECT_EQ(obj.MessageType & ENVELOPED, ENVELOPED);
}

}  // namespace
