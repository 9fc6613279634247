// What the security details take from the S/MIME object: the flags by the
// mail's kind, the signer's and recipient's certificates and verdicts, the
// algorithm texts, and where the button and the script differ.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine.h"
#include "machine_fixture.h"
#include "paths.h"
#include "secure_details.h"
#include "test_pki.h"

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
      {"signed, from the button", SIGNED, false, kGood, kNone, DetailsFrom::Button, 0x10, true, "Yes", "", ""},
      {"signed, from the script", SIGNED, false, kGood, kNone, DetailsFrom::Script, 0x10, true, "", "", ""},
      {"signed by an unreadable certificate", SIGNED, false, kJunk, kNone, DetailsFrom::Button, 0x10, true, "Yes", "",
       ""},
      {"signed and opened with a key", SIGNED | ENVELOPED, true, kGood, kNone, DetailsFrom::Button, 0x1010, true, "Yes",
       "kek", "enc"},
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
    EXPECT_EQ(d.verifyText, r.verify);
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

}  // namespace
