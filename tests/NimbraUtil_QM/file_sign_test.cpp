// File signing end to end: the output names by option, the signed data read
// back from the container and checked by openssl, co-signing with both
// signers kept, the same signer refused with its name, the signature as hex
// and Base64 text, and nothing left behind by a failing job.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <tarvok/bin.h>

#include <fstream>
#include <string>

#include "test_pki.h"
#include "util_fixture.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::RunProgram;

// One signer: its certificate (DER) and software key (PKCS#1 DER).
struct Signer {
  KTO_BIN cert{}, key{};
  std::string certPem;
  ~Signer() {
    KTO_BIN_Reset(&cert);
    KTO_BIN_Reset(&key);
  }
};

class FileSign : public ::testing::Test, public utiltest::OnMachine {
 protected:
  FileSign() : ca_(tmp.path() / "ca", "/C=KR/O=Test/CN=Test Sign CA") {
    ZRQV_SetLanguage(1033);
    machine.SetDrive('D', plat::DriveType::Fixed);
    MakeDir("C:\\work");
    MakeDir("D:\\out");
    Write("C:\\work\\report.doc", "quarterly numbers\n");
    s_.langID = 1033;
    s_.signOption = 0x200;
    s_.xaddr = xaddr_;
  }
  void MakeSigner(Signer& s, const std::string& cn) {
    ASSERT_TRUE(ca_.ok()) << ca_.error();
    auto issued = ca_.Issue("/C=KR/O=Test/CN=" + cn);
    ASSERT_FALSE(issued.der.empty()) << ca_.error();
    KTO_BIN_Set(&s.cert, issued.der.data(), uint32_t(issued.der.size()));
    auto der = tmp.path() / (cn + ".key.der");
    ASSERT_EQ(RunProgram({"openssl", "rsa", "-in", issued.key_pem.string(), "-traditional", "-outform", "DER", "-out",
                          der.string()}),
              0);
    auto key = nimbra::test::ReadBytes(der);
    KTO_BIN_Set(&s.key, key.data(), uint32_t(key.size()));
    s.certPem = issued.cert_pem.string();
  }
  void Write(const std::string& winpath, const std::string& bytes) {
    std::ofstream(machine.Host(winpath), std::ios::binary) << bytes;
  }
  int Sign(const char* path, Signer& s) {
    code_ = 0;
    text_[0] = 0;
    return Do_FileSign(&s_, path, out_, &s.cert, &s.key, &code_, text_);
  }
  // openssl's verdict on the container's signed data over the given content.
  std::string OpensslVerify(const std::string& container, const std::string& content) {
    KTO_BIN blob{};
    EXPECT_GT(KTO_CMS_GetCMSFromFile(&blob, nullptr, container.c_str(), -1), 0);
    auto sd = tmp.path() / "sd.der";
    std::ofstream(sd, std::ios::binary).write(reinterpret_cast<const char*>(blob.data), blob.length);
    KTO_BIN_Reset(&blob);
    return VerifyDer(sd, machine.Host(content));
  }
  std::string VerifyDer(const fs::path& sd, const fs::path& content) {
    std::string out;
    int rc = RunProgram({"openssl", "cms", "-verify", "-inform", "DER", "-in", sd.string(), "-content", content.string(),
                         "-binary", "-CAfile", ca_.cert().cert_pem.string(), "-out", "/dev/null"},
                        &out);
    return rc == 0 ? "ok" : out;
  }
  std::string Signers(const fs::path& sd) {
    std::string out;
    RunProgram({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", sd.string()}, &out);
    return out;
  }

  nimbra::test::TestCa ca_;
  char xaddr_[64] = "127.0.0.1:8443:abc";
  FileSessionInfo s_{};
  char out_[8192] = {0};
  char text_[1024] = {0};
  int code_ = 0;
};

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
  EXPECT_EQ(code_, 403);
  EXPECT_NE(std::string(text_).find("alice"), std::string::npos) << text_;
  EXPECT_FALSE(Exists("C:\\work\\report.doc.sig.sig.sig"));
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

TEST_F(FileSign, RefusedInputsAndAFailingJobLeaveNoFile) {
  Signer alice;
  MakeSigner(alice, "alice");
  KTO_BIN none{};
  EXPECT_EQ(Do_FileSign(&s_, "", out_, &alice.cert, &alice.key, &code_, text_), -1);
  EXPECT_EQ(code_, 127);
  code_ = 0;
  EXPECT_EQ(Do_FileSign(&s_, "C:\\work\\report.doc", out_, &alice.cert, &none, &code_, text_), -1);
  EXPECT_EQ(code_, 127);

  // A key that is not the certificate's: the job fails and its file goes.
  Signer bob;
  MakeSigner(bob, "bob");
  EXPECT_EQ(Do_FileSign(&s_, "C:\\work\\report.doc", out_, &alice.cert, &bob.cert, &code_, text_), -1);
  EXPECT_NE(code_, 0);
  EXPECT_FALSE(Exists("C:\\work\\report.doc.sig"));
  EXPECT_STREQ(out_, "");
}

}  // namespace
