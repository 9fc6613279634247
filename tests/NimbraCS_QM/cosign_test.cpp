// Co-signing: a SignedData made by openssl gets the user's signature as a
// second signer that openssl accepts, from hex of the ContentInfo or of the
// bare SignedData; a tampered one is refused before any dialog.
#include "sign_fixture.h"

namespace {

using namespace signtest;

// The value of a DER TLV at pos (its header skipped): [start, end).
std::pair<size_t, size_t> Value(const std::string& der, size_t pos) {
  size_t at = pos + 1;
  size_t len = static_cast<unsigned char>(der[at++]);
  if (len & 0x80) {
    size_t n = len & 0x7f;
    len = 0;
    while (n--) len = (len << 8) | static_cast<unsigned char>(der[at++]);
  }
  return {at, at + len};
}
// The SignedData inside a ContentInfo.
std::string BareSignedData(const std::string& contentInfo) {
  auto outer = Value(contentInfo, 0);
  auto oid = Value(contentInfo, outer.first);
  auto wrapped = Value(contentInfo, oid.second);
  return contentInfo.substr(wrapped.first, wrapped.second - wrapped.first);
}

class CoSign : public SignFixture {
 protected:
  const std::string text_ = "contract of 2026-12-15";
  Signer first_;

  void SetUp() override {
    SignFixture::SetUp();
    PlaceFakeDialogs();
    first_ = MakeSigner("/C=KR/O=Sign Test/OU=people/CN=first signer");
  }
  // openssl's SignedData of the text by the first signer (DER ContentInfo),
  // the text inside or beside it.
  std::string OpensslSigned(bool detached = false) { return OpensslSigned(text_, detached); }
  std::string OpensslSigned(const std::string& text, bool detached) {
    WriteBytes(dir_.path() / "text.txt", text);
    fs::path out = dir_.path() / "first.der";
    std::vector<std::string> args{"openssl", "cms", "-sign", "-binary", "-in", (dir_.path() / "text.txt").string(),
                                  "-signer", first_.cert.cert_pem.string(), "-inkey", first_.cert.key_pem.string(),
                                  "-outform", "DER", "-out", out.string()};
    if (!detached) args.push_back("-nodetach");
    EXPECT_EQ(0, nimbra::test::RunProgram(args));
    return ReadText(out);
  }
  int Add(const std::string& der, int option, blocktest::Out& out) {
    const std::string hex = blocktest::Hex(der);
    return QV_SignDataAdd(s_.get(), gate_.c_str(), "", hex.c_str(), option, "Co-sign", 3, &out.p, &out.n);
  }
  // How many signer certificates openssl's verification of der reports (-1
  // when it fails); a detached der is checked against the text.
  int VerifiedSigners(const std::string& der, bool detached = false) {
    WriteBytes(dir_.path() / "two.der", der);
    fs::path signers = dir_.path() / "signers.pem";
    fs::remove(signers);
    std::vector<std::string> args{"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                  (dir_.path() / "two.der").string(), "-CAfile", ca_->cert().cert_pem.string(),
                                  "-purpose", "any", "-signer", signers.string(), "-out",
                                  (dir_.path() / "two.out").string()};
    if (detached) {
      args.push_back("-content");
      args.push_back((dir_.path() / "text.txt").string());
    }
    if (nimbra::test::RunProgram(args) != 0) return -1;
    std::string pem = ReadText(signers);
    int n = 0;
    for (size_t at = 0; (at = pem.find("BEGIN CERTIFICATE", at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(text_, ReadText(dir_.path() / "two.out"));
    return n;
  }
};

TEST_F(CoSign, ASecondSignerJoinsEitherForm) {
  const std::string contentInfo = OpensslSigned();
  ASSERT_FALSE(contentInfo.empty());
  for (const std::string& given : {contentInfo, BareSignedData(contentInfo)}) {
    for (int option : {0, 0x100, 0x1}) {
      SCOPED_TRACE(std::to_string(given.size()) + " " + std::to_string(option));
      Choose(0, SoftwareRecord(signer_), 0);
      blocktest::Out out;
      ASSERT_EQ(0, Add(given, option, out)) << ErrMsg();
      std::string body(out.p, size_t(out.n));
      std::string der = (option & 0x100) ? Unbase64(body, dir_.path()) : Unhex(body);
      if (der[0] == '\x30' && der.find("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02") > 8) der = WrapSignedData(der);
      EXPECT_EQ(2, VerifiedSigners(der));
    }
  }
  // The confirmation listed the first signer and the content.
  auto shown = Logged("ZRGUI_SignAdd_Info");
  ASSERT_EQ(2u, shown.size());
  EXPECT_EQ("1", shown[0][3]);
}

TEST_F(CoSign, ADetachedSignedDataGetsASecondSignerOverItsContent) {
  // The page co-signs with the sign-option word 2 (34 with 0x200): no signed
  // attributes asked for, and no content in the message to sign.
  const std::string detached = OpensslSigned(true);
  ASSERT_FALSE(detached.empty());
  for (int option : {0, 0x200}) {
    SCOPED_TRACE(option);
    Choose(0, SoftwareRecord(signer_), 0);
    blocktest::Out out;
    ASSERT_EQ(0, Add(detached, option, out)) << ErrMsg();
    std::string der = Unhex(std::string(out.p, size_t(out.n)));
    if (der.find("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02") > 8) der = WrapSignedData(der);
    EXPECT_EQ(2, VerifiedSigners(der, true));
  }
}

TEST_F(CoSign, ContentChangedAfterTheFirstSignerSignedIsRefusedBeforeAnyDialog) {
  std::string der = OpensslSigned();
  size_t at = der.find(text_);
  ASSERT_NE(std::string::npos, at);
  der[at] ^= 0x20;
  // With the confirmation the page hears it was not confirmed; without it,
  // that no signature was made. Neither shows a dialog.
  for (auto [option, code] : {std::pair{0x1, -1320}, {0, -1300}, {0x100, -1300}}) {
    SCOPED_TRACE(option);
    fs::remove(log_);
    Choose(0, SoftwareRecord(signer_), 0);
    blocktest::Out out;
    EXPECT_EQ(-1, Add(der, option, out));
    EXPECT_EQ(code, LastCode());
    EXPECT_EQ(nullptr, out.p);
    EXPECT_TRUE(Logged("ZRGUI_SignAdd_Info").empty());
    EXPECT_TRUE(Logged("ZRGUI_Select_Cert_SignEx").empty());
    EXPECT_TRUE(Notices().empty());
  }
}

TEST_F(CoSign, ContentTheConfirmationCannotShowWholeIsNotConfirmed) {
  // The dialog's text ends at the NUL: shown "Pay 10 won to A", the
  // signature would cover the rest too.
  const std::string text("Pay 10 won to A\0and 1,000,000 won to B", 39);
  const std::string der = OpensslSigned(text, false);
  ASSERT_FALSE(der.empty());
  Choose(0, SoftwareRecord(signer_), 0);
  blocktest::Out out;
  EXPECT_EQ(-1, Add(der, 0x1, out));
  EXPECT_EQ(-1320, LastCode());
  EXPECT_EQ(nullptr, out.p);
  EXPECT_TRUE(Logged("ZRGUI_SignAdd_Info").empty());
  EXPECT_TRUE(Logged("ZRGUI_Select_Cert_SignEx").empty());
  // Without the confirmation nothing is shown, so such content is co-signed.
  Choose(0, SoftwareRecord(signer_), 0);
  blocktest::Out plain;
  ASSERT_EQ(0, Add(der, 0, plain)) << ErrMsg();
}

// A co-signer whose key belongs to another certificate joins no signature:
// embedded or detached, hex or Base64, nothing comes back (42033).
TEST_F(CoSign, AKeyOfAnotherCertificateIsRefusedBeforeAnyOutput) {
  for (bool detached : {false, true}) {
    const std::string der = OpensslSigned(detached);
    ASSERT_FALSE(der.empty());
    for (int option : {0, 0x100}) {
      SCOPED_TRACE(std::to_string(detached) + " " + std::to_string(option));
      Choose(0, SoftwareRecord({signer_.cert, first_.keyDer}), 0);
      blocktest::Out out;
      EXPECT_EQ(-1, Add(der, option, out));
      EXPECT_EQ(nullptr, out.p);
      EXPECT_EQ(0, out.n);
      EXPECT_NE(std::string::npos, ErrMsg().find("42033")) << ErrMsg();
    }
  }
}

TEST_F(CoSign, TheDialogGetsTheSignedTextAndEndsThePromptAtOnce) {
  const std::string der = OpensslSigned();
  Choose(-2);
  blocktest::Out out;
  EXPECT_EQ(-1, Add(der, 0x2 | 0x800 | 0x8000 | 0x20000, out));
  EXPECT_EQ(128, LastCode());
  auto calls = Logged("ZRGUI_Select_Cert_SignEx");
  ASSERT_EQ(1u, calls.size());
  const auto& a = calls[0];
  ASSERT_EQ(33u, a.size());
  EXPECT_EQ("(null)", a[6]);  // no serial filter
  EXPECT_EQ("1", a[7]);
  EXPECT_EQ("0", a[8]);
  EXPECT_EQ("0", a[18]);
  EXPECT_EQ(blocktest::Hex(der), a[29]);
  EXPECT_EQ("1", a[30]);
  EXPECT_EQ("2", a[32]);
  ASSERT_TRUE(tvn_->WaitFor({{"channel", "window"}, {"msg", "1099"}}));
  EXPECT_EQ((std::vector<std::string>{"1098", "1099"}), Notices());
}

}  // namespace
