// The sign core with a software key: every result form checked by openssl,
// the prompt notices, the dialog's results and its argument list position by
// position (through the dialogs library's double).
#include "sign_fixture.h"

namespace {

using namespace signtest;

// Runs QV_SignData and QV_SignDataEx against the double of the dialogs library. A test sets the
// dialog's answer first, with Choose or an environment variable, then makes the call, then reads
// back through Logged and Notices what the dialog and the session manager received.
class SignCore : public SignFixture {
 protected:
  void SetUp() override {
    SignFixture::SetUp();
    PlaceFakeDialogs();
  }
  // QV_SignData of text with the software signer chosen in the dialog.
  int Sign(const std::string& text, int option, blocktest::Out& out, QVSignExData* extra = nullptr) {
    // The answer has to be in place before the call, because the dialog is asked inside
    // QV_SignData. Result 0 with the signer's record stands for a user who picked this
    // certificate.
    Choose(0, SoftwareRecord(signer_), 0);
    return QV_SignData(s_.get(), gate_.c_str(), "", "", 0, text.c_str(), "", option, "", 3, extra, &out.p, &out.n);
  }
};

TEST_F(SignCore, EveryResultFormIsASignatureOpensslAccepts) {
  const std::string text = "transfer 1,000 to account 42";
  // The flags combine: 0x100 turns hex into Base64, 0x10000 gives the inner form and 0x800000
  // gives PKCS #1. So 0x810100 is expected as PKCS #1 in Base64, and 0x1000100 as Base64 CMS
  // followed by the extras.
  struct Case {
    int option;
    enum { Cms, Inner, Pkcs1 } form;
    bool base64, extras;
  } cases[] = {
      {0, Case::Cms, false, false},
      {0x100, Case::Cms, true, false},
      {0x10000, Case::Inner, false, false},
      {0x10100, Case::Inner, true, false},
      {0x800000, Case::Pkcs1, false, false},
      {0x810100, Case::Pkcs1, true, false},  // 0x10000 is dropped for PKCS #1
      {0x1000100, Case::Cms, true, true},
      {0x1000000, Case::Cms, false, false},  // the extras come only with Base64
      {0x200, Case::Cms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    blocktest::Out out;
    ASSERT_EQ(0, Sign(text, c.option, out)) << ErrMsg();
    ASSERT_NE(nullptr, out.p);
    std::string body(out.p, size_t(out.n));
    // The result is text ending in a NUL that the returned length does not count.
    EXPECT_EQ(strlen(out.p), size_t(out.n));
    std::string tail;
    if (c.extras) {
      // Base64 has no '|' in its alphabet, so the first bar ends the signature. The tail keeps
      // that bar as its first character.
      size_t bar = body.find('|');
      ASSERT_NE(std::string::npos, bar);
      tail = body.substr(bar);
      body.resize(bar);
    }
    std::string der;
    if (c.base64) {
      der = Unbase64(body, dir_.path());
    } else {
      // Hex output is lower case only, and the length check below rules out an odd or undecoded
      // digit.
      EXPECT_EQ(std::string::npos, body.find_first_not_of("0123456789abcdef"));
      der = Unhex(body);
      EXPECT_EQ(body.size(), 2 * der.size());
    }
    // A bare PKCS #1 signature carries neither text nor certificate, so both are handed to the
    // verifier. The CMS forms carry the text, which CmsVerify returns for comparison.
    if (c.form == Case::Pkcs1) {
      EXPECT_TRUE(Pkcs1Verify(der, text, signer_));
    } else {
      EXPECT_EQ(text, CmsVerify(c.form == Case::Inner ? WrapSignedData(der) : der));
    }
    if (c.extras) {
      // "|" subject "|" serial "|" PEM
      size_t second = tail.find('|', 1), third = tail.find('|', second + 1);
      // The search for the second bar starts at 1 to step over the leading one. With "|ab|01|PEM",
      // second is 3 and third is 6, so the subject is "ab" and the serial "01".
      ASSERT_NE(std::string::npos, third);
      EXPECT_NE(std::string::npos, tail.substr(1, second - 1).find("signer one"));
      EXPECT_FALSE(tail.substr(second + 1, third - second - 1).empty());
      EXPECT_NE(std::string::npos, tail.find("-----BEGIN CERTIFICATE-----"));
      // The BEGIN line is 27 characters plus a newline, so offset 28 is the first Base64 character
      // of the certificate. Forty characters stay within its first 64-character line and tie the
      // PEM to this signer.
      EXPECT_NE(std::string::npos, tail.find(signer_.cert.pem.substr(28, 40)));
    }
  }
}

TEST_F(SignCore, TheSessionManagerSeesTwoBeginsAndOneEnd) {
  blocktest::Out out;
  ASSERT_EQ(0, Sign("abc", 0, out)) << ErrMsg();
  // Notices reach the session manager's side on their own time. The end notice is the last one
  // sent, so waiting for it keeps the list below from being read too early.
  ASSERT_TRUE(tvn_->WaitFor({{"channel", "window"}, {"msg", "1099"}}));
  EXPECT_EQ((std::vector<std::string>{"1098", "1098", "1099"}), Notices());
}

TEST_F(SignCore, ACancelledConfirmationEndsBeforeTheSessionManagerHearsAnything) {
  // Option 0x1 brings up the confirmation, and the double answers it with 0, a cancel.
  Env("NIMBRA_FAKE_ZRGUI_Sign_Info", "0");
  blocktest::Out out;
  EXPECT_EQ(-1, QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "abc", "", 0x1, "Title", 3, nullptr, &out.p, &out.n));
  EXPECT_EQ(-1320, LastCode());
  EXPECT_EQ(nullptr, out.p);
  EXPECT_EQ(0, out.n);
  EXPECT_TRUE(KeyRequests().empty());
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(Logged("ZRGUI_Select_Cert_SignEx").empty());
  ASSERT_EQ(1u, Logged("ZRGUI_Sign_Info").size());
}

// The page gives bytes and a count: a count below zero, or bytes missing
// behind a count, is refused with the argument error before any notice or dialog.
TEST_F(SignCore, ALengthThatNamesNoBytesIsRefusedBeforeAnyNotice) {
  const unsigned char text[] = "abc";
  struct Case {
    const unsigned char* plain;
    int length;
  };
  // The lowest int is spelled -2147483647 - 1 because 2147483648 does not fit an int literal. The
  // null pointer is paired with a positive count, so each case breaks just one condition.
  for (const Case& c : {Case{text, -1}, Case{text, -2147483647 - 1}, Case{nullptr, 3}}) {
    SCOPED_TRACE(c.length);
    blocktest::Out out;
    EXPECT_EQ(-1, QV_SignDataEx(s_.get(), gate_.c_str(), "", "", 0, c.plain, c.length, "", 0, "Title", 3, nullptr,
                                "abc", &out.p, &out.n));
    EXPECT_EQ(-851, LastCode());
    EXPECT_EQ(nullptr, out.p);
    EXPECT_EQ(0, out.n);
  }
  EXPECT_TRUE(KeyRequests().empty());
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(Logged("ZRGUI_Select_Cert_SignEx").empty());
}

TEST_F(SignCore, EachDialogResultBecomesItsErrorAndEndsThePrompt) {
  // Every code differs from the others, so an error left over from the previous case cannot pass
  // for the current one. The "7" looked for with -2 is the 7 passed to QV_SignData below.
  struct Case {
    int result, code;
    const char* text;  // a piece of the message
  } cases[] = {
      {-1, -1201, nullptr}, {-2, 128, "7"},     {-3, 107, nullptr},   {-4, -2013, nullptr},
      {-5, -2014, nullptr}, {-6, -1701, nullptr}, {-7, -2200, "DialogBox API failed"}, {-8, -2016, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    Choose(c.result);
    blocktest::Out out;
    EXPECT_EQ(-1, QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "abc", "", 0, "", 7, nullptr, &out.p, &out.n));
    EXPECT_EQ(c.code, LastCode());
    EXPECT_EQ(nullptr, out.p);
    EXPECT_EQ(0, out.n);
    if (c.text) {
      EXPECT_NE(std::string::npos, ErrMsg().find(c.text)) << ErrMsg();
    }
  }
  ASSERT_TRUE(tvn_->WaitFor({{"channel", "window"}, {"msg", "1099"}}));
  auto n = Notices();
  // Eight dialog results at three notices each, two begins and one end, make 24: a failed dialog
  // is bracketed just like a successful signature.
  EXPECT_EQ(24u, n.size());
  EXPECT_EQ("1099", n.back());
}

// The dialog's arguments as the double logged them (word 0 is its name).
TEST_F(SignCore, TheSignDialogGetsItsArgumentsInPlace) {
  // Modes: 0x2 gives 1 and 0x20000 gives 2, which wins when both are set. Either 0x4 or 0x80000
  // sets random, 0x8000 sets plainFlag, and 0x800 changes the last argument from 1 to 2.
  struct Case {
    int option;
    int mode, random, kind, plainFlag, last;
  } cases[] = {
      {0, 0, 0, 0, 0, 1},          {0x2, 1, 0, 0, 0, 1},       {0x20000, 2, 0, 0, 0, 1},
      {0x20002, 2, 0, 0, 0, 1},    {0x4, 0, 1, 0, 0, 1},       {0x80000, 0, 1, 0, 0, 1},
      {0x8000, 0, 0, 0, 1, 1},     {0x800, 0, 0, 0, 0, 2},
  };
  strcpy(s_->szSecDesc, "desc");
  strcpy(s_->szProviders1, "p-one");
  strcpy(s_->szProviders2, "p-two");
  // All nine low bits are set; the double logs the value in decimal, hence "511" at position 20.
  s_->nAvailableStorage = 0x1ff;
  s_->nLimitPinNum = 0;
  s_->hParentWnd = 77;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // The log grows across calls, so it is removed for each case to leave exactly one dialog
    // record.
    fs::remove(log_);
    Choose(-1);
    blocktest::Out out;
    QV_SignData(s_.get(), gate_.c_str(), "ca-list", "01,02", 0, "plain-text", "", c.option, "", 5, nullptr, &out.p,
                &out.n);
    auto calls = Logged("ZRGUI_Select_Cert_SignEx");
    ASSERT_EQ(1u, calls.size());
    const auto& a = calls[0];
    // The name plus 32 arguments. This is an ASSERT because the indexing below runs up to a[32].
    ASSERT_EQ(33u, a.size());
    EXPECT_EQ("77", a[2]);
    EXPECT_EQ("ca-list", a[3]);
    EXPECT_EQ("01,02", a[6]);
    EXPECT_EQ(std::to_string(c.mode), a[7]);
    EXPECT_EQ(std::to_string(c.random), a[8]);
    EXPECT_EQ("5", a[9]);
    EXPECT_EQ("3", a[10]);  // PIN tries below 1 read as 3
    EXPECT_EQ("(null)", a[12]);  // no directory server
    EXPECT_EQ("BANNER", a[13]);
    EXPECT_EQ(std::to_string(c.kind), a[18]);
    EXPECT_EQ("(null)", a[19]);  // no session password
    EXPECT_EQ("511", a[20]);
    EXPECT_EQ("desc", a[22]);
    EXPECT_EQ(gate_, a[23]);
    EXPECT_EQ("p-two", a[26]);
    EXPECT_EQ("p-one", a[27]);
    EXPECT_EQ("1", a[28]);  // the process id is named
    EXPECT_EQ("plain-text", a[29]);
    EXPECT_EQ(std::to_string(c.plainFlag), a[30]);
    EXPECT_EQ("1", a[31]);
    EXPECT_EQ(std::to_string(c.last), a[32]);
  }
}

TEST_F(SignCore, TheHtmlDialogTakesTheShownTextAt28) {
  Choose(-1);
  blocktest::Out out;
  const std::string plain = "plain";
  // 0x200000 selects the HTML dialog. 0x1 is set as well, to show that it brings no separate
  // confirmation here.
  QV_SignDataEx(s_.get(), gate_.c_str(), "", "", 0, reinterpret_cast<const unsigned char*>(plain.data()),
                int(plain.size()), "", 0x200000 | 0x20 | 0x1, "", 3, nullptr, "<b>shown</b>", &out.p, &out.n);
  EXPECT_TRUE(Logged("ZRGUI_Sign_Info").empty());  // the HTML dialog shows the text itself
  EXPECT_TRUE(Logged("ZRGUI_Select_Cert_SignEx").empty());
  auto calls = Logged("ZRGUI_Select_Cert_SignExHTML");
  ASSERT_EQ(1u, calls.size());
  const auto& a = calls[0];
  // One word more than the plain dialog: the shown text sits at 28 and pushes the process id flag
  // to 29 and the plain text to 30.
  ASSERT_EQ(34u, a.size());
  EXPECT_EQ("1", a[7]);   // token copy: selection mode 1
  EXPECT_EQ("0", a[18]);  // 0 where the plain dialog has 64
  EXPECT_EQ("BANNER", a[13]);
  EXPECT_EQ("<b>shown</b>", a[28]);
  EXPECT_EQ("1", a[29]);
  EXPECT_EQ("plain", a[30]);
}

// A record whose key belongs to another certificate than the one it holds
// signs nothing the page gets, in any result form: the toolkit's signing step
// refuses it (42033) before any output.
TEST_F(SignCore, AKeyOfAnotherCertificateIsRefusedBeforeAnyOutput) {
  const Signer other = MakeSigner("/C=KR/O=Sign Test/OU=people/CN=signer two");
  // An empty key would also make signing fail, but not for the mismatch this test is about.
  ASSERT_FALSE(other.keyDer.empty());
  for (int option : {0, 0x100, 0x10000, 0x800000, 0x1000100}) {
    SCOPED_TRACE(option);
    Choose(0, SoftwareRecord({signer_.cert, other.keyDer}), 0);
    blocktest::Out out;
    EXPECT_EQ(-1, QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "transfer 1,000 to account 42", "", option, "", 3,
                              nullptr, &out.p, &out.n));
    EXPECT_EQ(nullptr, out.p);
    EXPECT_EQ(0, out.n);
    EXPECT_NE(std::string::npos, ErrMsg().find("42033")) << ErrMsg();
  }
}

TEST_F(SignCore, ExtraDataGetsTheSignersCopiesOnlyWhenAsked) {
  // The same structure serves both calls: it starts zeroed, must still hold no key after option 0,
  // and is filled only by 0x80000.
  QVSignExData extra{};
  blocktest::Out out;
  ASSERT_EQ(0, Sign("abc", 0, out, &extra)) << ErrMsg();
  EXPECT_EQ(0u, extra.key.length);
  blocktest::Out out2;
  ASSERT_EQ(0, Sign("abc", 0x80000, out2, &extra)) << ErrMsg();
  EXPECT_EQ(signer_.keyDer, std::string(reinterpret_cast<char*>(extra.key.data), extra.key.length));
  EXPECT_EQ(std::string(signer_.cert.der.begin(), signer_.cert.der.end()),
            std::string(reinterpret_cast<char*>(extra.cert.data), extra.cert.length));
  EXPECT_EQ(1, extra.storeType);
  // The caller owns the copied private key, so it is wiped while data and length still describe
  // it, before the reset.
  memset(extra.key.data, 0, extra.key.length);
  KTO_BIN_Reset(&extra.key);
  KTO_BIN_Reset(&extra.cert);
  KTO_BIN_Reset(&extra.vidRandom);
}

}  // namespace
