// The file operations' tests share one machine: a test CA, signers made from
// it, a session record, and openssl's view of the signed data.
#pragma once
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <tarvok/bin.h>

#include <fstream>
#include <string>

#include "test_pki.h"
#include "util_fixture.h"

namespace fileops {

namespace fs = std::filesystem;
using nimbra::test::RunProgram;

// The container with its stored name replaced: the CMS element, then the
// name element (short lengths only, as these fixtures write them).
inline std::string WithStoredName(const std::string& container, const std::string& name) {
  size_t at = 1;
  uint8_t first = uint8_t(container[at]);
  size_t len = first, head = 2;
  if (first & 0x80) {
    int n = first & 0x7F;
    len = 0;
    for (int i = 0; i < n; ++i) len = (len << 8) | uint8_t(container[2 + i]);
    head = 2 + n;
  }
  size_t nameAt = head + len;
  size_t oldLen = uint8_t(container[nameAt + 1]);
  return container.substr(0, nameAt) + char(0x0C) + char(name.size()) + name +
         container.substr(nameAt + 2 + oldLen);
}

// One signer: its certificate (DER) and software key (PKCS#1 DER).
struct Signer {
  KTO_BIN cert{}, key{};
  std::string certPem, keyPem;
  ~Signer() {
    KTO_BIN_Reset(&cert);
    KTO_BIN_Reset(&key);
  }
};

class FileOps : public ::testing::Test, public utiltest::OnMachine {
 protected:
  // On XP the dialogs show in this process; from Vista on the elevated broker shows them.
  explicit FileOps(nimbra::test::MachineSpec::Os os = nimbra::test::MachineSpec::Os::Win7)
      : utiltest::OnMachine(os), ca_(tmp.path() / "ca", "/C=KR/O=Test/CN=Test Sign CA") {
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
    s.keyPem = issued.key_pem.string();
  }
  // The choice double hands this signer out (as a hard-disk certificate).
  void ScriptChoice(const Signer& s, const std::string& tag) {
    auto cert = tmp.path() / (tag + ".choice.cert"), key = tmp.path() / (tag + ".choice.key");
    std::ofstream(cert, std::ios::binary).write(reinterpret_cast<const char*>(s.cert.data), s.cert.length);
    std::ofstream(key, std::ios::binary).write(reinterpret_cast<const char*>(s.key.data), s.key.length);
    Script("NIMBRA_FAKE_CHOICE_CERT", cert.string());
    Script("NIMBRA_FAKE_CHOICE_KEY", key.string());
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

}  // namespace fileops
