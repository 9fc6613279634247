// The parsing driver over whole mails made at test time: `openssl smime` and
// `openssl cms` for signed (opaque and multipart/signed, LF and CR LF),
// enveloped (SEED, ARIA) and signed-then-enveloped mails, the engine's own
// "SMIMETYPE" mails from the same DER, the certificate choice from the
// dialogs double, prompts through the test operator and downloads from a
// loopback server.
#include <gtest/gtest.h>

#include <QMRLib.h>
#include <http_server.h>
#include <machine_fixture.h>
#include <plat/fs.h>
#include <plat/test_operator.h>
#include <plat/registry.h>
#include <plat/system.h>
#include <plat/text.h>
#include <test_pki.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "heap_peak.h"
#include "scoped_env.h"
#include "engine_fixture.h"
#include "crypto_fixture.h"
#include "qmjSmime/engine_state.h"
#include "qmjSmime/mime_entity.h"
#include "qmjSmime/parsing.h"
#include "qmjUtil/mime_codec.h"
#include "qmjUtil/utility.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::RunProgram;
using plat::testop::Operator;
using plat::testop::Win;

// Tests compare this text byte for byte after signing and encrypting, so its CR LF line ends
// matter as much as its words.
const std::string kInner = "Content-Type: text/plain\r\n\r\nThe innermost words.\r\n";

using qmrtest::B64;
using nimbra::test::ReadText;

// A CA, the recipient bob (certificate and key as DER files for the dialogs
// double), another user eve and a sender; made once per run.
struct Pki {
  Pki() {
    ca = std::make_unique<nimbra::test::TestCa>(dir.path() / "ca", "/C=KR/O=Test/CN=Parse CA");
    bob = ca->Issue("/C=KR/O=Test/CN=bob");
    eve = ca->Issue("/C=KR/O=Test/CN=eve");
    sender = ca->Issue("/C=KR/O=Test/CN=sender");
    // Only bob and eve get DER files, because only they are offered through the dialogs double.
    // The sender signs through openssl, which takes the PEM files.
    for (auto* who : {&bob, &eve}) {
      std::string name = who == &bob ? "bob" : "eve";
      std::ofstream(dir.path() / (name + ".cert.der"), std::ios::binary)
          .write(reinterpret_cast<const char*>(who->der.data()), std::streamsize(who->der.size()));
      // "-traditional" makes openssl write the plain RSA key structure instead of wrapping it in
      // PKCS#8.
      EXPECT_EQ(RunProgram({"openssl", "rsa", "-in", who->key_pem.string(), "-traditional", "-outform", "DER", "-out",
                            (dir.path() / (name + ".key.der")).string()}),
                0);
    }
  }
  fs::path File(const std::string& name) const { return dir.path() / name; }

  // Runs openssl over the text and returns what it wrote.
  std::string Openssl(std::vector<std::string> args, const std::string& input) {
    // The same two file names serve every call, so a call overwrites the files of the one before.
    // Nesting is fine, as in encrypting a signed mail: the inner call has returned its text before
    // the outer one starts.
    fs::path in = dir.path() / "in", out = dir.path() / "out";
    // The temporary stream is closed at the end of this statement, so the input is fully on disk
    // before openssl opens it.
    std::ofstream(in, std::ios::binary) << input;
    // Position 2 is just after "openssl" and its subcommand. Recipient certificates are plain
    // arguments at the end of the line, and options have to come before them.
    args.insert(args.begin() + 2, {"-in", in.string(), "-out", out.string()});  // before any recipient
    std::string log;
    // EXPECT and not ASSERT, because an ASSERT can't be used in a function that returns a value. A
    // failed run shows openssl's own output.
    EXPECT_EQ(RunProgram(args, &log), 0) << log;
    return ReadText(out);
  }
  // Signs as the sender. Detached gives multipart/signed, with the content readable beside its
  // signature; otherwise "-nodetach" puts the content inside the signed data. crlf makes openssl
  // end its lines with CR LF.
  std::string SignMime(const std::string& content, bool detached, bool crlf = false) {
    std::vector<std::string> a{"openssl", "smime", "-sign", "-signer", sender.cert_pem.string(), "-inkey",
                               sender.key_pem.string()};
    if (!detached) a.push_back("-nodetach");
    if (crlf) a.push_back("-crlfeol");
    return Openssl(a, content);
  }
  // Gives bare DER with the content inside, for mails that carry the data without a MIME layer.
  // "-binary" keeps openssl from translating the content, so it comes back byte for byte.
  std::string SignDer(const std::string& content) {
    return Openssl({"openssl", "cms", "-sign", "-nodetach", "-binary", "-signer", sender.cert_pem.string(), "-inkey",
                    sender.key_pem.string(), "-outform", "DER"},
                   content);
  }
  // cipher: "-seed" (legacy provider) or "-aria-128-cbc".
  std::string EncryptMime(const std::string& content, const std::string& cipher) {
    // SEED lives in the legacy provider. Naming a provider stops openssl from loading the default
    // one by itself, so both are named.
    return Openssl({"openssl", "smime", "-encrypt", "-provider", "legacy", "-provider", "default", "-binary", cipher,
                    bob.cert_pem.string()},
                   content);
  }
  std::string EncryptDer(const std::string& content) {
    return Openssl({"openssl", "cms", "-encrypt", "-provider", "legacy", "-provider", "default", "-binary", "-seed",
                    "-outform", "DER", bob.cert_pem.string()},
                   content);
  }
  // An envelope opened with a password instead of a certificate, so it has no recipient key to
  // choose. The tests that use it go through the password prompt.
  std::string PasswordDer(const std::string& content) {
    return Openssl({"openssl", "cms", "-encrypt", "-binary", "-aes-128-cbc", "-pwri_password", "pw", "-outform", "DER"},
                   content);
  }

  // Declared first because the constructor places the CA inside it. It is also destroyed last,
  // after the members that refer to its files.
  nimbra::test::TempDir dir;
  std::unique_ptr<nimbra::test::TestCa> ca;
  nimbra::test::IssuedCert bob, eve, sender;
};
Pki& GetPki() {
  // Built at the first call and not at program start, so a process that runs only a test without
  // certificates, such as the downloads probe, makes no keys.
  static Pki pki;
  return pki;
}

using Obj = qmrtest::SmimeObj;

// Gives each test a machine of its own with the dialogs double installed and bob's pair on offer.
// The choice travels in environment variables and the modes sit in the engine's shared state, so
// both are put back afterwards.
class Parsing : public ::testing::Test {
 protected:
  Parsing() {
    // This is the product folder, the place from which the engine loads its libraries. The copy
    // has to be there before the first parse asks for a certificate.
    fs::path to = machine.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUI_QM_choice.so", to,
                  fs::copy_options::overwrite_existing);
    Choose("bob", "");
  }
  ~Parsing() override {
    // The environment belongs to the whole process: a variable left behind would decide the
    // dialog's answer in later tests.
    for (const char* v : {"NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx", "NIMBRA_FAKE_CHOICE_CERT", "NIMBRA_FAKE_CHOICE_KEY",
                          "NIMBRA_FAKE_CHOICE_KMCERT", "NIMBRA_FAKE_CHOICE_KMKEY", "NIMBRA_FAKE_CHOICE_NO_RECORD"})
      unsetenv(v);
    // The export can set these two modes, and they outlive the mail it was called for, so they are
    // cleared here for the next test.
    qmj::Engine().id_password_mode = 0;
    qmj::Engine().multi_view_mode = 0;
  }
  // The signing pair and the key-management pair the dialog hands back ("" none).
  void Choose(const std::string& sign, const std::string& km) {
    // Sets or removes the certificate and key paths together. An empty name removes both, so that
    // a pair offered earlier in the same test is not still on offer.
    auto offer = [&](const char* cert, const char* key, const std::string& who) {
      if (who.empty()) {
        unsetenv(cert);
        unsetenv(key);
        return;
      }
      setenv(cert, GetPki().File(who + ".cert.der").c_str(), 1);
      setenv(key, GetPki().File(who + ".key.der").c_str(), 1);
    };
    offer("NIMBRA_FAKE_CHOICE_CERT", "NIMBRA_FAKE_CHOICE_KEY", sign);
    offer("NIMBRA_FAKE_CHOICE_KMCERT", "NIMBRA_FAKE_CHOICE_KMKEY", km);
  }
  // The text is handed over as a C string, so a mail made here ends at its first NUL byte.
  Obj Mail(const std::string& text) { return Obj(qmjSMIME_createSmimeObj(text.c_str(), 0)); }

  // As a member it exists before the constructor's body runs, which needs it to map the Windows
  // path of the double.
  nimbra::test::ScratchMachine machine{nimbra::test::MachineSpec{}};
};

// A header section is weighed and counted as it is read: a 10 MB list of
// parameters is refused with 601 at the cost of its text, not fifty times it.
TEST_F(Parsing, AHeaderOfTenMegabytesOfParametersIsRefusedWith601) {
  std::string mail = "From: a@b.test\r\nContent-Type: text/plain";
  // Reserved a little above the final size, so that the appends below don't keep copying a text of
  // many megabytes.
  mail.reserve(11 << 20);
  while (mail.size() < (10u << 20)) mail += "; a=b";
  mail += "\r\n\r\nbody\r\n";
  // Started only now, so that the mail text built above doesn't count as growth.
  nimbra::test::HeapPeak peak;
  {
    Obj obj = Mail(mail);
    EXPECT_EQ(obj->parsing(0, 0), "");
    EXPECT_EQ(obj->Result, SMIME_ERR_MIME_PARSE);
  }
  // The limit is 128 MB for a text of about 10 MB, roughly thirteen times its size. A parser that
  // first stored each parameter as an object of its own would go past it.
  EXPECT_LT(peak.Growth(), size_t(128) << 20) << nimbra::test::HeapPeak::Method();
}

// The bounds are the machine's settings, each held exactly and refused one past.
TEST_F(Parsing, HeaderBoundsComeFromTheMachineSettings) {
  {
    // The settings are written and the key is closed inside this block, so the installer's role
    // has ended before the first mail is parsed.
    nimbra::test::AsInstaller installer;
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\QMRLib", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // Small bounds keep the mails below short. Each row of the table presses on one of them and
    // stays within the others, so a refusal can be traced to its bound.
    for (const auto& [name, value] : {std::pair{"MaxHeaderBytes", 200}, std::pair{"MaxHeaderFields", 3},
                                      std::pair{"MaxHeaderParameters", 4}, std::pair{"MaxHeaderLines", 2}}) {
      const DWORD v = DWORD(value);
      ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v), ERROR_SUCCESS);
    }
    RegCloseKey(key);
  }
  const std::string body = "\r\n\r\nbody\r\n";
  // The byte bound counts the whole header section, empty line included. With 163 x's that is 7 +
  // 163 + 2 for the first line, 24 for the second and 4 for its line end and the empty line: 200.
  // One x more is refused. The line bound counts only the further lines of a value, not the one it
  // starts on.
  struct Case {
    const char* name;
    std::string header;
    int result;
  } cases[] = {
      {"three fields", "From: a\r\nTo: b\r\nContent-Type: text/plain", 0},
      {"four fields", "From: a\r\nTo: b\r\nCc: c\r\nContent-Type: text/plain", SMIME_ERR_MIME_PARSE},
      {"four parameters", "Content-Type: text/plain; a=1; b=2; c=3; d=4", 0},
      {"five parameters", "Content-Type: text/plain; a=1; b=2; c=3; d=4; e=5", SMIME_ERR_MIME_PARSE},
      {"a value over two more lines", "Content-Type: text/plain; name=\"a\r\n =b\r\n =c\"", 0},
      {"a value over three more lines", "Content-Type: text/plain; name=\"a\r\n =b\r\n =c\r\n =d\"",
       SMIME_ERR_MIME_PARSE},
      {"200 bytes", "X-Pad: " + std::string(163, 'x') + "\r\nContent-Type: text/plain", 0},
      {"201 bytes", "X-Pad: " + std::string(164, 'x') + "\r\nContent-Type: text/plain", SMIME_ERR_MIME_PARSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mail = c.header + body;
    Obj obj = Mail(mail);
    // An accepted plain mail comes back whole, header included. A refused one gives an empty text
    // and leaves the reason in Result.
    EXPECT_EQ(obj->parsing(0, 0), c.result == 0 ? mail : "");
    EXPECT_EQ(obj->Result, c.result);
  }
}

TEST_F(Parsing, APlainMailComesBackAsReceived) {
  const std::string text = "From: a@b.test\r\nSubject: hi\r\nContent-Type: text/plain\r\n\r\nplain words\r\n";
  Obj obj = Mail(text);
  EXPECT_EQ(obj->parsing(0, 0), text);
  EXPECT_EQ(obj->Result, 0);
  EXPECT_EQ(obj->MessageType, SMIME_PLAIN);
  EXPECT_EQ(obj->ResultMessage, text);
}

TEST_F(Parsing, HeaderFieldsPromptTextAndDigestCodeAreRead) {
  // The prompt text writes its line breaks as the mark 0x0A, which becomes a real line feed. Of
  // "35:7" only the number before the colon is taken as the digest code.
  Obj obj = Mail("From: \"Kim\" <kim@b.test>\r\nTo: lee@b.test\r\nCc: c@b.test\r\nDate: Mon, 1 Jan 2024\r\n"
                 "Subject: =?euc-kr?B?x9GxuQ==?=\r\nX-QMJ_PWD_MSG: first0x0Asecond0x0A\r\nX-QM_ALG: 35:7\r\n"
                 "Content-Type: text/plain\r\n\r\nbody\r\n");
  // Set beforehand to show both sides of the rule: this mail names its own prompt text and
  // replaces it, while the second mail names none and leaves it alone.
  obj->PwdMessage = "kept unless the mail names one";
  obj->parsing(0, 0);
  EXPECT_EQ(obj->From, "\"Kim\" <kim@b.test>");
  EXPECT_EQ(obj->To, "lee@b.test");
  EXPECT_EQ(obj->Cc, "c@b.test");
  // A field the mail doesn't have reads as empty text, not as an error.
  EXPECT_EQ(obj->Bcc, "");
  EXPECT_EQ(obj->Date, "Mon, 1 Jan 2024");
  EXPECT_EQ(obj->Subject, "\xc7\xd1\xb1\xb9");
  EXPECT_EQ(obj->PwdMessage, "first\nsecond\n");
  EXPECT_EQ(obj->PwdHashAlg, 35);

  Obj bare = Mail("Content-Type: text/plain\r\n\r\nbody\r\n");
  bare->PwdMessage = "kept";
  bare->parsing(0, 0);
  EXPECT_EQ(bare->PwdMessage, "kept");
  EXPECT_EQ(bare->PwdHashAlg, 0);
}

TEST_F(Parsing, EnvelopedMailsOpenWithTheChosenPair) {
  // The key-management pair (eve's) fails; the signing pair (bob's) opens.
  Choose("bob", "eve");
  for (const char* cipher : {"-seed", "-aria-128-cbc"}) {
    SCOPED_TRACE(cipher);
    Obj obj = Mail(GetPki().EncryptMime(kInner, cipher));
    EXPECT_EQ(obj->parsing(0, 0), kInner);
    EXPECT_EQ(obj->Result, 0);
    EXPECT_EQ(obj->MessageType, ENVELOPED);
    EXPECT_EQ(obj->ResultMessage, kInner);
    // The list follows the envelope, which has one recipient, and not the number of pairs that
    // were tried on it.
    EXPECT_EQ(obj->RecipientInfos.size(), 1u);
  }
}

TEST_F(Parsing, ASignedMailInsideAnEnvelopeGivesTheInnermostText) {
  // Signed with the content inside, then encrypted for bob. The parse has to go on into what the
  // envelope held instead of stopping at the first opened layer.
  Obj obj = Mail(GetPki().EncryptMime(GetPki().SignMime(kInner, false), "-seed"));
  EXPECT_EQ(obj->parsing(0, 0), kInner);
  EXPECT_EQ(obj->Result, 0);
  // Each opened layer adds its flag, so the type tells the whole path through the mail and not
  // only the outermost layer.
  EXPECT_EQ(obj->MessageType, ENVELOPED | SIGNED);
  ASSERT_EQ(obj->SignerInfos.size(), 1u);
  EXPECT_EQ(obj->RecipientInfos.size(), 1u);
}

TEST_F(Parsing, DialogAnswersEndTheParseWithTheirCodes) {
  // One mail, encrypted for bob, serves every row. Only the dialog's answer changes, so each code
  // comes from that answer.
  const std::string mail = GetPki().EncryptMime(kInner, "-seed");
  // The two negative answers end the parse at once with codes of their own. The answer 0 promises
  // a choice, so a missing certificate or record after it gives 504, and eve's pair is tried and
  // refused because the envelope is for bob.
  struct Case {
    const char* answer;
    const char* sign;
    bool record;
    int result;
  } cases[] = {{"-1", "bob", true, 512},
               {"-2", "bob", true, 502},
               {"0", "", true, 504},
               {"0", "bob", false, 504},
               {"0", "eve", true, SMIME_ERR_INVALID_CERT}};  // a certificate the envelope is not for
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + (c.record ? "" : " without a record"));
    setenv("NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx", c.answer, 1);
    // The variable says the opposite of the field: "1" means that the double hands back no record.
    setenv("NIMBRA_FAKE_CHOICE_NO_RECORD", c.record ? "0" : "1", 1);
    Choose(c.sign, "");
    Obj obj = Mail(mail);
    EXPECT_EQ(obj->parsing(0, 0), "");
    EXPECT_EQ(obj->Result, c.result);
    EXPECT_EQ(obj->ResultMessage, "");
  }
}

TEST_F(Parsing, MultipartSignedMailsAreVerifiedInBothLineEnds) {
  for (bool crlf : {false, true}) {
    SCOPED_TRACE(crlf);
    Obj obj = Mail(GetPki().SignMime(kInner, true, crlf));
    EXPECT_EQ(obj->parsing(0, 0), kInner);
    EXPECT_EQ(obj->Result, 0);
    EXPECT_EQ(obj->MessageType, SIGNED | SIGNED_DETACHED);
    ASSERT_EQ(obj->SignerInfos.size(), 1u);
    EXPECT_NE(std::string(obj->SignerInfos[0].Serial), "");
  }
  // The same mail as LF only text: the object makes it CR LF first.
  std::string lf;
  // Dropping each CR gives the mail as a system with LF line ends would store it. The signature
  // was made over CR LF text, so it can hold only if the line ends are restored before the check.
  for (char c : GetPki().SignMime(kInner, true))
    if (c != '\r') lf += c;
  Obj obj = Mail(lf);
  EXPECT_EQ(obj->parsing(0, 0), kInner);
  EXPECT_EQ(obj->Result, 0);
}

TEST_F(Parsing, ATamperedMultipartSignedMailReportsTheFailure) {
  std::string mail = GetPki().SignMime(kInner, true);
  size_t at = mail.find("innermost");
  ASSERT_NE(at, std::string::npos);
  // Both words have nine letters, so the mail keeps its length and its structure and only the
  // signed words differ.
  mail.replace(at, 9, "outermost");
  Obj obj = Mail(mail);
  // The altered content is still handed back, with the failure in Result. A caller must therefore
  // look at Result and not take a non-empty text as success.
  EXPECT_EQ(obj->parsing(0, 0), "Content-Type: text/plain\r\n\r\nThe outermost words.\r\n");
  EXPECT_NE(obj->Result, 0);

  // Around an envelope, whose success must not hide the signature's failure.
  Obj around = Mail("Content-Type: multipart/signed; boundary=\"s\"\r\n\r\n--s\r\n" +
                    GetPki().EncryptMime(kInner, "-seed") +
                    "\r\n--s\r\nContent-Type: application/pkcs7-signature\r\n\r\nAAAA\r\n--s--\r\n");
  EXPECT_EQ(around->parsing(0, 0), kInner);
  EXPECT_NE(around->Result, 0);
  EXPECT_EQ(around->MessageType, SIGNED | SIGNED_DETACHED | ENVELOPED);
}

TEST_F(Parsing, MalformedLayersGive601) {
  // A signed mail has two parts, the content and its signature. Three parts are refused instead of
  // guessing which of them was signed.
  const std::string three = "Content-Type: multipart/signed; boundary=\"b\"\r\n\r\n--b\r\none\r\n--b\r\ntwo\r\n--b\r\n"
                            "three\r\n--b--\r\n";
  // This and the next mail name a layer but have nothing after the empty line, so there are no
  // bytes to open.
  const std::string empty_env = "Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n\r\n";
  const std::string empty_signed = "Content-Type: application/pkcs7-mime; smime-type=signed-data\r\n\r\n";
  // Signed layers that keep opening: each gives its first part, signature or not.
  std::string deep = kInner;
  // Wraps the text two layers deeper than the driver follows, so that it meets the bound before it
  // reaches the innermost text.
  for (int i = 0; i < qmj::kMaxParseLayers + 2; ++i) {
    // The "x" closes the number. Without it the delimiter "--layer1" would also be the start of
    // "--layer10", and an outer layer could be cut at an inner one's line.
    const std::string b = "layer" + std::to_string(i) + "x";
    deep = "Content-Type: multipart/signed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + deep + "\r\n--" + b +
           "\r\nContent-Type: application/pkcs7-signature\r\n\r\nAAAA\r\n--" + b + "--\r\n";
  }
  // The cast gives the four pointers one type, as a braced list in a range loop needs: deep is not
  // const, the other three are.
  for (const std::string* mail : {&three, &empty_env, &empty_signed, static_cast<const std::string*>(&deep)}) {
    Obj obj = Mail(*mail);
    EXPECT_EQ(obj->parsing(0, 0), "") << *mail;
    EXPECT_EQ(obj->Result, SMIME_ERR_MIME_PARSE) << *mail;
    // A layer refused before any result keeps the received text as the result.
    EXPECT_EQ(obj->ResultMessage, mail == &deep ? std::string() : obj->WorkText) << *mail;
  }
}

TEST_F(Parsing, SmimeTypeMailsGiveTheHeaderTextFollowedByTheContent) {
  Pki& pki = GetPki();
  // Left open at the end: each row adds its kind and the empty line.
  const std::string head = "From: s@b.test\r\nSMIMETYPE: ";
  const std::string signed_der = pki.SignDer(kInner);
  // The last kind is written in small letters on purpose: kinds are matched without regard to
  // case.
  struct Case {
    const char* type;
    std::string body;
    int message_type;
  } cases[] = {
      {"SIGNED_DATA", B64(signed_der), SMIME_PLAIN | SIGNED},
      {"ENVELOPED_DATA", B64(pki.EncryptDer(kInner)), SMIME_PLAIN | ENVELOPED},
      {"signed_enveloped_data", B64(pki.EncryptDer(signed_der)), SMIME_PLAIN | ENVELOPED | SIGNED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Obj obj = Mail(head + c.type + "\r\n\r\n" + c.body);
    // The header text ends before its own line end and the content follows at once, so
    // "SIGNED_DATA" is directly followed by "Content-Type". The missing break is part of the
    // result being held.
    const std::string want = head + c.type + kInner;
    EXPECT_EQ(obj->parsing(0, 0), want);
    EXPECT_EQ(obj->Result, 0);
    EXPECT_EQ(obj->ResultMessage, want);
    EXPECT_EQ(obj->MessageType, c.message_type);
  }
  // Unknown kinds and the ID-and-password kinds, which nothing here opens.
  for (std::string mail : {head + "OTHER_DATA\r\n\r\n" + B64(signed_der), head + "IDPWD_ENVELOPED_DATA\r\n\r\nAAAA",
                           head + "SIGNED_IDPWD_ENVELOPED_DATA\r\n\r\nAAAA"}) {
    Obj obj = Mail(mail);
    EXPECT_EQ(obj->parsing(0, 0), "") << mail;
    EXPECT_EQ(obj->Result, SMIME_ERR_MIME_PARSE) << mail;
  }
}

TEST_F(Parsing, ACancelledPasswordPromptOfASmimeTypeMailGives501) {
  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  op.OnDialog(3041, [](Win& w) { w.Click(IDCANCEL); });
  const std::string mail =
      "SMIMETYPE: SIGNED_PWD_ENVELOPED_DATA\r\n\r\n" + B64(GetPki().PasswordDer(GetPki().SignDer(kInner)));
  Obj obj = Mail(mail);
  EXPECT_EQ(obj->parsing(0, 0), "");
  EXPECT_EQ(obj->Result, SMIME_ERR_PWD_CANCELLED);
  EXPECT_EQ(obj->SymKeyDecrypted, 1);
}

TEST_F(Parsing, EngineDataMailsGoThroughTheirOwnDecryption) {
  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  int prompts = 0;
  op.OnDialog(3041, [&](Win& w) {
    ++prompts;
    w.Click(IDCANCEL);
  });
  // The body never has to decrypt to anything: the prompt comes first, and its cancel ends the
  // parse.
  Obj pwd = Mail("Content-Type: application/x-pwd\r\nX-QM_KEY: 24:UDUA\r\n\r\n" + B64(std::string(32, '\0')));
  EXPECT_EQ(pwd->parsing(0, 0), "");
  EXPECT_EQ(pwd->Result, SMIME_ERR_PWD_CANCELLED);
  EXPECT_EQ(prompts, 1);

  // A certificate-data mail inside an envelope: the received text does not
  // name its media type, so it cannot be opened, and says so.
  Obj cert = Mail(GetPki().EncryptMime("Content-Type: application/x-cert\r\nX-QM_KEY: 24:UDUA\r\n\r\nAAAA\r\n", "-seed"));
  EXPECT_EQ(cert->parsing(0, 0), "");
  EXPECT_EQ(cert->Result, SMIME_ERR_MIME_PARSE);
  // Still one, so the certificate mail was refused without asking for a password.
  EXPECT_EQ(prompts, 1);
}

// The engine's own mails, written by Python's email package around DER and
// engine data made here: every type-header kind, password data and
// certificate data, each around a multipart inner text; made once per run.
struct EngineMailSet {
  // One finished mail and what the driver must make of it. The counts are the signer and recipient
  // entries expected on the object after the parse.
  struct Mail {
    std::string name, text;
    const char* answer;  // typed into the prompt; null: no prompt comes
    std::string want;    // the driver's text
    int result, message_type;
    size_t signers, recipients;
  };
  // Works in three steps: the script writes the inner mail, this code wraps it as DER or engine
  // data, and the script builds the outer mails around those bodies from a JSON list. The expected
  // results are filled in last, because they need the header text of the finished mails.
  EngineMailSet() {
    Pki& pki = GetPki();
    const fs::path d = pki.File("engine");
    fs::create_directories(d);
    const std::string maker = (nimbra::test::SourceDir() / "tests/QMRLib/engine_mails.py").string();
    EXPECT_EQ(RunProgram({"/usr/bin/python3", maker, "inner", (d / "inner.eml").string()}), 0);
    inner = ReadText(d / "inner.eml");
    const std::string signed_der = pki.SignDer(inner);
    auto bytes = [](const qmrtest::Bytes& b) { return std::string(b.begin(), b.end()); };
    const qmrtest::PasswordData pwd("pw", "-seed-cbc", inner), cert("8001011234567", "-aria-128-cbc", inner);
    struct Spec {
      std::string name, body;
      std::vector<std::pair<std::string, std::string>> headers;
    };
    // Headers of a mail whose kind stands in SMIMETYPE. The subject is Korean, so the script has
    // to write it as an encoded word and the driver has to read it back.
    auto typed = [](const char* type) {
      return std::vector<std::pair<std::string, std::string>>{
          {"From", "sender@b.test"}, {"Subject", "보안 메일"}, {"SMIMETYPE", type}};
    };
    // Headers of a mail that carries engine data: the media type names the kind, and X-QM_KEY
    // holds the given number and the key information as Base64. There is no subject, which the
    // test below takes into account.
    auto data = [&](const char* type, const char* key, const qmrtest::PasswordData& f) {
      return std::vector<std::pair<std::string, std::string>>{
          {"From", "sender@b.test"}, {"Content-Type", type}, {"X-QM_KEY", key + B64(bytes(f.key_info))}};
    };
    const std::vector<Spec> specs = {
        {"SIGNED_DATA", signed_der, typed("SIGNED_DATA")},
        {"ENVELOPED_DATA", pki.EncryptDer(inner), typed("ENVELOPED_DATA")},
        {"SIGNED_ENVELOPED_DATA", pki.EncryptDer(signed_der), typed("SIGNED_ENVELOPED_DATA")},
        {"PWD_ENVELOPED_DATA", bytes(qmrtest::PasswordEnvelopeDer("pw", false, inner)), typed("PWD_ENVELOPED_DATA")},
        {"SIGNED_PWD_ENVELOPED_DATA", bytes(qmrtest::PasswordEnvelopeDer("pw", false, signed_der)),
         typed("SIGNED_PWD_ENVELOPED_DATA")},
        {"IDPWD_ENVELOPED_DATA", bytes(qmrtest::PasswordEnvelopeDer("pw", false, inner)), typed("IDPWD_ENVELOPED_DATA")},
        {"SIGNED_IDPWD_ENVELOPED_DATA", bytes(qmrtest::PasswordEnvelopeDer("pw", false, signed_der)),
         typed("SIGNED_IDPWD_ENVELOPED_DATA")},
        {"password data", bytes(pwd.body), data("application/x-pwd", "24:", pwd)},
        {"certificate data", bytes(cert.body), data("application/x-cert; info=\"a$b$1#2#3$\"", "12:", cert)},
    };
    // Escapes only quotes and backslashes. JSON allows no raw line breaks or control characters
    // inside a string, so the values passed here must hold none.
    auto quoted = [](const std::string& v) {
      std::string q = "\"";
      for (char c : v) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
      }
      return q + "\"";
    };
    std::string json = "[";
    for (size_t i = 0; i < specs.size(); ++i) {
      const fs::path body = d / ("body" + std::to_string(i)), out = d / ("mail" + std::to_string(i));
      // Binary mode, because most bodies are DER or cipher bytes in which a translated line end
      // would do damage.
      std::ofstream(body, std::ios::binary) << specs[i].body;
      json += (i ? ",{" : "{") + quoted("out") + ":" + quoted(out.string()) + "," + quoted("body") + ":" +
              quoted(body.string()) + "," + quoted("headers") + ":[";
      for (size_t h = 0; h < specs[i].headers.size(); ++h)
        json += (h ? ",[" : "[") + quoted(specs[i].headers[h].first) + "," + quoted(specs[i].headers[h].second) + "]";
      json += "]}";
    }
    // The temporary stream is closed with this statement, so the script started next reads a
    // complete list.
    std::ofstream(d / "spec.json") << json << "]";
    EXPECT_EQ(RunProgram({"/usr/bin/python3", maker, "outer", (d / "spec.json").string()}), 0);

    const int plain = SMIME_PLAIN, env = SMIME_PLAIN | ENVELOPED, both = SMIME_PLAIN | ENVELOPED | SIGNED;
    // Builds the text the driver gives for SMIMETYPE mails: the header up to the first empty line,
    // without its last line end, followed directly by the content.
    auto joined = [](const std::string& mail, const std::string& content) {
      return mail.substr(0, mail.find("\r\n\r\n")) + content;
    };
    for (size_t i = 0; i < specs.size(); ++i) {
      std::string text = ReadText(d / ("mail" + std::to_string(i)));
      const std::string& n = specs[i].name;
      // Starts from a plain result and is then replaced by the one row that fits the name. The
      // numbers at the end are result, message type, signers and recipients.
      Mail m{n, text, nullptr, joined(text, inner), 0, plain, 0, 0};
      if (n == "SIGNED_DATA") m = {n, text, nullptr, m.want, 0, plain | SIGNED, 1, 0};
      if (n == "ENVELOPED_DATA") m = {n, text, nullptr, m.want, 0, env, 0, 1};
      if (n == "SIGNED_ENVELOPED_DATA") m = {n, text, nullptr, m.want, 0, both, 1, 1};
      if (n == "PWD_ENVELOPED_DATA") m = {n, text, "pw", m.want, 0, env, 0, 0};
      if (n == "SIGNED_PWD_ENVELOPED_DATA") m = {n, text, "pw", m.want, 0, both, 1, 0};
      // Recognised, but no step here opens them: reported, never an empty success.
      if (n.find("IDPWD") != std::string::npos) m = {n, text, nullptr, "", 601, plain, 0, 0};
      // For the engine-data kinds the driver gives the inner text alone, without the outer header
      // in front of it as the SMIMETYPE kinds have.
      if (n == "password data") m = {n, text, "pw", inner, 0, MIMEDATA_PWD, 0, 0};
      if (n == "certificate data") m = {n, text, "8001011234567", inner, 0, MIMEDATA_CERT, 0, 1};
      mails.push_back(std::move(m));
    }
  }
  std::string inner;
  std::vector<Mail> mails;
};
const EngineMailSet& GetEngineMails() {
  // Built at the first use, and it builds the certificates first if no test has needed them yet.
  static EngineMailSet set;
  return set;
}

TEST_F(Parsing, EngineMailsFromPythonOpenToTheirInnerText) {
  const EngineMailSet& set = GetEngineMails();
  // Asserted so that a list left empty or short can't let the loop below pass without checking
  // each kind.
  ASSERT_EQ(set.mails.size(), 9u);
  for (const EngineMailSet::Mail& m : set.mails) {
    SCOPED_TRACE(m.name);
    Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
    int prompts = 0;
    // The handler only counts and answers; whether a prompt should have come is judged after the
    // parse. In a row that expects none it cancels, so that the parse ends instead of waiting for
    // input.
    op.OnDialog(
          3041,
          [&](Win& w) {
            ++prompts;
            w.Type(3013, m.answer ? m.answer : "");
            w.Click(m.answer ? IDOK : IDCANCEL);
          },
          2)
        .Optional("the case checks how many prompts showed");
    Obj obj = Mail(m.text);
    const std::string got = obj->parsing(0, 0);
    EXPECT_EQ(got, m.want);
    EXPECT_EQ(obj->Result, m.result);
    EXPECT_EQ(obj->MessageType, m.message_type);
    EXPECT_EQ(obj->SignerInfos.size(), m.signers);
    EXPECT_EQ(obj->RecipientInfos.size(), m.recipients);
    EXPECT_EQ(prompts, m.answer ? 1 : 0);
    EXPECT_EQ(obj->From, "sender@b.test");
    // The two engine-data mails are made without a subject, so there is nothing to compare for
    // them.
    if (m.text.find("Subject") != std::string::npos) {
      EXPECT_EQ(obj->Subject, plat::Utf8ToAnsi("보안 메일"));  // the encoded word in the system's code page
    }
    // Only opened mails are held to this. A refused one may keep the received text as its result
    // message.
    if (m.result == 0) {
      EXPECT_EQ(obj->ResultMessage, m.want);
    }
  }
}

TEST_F(Parsing, DownloadsAreFetchedInOrderBeforeTheBody) {
  // The reply names the requested path, so a stored file shows which download it came from.
  nimbra::test::LoopbackHttpServer server{[](const std::string&, const std::string& path) {
    return nimbra::test::HttpReply{200, "file " + path};
  }};
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  Obj obj = Mail("From: kim@example.com\r\nX-QMJ_ERROR: " + base + "/error\r\nX-QMJ_PWD_IMG: " + base +
                 "/msg\r\nX-QMJ_BANNER: b; version=1.0; url=" + base + "/banner\r\n" +
                 "Content-Type: text/plain\r\n\r\nbody\r\n");
  obj->parsing(0, 0);
  // The mail lists error, image and banner, but the requests come as banner, image and error: the
  // driver sets the order, not the mail.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /banner", "GET /msg", "GET /error"}));
  ASSERT_NE(obj->ErrorPagePath, nullptr);
  // The object keeps a Windows path, which the machine fixture maps to the host file.
  EXPECT_EQ(ReadText(machine.Host(obj->ErrorPagePath.get())), "file /error");
}

// Each mail's download folder goes with the mail: thirty mails of thirty
// senders, each opened and closed, leave no folder under the download root,
// while a folder another mail made (still open) stays that mail's, and a
// folder holding something no fetch put there is kept.
TEST_F(Parsing, MailsOpenedAndClosedLeaveNoDownloadFolder) {
  nimbra::test::LoopbackHttpServer server{[](const std::string&, const std::string& path) {
    return nimbra::test::HttpReply{200, "file " + path};
  }};
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto mail = [&](const std::string& sender) {
    return "From: kim@" + sender + "\r\nX-QMJ_ERROR: " + base + "/error\r\nX-QMJ_PWD_IMG: " + base +
           "/msg\r\nX-QMJ_BANNER: b; version=1.0; url=" + base + "/banner\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
  };
  char profile[MAX_PATH + 1] = {};
  ASSERT_GT(GetEnvironmentVariableA("USERPROFILE", profile, sizeof profile), 0u);
  const fs::path root = machine.Host(std::string(profile) + "\\AppData\\LocalLow\\Brenmoor\\QMJ\\Download");
  // Each object is destroyed at the end of its pass, which is what must remove its folder. The
  // sender differs each time, so each mail gets a folder of its own.
  for (int i = 0; i < 30; ++i) {
    Obj obj = Mail(mail("sender" + std::to_string(i) + ".example"));
    obj->parsing(0, 0);
    ASSERT_NE(obj->ErrorPagePath, nullptr) << i;
    EXPECT_EQ(ReadText(machine.Host(obj->ErrorPagePath.get())), "file /error");
  }
  ASSERT_TRUE(fs::is_directory(root));
  // The message looks at the first entry, which exists only if the check failed. gtest evaluates
  // it in that case alone, so an empty root is never dereferenced.
  EXPECT_TRUE(fs::is_empty(root)) << fs::directory_iterator(root)->path();

  // Two mails of one sender open at once: the second reuses the first's
  // folder, whose files stay until the first goes.
  Obj first = Mail(mail("bank.example"));
  first->parsing(0, 0);
  {
    // The second mail closes at the end of this block while the first is still open, so the shared
    // files have to survive it.
    Obj second = Mail(mail("bank.example"));
    second->parsing(0, 0);
  }
  EXPECT_TRUE(fs::exists(root / "bank.example-1.0" / "error.html"));
  fs::path other = root / "bank.example-1.0" / "notes.txt";
  std::ofstream(other) << "not a download";
  // The last mail of this sender takes its own downloads with it, but the folder has to stay
  // because notes.txt is still in it.
  first.reset();
  EXPECT_FALSE(fs::exists(root / "bank.example-1.0" / "error.html"));
  EXPECT_TRUE(fs::exists(other));
}

// Two windows on one sender's mails share the sender's download folder: the
// first to close takes none of the second's files, in this process or across
// two, and the last to close leaves nothing.
TEST_F(Parsing, AMailClosingKeepsTheDownloadsOfAnotherMailOfItsSender) {
  nimbra::test::LoopbackHttpServer server{[](const std::string&, const std::string& path) {
    return nimbra::test::HttpReply{200, "file " + path};
  }};
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string mail = "From: kim@bank.example\r\nX-QMJ_ERROR: " + base + "/error\r\nX-QMJ_PWD_IMG: " + base +
                           "/msg\r\nX-QMJ_BANNER: b; version=1.0; url=" + base +
                           "/banner\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
  char profile[MAX_PATH + 1] = {};
  ASSERT_GT(GetEnvironmentVariableA("USERPROFILE", profile, sizeof profile), 0u);
  const fs::path root = machine.Host(std::string(profile) + "\\AppData\\LocalLow\\Brenmoor\\QMJ\\Download");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The child inherits the environment, so it gets its mail this way. The shard variables are
  // removed for it: with them set, its one test could fall to another shard and not run at all.
  nimbra::test::ScopedEnv unsharded("GTEST_TOTAL_SHARDS", nullptr), unindexed("GTEST_SHARD_INDEX", nullptr),
      probe_mail("QMRLIB_PROBE_MAIL", mail.c_str());

  // One viewer's mail: here, or held by a process of its own until its pipe closes.
  struct Viewer {
    // Either here is set, or there together with go. close_mail tells the two cases apart by
    // there.
    Obj here;
    std::unique_ptr<nimbra::test::ChildProcess> there;
    int go = -1;  // the write end of the other process's pipe
  };
  auto open = [&](Viewer& v, bool elsewhere) {
    if (!elsewhere) {
      v.here = Mail(mail);
      v.here->parsing(0, 0);
      return;
    }
    int fds[2];
    // Close-on-exec keeps the write end out of the child. If the child held a copy of it, its read
    // would never end, however often this side closed its own.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    v.go = fds[1];
    v.there = std::make_unique<nimbra::test::ChildProcess>(nimbra::test::ChildOptions{
        .args = {self, "--gtest_also_run_disabled_tests", "--gtest_filter=DownloadsProbe.DISABLED_HoldsAMailUntilTold"},
        .capture_stdout = true,
        .keep_stderr = true,
        .fds = {{fds[0], 3}}});
    // The child has its own copy of the read end as descriptor 3, so this one is no longer needed.
    ASSERT_EQ(close(fds[0]), 0);
    std::string line;
    // Skips what gtest prints before the probe speaks. If the child ends early, NextLine stops the
    // loop and the assertion below shows its output.
    while (v.there->NextLine(&line) && line != "held") {
    }
    ASSERT_EQ(line, "held") << v.there->Output();
  };
  // Closes the mail; a process of its own answers whether its files were still whole.
  auto close_mail = [&](Viewer& v) -> std::string {
    if (!v.there) {
      v.here.reset();
      return "";
    }
    // Closing the last write end is the signal: the child's read returns 0, it checks its files,
    // reports and exits.
    EXPECT_EQ(close(v.go), 0);
    EXPECT_EQ(v.there->Wait(), 0) << v.there->Output();
    return v.there->Output();
  };
  auto whole = [&](const Obj& o) {
    // The paths are tested before they are read, since a failed download leaves its path null.
    return o->BannerPath && o->PwdImagePath && o->ErrorPagePath &&
           ReadText(machine.Host(o->BannerPath.get())) == "file /banner" &&
           ReadText(machine.Host(o->PwdImagePath.get())) == "file /msg" &&
           ReadText(machine.Host(o->ErrorPagePath.get())) == "file /error";
  };
  const struct {
    const char* name;
    bool first_elsewhere, second_elsewhere;
  } cases[] = {{"both in this process", false, false},
               {"the first in another process", true, false},
               {"the second in another process", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code gone;
    // A folder that isn't there is no error for remove_all, so the first row passes here as well.
    fs::remove_all(root / "bank.example-1.0", gone);  // each row from an empty root
    ASSERT_FALSE(gone) << gone.message();
    Viewer first, second;
    open(first, c.first_elsewhere);
    open(second, c.second_elsewhere);
    // A failed assertion inside the lambda leaves only the lambda. Without this check the test
    // would go on with a mail that was never opened.
    if (HasFatalFailure()) return;
    close_mail(first);
    if (c.second_elsewhere) {
      // The line breaks around the word make it a line of its own, so gtest's other output can't
      // match by chance.
      EXPECT_NE(close_mail(second).find("\nkept\n"), std::string::npos) << second.there->Output();
    } else {
      EXPECT_TRUE(whole(second.here));
      close_mail(second);
    }
    // With both mails closed the shared folder itself has to be gone, whichever process made it
    // and whichever closed last.
    EXPECT_TRUE(fs::is_empty(root)) << fs::directory_iterator(root)->path();
  }
}

// Disabled because it is no case of its own: the case above runs it in a
// process of its own. It opens the mail it is given, says "held", and once
// its descriptor 3 ends says whether the mail's three files are still whole.
TEST(DownloadsProbe, DISABLED_HoldsAMailUntilTold) {
  const char* mail = std::getenv("QMRLIB_PROBE_MAIL");
  ASSERT_NE(mail, nullptr);
  Obj obj(qmjSMIME_createSmimeObj(mail, 0));
  obj->parsing(0, 0);
  ASSERT_TRUE(obj->BannerPath && obj->PwdImagePath && obj->ErrorPagePath);
  std::printf("held\n");
  // Standard output into a pipe is buffered. Without the flush the parent would wait for "held"
  // while this process waits for the parent.
  std::fflush(stdout);
  char c;
  // Nothing is ever written to the pipe, so this blocks until the parent closes its end and read
  // returns 0.
  while (read(3, &c, 1) > 0) {
  }
  // Read through the platform: this process has no machine fixture of its own.
  auto read = [](const char* path) {
    std::string out;
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
    if (h == INVALID_HANDLE_VALUE) return out;
    char buf[256];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) out.append(buf, n);
    CloseHandle(h);
    return out;
  };
  // The check runs while the mail is still open here. Its files are removed when obj is destroyed
  // at the end of the function, before the parent's wait returns.
  const bool whole = read(obj->BannerPath.get()) == "file /banner" && read(obj->PwdImagePath.get()) == "file /msg" &&
                     read(obj->ErrorPagePath.get()) == "file /error";
  // The probe passes either way: the parent reads the word and judges it.
  std::printf("%s\n", whole ? "kept" : "gone");
  std::fflush(stdout);
}

// The three downloads share one deadline from the machine's setting: servers
// that trickle a byte well within every silence time-out hold the mail no
// longer than it, and leave no file.
TEST_F(Parsing, TricklingDownloadsEndAtOneDeadline) {
  {
    nimbra::test::AsInstaller installer;
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\QMRLib", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // Two seconds for all three downloads together, well below the time that even one of them
    // would need.
    const DWORD seconds = 2;
    ASSERT_EQ(RegSetValueExA(key, "DownloadSeconds", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seconds),
                             sizeof seconds),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  nimbra::test::LoopbackHttpServer server{[](const std::string&, const std::string& path) {
    nimbra::test::HttpReply r{200, "file " + path + std::string(60, '.')};
    r.dripMs = 50;  // about 5 s a file
    return r;
  }};
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string mail = "From: kim@example.com\r\nX-QMJ_ERROR: " + base + "/error\r\nX-QMJ_PWD_IMG: " + base +
                           "/msg\r\nX-QMJ_BANNER: b; version=1.0; url=" + base + "/banner\r\n" +
                           "Content-Type: text/plain\r\n\r\nbody\r\n";
  Obj obj = Mail(mail);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(obj->parsing(0, 0), mail);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the downloads really were under way until the deadline and did not
  // fail at once. It leaves 100 ms for timer slack.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  // Three deadlines of two seconds in a row would take 6 s, so staying under 5 s shows that the
  // downloads share one.
  EXPECT_LT(took, std::chrono::seconds(5)) << "each download had a deadline of its own";
  EXPECT_EQ(obj->BannerPath, nullptr);
  EXPECT_EQ(obj->ErrorPagePath, nullptr);
}

TEST_F(Parsing, TheExportCopiesTheTextAndSetsTheModes) {
  const std::string text = "Content-Type: text/plain\r\n\r\nplain\r\n";
  Obj obj = Mail(text);
  // Starts at a value no length can have, so a call that never wrote it would show.
  int len = -1;
  // The fourth and the last argument carry the two modes. The call copies them into the engine's
  // shared state, where they stay after it returns.
  char* out = qmjSMIME_parsingSmimeMessage(obj.get(), 0, 0, 1, &len, 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out), text);
  EXPECT_EQ(len, int(text.size()));
  EXPECT_EQ(qmj::Engine().id_password_mode, 1);
  EXPECT_EQ(qmj::Engine().multi_view_mode, 1);
  // The returned text is a copy that belongs to the caller, who gives it back through the
  // library's own free.
  qmjSMIME_free(out);

  // No out pointer; the empty result is one constant text.
  Obj bad = Mail("Content-Type: application/pkcs7-mime; smime-type=signed-data\r\n\r\n");
  // The length pointer may be null; the text comes back all the same.
  char* a = qmjSMIME_parsingSmimeMessage(bad.get(), 0, 0, 0, nullptr, 0);
  char* b = qmjSMIME_parsingSmimeMessage(bad.get(), 0, 0, 0, &len, 0);
  ASSERT_NE(a, nullptr);
  // Both calls give the same address, so the empty result is not a copy made for the caller, and
  // this test doesn't free it.
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, "");
  EXPECT_EQ(len, 0);
  EXPECT_EQ(qmjSMIME_getResult(bad.get()), SMIME_ERR_MIME_PARSE);
}

TEST(ParsingPieces, TheSignedPartIsCutAsReceived) {
  // The line end before the closing delimiter belongs to the delimiter, not to the part: "A, B,
  // empty line" loses only its last break. Line ends come out as CR LF even from LF text, because
  // that is the form a signature covers. Without a second delimiter, or with nothing between the
  // two, there is no part.
  struct Case {
    const char* text;
    bool ok;
    const char* part;
  } cases[] = {
      {"pre\r\n--b\r\nA\r\nB\r\n--b\r\nsig\r\n--b--\r\n", true, "A\r\nB"},
      {"--b\nA\nB\n\n--b\nsig\n", true, "A\r\nB\r\n"},
      {"x--b\r\n--b\r\nA\r\n--b\r\n", true, "A"},  // a delimiter not at a line start is text
      {"--b\r\nA\r\n", false, ""},
      {"--b\r\n--b\r\n", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(qmj::FirstPartAsSigned(c.text, "--b", out), c.ok) << c.text;
    EXPECT_EQ(out, c.part) << c.text;
  }
  std::string head, body;
  qmj::SplitAtEmptyLine("A: 1\r\nB: 2\r\n\r\nQUJD\r\n", head, body);
  EXPECT_EQ(head, "A: 1\r\nB: 2");
  EXPECT_EQ(body, "QUJD\r\n");
  // The variables still hold the previous split. A mail with nothing after its empty line has to
  // clear both, or the old header and body would be taken for its own.
  qmj::SplitAtEmptyLine("A: 1\r\n\r\n", head, body);
  EXPECT_EQ(head + body, "");
  EXPECT_EQ(qmj::ExpandLineMarks("a0x0Ab0x0A0x0Ac"), "a\nb\n\nc");
}

// A single-part layer is decoded from the received text where it lies: the
// bytes must be those of the body the parser cuts, whatever the line ends.
TEST(ParsingPieces, ALayerDecodedInPlaceGivesTheParsedBodysBytes) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "Content-Type: a\r\n\r\nQUJD\r\nREVG\r\n",
      "Content-Type: a\n\nQUJD\nREVG\n",
      "Content-Type: a\r\r\n\r\r\nQUJD\r\r\n",  // the parse keeps "\r\n\r\n" here
      "Content-Type: a\r\n\nQUJD\n",
      "Content-Type: a\n\r\nQUJD\r\n",
      "QUJDREVG\r\n",                            // no empty line: the whole text
      "Content-Type: a\r\n\r\nQUJD\0REVG\r\n"s,  // the parse stops at a NUL
      "Content-Type: a\r\n\r\n",
      "Content-Type: a\r\n\r\n=QUJD\r\nREVG\r\n",  // malformed: zero bytes, one per character
      "\n\nQUJD",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    qmj::CMimeEntity parsed;
    parsed.ParseOneLevel(text.c_str());
    // The view covers single-part text only, so a row that the parser took for a multipart would
    // compare the wrong things.
    ASSERT_TRUE(parsed.boundary.empty());
    // The view points into text and copies nothing, so it may be used only as long as text lives
    // and is unchanged.
    const std::string_view view = qmj::SinglePartBodyView(text);
    EXPECT_EQ(view.empty(), parsed.body.empty());
    unsigned char* bytes = nullptr;
    size_t n = 0;
    // Decodes the body the parser cut, to give the expected bytes. The buffer is allocated by the
    // call and released with free once it has been copied into want.
    ASSERT_TRUE(qmj::Base64DecodeBuffer(parsed.body.data(), parsed.body.size(), &bytes, &n));
    const std::string want(reinterpret_cast<const char*>(bytes), n);
    std::free(bytes);
    EXPECT_EQ(qmj::Base64DecodeBody(view), want);
  }
}

}  // namespace
