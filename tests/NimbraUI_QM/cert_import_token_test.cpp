// The import of a PKCS #12 file onto the memory token, through its driver
// double: the token's PIN is asked by the token's own prompt, and the pair
// read back from the token opens with the new password.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "cert_import.h"
#include "opened_key.h"
#include "pfx_fixture.h"
#include "token_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace nt = nimbra::test;
using plat::testop::Win;

constexpr char kFilePass[] = "file-pass 1", kNewPass[] = "Imp0rt-Pass!", kPin[] = "1234abcd";
constexpr int kNewPasswordDialog = 3011;

class ImportToken : public usbtest::TokenMachine {
 protected:
  void TearDown() override {
    nimui::ZeroImportState();
    TokenMachine::TearDown();
  }
};

TEST_F(ImportToken, APkcs12PairLandsOnTheMemoryTokenUnderTheNewPassword) {
  nt::TestCa ca(tmp.path() / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
  ASSERT_TRUE(ca.ok()) << ca.error();
  // A 1024-bit key: its protected form fits the memory token's key record.
  const fs::path small = tmp.path() / "small.pem";
  ASSERT_EQ(nt::RunProgram({"openssl", "genrsa", "-traditional", "-out", small.string(), "1024"}), 0);
  nt::IssueOptions o;
  o.key = small;
  const nt::IssuedCert holder = ca.Issue("/C=KR/O=yessign/OU=personal4IB/CN=token user", o);
  ASSERT_FALSE(holder.der.empty()) << ca.error();
  const fs::path rsa = tmp.path() / "holder.rsa", pfx = machine.Host("C:\\certs\\holder.p12");
  ASSERT_EQ(nt::RunProgram({"openssl", "rsa", "-in", holder.key_pem.string(), "-outform", "DER", "-traditional",
                            "-out", rsa.string()}),
            0);
  fs::create_directories(pfx.parent_path());
  ASSERT_EQ(nt::ExportPfx(pfx, holder, kFilePass), "");
  PlaceDriver();
  PlaceDoubles();
  Blank();
  int code = 0;
  char text[1024] = "", pin[24] = "";
  std::strcpy(pin, kPin);
  ASSERT_EQ(ZRQV_Initialize_KBUSB(0, pin, &code, text), 0) << code;
  // The token's own PIN prompt (the dialogs double) answers with the PIN.
  Script("ZRGUI_Get_PWD_Single", "1");
  Script("ZRGUI_Get_PWD_Single_OUT", kPin);

  plat::testop::Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  op.OnDialog(kNewPasswordDialog, [](Win& w) {
    w.Type(3013, kNewPass);
    w.Type(3014, kNewPass);
    w.Click(IDOK);
  });
  auto& s = nimui::ImportState();
  s.format = nimui::kImportPfx;
  s.parts = nimui::kImportSign;
  s.location = 5;
  std::snprintf(s.path, sizeof s.path, "C:\\certs\\holder.p12");
  std::snprintf(s.filePassword, sizeof s.filePassword, "%s", kFilePass);
  char error[1024] = "";
  ASSERT_EQ(nimui::ImportPFX(error), 0) << error << Calls();
  EXPECT_EQ(op.HandlersLeft(), 0);

  auto list = std::make_unique<USBTokenCertList>();
  std::memset(list.get(), 0, sizeof *list);
  char again[129] = "";
  std::strcpy(again, kPin);
  ASSERT_EQ(ZRQV_GetCertKeysFromUSBToken(list.get(), 0, again, 5, &code, text), 0) << code << " " << text;
  ASSERT_EQ(list->nCount, 1);
  EXPECT_EQ(usbtest::Bytes(list->certDER[0], list->certDER[0] + list->nCertLen[0]), holder.der);
  const importtest::Opened opened = importtest::Open(list->keyDER[0], list->nKeyLen[0], kNewPass);
  EXPECT_EQ(opened.rc, 0);
  EXPECT_EQ(opened.key, nt::ReadBytes(rsa));
  EXPECT_NE(importtest::Open(list->keyDER[0], list->nKeyLen[0], kFilePass).rc, 0);
}

}  // namespace
