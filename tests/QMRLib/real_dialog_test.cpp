// The parsing driver with the real signing dialog in the ActiveX folder: an
// enveloped mail opens with a certificate on the national store, chosen and
// its key's password typed through the test operator as a user would. Its own
// process: the driver keeps the dialogs library it loaded.
#include <gtest/gtest.h>

#include <NimbraCertMng_QM.h>
#include <QMRLib.h>
#include <machine_fixture.h>
#include <plat/test_operator.h>
#include <tarvok/certinfo.h>
#include <test_pki.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "qmjSmime/parsing.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::RunProgram;
using plat::testop::Operator;
using plat::testop::Win;

const std::string kInner = "Content-Type: text/plain\r\n\r\nFor bob's eyes.\r\n";

// The real signing dialog in the ActiveX folder: bob's certificate with its
// password-encrypted key on the national store, chosen and opened through the
// test operator as a user would.
TEST(RealDialog, AnEnvelopedMailOpensThroughTheRealDialogOnTheNationalStore) {
  nimbra::test::ScratchMachine machine{nimbra::test::MachineSpec{.integrity = plat::kIntegrityHigh}};
  fs::path to = machine.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
  fs::create_directories(to.parent_path());
  fs::copy_file(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so", to);
  // The national store files a certificate under its accredited CA's name.
  nimbra::test::TempDir dir;
  nimbra::test::TestCa ca(dir.path() / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
  ASSERT_TRUE(ca.ok()) << ca.error();
  const auto bob = ca.Issue("/C=KR/O=yessign/OU=personal4IB/CN=bob");
  const fs::path p8 = dir.path() / "bob.p8";
  ASSERT_EQ(RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-128-cbc", "-in", bob.key_pem.string(), "-outform",
                        "DER", "-out", p8.string(), "-passout", "pass:Bob-Pass12"}),
            0);
  const auto key = nimbra::test::ReadBytes(p8);
  auto info = std::make_unique<KTO_CERT_INFO>();
  ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, bob.der.data(), int(bob.der.size()), 1, info.get()), 0);
  int code = 0;
  char text[1024] = "";
  ASSERT_EQ(ZRQV_PutCertKeyToHard(info->subjectDN, nullptr, bob.der.data(), int(bob.der.size()), key.data(),
                                  int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, nullptr, 0, 1, &code, text),
            0)
      << code << " " << text;

  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  size_t rows = 0;
  op.OnDialog(3016, [&](Win& w) {
    rows = w.ReadList(3024).rows.size();
    w.Type(3013, "Bob-Pass12");
    w.Click(1007);
  });
  const fs::path in = dir.path() / "in", out = dir.path() / "out";
  std::ofstream(in, std::ios::binary) << kInner;
  std::string log;
  ASSERT_EQ(RunProgram({"openssl", "smime", "-encrypt", "-provider", "legacy", "-provider", "default", "-binary",
                        "-seed", "-in", in.string(), "-out", out.string(), bob.cert_pem.string()},
                       &log),
            0)
      << log;
  const auto mail = nimbra::test::ReadBytes(out);
  std::unique_ptr<CSMIME, void (*)(CSMIME*)> obj(
      qmjSMIME_createSmimeObj(std::string(mail.begin(), mail.end()).c_str(), 0), qmjSMIME_destroySmimeObj);
  EXPECT_EQ(obj->parsing(0, 0), kInner);
  EXPECT_EQ(obj->Result, 0);
  EXPECT_EQ(obj->MessageType, ENVELOPED);
  EXPECT_EQ(rows, 1u);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

}  // namespace
