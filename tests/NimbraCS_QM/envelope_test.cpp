// Envelopes both ways against `openssl cms` (SEED), the detached and the
// key-reuse forms through the toolkit's detached opening, and the page's
// failure codes; the key choice through the dialogs library's double.
#include <oskel/cms.h>
#include <oskel/envelope.h>
#include <plat/test_operator.h>

#include "qv_common/errors.h"
#include "sign_fixture.h"

namespace {

using namespace signtest;

std::vector<std::string> Split(const std::string& text, const std::string& by) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = text.find(by, start)) != std::string::npos; start = at + by.size())
    out.push_back(text.substr(start, at - start));
  out.push_back(text.substr(start));
  return out;
}

class Envelope : public SignFixture {
 protected:
  Signer second_;
  void SetUp() override {
    SignFixture::SetUp();
    PlaceFakeDialogs();
    second_ = MakeSigner("/C=KR/O=Sign Test/OU=people/CN=signer two");
  }
  std::string Pem(const Signer& s) { return ReadText(s.cert.cert_pem); }
  int Envelop(const std::string& plain, int option, const std::string& pems, blocktest::Out& out) {
    return QV_EnvelopData(s_.get(), gate_.c_str(), "", plain.c_str(), option, "", pems.c_str(), "", 0, "", 3, &out.p,
                          &out.n);
  }
  std::string Run(std::vector<std::string> args) {
    std::string out;
    return nimbra::test::RunProgram(args, &out) == 0 ? out : std::string("<openssl failed>");
  }
  // The SEED-CBC key's IV as the toolkit derives it: the first 16 bytes of its SHA-256.
  std::string IvOf(const std::string& key) {
    WriteBytes(dir_.path() / "k.bin", key);
    std::string line = Run({"openssl", "dgst", "-sha256", "-r", (dir_.path() / "k.bin").string()});
    return line.substr(0, 32);
  }
  std::string Seed(bool decrypt, const std::string& in, const std::string& key) {
    WriteBytes(dir_.path() / "seed.in", in);
    return Run({"openssl", "enc", decrypt ? "-d" : "-e", "-seed-cbc", "-provider", "legacy", "-provider", "default",
                "-K", blocktest::Hex(key), "-iv", IvOf(key), "-in", (dir_.path() / "seed.in").string()});
  }
  // openssl's opening of detached pieces: the key unwrapped with OAEP, then the content.
  std::string OpensslOpenDetached(const std::string& content, const std::string& wrapped, const Signer& s) {
    WriteBytes(dir_.path() / "wrapped.bin", wrapped);
    const std::string key = Run({"openssl", "pkeyutl", "-decrypt", "-inkey", s.cert.key_pem.string(), "-pkeyopt",
                                 "rsa_padding_mode:oaep", "-in", (dir_.path() / "wrapped.bin").string()});
    if (key.size() != 16) return "<key not unwrapped>";
    return Seed(true, content, key);
  }
};

TEST_F(Envelope, OpensslOpensOurEnvelopeForEachRecipient) {
  const std::string plain = "salary statement 2026";
  blocktest::Out hex, b64;
  ASSERT_EQ(0, Envelop(plain, 0x40, Pem(signer_) + ";" + Pem(second_), hex)) << ErrMsg();
  const std::string text(hex.p, size_t(hex.n));
  EXPECT_EQ(std::string::npos, text.find_first_not_of("0123456789abcdef"));
  EXPECT_EQ(plain, CmsDecrypt(Unhex(text), signer_));
  EXPECT_EQ(plain, CmsDecrypt(Unhex(text), second_));

  ASSERT_EQ(0, Envelop(plain, 0x40 | 0x400, Pem(signer_), b64));
  EXPECT_EQ(plain, CmsDecrypt(Unbase64(std::string(b64.p, size_t(b64.n)), dir_.path()), signer_));
}

TEST_F(Envelope, APasswordEnvelopeOpensWithItsPassword) {
  const std::string plain = "for your eyes only";
  blocktest::Out hex;
  ASSERT_EQ(0, QV_EnvelopData(s_.get(), gate_.c_str(), "", plain.c_str(), 0, "pass-Word1", "", "", 0, "", 3, &hex.p,
                              &hex.n))
      << ErrMsg();
  void* out = nullptr;
  int outLen = -7;
  ASSERT_EQ(0, QV_DeEnvelopData(s_.get(), gate_.c_str(), "", hex.p, 0, "pass-Word1", "", 3, &out, &outLen))
      << ErrMsg();
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(plain, std::string(static_cast<char*>(out), size_t(outLen)));
  EXPECT_EQ('\0', static_cast<char*>(out)[outLen]);
  QV_Free(out);

  out = nullptr;
  EXPECT_EQ(-1, QV_DeEnvelopData(s_.get(), gate_.c_str(), "", hex.p, 0, "wrong", "", 3, &out, &outLen));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0, outLen);
  EXPECT_EQ(-1602, LastCode());
  EXPECT_EQ(0, ErrMsg().rfind("[Error Code] ", 0)) << ErrMsg();
}

TEST_F(Envelope, TheDetachedFormKeepsContentAndKeysApart) {
  const std::string plain = "detached; but whole;;; even with separators";
  blocktest::Out pieces, hex;
  ASSERT_EQ(0, Envelop(plain, 0x40 | 0x800 | 0x400, Pem(signer_) + ";" + Pem(second_), pieces)) << ErrMsg();
  const auto parts = Split(std::string(pieces.p, size_t(pieces.n)), "|");
  ASSERT_EQ(3u, parts.size()) << "the encrypted content and two recipients' keys";
  const std::string content = Unbase64(parts[0], dir_.path());
  const std::string wrapped = Unbase64(parts[1], dir_.path());
  EXPECT_EQ(plain, OpensslOpenDetached(content, wrapped, signer_));
  EXPECT_EQ(plain, OpensslOpenDetached(content, Unbase64(parts[2], dir_.path()), second_));

  ASSERT_EQ(0, Envelop(plain, 0x40 | 0x800, Pem(signer_), hex));
  const std::string bytes = Unhex(std::string(hex.p, size_t(hex.n)));
  // The wrapped key is as long as the signer's modulus; its first byte may
  // itself be a ';', so the separator is found by that length, not searched.
  ASSERT_GT(bytes.size(), wrapped.size() + 3);
  const size_t last = bytes.size() - wrapped.size() - 3;
  ASSERT_EQ(";;;", bytes.substr(last, 3));
  EXPECT_EQ(plain, OpensslOpenDetached(bytes.substr(0, last), bytes.substr(last + 3), signer_));
}

TEST_F(Envelope, TheDetachedOpeningTakesAKeyWrappedForTheChosenCertificate) {
  const std::string key = "0123456789abcdef", plain = "opened apart";
  WriteBytes(dir_.path() / "key.bin", key);
  const std::string wrapped = Run({"openssl", "pkeyutl", "-encrypt", "-certin", "-inkey",
                                   signer_.cert.cert_pem.string(), "-in", (dir_.path() / "key.bin").string()});
  const std::string content = Seed(false, plain, key);
  const std::string keyB64 = Base64(wrapped), contentB64 = Base64(content);
  Choose(0, SoftwareRecord(signer_), 0);
  void* out = nullptr;
  int outLen = 0;
  ASSERT_EQ(0, QV_DeEnvelopDataDetached(s_.get(), gate_.c_str(), "", keyB64.c_str(), contentB64.c_str(), 0, 0, 3,
                                        &out, &outLen));
  EXPECT_EQ(plain, std::string(static_cast<char*>(out), size_t(outLen)));
  EXPECT_EQ('\0', static_cast<char*>(out)[outLen]);
  QV_Free(out);
  EXPECT_TRUE(Notices().empty()) << "no prompt notices";
}

TEST_F(Envelope, TheKeyReuseFormEncryptsUnderTheKeptContentKey) {
  blocktest::Out first;
  ASSERT_EQ(0, Envelop("first message", 0x40 | 0x800 | 0x400, Pem(signer_), first));
  const auto parts = Split(std::string(first.p, size_t(first.n)), "|");
  ASSERT_EQ(2u, parts.size());
  ASSERT_EQ(0, QV_SetEnvelopKey(parts[1].c_str()));
  EXPECT_EQ(-1, QV_SetEnvelopKey("!!! not Base64"));

  Choose(0, SoftwareRecord(signer_), 0);
  blocktest::Out again;
  ASSERT_EQ(0, Envelop("second message", 0x1000 | 0x400, "", again)) << ErrMsg();
  const std::string content = Unbase64(std::string(again.p, size_t(again.n)), dir_.path());
  EXPECT_EQ("second message", OpensslOpenDetached(content, Unbase64(parts[1], dir_.path()), signer_));

  // A blob the chosen key cannot open fails the form.
  ASSERT_EQ(0, QV_SetEnvelopKey("AAAA"));
  Choose(0, SoftwareRecord(signer_), 0);
  blocktest::Out none;
  EXPECT_EQ(-1, Envelop("third", 0x1000, "", none));
  EXPECT_EQ(-1602, LastCode());
  EXPECT_EQ(nullptr, none.p);
}

TEST_F(Envelope, AKeyBlobFromThePageOpensUnderTheChosenKeyBehindOnePrompt) {
  const std::string key = "fedcba9876543210";
  WriteBytes(dir_.path() / "key.bin", key);
  const std::string wrapped =
      Run({"openssl", "pkeyutl", "-encrypt", "-certin", "-inkey", signer_.cert.cert_pem.string(), "-pkeyopt",
           "rsa_padding_mode:oaep", "-in", (dir_.path() / "key.bin").string()});
  ASSERT_EQ(0, QV_SetEnvelopKey(Base64(wrapped).c_str()));
  Choose(0, SoftwareRecord(signer_), 0);
  blocktest::Out hex;
  ASSERT_EQ(0, Envelop("under the page's key", 0x1000, "", hex)) << ErrMsg();
  EXPECT_EQ("under the page's key", Seed(true, Unhex(std::string(hex.p, size_t(hex.n))), key));
  ASSERT_TRUE(tvn_->WaitFor({{"channel", "window"}, {"msg", "1099"}}));
  EXPECT_EQ((std::vector<std::string>{"1098", "1099"}), Notices());
  auto calls = Logged("ZRGUI_Select_Cert_SignEx");
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("1", calls[0].back()) << "the last option is 2 only with 0x800";
}

TEST_F(Envelope, RecipientFailuresHaveTheirCodes) {
  struct Case {
    const char* name;
    int option;
    std::string pems;
    int code;
  } cases[] = {
      {"no cached server certificate", 0x100, "", -1703},
      {"a recipient that is not PEM", 0x40, "-----BEGIN CERTIFICATE-----\n@@@\n", -1603},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blocktest::Out out;
    EXPECT_EQ(-1, Envelop("x", c.option, c.pems, out));
    EXPECT_EQ(c.code, LastCode());
    EXPECT_EQ(nullptr, out.p);
  }
}

// A page's envelope for forty recipients with 32-byte serials: their serial
// text (2,599 bytes) is the utility's to list, and the opening reaches the
// certificate choice (cancelled by the dialogs' double) with this process
// whole, as one for a single recipient does (the sanitizers watch the buffer).
TEST_F(Envelope, AnEnvelopeForManyRecipientsOverrunsNothing) {
  nimbra::test::IssueOptions longSerial;
  longSerial.serial = "7f" + std::string(62, 'b');
  const auto many = ca_->Issue("/C=KR/O=Sign Test/OU=people/CN=many", longSerial);
  ASSERT_FALSE(many.der.empty()) << ca_->error();
  // The key choice holds no certificate of the envelope's: the test answers
  // its dialogs at once instead of leaving them to the headless time limit.
  // Whether they show is not what this case checks: the process's own
  // dialogs library shows them, the double an earlier case of the program
  // may have left loaded answers without a window.
  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  // Its notice: no certificate of the envelope's serial on the medium.
  op.OnAnyBox([](plat::testop::Win& w) { w.Click(IDOK); })
      .Optional("the key choice's notice shows only with the real dialogs library")
      .ExpectBox(qvcs::TextOf(20129));
  op.On([](plat::testop::Win& w) { return w.TemplateId() == 3016 || w.TemplateId() == 3012; },
        [](plat::testop::Win& w) { w.Click(1017); }, 0)
      .Optional("the key choice shows only with the real dialogs library");
  for (int recipients : {1, 40}) {
    SCOPED_TRACE(recipients);
    std::string pems = ReadText(many.cert_pem);
    for (int i = 1; i < recipients; ++i) pems += ";" + ReadText(many.cert_pem);
    blocktest::Out hex;
    ASSERT_EQ(0, Envelop("for many", 0x40, pems, hex)) << ErrMsg();
    void* out = nullptr;
    int outLen = -7;
    EXPECT_EQ(-1, QV_DeEnvelopData(s_.get(), gate_.c_str(), "", hex.p, 0, "", "", 3, &out, &outLen));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, outLen);
    EXPECT_EQ(-1601, LastCode()) << ErrMsg();
  }
}

TEST_F(Envelope, DetachedOpeningOfBadBase64StoresNoError) {
  QV_SetErrorCodeMsg(s_.get(), 0, -1201, nullptr);
  Choose(0, SoftwareRecord(signer_), 0);
  void* out = nullptr;
  int outLen = 0;
  EXPECT_EQ(-1, QV_DeEnvelopDataDetached(s_.get(), gate_.c_str(), "", "@@@", "@@@", 0, 0, 3, &out, &outLen));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(-1201, LastCode());
}

}  // namespace
