// The S/MIME object, the two classifiers, the error texts and the exports of
// this stage, over openssl-made S/MIME messages where a real one matters.
#include <gtest/gtest.h>

#include <OskelPKIX_QM.h>
#include <QMRLib.h>
#include <free_check.h>
#include <machine_fixture.h>
#include <plat/text.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine_fixture.h"
#include "qmjSmime/classify.h"
#include "qmjSmime/mime_entity.h"
#include "qmjUtil/mime_codec.h"

namespace {

using nimbra::test::ScratchMachine;

using Obj = qmrtest::SmimeObj;

// The stored text shows the normalising rule: "a\nb\n" becomes "a\r\nb\r\n\r\n", so each LF turns
// into CR LF and one more CR LF is appended at the end. The remaining checks pin the values a
// caller reads before it has parsed anything.
TEST(SmimeObject, CreatedWithItsInitialValuesAndTheNormalisedMail) {
  Obj obj(qmjSMIME_createSmimeObj("a\nb\n", 0));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->OrigMessage, "a\r\nb\r\n\r\n");
  EXPECT_EQ(obj->WorkText, obj->OrigMessage);
  EXPECT_EQ(obj->ResultMessage, obj->OrigMessage);
  EXPECT_EQ(qmjSMIME_getMessageType(obj.get()), 1);
  EXPECT_EQ(obj->ContentEncAlg, -1);
  EXPECT_EQ(obj->KeyEncAlg, -1);
  EXPECT_EQ(qmjSMIME_getResult(obj.get()), 0);
  EXPECT_STREQ(obj->CharSet, "euc-kr");
  EXPECT_STREQ(obj->TransferEncode, "base64");
  EXPECT_TRUE(obj->SignerInfos.empty() && obj->RecipientInfos.empty());
  EXPECT_FALSE(obj->BannerPath || obj->PwdImagePath || obj->ErrorPagePath || obj->CertVerifyReq);
  EXPECT_EQ(obj->DownloadDir[0], 0);

  // A length of 0 takes the text up to its NUL, while a positive length caps how many bytes are
  // read. `stored` is what OrigMessage must then hold.
  struct Case {
    const char* text;
    int length;
    std::string stored;
  } const cases[] = {
      {"a\r\nb", 0, "a\r\nb"},       // a CR anywhere: unchanged
      {"abc", 0, "abc"},             // no line break: unchanged
      {"abcdef", 3, "abc"},          // the first length bytes
      {"ab\0cd", 5, "ab"},           // at most up to a NUL
      {"x\n", 0, "x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Obj o(qmjSMIME_createSmimeObj(c.text, c.length));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->OrigMessage, c.stored) << c.text;
  }
  // A null text gives no object at all, and destroying null has to be harmless. A null object
  // reports -1, which a caller can tell from the 0 of a fresh object.
  EXPECT_EQ(qmjSMIME_createSmimeObj(nullptr, 0), nullptr);
  qmjSMIME_destroySmimeObj(nullptr);
  EXPECT_EQ(qmjSMIME_getResult(nullptr), -1);
}

// A large mail is held once: the three texts share the received bytes until
// a member is given a text of its own, which leaves the others as they were.
TEST(SmimeObject, HoldsTheReceivedTextOnceAcrossItsThreeTexts) {
  // The header already has CR LF line ends, so normalising leaves this mail as it is and later
  // comparisons can use `mail` itself. The body is 1 << 20 bytes, or 1 MiB.
  const std::string mail = "Content-Type: text/plain\r\n\r\n" + std::string(1 << 20, 'x');
  Obj obj(qmjSMIME_createSmimeObj(mail.c_str(), int(mail.size())));
  ASSERT_TRUE(obj);
  // These compare buffer addresses, not contents. Three separate copies would pass a plain string
  // comparison but fail here.
  EXPECT_EQ(obj->WorkText.data(), obj->OrigMessage.data());
  EXPECT_EQ(obj->ResultMessage.data(), obj->OrigMessage.data());
  // A mail with no layer comes back still sharing the received text.
  EXPECT_EQ(obj->parsing(0, 0), mail);
  // Checked again after parsing() because returning the text, or storing it as the result, must
  // not have given ResultMessage a buffer of its own.
  EXPECT_EQ(obj->ResultMessage.data(), obj->OrigMessage.data());

  // Writing to one member has to detach only that member. Both others are overwritten here, and
  // OrigMessage must still hold the whole mail at the end.
  obj->ResultMessage = "the result";
  obj->WorkText = std::string();
  EXPECT_EQ(obj->ResultMessage, "the result");
  EXPECT_EQ(obj->WorkText, "");
  EXPECT_TRUE(obj->WorkText.empty());
  EXPECT_EQ(obj->OrigMessage, mail);
}

// A mail past the size whose buffers are advised and put in place before
// they are written comes through whole: the LF to CR LF copy (empty lines,
// a last line without LF) and the caller's copy, its terminating zero
// included.
TEST(SmimeObject, ALargeLfMailIsNormalisedAndHandedBackWhole) {
  // Input and expected output are built side by side, so the expectation never depends on the code
  // under test. The loop runs until the input reaches 3 MiB.
  std::string mail = "Content-Type: text/plain\n\n", expected = "Content-Type: text/plain\r\n\r\n";
  for (int i = 0; mail.size() < (3u << 20); ++i) {
    const std::string line(size_t(i % 97), char('a' + i % 26));
    mail += line + "\n";
    expected += line + "\r\n";
  }
  // A last line without LF gains just the appended CR LF: "last" becomes "last\r\n".
  mail += "last";
  expected += "last\r\n";
  Obj obj(qmjSMIME_createSmimeObj(mail.c_str(), int(mail.size())));
  ASSERT_TRUE(obj);
  // Comparing inside EXPECT_TRUE means a failure prints the expression, not two texts of more than
  // 3 MiB.
  EXPECT_TRUE(obj->OrigMessage == expected);
  int len = 0;
  char* text = qmjSMIME_parsingSmimeMessage(obj.get(), 0, 0, 0, &len, 0);
  ASSERT_NE(text, nullptr);
  // The length has to be right before the next two checks read `text` by it. It leaves out the
  // terminating zero, which is why text[len] must be '\0'.
  ASSERT_EQ(size_t(len), expected.size());
  EXPECT_TRUE(std::string_view(text, size_t(len)) == expected);
  EXPECT_EQ(text[len], '\0');
  qmjSMIME_free(text);
}

// Builds a signer whose certificate is the single byte `tag`, so a test can tell which entry a
// lookup returned. Issuer and serial must fit the fields of SignerInfo, as strcpy checks no
// length.
SignerInfo Signer(const char* issuer, const char* serial, uint8_t tag) {
  SignerInfo s;
  std::strcpy(s.Issuer, issuer);
  std::strcpy(s.Serial, serial);
  // reset() hands the block to Cert, so the SignerInfo owns the byte and takes it along when it is
  // returned or moved.
  s.Cert.reset(static_cast<unsigned char*>(std::malloc(1)));
  s.Cert.get()[0] = tag;
  s.CertLen = 1;
  return s;
}

// The two signers differ only in the case of the serial. Finding tag 2 for "0A1B" shows that the
// first entry, "0a1b", was not taken as a match.
TEST(SmimeObject, FindAndIndexRules) {
  Obj obj(qmjSMIME_createSmimeObj("x", 0));
  obj->AddSignerInfo(Signer("CN=CA", "0a1b", 1));
  obj->AddSignerInfo(Signer("CN=CA", "0A1B", 2));
  EXPECT_EQ(obj->FindSignerInfo("CN=CA", "0A1B")->Cert.get()[0], 2);
  EXPECT_EQ(obj->FindSignerInfo("cn=ca", "0a1b"), nullptr);  // byte-exact
  EXPECT_EQ(obj->FindSignerInfo("CN=CA", "0a1c"), nullptr);
  // With two signers stored, the valid indexes are 0 and 1, in the order of adding. An index on
  // either side gives null.
  EXPECT_EQ(obj->SignerInfoAt(-1), nullptr);
  EXPECT_EQ(obj->SignerInfoAt(2), nullptr);
  EXPECT_EQ(obj->SignerInfoAt(0)->Cert.get()[0], 1);

  RecipientInfo r;
  std::strcpy(r.Issuer, "CN=R");
  std::strcpy(r.Serial, "01");
  const uint8_t key[] = {1, 2, 3};
  ASSERT_EQ(r.Key.Set(key), 0);
  // The recipient is moved into the list, so `r` must not be read after this line.
  obj->AddRecipientInfo(std::move(r));
  EXPECT_NE(obj->FindRecipientInfo("CN=R", "01"), nullptr);
  // Serials are compared as text, not as numbers: "1" does not find "01".
  EXPECT_EQ(obj->FindRecipientInfo("CN=R", "1"), nullptr);
  EXPECT_EQ(obj->RecipientInfoAt(1), nullptr);
  ASSERT_NE(obj->RecipientInfoAt(0), nullptr);
  EXPECT_EQ(obj->RecipientInfoAt(0)->Key.view().size(), 3u);
  obj->ClearRecipientInfos();
  obj->ClearSignerInfos();
  EXPECT_TRUE(obj->SignerInfos.empty() && obj->RecipientInfos.empty());
}

// A recipient's key is wiped before its memory goes back, whether the list is
// cleared or the object destroyed.
TEST(SmimeObject, RecipientKeysAreWipedWhenReleased) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator owns free()";
  static const char kSecret[] = "recipient-private-key-bytes-0123456789";
  // The checker has to exist before the first object, so that it is watching when the key blocks
  // are freed.
  nimbra::test::FreeChecker checker(kSecret);
  // The first pass clears the list explicitly; the second leaves the key to the object's
  // destructor at the end of the loop body.
  for (bool destroy : {false, true}) {
    Obj obj(qmjSMIME_createSmimeObj("x", 0));
    RecipientInfo r;
    // `sizeof kSecret` counts the terminating zero, so the stored key is one byte longer than the
    // visible text.
    ASSERT_EQ(r.Key.Set({reinterpret_cast<const uint8_t*>(kSecret), sizeof kSecret}), 0);
    obj->AddRecipientInfo(std::move(r));
    if (!destroy) obj->ClearRecipientInfos();
  }
  // Read only after the loop, when both objects and the moved-from recipients are gone.
  EXPECT_EQ(checker.hits(), 0u) << "first unwiped block of " << checker.first_hit_size() << " bytes";
}

// Adds a blank line and a fixed body, so the header passed in is the only thing that varies
// between cases.
qmj::CMimeEntity Entity(const std::string& header) {
  qmj::CMimeEntity e;
  e.ParseTree((header + "\n\nbody\n").c_str());
  return e;
}

// Type and smime-type are matched without regard to case, and as whole words: application/x-pwd
// counts but application/x-pwd-data does not, while application/x-cert-data counts but
// application/x-cert does not. A pkcs7-mime entity with no smime-type, or with certs-only, falls
// back to SMIME_PLAIN.
TEST(Classify, ContentTypeCases) {
  struct Case {
    const char* header;
    int want;
  } const cases[] = {
      {"Content-Type: Application/PKCS7-MIME; smime-type=Signed-Data", SIGNED},
      {"Content-Type: application/x-pkcs7-mime; smime-type=enveloped-data", ENVELOPED},
      {"Content-Type: application/pkcs7-mime", SMIME_PLAIN},
      {"Content-Type: application/pkcs7-mime; smime-type=certs-only", SMIME_PLAIN},
      {"Content-Type: MULTIPART/signed; protocol=\"application/pkcs7-signature\"", SIGNED_DETACHED},
      {"content-type: application/x-pwd", MIMEDATA_PWD},
      {"Content-Type: application/x-pwd-data", SMIME_PLAIN},
      {"Content-Type: application/x-cert-data", MIMEDATA_CERT},
      {"Content-Type: APPLICATION/X-CERT", SMIME_PLAIN},
      {"Content-Type: text/plain", SMIME_PLAIN},
      {"Subject: no type", SMIME_PLAIN},
  };
  for (const auto& c : cases) EXPECT_EQ(qmj::ClassifyContentType(Entity(c.header)), c.want) << c.header;
}

// Only a field named SMIMETYPE counts, in upper or lower case; the word inside a Subject gives 0.
// The value needs its underscores, so "SIGNED DATA" gives 0 as well.
TEST(Classify, SmimeTypeCases) {
  struct Case {
    const char* header;
    int want;
  } const cases[] = {
      {"SMIMETYPE: SIGNED_DATA", 1},
      {"smimetype: signed_data", 1},
      {"SMIMETYPE: ENVELOPED_DATA", 2},
      {"SMIMETYPE: SIGNED_ENVELOPED_DATA", 3},
      {"SMIMETYPE: PWD_ENVELOPED_DATA", 4},
      {"SMIMETYPE: SIGNED_PWD_ENVELOPED_DATA", 5},
      {"SMIMETYPE: IDPWD_ENVELOPED_DATA", 6},
      {"SMIMETYPE: Signed_IdPwd_Enveloped_Data", 7},
      {"SMIMETYPE: SIGNED DATA", 0},
      {"Subject: mentions SMIMETYPE only", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(qmj::ClassifySmimeType(Entity(c.header)), c.want) << c.header;
}

// Copies the answer and releases the engine's block. A null answer is recorded as a failure and
// read as an empty string, so the loops over the codes carry on.
std::string ErrText(int code) {
  char* t = qmjSMIME_GetErrReason(code, 0);
  EXPECT_NE(t, nullptr);
  std::string s = t ? t : "";
  qmjSMIME_free(t);
  return s;
}

// Codes such as 104, 300 and 515 lie within the engine's range but have no text of their own, so
// they give the same undefined text in both languages. The outer edges are 101 and 702: their
// neighbours 100 and 703 go to the PKI core.
TEST(ErrReason, EngineTextsFollowTheMachineLanguage) {
  struct Case {
    int code;
    const char* english;
    const char* korean;  // UTF-8; the export answers in the code page
  } const cases[] = {
      {0, "No Error", "No Error"},
      {502, "incorrect password!", "잘못된 비밀번호가 3 회이상 입력되었습니다."},
      {101, "[Verifying signature failure]\nSigned Data Parsing Error : cannot find signer cert",
       "[서명검증 실패]\n서명된 메일에서 서명자의 인증서를 찾을 수 없습니다."},
      {205, "Fail to decrypt for unknown error reason.", "알수 없는 에러가 발생하여 복호화에 실패했습니다."},
      {303, "Invalid cert format!", "인증서의 형식이 올바르지 않습니다."},
      {401, "Invalid cert format!", "인증서의 형식이 올바르지 않습니다."},
      {514, "mime parsing error!", "수신된 메세지에 오류가 있습니다."},
      {701, "selected an invalid certificate.<br><br>another certificate Select  or  please check the certificate's "
            "validity period.",
       "잘못된 인증서를 선택하였습니다. <br><br>다른 인증서를 선택하거나 해당 인증서의 유효기간을 확인 해주세요."},
      {702, "UnDefined Error Reason", "UnDefined Error Reason"},
      {300, "UnDefined Error Reason", "UnDefined Error Reason"},  // between the blocks
      {104, "UnDefined Error Reason", "UnDefined Error Reason"},
      {515, "UnDefined Error Reason", "UnDefined Error Reason"},
  };
  for (LANGID lang : {LANGID(1033), LANGID(1042)}) {
    nimbra::test::MachineSpec spec;
    spec.language = lang;
    // Made inside the loop once the language is set, so each language runs on its own machine and
    // the first is gone before the second starts.
    ScratchMachine machine(spec);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << lang << " " << c.code);
      EXPECT_EQ(ErrText(c.code), lang == 1042 ? plat::Utf8ToAnsi(c.korean) : std::string(c.english));
    }
    // Outside the engine's range the PKI core answers.
    for (int code : {-711, 100, 703, 6002})
      EXPECT_EQ(ErrText(code), KTO_GetErrReason(code, 0)) << code;
  }
}

// Signed, detached, enveloped and plain messages as openssl smime writes them.
class CheckSigned : public testing::Test {
 protected:
  // Runs once for the suite, so the tests share one RSA key and certificate instead of generating
  // a pair each.
  static void SetUpTestSuite() {
    dir_ = new nimbra::test::TempDir;
    auto d = dir_->path();
    { std::ofstream(d / "msg.txt") << "Content-Type: text/plain\r\n\r\nhello signed world\r\n"; }
    // The message file is complete by now, because its stream closed at the end of its own block.
    // -nodes leaves the key unencrypted, so no later signing call asks for a password.
    ASSERT_EQ(nimbra::test::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                        (d / "k.pem").string(), "-out", (d / "c.pem").string(), "-subj", "/CN=mail",
                                        "-days", "2"}),
              0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // No -out is passed, so openssl writes the message to standard output and it comes back in
  // `out`. The extra arguments keep their order, which -encrypt needs because the recipient's
  // certificate comes last.
  static std::string Smime(std::vector<std::string> args) {
    auto d = dir_->path();
    std::vector<std::string> all = {"openssl", "smime", "-in", (d / "msg.txt").string()};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(nimbra::test::RunProgram(all, &out), 0);
    return out;
  }
  static std::string Cert() { return (dir_->path() / "c.pem").string(); }
  static std::string Key() { return (dir_->path() / "k.pem").string(); }
  static inline nimbra::test::TempDir* dir_ = nullptr;
};

TEST_F(CheckSigned, SignedDataGivesItsBodyOthersNothing) {
  // -nodetach puts the text inside the signature, giving one application/pkcs7-mime entity instead
  // of multipart/signed.
  std::string opaque = Smime({"-sign", "-nodetach", "-signer", Cert(), "-inkey", Key()});
  KTO_BIN out{};
  ASSERT_EQ(qmjSMIME_CheckSigned(nullptr, opaque.c_str(), &out), 1);
  // After these two lines, blank + 2 is the first body byte for either line ending. With "A:
  // b\r\n\r\nMI" the search gives 4, adding 2 gives 6, and the body starts at 8.
  size_t blank = opaque.find("\n\n");
  if (blank == std::string::npos) blank = opaque.find("\r\n\r\n") + 2;
  // CRs are dropped from the expectation, so the body must come back with plain LF line ends
  // whichever form openssl wrote.
  std::string want;
  for (char c : opaque.substr(blank + 2))
    if (c != '\r') want += c;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.length), want);
  qmjSMIME_free(out.data);

  const std::string others[] = {
      Smime({"-sign", "-signer", Cert(), "-inkey", Key()}),  // multipart/signed
      Smime({"-encrypt", "-aes256", Cert()}),
      "Content-Type: text/plain\n\nplain\n",
  };
  for (const auto& text : others) {
    // A length of 7 and the address 0x1 are markers that are never dereferenced. A return of 0
    // must leave the caller's struct exactly as it was.
    KTO_BIN untouched{7, reinterpret_cast<unsigned char*>(0x1)};
    EXPECT_EQ(qmjSMIME_CheckSigned(nullptr, text.c_str(), &untouched), 0) << text.substr(0, 200);
    EXPECT_EQ(untouched.length, 7u);
    EXPECT_EQ(untouched.data, reinterpret_cast<unsigned char*>(0x1));
  }
}

// The same openssl messages as trees: the detached signature splits into the
// signed entity and the signature, the envelope is one part of Base64 DER.
TEST_F(CheckSigned, OpensslMessagesParseIntoTheirParts) {
  qmj::CMimeEntity detached;
  detached.ParseTree(Smime({"-sign", "-signer", Cert(), "-inkey", Key()}).c_str());
  EXPECT_EQ(qmj::ClassifyContentType(detached), SIGNED_DETACHED);
  ASSERT_EQ(detached.parts.size(), 2u);
  EXPECT_EQ(detached.parts[0].GetFieldValue("Content-Type"), "text/plain");
  // The first LF is the message's own CR LF; the second is the line break openssl writes before
  // the boundary, which stays in the body.
  EXPECT_EQ(detached.parts[0].body, "hello signed world\n\n");
  const qmj::CMimeEntity& sig = detached.parts[1];
  // Field names are looked up without regard to case, and the value comes without its parameters.
  // Those are read separately through GetParameter, which returns them unquoted.
  EXPECT_EQ(sig.GetFieldValue("content-type"), "application/x-pkcs7-signature");
  EXPECT_EQ(sig.GetField("Content-Type").GetParameter("name"), "smime.p7s");

  qmj::CMimeEntity enveloped;
  enveloped.ParseTree(Smime({"-encrypt", "-aes256", Cert()}).c_str());
  EXPECT_EQ(qmj::ClassifyContentType(enveloped), ENVELOPED);
  EXPECT_TRUE(enveloped.parts.empty());
  // Base64 yields at most 3 bytes for 4 characters, so a buffer as long as the text is enough. `n`
  // receives the true length; `der` itself keeps its zero tail.
  std::string der(enveloped.body.size(), '\0');
  uint32_t n = 0;
  ASSERT_EQ(qmj::MimeBase64Decode(reinterpret_cast<const uint8_t*>(enveloped.body.data()), enveloped.body.size(),
                                  reinterpret_cast<uint8_t*>(der.data()), der.size(), &n),
            0);
  ASSERT_GT(n, 100u);
  EXPECT_EQ(uint8_t(der[0]), 0x30);  // a DER sequence
}

}  // namespace
