// File signing end to end: the output names by option, the signed data read
// back from the container and checked by openssl, co-signing with both
// signers kept, the same signer refused with its name, the signature as hex
// and Base64 text, the save dialog's choice and cancel, raw PKCS#1
// signatures, and nothing left behind by a failing job.
#include <cstdio>
#include <cstring>

#include <plat/shell.h>
#include <tarvok/cmp.h>
#include <plat/text.h>
#include <plat/test_operator.h>

#include "file_ops_fixture.h"
#include "write_fault.h"

namespace {

using fileops::RunProgram;
using fileops::Signer;
using FileSign = fileops::FileOps;
namespace fs = std::filesystem;

TEST_F(FileSign, SignsBesideTheFileThenCoSignsAndRefusesTheSameSignerByName) {
  Signer alice, bob;
  MakeSigner(alice, "alice");
  MakeSigner(bob, "bob");

  ASSERT_EQ(Sign("C:\\work\\report.doc", alice), 0) << code_ << " " << text_;
  EXPECT_STREQ(out_, "C:\\work\\report.doc.sig");
  EXPECT_EQ(OpensslVerify(out_, "C:\\work\\report.doc"), "ok");

  // A signed file gets a second signer, in a file of its own.
  ASSERT_EQ(Sign("C:\\work\\report.doc.sig", bob), 0) << code_ << " " << text_;
  EXPECT_STREQ(out_, "C:\\work\\report.doc.sig.sig");
  EXPECT_EQ(OpensslVerify(out_, "C:\\work\\report.doc"), "ok");
  std::string printed = Signers(tmp.path() / "sd.der");
  EXPECT_NE(printed.find("CN=alice"), std::string::npos);
  EXPECT_NE(printed.find("CN=bob"), std::string::npos);

  // Alice again: refused with her name, nothing written.
  EXPECT_EQ(Sign("C:\\work\\report.doc.sig.sig", alice), -1);
  EXPECT_EQ(code_, ZRQV_ERR_SAME_SIGNER);
  EXPECT_NE(std::string(text_).find("alice"), std::string::npos) << text_;
  EXPECT_FALSE(Exists("C:\\work\\report.doc.sig.sig.sig"));
}

// A signed file whose content part was changed after alice signed: bob's
// co-signature would vouch for content alice never signed, so none is made.
TEST_F(FileSign, CoSigningAFileChangedAfterItsSignerSignedIsRefusedAndWritesNothing) {
  Signer alice, bob;
  MakeSigner(alice, "alice");
  MakeSigner(bob, "bob");
  Write("C:\\work\\order.txt", "Pay 10 won to A.");
  ASSERT_EQ(Sign("C:\\work\\order.txt", alice), 0) << code_ << " " << text_;
  std::string signedFile = Read("C:\\work\\order.txt.sig");
  const std::string shown = "Pay 10 won to A.", changed = "Pay 90 won to B.";
  ASSERT_EQ(signedFile.compare(signedFile.size() - shown.size(), shown.size(), shown), 0);
  signedFile.replace(signedFile.size() - shown.size(), shown.size(), changed);
  Write("C:\\work\\order.txt.sig", signedFile);

  EXPECT_NE(Sign("C:\\work\\order.txt.sig", bob), 0);
  EXPECT_NE(code_, 0);
  EXPECT_FALSE(Exists("C:\\work\\order.txt.sig.sig"));
  EXPECT_EQ(Read("C:\\work\\order.txt.sig"), signedFile);
}

TEST_F(FileSign, OutputPlacesFollowTheOptions) {
  Signer alice;
  MakeSigner(alice, "alice");
  char temp[1024] = {0};
  ASSERT_EQ(MakeFileTempPath(temp, sizeof temp, xaddr_), 0);
  char saveDir[] = "D:\\out";
  struct {
    int option;
    char* dir;
    std::string expected;
  } cases[] = {
      {0x200, saveDir, "D:\\out\\report.doc.sig"},
      {0x210, nullptr, std::string(temp) + "\\report.doc.sig"},
  };
  for (auto& c : cases) {
    s_.signOption = c.option;
    s_.saveDir = c.dir;
    ASSERT_EQ(Sign("C:\\work\\report.doc", alice), 0) << c.expected << ": " << text_;
    EXPECT_EQ(std::string(out_), c.expected);
    EXPECT_EQ(OpensslVerify(out_, "C:\\work\\report.doc"), "ok") << c.expected;
  }
}

TEST_F(FileSign, SignatureToMemoryIsHexOrBase64TextAndWritesNoFile) {
  Signer alice;
  MakeSigner(alice, "alice");
  for (int base64 : {0, 1}) {
    s_.signOption = 0x200 | 0x1000 | (base64 ? 0x800 : 0);
    ASSERT_EQ(Sign("C:\\work\\report.doc", alice), 0) << text_;
    EXPECT_EQ(out_[0], base64 ? 'M' : '3');
    auto sd = tmp.path() / "mem.der";
    std::string text = out_;
    if (base64) {
      std::ofstream(tmp.path() / "mem.b64") << text << "\n";
      ASSERT_EQ(RunProgram({"openssl", "base64", "-d", "-A", "-in", (tmp.path() / "mem.b64").string(), "-out",
                            sd.string()}),
                0);
    } else {
      std::string bytes;
      for (size_t i = 0; i + 1 < text.size(); i += 2) bytes += char(std::stoi(text.substr(i, 2), nullptr, 16));
      std::ofstream(sd, std::ios::binary) << bytes;
    }
    EXPECT_EQ(VerifyDer(sd, machine.Host("C:\\work\\report.doc")), "ok");
    EXPECT_FALSE(Exists("C:\\work\\report.doc.sig"));
  }
}

class FileSignOnXp : public fileops::FileOps {
 protected:
  FileSignOnXp() : FileOps(nimbra::test::MachineSpec::Os::WinXP) {}
};

TEST_F(FileSignOnXp, TheSaveDialogProposesTheSigFileAndACancelWritesNothing) {
  Signer alice;
  MakeSigner(alice, "alice");
  s_.signOption = 0x200 | 0x20;
  char saveDir[] = "D:\\out";
  s_.saveDir = saveDir;
  plat::testop::Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
  std::string shown;
  op.OnFileDialog([&](plat::testop::Win& w) {
    shown = w.Text(PLAT_FILEDLG_NAME);
    w.Clear(PLAT_FILEDLG_NAME);
    w.Type(PLAT_FILEDLG_NAME, "D:\\out\\chosen");
    w.Click(IDOK);
  });
  ASSERT_EQ(Sign("C:\\work\\report.doc", alice), 0) << code_ << " " << text_;
  EXPECT_NE(shown.find("report.doc.sig"), std::string::npos) << shown;
  EXPECT_STREQ(out_, "D:\\out\\chosen.sig") << "a chosen name without the extension gets it";
  EXPECT_EQ(OpensslVerify(out_, "C:\\work\\report.doc"), "ok");

  op.OnFileDialog([](plat::testop::Win& w) { w.Click(IDCANCEL); });
  fs::remove(machine.Host("D:\\out\\chosen.sig"));
  EXPECT_EQ(Sign("C:\\work\\report.doc", alice), -2);
  EXPECT_EQ(code_, ZRQV_ERR_FILE_DIALOG_CANCELLED);
  EXPECT_TRUE(fs::is_empty(machine.Host("D:\\out")));
}

TEST_F(FileSign, RawSignaturesAreAPlainPkcs1SignatureOverTheFile) {
  Signer alice;
  MakeSigner(alice, "alice");
  s_.signOption = 0x200 | 0x1000 | 0x2000;
  ASSERT_EQ(Sign("C:\\work\\report.doc", alice), 0) << code_ << " " << text_;
  std::string hex = out_, bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  ASSERT_EQ(bytes.size(), 256u) << "one RSA block, no SignedData around it";
  auto sig = tmp.path() / "raw.sig", pub = tmp.path() / "alice.pub";
  std::ofstream(sig, std::ios::binary) << bytes;
  ASSERT_EQ(RunProgram({"openssl", "x509", "-in", alice.certPem, "-pubkey", "-noout", "-out", pub.string()}), 0);
  std::string log;
  EXPECT_EQ(RunProgram({"openssl", "dgst", "-sha256", "-verify", pub.string(), "-signature", sig.string(),
                        machine.Host("C:\\work\\report.doc").string()},
                       &log),
            0)
      << log;
  EXPECT_FALSE(Exists("C:\\work\\report.doc.sig"));
}

TEST_F(FileSign, RefusedInputsAndAFailingJobLeaveNoFile) {
  Signer alice;
  MakeSigner(alice, "alice");
  KTO_BIN none{};
  EXPECT_EQ(Do_FileSign(&s_, "", out_, &alice.cert, &alice.key, &code_, text_), -1);
  EXPECT_EQ(code_, ZRQV_ERR_INVALID_ARGUMENT);
  code_ = 0;
  EXPECT_EQ(Do_FileSign(&s_, "C:\\work\\report.doc", out_, &alice.cert, &none, &code_, text_), -1);
  EXPECT_EQ(code_, ZRQV_ERR_INVALID_ARGUMENT);

  // A key that is not the certificate's: the job fails and its file goes.
  Signer bob;
  MakeSigner(bob, "bob");
  EXPECT_EQ(Do_FileSign(&s_, "C:\\work\\report.doc", out_, &alice.cert, &bob.cert, &code_, text_), -1);
  EXPECT_NE(code_, 0);
  EXPECT_FALSE(Exists("C:\\work\\report.doc.sig"));
  EXPECT_STREQ(out_, "");
}

// Bob's own key with Alice's certificate makes a signature nobody can verify:
// refused with what failed before anything is written, wherever the
// signature was to go, and an earlier signature of that name stays.
TEST_F(FileSign, AKeyOfAnotherCertificateFailsBeforeAnythingIsWritten) {
  Signer alice, bob;
  MakeSigner(alice, "alice");
  MakeSigner(bob, "bob");
  ASSERT_EQ(Sign("C:\\work\\report.doc", alice), 0) << text_;
  const auto before = nimbra::test::TreeBytes(machine.Host("C:\\work\\x").parent_path());
  for (int option : {0, 0x1000, 0x1800}) {  // beside the file, to memory as hex and as Base64
    SCOPED_TRACE(option);
    s_.signOption = option;
    code_ = 0;
    std::strcpy(out_, "left by a caller");
    EXPECT_EQ(Do_FileSign(&s_, "C:\\work\\report.doc", out_, &alice.cert, &bob.key, &code_, text_), -1);
    EXPECT_EQ(code_, KTO_ERR_CMP_KEY_MISMATCH) << text_;
    EXPECT_NE(std::string(text_), "");
    EXPECT_STREQ(out_, "");
    EXPECT_EQ(nimbra::test::TreeBytes(machine.Host("C:\\work\\x").parent_path()), before);
  }
}

// The save folder spelt another way than the input's own folder still names
// it: co-signing is refused before the job, and the signed input stays.
TEST_F(FileSign, CoSigningOverAnotherSpellingOfTheInputIsRefusedAndTheInputStays) {
  Signer alice, bob;
  MakeSigner(alice, "alice");
  MakeSigner(bob, "bob");
  ASSERT_EQ(Sign("C:\\work\\report.doc", alice), 0) << text_;
  const std::string signedInput = Read("C:\\work\\report.doc.sig");
  MakeDir("C:\\work\\sub");
  struct {
    const char* saveDir;
    bool badKey;
  } cases[] = {
      {"C:\\work\\", false}, {"C:\\work\\.", false}, {"C:\\work\\sub\\..", false}, {"C:\\\\work", false},
      {"C:\\work\\", true},  // a failing job would have deleted it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saveDir);
    char dir[64];
    std::snprintf(dir, sizeof dir, "%s", c.saveDir);
    s_.saveDir = dir;
    code_ = 0;
    EXPECT_EQ(Do_FileSign(&s_, "C:\\work\\report.doc.sig", out_, &bob.cert, c.badKey ? &alice.cert : &bob.key, &code_,
                          text_),
              -1);
    // A key of another certificate is refused first, before the job too.
    EXPECT_EQ(code_, c.badKey ? KTO_ERR_CMP_KEY_MISMATCH : ZRQV_ERR_TARGET_IS_SOURCE);
    EXPECT_EQ(Read("C:\\work\\report.doc.sig"), signedInput);
  }
  // In another case only, the name is the input's as the rule compares it: a file of its own.
  char other[] = "c:\\WORK";
  s_.saveDir = other;
  ASSERT_EQ(Sign("C:\\work\\report.doc.sig", bob), 0) << text_;
  EXPECT_EQ(plat::CompareNoCase(out_, "C:\\work\\report.doc.sig.sig"), 0) << out_;
  EXPECT_EQ(Read("C:\\work\\report.doc.sig"), signedInput);
}

// A job that fails, by its key or by a medium that fills up, removes only what
// it wrote: an earlier signature of that name stays byte for byte, and no
// temporary file is left beside it.
TEST_F(FileSign, AFailingJobKeepsAnEarlierSignatureOfThatName) {
  Signer alice, bob;
  MakeSigner(alice, "alice");
  MakeSigner(bob, "bob");
  ASSERT_EQ(Sign("C:\\work\\report.doc", alice), 0) << text_;
  const auto before = nimbra::test::TreeBytes(machine.Host("C:\\work\\x").parent_path());
  EXPECT_EQ(Do_FileSign(&s_, "C:\\work\\report.doc", out_, &alice.cert, &bob.cert, &code_, text_), -1);
  EXPECT_EQ(nimbra::test::TreeBytes(machine.Host("C:\\work\\x").parent_path()), before);
  {
    nimbra::test::ScopedWriteFault full({0, 100, false});
    EXPECT_EQ(Sign("C:\\work\\report.doc", bob), -1);
  }
  EXPECT_NE(code_, 0);
  EXPECT_EQ(nimbra::test::TreeBytes(machine.Host("C:\\work\\x").parent_path()), before);
}

// A new signature over an earlier one keeps the earlier file's mode; one that
// cannot be put in its place (the earlier file is read-only) is reported as a
// failed write, and the earlier file and its folder stay byte for byte.
TEST_F(FileSign, TheOutputKeepsTheEarlierModeAndAFailedCommitIsAFailedWrite) {
  Signer alice, bob;
  MakeSigner(alice, "alice");
  MakeSigner(bob, "bob");
  ASSERT_EQ(Sign("C:\\work\\report.doc", alice), 0) << text_;
  const auto sig = machine.Host("C:\\work\\report.doc.sig");
  std::filesystem::permissions(sig, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                        std::filesystem::perms::group_read);
  ASSERT_EQ(Sign("C:\\work\\report.doc", bob), 0) << text_;
  EXPECT_EQ(std::filesystem::status(sig).permissions(), std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write |
                                                            std::filesystem::perms::group_read);

  std::filesystem::permissions(sig, std::filesystem::perms::owner_read);
  const auto before = nimbra::test::TreeBytes(machine.Host("C:\\work\\x").parent_path());
  EXPECT_EQ(Sign("C:\\work\\report.doc", alice), -1);
  EXPECT_EQ(code_, ZRQV_ERR_FILE_WRITE) << text_;
  EXPECT_EQ(nimbra::test::TreeBytes(machine.Host("C:\\work\\x").parent_path()), before);
}

// A raw PKCS#1 signature asked for as a file is in that file, whole.
TEST_F(FileSign, ARawSignatureToAFileIsWrittenThere) {
  Signer alice;
  MakeSigner(alice, "alice");
  s_.signOption = 0x200 | 0x2000;
  ASSERT_EQ(Sign("C:\\work\\report.doc", alice), 0) << code_ << " " << text_;
  ASSERT_STREQ(out_, "C:\\work\\report.doc.sig");
  const std::string bytes = Read(out_);
  ASSERT_EQ(bytes.size(), 256u);
  auto pub = tmp.path() / "alice.pub";
  ASSERT_EQ(RunProgram({"openssl", "x509", "-in", alice.certPem, "-pubkey", "-noout", "-out", pub.string()}), 0);
  std::string log;
  EXPECT_EQ(RunProgram({"openssl", "dgst", "-sha256", "-verify", pub.string(), "-signature",
                        machine.Host(out_).string(), machine.Host("C:\\work\\report.doc").string()},
                       &log),
            0)
      << log;
}

// Taking the content out of a signed file over an earlier file: a failure
// midway leaves the earlier file whole and nothing beside it.
TEST_F(FileSign, AnExtractThatFailsMidwayLeavesTheEarlierTarget) {
  Signer alice;
  MakeSigner(alice, "alice");
  ASSERT_EQ(Sign("C:\\work\\report.doc", alice), 0) << text_;
  Write("D:\\out\\report.doc", "earlier");
  const auto before = nimbra::test::TreeBytes(machine.Host("D:\\out\\x").parent_path());
  KTO_CMS_CTX ctx{};
  {
    nimbra::test::ScopedWriteFault full({0, 5, false});
    EXPECT_EQ(ExtractOrgFile(&ctx, "C:\\work\\report.doc.sig", "D:\\out\\report.doc", &code_, text_), -1);
  }
  EXPECT_EQ(nimbra::test::TreeBytes(machine.Host("D:\\out\\x").parent_path()), before);
  ASSERT_EQ(ExtractOrgFile(&ctx, "C:\\work\\report.doc.sig", "D:\\out\\report.doc", &code_, text_), 0) << text_;
  EXPECT_EQ(Read("D:\\out\\report.doc"), "quarterly numbers\n");
}

}  // namespace
