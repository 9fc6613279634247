// The root CA check: the walk to the self-signed root (bounded, so a cycle in
// the store ends), the fingerprint as openssl computes it, and the dialog in
// its answer and typing modes.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "machine_fixture.h"
#include "root_ca_check.h"
#include "test_pki.h"

using plat::testop::Operator;
using plat::testop::Win;

namespace {

// Runs each store through the walk as a table, then checks the fingerprint comparison that the
// typing mode relies on.
TEST(RootWalk, FindsTheSelfSignedRootAndEndsOnCycles) {
  struct Case {
    const char* name;
    // Parallel arrays: subjects[i] and issuers[i] describe one certificate, and root is the index
    // the walk must return, or -1 when it reaches no self-signed entry.
    std::vector<const char*> subjects, issuers;
    const char* start;
    int root;
  };
  // Names compare without regard to case: CN=ROOT finds entry 1, whose issuer cn=root equals its
  // subject, so the answer is 1. From cn=Sub the walk goes from entry 1 to its issuer at entry 0,
  // which names itself, so 0. In the cycle a leads to b and b back to a, so -1.
  const Case cases[] = {
      {"direct", {"cn=other", "cn=Root"}, {"cn=x", "cn=root"}, "CN=ROOT", 1},
      {"through an intermediate", {"cn=Root", "cn=Sub"}, {"cn=Root", "cn=Root"}, "cn=Sub", 0},
      {"missing", {"cn=a"}, {"cn=a"}, "cn=b", -1},
      {"cycle", {"cn=a", "cn=b"}, {"cn=b", "cn=a"}, "cn=a", -1},
      {"empty", {}, {}, "cn=a", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nimui::WalkToRoot(c.start, c.subjects.data(), c.issuers.data(), int(c.subjects.size())), c.root);
  }
  // Spaces and case do not count, yet input of blanks alone must not match even an empty
  // fingerprint.
  EXPECT_TRUE(nimui::FingerprintMatches("ab cd EF", "ABCDEF"));
  EXPECT_FALSE(nimui::FingerprintMatches("   ", ""));
  EXPECT_FALSE(nimui::FingerprintMatches("ABCDEE", "ABCDEF"));
}

class RootCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new nimbra::test::TempDir;
    // The CN here reappears in the dialog text that the answer mode test expects, so the two
    // change together.
    ca_ = new nimbra::test::TestCa(tmp_->path() / "root", "/C=KR/O=KISA/OU=Korea Certification Authority Central/CN=KISA RootCA 4");
  }
  static void TearDownTestSuite() {
    // The CA was given a path inside tmp_, so it is deleted before the directory.
    delete ca_;
    delete tmp_;
  }
  void SetUp() override { ASSERT_TRUE(ca_->ok()) << ca_->error(); }

  // openssl x509 -noout -fingerprint -sha256, without the colons.
  std::string OpensslFingerprint() {
    const auto der = tmp_->path() / "root.der";
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before openssl reads them.
    std::ofstream(der, std::ios::binary).write(reinterpret_cast<const char*>(ca_->cert().der.data()),
                                               std::streamsize(ca_->cert().der.size()));
    const std::string cmd = "openssl x509 -inform DER -in " + der.string() + " -noout -fingerprint -sha256";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      std::array<char, 256> buf{};
      while (fgets(buf.data(), int(buf.size()), p)) out += buf.data();
      pclose(p);
    }
    // The label before '=' contains hex digits of its own, such as those of "sha256", and must go
    // before the filter below. With no '=' in the output, npos + 1 wraps to 0 and the whole text
    // is kept.
    out = out.substr(out.find('=') + 1);
    std::string hex;
    for (char c : out)
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    return hex;
  }

  // Type 2 opens the answer mode and 1 the typing mode; the result is 0 when the root is accepted
  // and 1 when it is refused.
  int Verify(int type) {
    int code = 0;
    char text[1024] = "";
    const auto& der = ca_->cert().der;
    return ZRGUI_Verify_RootCA(1033, 0, der.data(), int(der.size()), type, &code, text);
  }

  static inline nimbra::test::TempDir* tmp_ = nullptr;
  static inline nimbra::test::TestCa* ca_ = nullptr;
  nimbra::test::ScratchMachine machine;
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(RootCheck, AnswerModeShowsTheSha256FingerprintAndMapsTheAnswer) {
  const std::string expected = OpensslFingerprint();
  ASSERT_EQ(expected.size(), 64u);
  // Button 3 is Yes and gives 0; button 2 is No and gives 1.
  for (auto [button, result] : {std::pair{3, 0}, std::pair{2, 1}}) {
    op.OnDialog(3098, [&, button = button](Win& w) {
      EXPECT_EQ(w.Text(3269), expected);
      EXPECT_EQ(w.Text(3268), "Check the fingerprint of KISA RootCA 4 before it is installed.");
      EXPECT_FALSE(w.Visible(3221));
      EXPECT_FALSE(w.Visible(1));
      w.Key(VK_ESCAPE);
      ASSERT_TRUE(IsWindow(w.hwnd)) << "Escape does not answer";
      w.Click(button);
    });
    EXPECT_EQ(Verify(2), result);
  }
}

TEST_F(RootCheck, TypingModeNeedsTheFingerprintAndTwoOks) {
  const std::string expected = OpensslFingerprint();
  std::string typed;
  // Lower case with a space after every fourth digit, so ABCD1234 is typed as "abcd 1234 ": the
  // match must not depend on the form shown.
  for (size_t i = 0; i < expected.size(); ++i) {
    typed += char(std::tolower(static_cast<unsigned char>(expected[i])));
    if (i % 4 == 3) typed += ' ';
  }
  op.OnDialog(3098, [&](Win& w) {
    EXPECT_FALSE(w.Visible(3)) << "no Yes in typing mode";
    w.Click(1);
    ASSERT_TRUE(IsWindow(w.hwnd)) << "nothing typed does nothing";
    w.Type(3221, typed);
    w.Click(1);
    ASSERT_TRUE(IsWindow(w.hwnd)) << "the first OK only confirms";
    EXPECT_EQ(w.Text(1), "Done");
    EXPECT_EQ(w.Text(3269), expected);
    w.Click(1);
  });
  // Handlers are registered before Verify, because the dialog and its boxes run inside that call.
  op.OnMessageBox("The fingerprints are equal.", [](Win& m) { m.Click(IDOK); });
  EXPECT_EQ(Verify(1), 0);

  // Both clicks compare the same wrong "00": Yes to the first question keeps the dialog open, No
  // to the second brings the final box and the result 1.
  op.OnDialog(3098, [&](Win& w) {
    w.Type(3221, "00");
    w.Click(1);
    ASSERT_TRUE(IsWindow(w.hwnd)) << "Yes: another try";
    w.Click(1);
  });
  int asked = 0;
  op.OnMessageBox("The fingerprints differ. Try again?", [&](Win& m) { m.Click(++asked == 1 ? IDYES : IDNO); }, 2);
  op.OnMessageBox("The fingerprints differ: the certificate is not trusted.", [](Win& m) { m.Click(IDOK); });
  EXPECT_EQ(Verify(1), 1);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

TEST_F(RootCheck, AnUnreadableCertificateReturnsItsCodeWithoutADialog) {
  const unsigned char junk[] = {0x30, 0x01, 0x00};
  // Code and text start out empty, so the checks below prove that the call filled both.
  int code = 0;
  char text[1024] = "";
  const int rc = ZRGUI_Verify_RootCA(1033, 0, junk, sizeof junk, 2, &code, text);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(code, rc);
  EXPECT_NE(text[0], '\0');
}

}  // namespace
