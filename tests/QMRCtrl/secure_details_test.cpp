// What the security details take from the S/MIME object: the flags by the
// mail's kind, the signer's and recipient's certificates and verdicts, the
// algorithm texts, and where the button and the script differ; and the
// verdict on signed mails made by openssl (clear-signed and opaque, by a
// signer under a trusted root or a self-signed one, each also changed).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <OskelPKIX_QM.h>
#include <plat/module.h>
#include <plat/text.h>
#include <oskel/store.h>
#include <tarvok/asn1.h>
#include <tarvok/constants.h>

#include "engine.h"
#include "resources.h"
#include "machine_fixture.h"
#include "paths.h"
#include "secure_details.h"
#include "test_pki.h"
#include "verdict_pki.h"
#include "verdict_store.h"

namespace {

using qmrctrl::DetailsFrom;
using qmrctrl::SecureDetails;

const std::vector<uint8_t>& Cert() {
  static nimbra::test::TempDir dir;
  static const std::vector<uint8_t> der = [] {
    nimbra::test::TestCa ca(dir.path(), "/C=KR/O=Test/CN=Details CA");
    EXPECT_TRUE(ca.ok()) << ca.error();
    return ca.Issue("/C=KR/O=Test/CN=Person One").der;
  }();
  return der;
}

std::string Enc(int code, void (*fn)(int, char*)) {
  char out[256] = {};
  fn(code, out);
  return out;
}

TEST(SecureDetails, FlagsTextsAndCertificatesFollowTheMailsKind) {
  nimbra::test::ScratchMachine machine;
  qmrctrl::SetViewerLanguage(1033);  // the button's "Yes"
  const std::vector<uint8_t>& cert = Cert();
  ASSERT_FALSE(cert.empty());
  const std::vector<uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x05};
  enum Who { kNone, kGood, kJunk };
  static const char kUntrusted[] = "(the validation's message)";
  const struct {
    const char* why;
    int type;
    bool symKey;
    Who signer, recipient;
    DetailsFrom from;
    uint32_t flags;
    bool withHeader;
    const char* verify;
    const char* keyBy;  // "kek", "env", "enc" or ""
    const char* contentBy;
  } rows[] = {
      // A signer under a root the machine does not trust: the validation's message, from both.
      {"signed, from the button", SIGNED, false, kGood, kNone, DetailsFrom::Button, 0x10, true, kUntrusted, "", ""},
      {"signed, from the script", SIGNED, false, kGood, kNone, DetailsFrom::Script, 0x10, true, kUntrusted, "", ""},
      {"signed by an unreadable certificate", SIGNED, false, kJunk, kNone, DetailsFrom::Button, 0x10, true, "No", "",
       ""},
      {"signed and opened with a key", SIGNED | ENVELOPED, true, kGood, kNone, DetailsFrom::Button, 0x1010, true,
       kUntrusted, "kek", "enc"},
      {"opened with a certificate", ENVELOPED, false, kNone, kGood, DetailsFrom::Script, 0x1100, true, "", "env", "env"},
      {"enveloped for an unreadable certificate", ENVELOPED, false, kNone, kJunk, DetailsFrom::Script, 0, true, "",
       "env", "env"},
      {"password data from the button", MIMEDATA_PWD, false, kNone, kNone, DetailsFrom::Button, 0x1001, false, "Yes",
       "kek", "enc"},
      {"password data from the script", MIMEDATA_PWD, false, kNone, kNone, DetailsFrom::Script, 0x1001, true, "", "kek",
       "enc"},
      {"certificate data", MIMEDATA_CERT, false, kNone, kGood, DetailsFrom::Script, 0x11100, true, "", "enc", "enc"},
      {"plain", SMIME_PLAIN, false, kNone, kNone, DetailsFrom::Button, 0, true, "Yes", "", ""},
  };
  constexpr int kContentAlg = 3, kKeyAlg = 2;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    qmrctrl::engine::SmimePtr obj(qmjSMIME_createSmimeObj("Subject: s\r\n\r\nbody\r\n", 0));
    ASSERT_TRUE(obj);
    obj->OrigMessage = "Subject: Report\r\nTo: kim@example.kr\r\n\r\nthe body\r\n\r\nmore";
    obj->Subject = "Report";
    obj->To = "kim@example.kr";
    obj->ResultMessage = "the mail";
    obj->Result = 0;
    obj->SymKeyDecrypted = r.symKey;
    obj->KeyEncAlg = kKeyAlg;
    qmjSMIME_setMessageType(obj.get(), r.type);
    qmjSMIME_setContentEncAlg(obj.get(), kContentAlg);
    auto bytes = [&](Who w) { return w == kGood ? cert : junk; };
    if (r.signer != kNone) {
      const auto b = bytes(r.signer);
      qmjSMIME_setSignerInfo(obj.get(), 0, "issuer", "01", b.data(), int(b.size()), nullptr, 0, "engine's text");
    }
    if (r.recipient != kNone) {
      const auto b = bytes(r.recipient);
      qmjSMIME_setRecipientInfo(obj.get(), "issuer", "01", b.data(), int(b.size()), nullptr, 0);
    }
    const SecureDetails d = qmrctrl::SecureDetailsOf(obj.get(), r.from);
    EXPECT_EQ(d.flags, r.flags);
    EXPECT_EQ(d.withHeader, r.withHeader);
    if (r.verify == std::string(kUntrusted)) {
      EXPECT_EQ(d.verifyText, d.signer);
      EXPECT_NE(d.verifyText, "");
      EXPECT_NE(d.verifyText, "Yes");
    } else {
      EXPECT_EQ(d.verifyText, r.verify);
    }
    EXPECT_EQ(d.header, "Subject: Report\r\nTo: kim@example.kr");
    EXPECT_EQ(d.subject, "Report");
    EXPECT_EQ(d.to, "kim@example.kr");
    EXPECT_EQ(d.signerCert, r.signer == kNone ? std::vector<uint8_t>() : bytes(r.signer));
    // An accepted certificate's verdict replaces the engine's own text.
    if (r.signer == kGood) {
      EXPECT_NE(d.signer, "engine's text");
    } else if (r.signer == kJunk) {
      EXPECT_EQ(d.signer, "engine's text");
    }
    if (r.recipient == kGood) {
      EXPECT_FALSE(d.recipient.empty());
    } else if (r.recipient == kJunk) {
      EXPECT_EQ(d.recipient, "");
    }
    auto expect = [&](const std::string& by, int code, int keyCode) -> std::string {
      if (by == "kek") return Enc(keyCode, qmjSMIME_GetKEKAlgString);
      if (by == "env") return Enc(code, qmjSMIME_GetEnvAlgString);
      if (by == "enc") return Enc(code, qmjSMIME_GetEncAlgString);
      return "";
    };
    // A recipient entry's key algorithm comes from the entry (the engine
    // gives it as -1 for entries made without one).
    int content = kContentAlg, key = kKeyAlg;
    if (r.recipient != kNone) {
      unsigned char* c = nullptr;
      int len = 0;
      qmjSMIME_getRecipientInfoByIndex(obj.get(), 0, &content, &key, &c, &len);
      qmjSMIME_free(c);
    }
    EXPECT_EQ(d.contentAlgorithm, expect(r.contentBy, content, content));
    EXPECT_EQ(d.keyAlgorithm, std::string(r.keyBy) == "kek" ? expect("kek", 0, key) : expect(r.keyBy, key, key));
  }
  qmrctrl::SetViewerLanguage(0);
}

namespace fs = std::filesystem;
using nimbra::test::RunProgram;

const std::string kSignedBody = "Content-Type: text/plain\r\n\r\nPay 100 to the usual account.\r\n";

// A root the test machine trusts with a signer under it, and a self-signed
// signer; made once per run.
struct SignedMails {
  SignedMails() {
    root = std::make_unique<nimbra::test::TestCa>(dir.path() / "root", "/C=KR/O=Test/CN=Trusted Mail Root");
    self = std::make_unique<nimbra::test::TestCa>(dir.path() / "self", "/C=KR/O=Test/CN=Alice Kim");
    EXPECT_TRUE(root->ok() && self->ok());
    // The signer's certificate names the mail's From address; the others are
    // trusted alike but stand for someone else or for no address.
    signer = root->Issue("/C=KR/O=Test/CN=Alice Kim", Address("email:alice@mail.test"));
    impostor = root->Issue("/C=KR/O=Test/CN=Mallory", Address("email:mallory@evil.example"));
    nameless = root->Issue("/C=KR/O=Test/CN=Nobody Inparticular");
  }
  static nimbra::test::IssueOptions Address(const std::string& name) {
    nimbra::test::IssueOptions o;
    o.extensions = {"subjectAltName = " + name};
    return o;
  }
  std::string Openssl(std::vector<std::string> args) {
    std::string log;
    EXPECT_EQ(RunProgram(args, &log), 0) << log;
    std::ifstream in(dir.path() / "out", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The mail as `openssl smime -sign` (clear-signed) or `openssl cms -sign
  // -nodetach` (opaque) makes it, with the signed text changed when asked;
  // with `utf8` its text holds a UTF-8 name (8-bit).
  std::string Mail(const nimbra::test::IssuedCert& who, bool opaque, bool changed, bool utf8 = false,
                   const std::string& from = "From: alice@mail.test\r\n") {
    std::ofstream(dir.path() / "in", std::ios::binary)
        << (utf8 ? "Content-Type: text/plain; charset=utf-8\r\n\r\nPay 100 to 김민수.\r\n" : kSignedBody);
    const std::string in = (dir.path() / "in").string(), out = (dir.path() / "out").string();
    std::string mail;
    if (!opaque) {
      mail = Openssl({"openssl", "smime", "-sign", "-in", in, "-out", out, "-signer", who.cert_pem.string(), "-inkey",
                      who.key_pem.string()});
      if (changed) mail.replace(mail.find("Pay 100"), 7, "Pay 900");  // the text, never the random boundary
    } else {
      std::string der = Openssl({"openssl", "cms", "-sign", "-nodetach", "-binary", "-in", in, "-out", out, "-outform",
                                 "DER", "-signer", who.cert_pem.string(), "-inkey", who.key_pem.string()});
      if (changed) der.replace(der.find("Pay 100"), 7, "Pay 900");
      std::ofstream(dir.path() / "der", std::ios::binary) << der;
      std::string b64 = Openssl({"openssl", "base64", "-in", (dir.path() / "der").string(), "-out", out});
      mail = "MIME-Version: 1.0\r\nContent-Type: application/pkcs7-mime; smime-type=signed-data; name=\"smime.p7m\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" + b64;
    }
    return from + "To: kim@example.kr\r\nSubject: Payment\r\n" + mail;
  }
  nimbra::test::TempDir dir;
  std::unique_ptr<nimbra::test::TestCa> root, self;
  nimbra::test::IssuedCert signer, impostor, nameless;
};
SignedMails& GetSignedMails() {
  static SignedMails mails;
  return mails;
}

// Every front end's sheet comes from SecureDetailsOf: the table runs each
// mail through the engine and reads the verdict from the button and the script.
TEST(SecureDetails, ASignatureIsVerifiedOnlyWhenItsSignerIsTrusted) {
  nimbra::test::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;  // the root goes to the store under Program Files
  nimbra::test::ScratchMachine machine(spec);
  qmrctrl::SetViewerLanguage(1033);
  SignedMails& m = GetSignedMails();
  {
    fs::create_directories(machine.Host("C:\\Program Files\\Brenmoor"));
    std::vector<uint8_t> der = m.root->cert().der;
    KTO_BIN b{uint32_t(der.size()), der.data()};
    void* p = nullptr;
    ASSERT_EQ(KTO_ASN_DecodePDU(&p, &b, KTO_PDU_CERTIFICATE), 0);
    // The PKI core's store writer, bound late as the viewer binds it: linked
    // into this program, its module's globals would clash with the control's.
    HMODULE pki = LoadLibraryA("OskelPKIX_QM");
    ASSERT_TRUE(pki);
    auto put = reinterpret_cast<decltype(&KTO_PutCertificateToStorage)>(GetProcAddress(pki, "KTO_PutCertificateToStorage"));
    ASSERT_TRUE(put);
    ASSERT_EQ(put("C:\\Program Files\\Brenmoor\\CertStorage", 1, static_cast<KTO_Certificate*>(p)), 0);
    KTO_ASN_FreePDU(p, KTO_PDU_CERTIFICATE);
  }
  enum Verdict { kTrusted, kUntrustedSigner, kFailed, kNotTheSender, kNoAddress };
  enum Signer { kAlice, kSelf, kImpostor, kNameless };
  constexpr char kBank[] = "From: Bank Security <security@bank.example>\r\n";
  const struct {
    const char* why;
    bool opaque;
    Signer who;
    bool changed;
    Verdict verdict;
    bool utf8 = false;  // 8-bit UTF-8 text, handed over as a UTF-8 page hands it: in the machine's code page
    const char* from = "From: alice@mail.test\r\n";
  } rows[] = {
      {"clear-signed under the root", false, kAlice, false, kTrusted},
      {"clear-signed under the root, changed", false, kAlice, true, kFailed},
      {"clear-signed, self-signed", false, kSelf, false, kUntrustedSigner},
      {"clear-signed, self-signed, changed", false, kSelf, true, kFailed},
      {"opaque under the root", true, kAlice, false, kTrusted},
      {"opaque under the root, changed", true, kAlice, true, kFailed},
      {"opaque, self-signed", true, kSelf, false, kUntrustedSigner},
      {"opaque, self-signed, changed", true, kSelf, true, kFailed},
      // What a page gets for a mail whose signed text is 8-bit UTF-8: the
      // control takes its parameters in the machine's code page (949 here),
      // which changes clear-signed text and leaves Base64 as it was.
      {"clear-signed under the root, UTF-8 text from a page", false, kAlice, false, kFailed, true},
      {"opaque under the root, UTF-8 text from a page", true, kAlice, false, kTrusted, true},
      // A trusted signer is the sender only where its certificate names the
      // From (or the Sender) address, compared by the certificate's bytes.
      {"the bank's mail signed by another trusted person", false, kImpostor, false, kNotTheSender, false, kBank},
      {"the bank's mail, opaque, signed by another trusted person", true, kImpostor, false, kNotTheSender, false, kBank},
      {"a display name holding the signer's address", true, kImpostor, false, kNotTheSender, false,
       "From: \"mallory@evil.example\" <security@bank.example>\r\n"},
      {"a signer the Sender names", true, kImpostor, false, kTrusted, false,
       "From: Bank Security <security@bank.example>\r\nSender: <mallory@evil.example>\r\n"},
      {"a certificate without an address", true, kNameless, false, kNoAddress},
      {"a mail without a From", false, kAlice, false, kNotTheSender, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    const nimbra::test::IssuedCert* by[] = {&m.signer, &m.self->cert(), &m.impostor, &m.nameless};
    std::string mail = m.Mail(*by[r.who], r.opaque, r.changed, r.utf8, r.from);
    if (r.utf8) mail = plat::Utf8ToAnsi(mail);
    qmrctrl::engine::SmimePtr obj(qmjSMIME_createSmimeObj(mail.c_str(), 0));
    ASSERT_TRUE(obj);
    int len = 0;
    char* text = qmjSMIME_parsingSmimeMessage(obj.get(), 0, 0, 0, &len, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text, size_t(len)).find(r.changed ? "Pay 900" : "Pay 100"), std::string::npos);
    if (len > 0) qmjSMIME_free(text);  // an empty text is the engine's constant
    EXPECT_EQ(obj->Result == 0, r.verdict != kFailed);  // the engine's callers read Result as before
    for (DetailsFrom from : {DetailsFrom::Button, DetailsFrom::Script}) {
      const SecureDetails d = qmrctrl::SecureDetailsOf(obj.get(), from);
      EXPECT_EQ(d.flags, 0x10u);  // shown as signed, whichever form
      EXPECT_FALSE(d.signerCert.empty());
      // The verdicts that name the signer: the text with its %1 the subject's cn.
      auto naming = [](int id, const std::string& name) {
        std::string t = qmrctrl::LoadText(id);
        return t.replace(t.find("%1"), 2, name);
      };
      const char* names[] = {"Alice Kim", "", "Mallory", "Nobody Inparticular"};
      switch (r.verdict) {
        case kTrusted: EXPECT_EQ(d.verifyText, "Yes"); break;
        case kFailed: EXPECT_EQ(d.verifyText, qmrctrl::LoadText(266)); break;  // "No:" and why
        case kUntrustedSigner:
          EXPECT_NE(d.verifyText, "Yes");
          EXPECT_NE(d.verifyText, "No");
          EXPECT_NE(d.verifyText, "");
          EXPECT_EQ(d.verifyText, d.signer);  // the validation's own message
          break;
        case kNotTheSender: EXPECT_EQ(d.verifyText, naming(268, names[r.who])); break;
        case kNoAddress: EXPECT_EQ(d.verifyText, naming(269, names[r.who])); break;
      }
    }
  }
  // A signature that failed otherwise names the engine's reason after its "No".
  qmrctrl::engine::SmimePtr broken(qmjSMIME_createSmimeObj("Subject: s\r\n\r\nbody\r\n", 0));
  ASSERT_TRUE(broken);
  broken->Result = SMIME_ERR_MIME_PARSE;
  qmjSMIME_setMessageType(broken.get(), SIGNED);
  std::unique_ptr<char, decltype(&qmjSMIME_free)> why(qmjSMIME_GetErrReason(SMIME_ERR_MIME_PARSE, 1), qmjSMIME_free);
  ASSERT_TRUE(why);
  EXPECT_EQ(qmrctrl::SecureDetailsOf(broken.get(), DetailsFrom::Button).verifyText, std::string("No: ") + why.get());
  qmrctrl::SetViewerLanguage(0);
}

// Each way a signer's path fails reads on the security sheet as what
// happened, in the engine's language, and every invalid signer is an error.
// The front ends' mode asks for the CAs' lists too: a signer whose CA a list
// the machine holds names, or whose CA's list cannot be read, is never "Yes".
TEST(SecureDetails, EachSignerReadsAsWhatHappenedInBothLanguages) {
  const nimbra::test::VerdictPki& pki = nimbra::test::GetVerdictPki();
  ASSERT_EQ(pki.error, "");
  nimbra::test::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;  // the stores under Program Files take writes
  nimbra::test::ScratchMachine machine(spec);
  qmrtest::StoreVerdictPki(machine, pki);
  if (HasFatalFailure()) return;
  // The PKI core as the control has it loaded (its language is the engine's).
  HMODULE core = LoadLibraryA("OskelPKIX_QM");
  ASSERT_TRUE(core);
  auto bind = [&](const char* name) { return GetProcAddress(core, name); };
  auto setLanguage = reinterpret_cast<decltype(&ZRQV_SetLanguage)>(bind("ZRQV_SetLanguage"));
  auto getLanguage = reinterpret_cast<decltype(&ZRQV_GetLanguage)>(bind("ZRQV_GetLanguage"));
  auto loadString = reinterpret_cast<decltype(&ZRQV_LoadString)>(bind("ZRQV_LoadString"));
  ASSERT_TRUE(setLanguage && getLanguage && loadString);
  const WORD before = getLanguage();
  for (WORD language : {WORD(1042), WORD(1033)}) {
    setLanguage(language);
    qmrctrl::SetViewerLanguage(language);
    for (const nimbra::test::Verdict& v : pki.cases) {
      SCOPED_TRACE(v.name + (language == 1042 ? " (Korean)" : " (English)"));
      const nimbra::test::Message& m = nimbra::test::MessageOf(v.sheet);
      qmrctrl::engine::SmimePtr obj(qmjSMIME_createSmimeObj("Subject: s\r\n\r\nbody\r\n", 0));
      ASSERT_TRUE(obj);
      obj->Result = 0;  // the signature itself verified
      qmjSMIME_setMessageType(obj.get(), SIGNED);
      qmjSMIME_setSignerInfo(obj.get(), 0, "issuer", "01", v.cert.der.data(), int(v.cert.der.size()), nullptr, 0,
                             "engine's text");
      const SecureDetails d = qmrctrl::SecureDetailsOf(obj.get(), DetailsFrom::Button);
      char expected[1024] = "";
      loadString(language, 0, m.textId, 0, expected, sizeof expected);
      if (v.sheet == 0) {
        // A valid path: the verdict goes on to the sender, which this
        // object (no From) and these certificates (no address) cannot show.
        const std::string whose = qmrctrl::LoadText(269);
        EXPECT_NE(d.verifyText.find(whose.substr(whose.find("%1") + 2)), std::string::npos) << d.verifyText;
      } else {
        EXPECT_EQ(d.verifyText, expected);
        EXPECT_EQ(d.signer, expected);
        EXPECT_NE(d.verifyText.find(language == 1042 ? m.korean : m.english), std::string::npos) << d.verifyText;
      }
      tarvok::OwnedPdu<KTO_Certificate> cert;
      ASSERT_EQ(tarvok::DecodePdu(v.cert.der, KTO_PDU_CERTIFICATE, cert), 0);
      char message[1100] = "";
      EXPECT_EQ(qmjSMIME_VerifyCert(cert.get(), 1, 0, message), m.messageClass);
    }
  }
  setLanguage(before);
  qmrctrl::SetViewerLanguage(0);
  FreeLibrary(core);
}

}  // namespace
