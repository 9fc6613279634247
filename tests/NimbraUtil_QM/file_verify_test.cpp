// File verifying: our signed files verified and their content extracted by
// option, openssl's detached signatures as hex and Base64 text (and a
// tampered content refused), the path-validation switch, stored names that
// would leave the folder refused, a signer of every issuer class under its
// stored root, the information dialog's answers through
// the dialogs double (co-signing, saving the content beside the signed file
// only), and the list of signed and plain files.
#include <plat/shell.h>
#include <plat/test_operator.h>
#include <plat/text.h>

#include "file_ops_fixture.h"
#include "guard_page.h"
#include "file_jobs/file_verify.h"
#include "trust_fixture.h"

#include <cctype>
#include <cstring>

namespace {

using fileops::RunProgram;
using fileops::WithStoredName;
using fileops::Signer;
using FileVerify = fileops::FileOps;
namespace fs = std::filesystem;

// The information dialog's answers taken in turn.
void AnswerInfo(fileops::FileOps& t, const std::string& answers) {
  t.Script("NIMBRA_FAKE_ZRGUI_FileSign_Info_OUT", answers);
  t.Script("NIMBRA_FAKE_ZRGUI_FileSign_Info_OUT_TURN", "0");
}

class Verify : public FileVerify {
 protected:
  Verify() {
    MakeSigner(alice_, "alice");
    s_.signOption = 0x200;
    EXPECT_EQ(Sign("C:\\work\\report.doc", alice_), 0) << text_;
  }
  int Run(const char* path, int option, const char* detached = nullptr) {
    s_.verifyOption = option;
    code_ = 0;
    text_[0] = 0;
    return Do_FileVerify(&s_, path, out_, detached, &code_, text_);
  }
  // Alice's signed file co-signed by bob from the information dialog: the job's result.
  int CoSignAsBob() {
    MakeSigner(bob_, "bob");
    PlaceDialogs("libfake_NimbraUI_QM_choice.so");
    ScriptChoice(bob_, "bob");
    AnswerInfo(*this, "1");
    return Run("C:\\work\\report.doc.sig", 0x200);
  }
  Signer alice_, bob_;
};

TEST_F(Verify, ContentGoesToTheTempFolderOrTheGivenOneAndVerifyOnlySaysOk) {
  EXPECT_EQ(Run("C:\\work\\report.doc.sig", 0x10200), 0) << text_;
  EXPECT_STREQ(out_, "OK");

  ASSERT_EQ(Run("C:\\work\\report.doc.sig", 0x240), 0) << text_;
  char temp[1024] = {0};
  ASSERT_EQ(MakeFileTempPath(temp, sizeof temp, xaddr_), 0);
  EXPECT_EQ(std::string(out_), std::string(temp) + "\\report.doc");
  EXPECT_EQ(Read(out_), "quarterly numbers\n");

  std::strcpy(out_, "D:\\out");
  ASSERT_EQ(Run("C:\\work\\report.doc.sig", 0xA00), 0) << text_;
  EXPECT_STREQ(out_, "D:\\out\\report.doc");
  EXPECT_EQ(Read("D:\\out\\report.doc"), "quarterly numbers\n");
}

TEST_F(Verify, OpensslDetachedSignaturesVerifyAsHexAndBase64AndATamperedFileFails) {
  auto content = machine.Host("C:\\work\\report.doc");
  auto sig = tmp.path() / "detached.der";
  auto issued = ca_.Issue("/C=KR/O=Test/CN=carol");
  ASSERT_EQ(RunProgram({"openssl", "cms", "-sign", "-binary", "-in", content.string(), "-signer",
                        issued.cert_pem.string(), "-inkey", issued.key_pem.string(), "-outform", "DER", "-out",
                        sig.string()}),
            0);
  auto bytes = nimbra::test::ReadBytes(sig);
  std::string der(bytes.begin(), bytes.end());
  std::string hex, b64;
  static const char* digits = "0123456789abcdef";  // the toolkit reads lower-case hex
  for (unsigned char c : der) (hex += digits[c >> 4]) += digits[c & 15];
  ASSERT_EQ(RunProgram({"openssl", "base64", "-A", "-in", sig.string()}, &b64), 0);
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
  ASSERT_EQ(hex[0], '3');
  ASSERT_EQ(b64[0], 'M');

  for (const std::string* text : {&hex, &b64}) {
    EXPECT_EQ(Run("C:\\work\\report.doc", 0x11200, text->c_str()), 0) << text_;
    EXPECT_STREQ(out_, "OK");
    EXPECT_TRUE(s_.verifyOption & 0x10) << "the detached form sets the dialog's mode bit in the caller's record";
  }
  // Upper-case hex is no text the toolkit reads: a failure, never a pass.
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Run("C:\\work\\report.doc", 0x11200, upper.c_str()), -1);
  EXPECT_NE(code_, 0);
  EXPECT_STREQ(out_, "");

  Write("C:\\work\\report.doc", "quarterly numbers, improved\n");
  EXPECT_EQ(Run("C:\\work\\report.doc", 0x11200, hex.c_str()), -1);
  EXPECT_NE(code_, 0);
  EXPECT_STREQ(out_, "");
}

// A signature whose value its certificate's key does not verify (as one made
// with another certificate's key): the error names the signature, not the
// job's window.
TEST_F(Verify, ASignatureValueThatDoesNotVerifyIsReportedAsSuch) {
  auto content = machine.Host("C:\\work\\report.doc");
  auto sig = tmp.path() / "detached.der";
  auto issued = ca_.Issue("/C=KR/O=Test/CN=dave");
  ASSERT_EQ(RunProgram({"openssl", "cms", "-sign", "-binary", "-in", content.string(), "-signer",
                        issued.cert_pem.string(), "-inkey", issued.key_pem.string(), "-outform", "DER", "-out",
                        sig.string()}),
            0);
  auto bytes = nimbra::test::ReadBytes(sig);
  ASSERT_GT(bytes.size(), 16u);
  bytes[bytes.size() - 8] ^= 0x5a;  // inside the signature value, the SignerInfo's last field
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) (hex += digits[c >> 4]) += digits[c & 15];
  EXPECT_EQ(Run("C:\\work\\report.doc", 0x11200, hex.c_str()), -1);
  EXPECT_EQ(code_, KTO_CMS_ERR_SIGNATURE) << text_;
  EXPECT_NE(std::string(text_), "");
  EXPECT_STREQ(out_, "");
}

TEST_F(Verify, PathValidationRunsOnlyWhenAskedAndFailsForAnUnknownCa) {
  EXPECT_EQ(Run("C:\\work\\report.doc.sig", 0x10200), 0) << text_;
  EXPECT_EQ(Run("C:\\work\\report.doc.sig", 0x10201), -1);
  EXPECT_NE(code_, 0);
  EXPECT_STRNE(text_, "");
}

// Each issuer class adds its own revocation rules to the check of every
// level; none of them may take the stored root out of the check's reach.
TEST_F(Verify, ASignerOfEveryClassValidatesUnderItsStoredRoot) {
  for (const trusttest::ClassSigner& r : trusttest::GetClassPki().Signers()) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.user->der.empty());
    trusttest::StorageMachine own;
    own.PutFile("C:\\work\\report.doc", "quarterly numbers\n");
    auto sig = tmp.path() / "class.der";
    ASSERT_EQ(RunProgram({"openssl", "cms", "-sign", "-binary", "-in", own.Host("C:\\work\\report.doc").string(),
                          "-signer", r.user->cert_pem.string(), "-inkey", r.user->key_pem.string(), "-outform",
                          "DER", "-out", sig.string()}),
              0);
    std::string b64;
    ASSERT_EQ(RunProgram({"openssl", "base64", "-A", "-in", sig.string()}, &b64), 0);
    while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();

    EXPECT_EQ(Run("C:\\work\\report.doc", 0x11202, b64.c_str()), -1);
    EXPECT_EQ(code_, KTO_PVD_ERR_NO_ISSUER) << "no root stored yet";
    ASSERT_EQ(r.StoreRootWithCrl(), 0);
    for (int level : {0x1, 0x2, 0x4}) {
      EXPECT_EQ(Run("C:\\work\\report.doc", 0x11200 | level, b64.c_str()), 0) << level << ": " << code_ << " " << text_;
      EXPECT_STREQ(out_, "OK");
    }
  }
}

// Each way a signer's path fails is reported with its own code and the
// toolkit's text saying what happened; only the valid signer passes. The
// signature carries the lists its case gives, every one of which the check
// hands on.
TEST_F(Verify, EachSignersVerdictIsReportedAsWhatHappened) {
  const nimbra::test::VerdictPki& pki = nimbra::test::GetVerdictPki();
  ASSERT_EQ(pki.error, "");
  trusttest::StorageMachine own;
  ASSERT_EQ(trusttest::StoreVerdictPki(pki), 0);
  const std::string content = "quarterly numbers\n";
  own.PutFile("C:\\work\\report.doc", content);
  const fs::path sig = tmp.path() / "verdict.der";
  for (const nimbra::test::Verdict& v : pki.cases) {
    SCOPED_TRACE(v.name);
    const std::vector<uint8_t> signature = nimbra::test::SignDetached(v.cert, content, v.carried);
    ASSERT_FALSE(signature.empty());
    std::ofstream(sig, std::ios::binary)
        .write(reinterpret_cast<const char*>(signature.data()), std::streamsize(signature.size()));
    std::string b64;
    ASSERT_EQ(RunProgram({"openssl", "base64", "-A", "-in", sig.string()}, &b64), 0);
    while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
    const int rc = Run("C:\\work\\report.doc", 0x11202, b64.c_str());
    EXPECT_EQ(code_, v.code) << text_;
    if (v.code == 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_STREQ(out_, "OK");
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(text_, KTO_GetErrReason(v.code, 1));
      EXPECT_NE(std::string(text_).find(nimbra::test::MessageOf(v.code).reason), std::string::npos) << text_;
    }
  }
}

TEST_F(Verify, StoredNamesThatAreNoPlainFileNameAreRefusedAndNothingIsWritten) {
  std::string container = Read("C:\\work\\report.doc.sig");
  MakeDir("D:\\out\\inner");
  struct {
    const char* stored;
    const char* written;  // where a reduced name lands, or null when refused
  } cases[] = {
      {"", nullptr},
      {"..", nullptr},
      {"C:x", "D:\\out\\inner\\x"},
      {"..\\..\\x", "D:\\out\\inner\\x"},
      {"/etc/x", "D:\\out\\inner\\x"},
      {"C:\\x", "D:\\out\\inner\\x"},
  };
  for (const auto& c : cases) {
    Write("C:\\work\\odd.sig", WithStoredName(container, c.stored));
    std::strcpy(out_, "D:\\out\\inner");
    int rc = Run("C:\\work\\odd.sig", 0xA00);
    if (!c.written) {
      EXPECT_EQ(rc, -1) << c.stored;
      EXPECT_EQ(code_, ZRQV_ERR_INVALID_ARGUMENT) << c.stored;
      EXPECT_STREQ(out_, "") << c.stored;
    } else {
      EXPECT_EQ(rc, 0) << c.stored << ": " << text_;
      EXPECT_STREQ(out_, c.written);
      fs::remove(machine.Host(c.written));
    }
    EXPECT_FALSE(Exists("D:\\x")) << c.stored;
    EXPECT_FALSE(Exists("D:\\out\\x")) << c.stored;
    EXPECT_FALSE(Exists("C:\\x")) << c.stored;
  }
}

TEST_F(Verify, TheInformationDialogsAnswerEndsWithOk) {
  PlaceDialogs();
  Script("NIMBRA_FAKE_ZRGUI_FileSign_Info", "3");
  EXPECT_EQ(Run("C:\\work\\report.doc.sig", 0x230), 0) << text_;
  EXPECT_STREQ(out_, "OK");
  // language, size, time low, high, signer count, add flag, reserved, mode
  EXPECT_NE(Calls().find("ZRGUI_FileSign_Info"), std::string::npos) << Calls();
  EXPECT_NE(Calls().find(" report.doc"), std::string::npos) << Calls();
}

TEST_F(Verify, CoSigningFromTheInformationDialogAddsTheChosenSigner) {
  ASSERT_EQ(CoSignAsBob(), 0) << code_ << " " << text_;
  EXPECT_STREQ(out_, "C:\\work\\report.doc.sig.sig");
  EXPECT_EQ(OpensslVerify(out_, "C:\\work\\report.doc"), "ok");
  std::string printed = Signers(tmp.path() / "sd.der");
  EXPECT_NE(printed.find("CN=alice"), std::string::npos);
  EXPECT_NE(printed.find("CN=bob"), std::string::npos);

  // A cancelled choice ends the job as cancelled, nothing written.
  Script("NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx", "-1");
  AnswerInfo(*this, "1");
  EXPECT_EQ(Run("C:\\work\\report.doc.sig.sig", 0x200), -2);
  EXPECT_STREQ(out_, "");
  EXPECT_FALSE(Exists("C:\\work\\report.doc.sig.sig.sig"));
}

// Two words a signer go to the caller's signTimes only within the entries it
// declared (a guard page right behind them); too few is refused.
TEST_F(Verify, SigningTimesStayWithinTheCallersArray) {
  ASSERT_EQ(CoSignAsBob(), 0) << code_ << " " << text_;
  struct Case {
    size_t entries, declared;
    int result, code;
  };
  for (const Case& c : {Case{1, 1, -1, 127}, Case{2, 2, 0, 0}, Case{1, 0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.entries << " entries, " << c.declared << " declared");
    nimbra::test::GuardedBuffer times(c.entries * 2 * sizeof(int32_t));
    ASSERT_NE(times.data(), nullptr);
    s_.signTimes = reinterpret_cast<int32_t*>(times.data());
    s_.outCapacity = c.declared;
    EXPECT_EQ(Run("C:\\work\\report.doc.sig.sig", 0x10200), c.result) << text_;
    EXPECT_EQ(code_, c.code);
    for (size_t i = 0; i < c.entries; ++i)
      EXPECT_EQ(s_.signTimes[2 * i] != 0, c.result == 0 && c.declared == 2) << i;
  }
  s_.signTimes = nullptr;
  s_.outCapacity = 0;
}

class VerifyOnXp : public fileops::FileOps {
 protected:
  VerifyOnXp() : FileOps(nimbra::test::MachineSpec::Os::WinXP) {
    MakeSigner(alice_, "alice");
    EXPECT_EQ(Sign("C:\\work\\report.doc", alice_), 0) << text_;
    PlaceDialogs("libfake_NimbraUI_QM_choice.so");
  }
  int Run() {
    s_.verifyOption = 0x200;
    code_ = 0;
    text_[0] = 0;
    return Do_FileVerify(&s_, "C:\\work\\report.doc.sig", out_, nullptr, &code_, text_);
  }
  Signer alice_;
  plat::testop::Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(VerifyOnXp, SavingTheContentRefusesTheSignedFileItselfAndShowsTheDialogAgain) {
  char refused[512] = {0};
  ZRQV_LoadString(ZRQV_GetLanguage(), 0, 20357, 0, refused, sizeof refused);
  ASSERT_NE(refused[0], 0);
  int boxes = 0;
  op_.OnMessageBox(refused, [&](plat::testop::Win& w) {
    ++boxes;
    w.Click(IDOK);
  });
  // The save dialog's own overwrite question comes first: yes, then ours refuses.
  op_.OnMessageBox(plat::Utf8ToAnsi("C:\\work\\report.doc.sig이(가) 이미 있습니다.\n바꾸시겠습니까?"),
                   [](plat::testop::Win& w) { w.Click(IDYES); });
  std::vector<std::string> typed = {"C:\\work\\report.doc.sig", "D:\\out\\saved.doc"};
  op_.OnFileDialog([&](plat::testop::Win& w) {
    w.Clear(PLAT_FILEDLG_NAME);
    w.Type(PLAT_FILEDLG_NAME, typed.front());
    typed.erase(typed.begin());
    w.Click(IDOK);
  }, 2);
  AnswerInfo(*this, "2|3");
  ASSERT_EQ(Run(), 0) << code_ << " " << text_;
  EXPECT_STREQ(out_, "OK");
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(Read("D:\\out\\saved.doc"), "quarterly numbers\n");
  EXPECT_GT(Read("C:\\work\\report.doc.sig").size(), 100u) << "the signed file stays whole";

  // A cancelled save dialog: the information dialog comes back, the job ends cancelled.
  op_.OnFileDialog([](plat::testop::Win& w) { w.Click(IDCANCEL); });
  AnswerInfo(*this, "2|3");
  EXPECT_EQ(Run(), -2);
  EXPECT_EQ(code_, ZRQV_ERR_FILE_DIALOG_CANCELLED);
  EXPECT_STREQ(out_, "OK");
  size_t shown = 0;
  for (size_t at = 0; (at = Calls().find("ZRGUI_FileSign_Info", at)) != std::string::npos; ++at) ++shown;
  EXPECT_EQ(shown, 4u) << Calls();
}

TEST_F(Verify, TheListHoldsSignedAndPlainFilesAndStopsAtAMissingOne) {
  Write("C:\\work\\b.txt", "plain");
  SignedFileEntry* entries = nullptr;
  int count = 0;
  ASSERT_EQ(util::_do_verify_file_list(0x200, "C:\\work\\report.doc.sig||C:\\work\\b.txt", &entries, &count, &code_,
                                       text_),
            0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(entries[0].displayName, "report.doc");
  EXPECT_EQ(entries[0].verified, 1);
  EXPECT_EQ(entries[0].signerCount, 1);
  EXPECT_GT(entries[0].cms.length, 0u);
  EXPECT_STREQ(entries[1].displayName, "b.txt");
  EXPECT_EQ(entries[1].size, 5);
  EXPECT_EQ(entries[1].cms.length, 0u);
  EXPECT_GT(entries[1].time, 0);
  util::_free_file_list(entries, count);

  ASSERT_EQ(util::_do_verify_file_list(0, "C:\\work\\b.txt|C:\\work\\gone.txt|C:\\work\\report.doc.sig", &entries,
                                       &count, &code_, text_),
            0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(code_, ZRQV_ERR_FILE_OPEN);
  util::_free_file_list(entries, count);

  std::string longName = "C:\\work\\" + std::string(260, 'a');
  EXPECT_EQ(util::_do_verify_file_list(0, longName.c_str(), &entries, &count, &code_, text_), -1);
  EXPECT_EQ(code_, ZRQV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(util::_do_verify_file_list(0, "|", &entries, &count, &code_, text_), -1);
}

TEST_F(Verify, SignAndVerifyHandsTheListToTheDialogAndCollectsSignedOutputs) {
  PlaceDialogs();
  Write("C:\\work\\b.txt", "plain");
  char list[66560] = "stale";
  s_.verifyOption = 0;
  EXPECT_EQ(Do_SignAndVerifyFile(&s_, "C:\\work\\report.doc.sig|C:\\work\\b.txt", &code_, text_, list), 0);
  EXPECT_NE(Calls().find("ZRGUI_FileSignVerify 2 0"), std::string::npos) << Calls();
  EXPECT_STREQ(list, "stale") << "nothing was signed in the dialog";
}

}  // namespace
