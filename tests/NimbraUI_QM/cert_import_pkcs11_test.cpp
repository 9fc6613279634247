// The import onto a SoftHSM2 token: the certificate manager opens the
// configured provider and logs in with the PIN its (double) prompt answers;
// the pair lands on the token and the library's context copy is zeroed.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cert_import.h"
#include "pfx_fixture.h"
#include "softhsm_dialogs.h"

namespace {

using plat::testop::Win;
constexpr char kFilePass[] = "file-pass 1";

class ImportPkcs11 : public DialogsSoftHsm {
 protected:
  void SetUp() override {
    DialogsSoftHsm::SetUp();
    if (HasFatalFailure()) return;
    // SoftHSM is no approved token driver: the user accepts it.
    op_.OnAnyBox([](Win& w) {
             if (w.Click(IDYES)) return;
             ADD_FAILURE() << w.MessageText();
             w.Click(IDOK);
           })
        .Optional("closes any notice; a case may show none")
        .ExpectBox("This security token driver is not approved. Continue?");
  }
  void TearDown() override {
    nimui::ZeroImportState();
    DialogsSoftHsm::TearDown();
  }
  // A PKCS#12 file of a new "token user" on C:, and the wizard's state set to
  // import its signing pair onto the token (location 8).
  void PrepareTokenImport() {
    ASSERT_TRUE(ca_.ok()) << ca_.error();
    const auto user = ca_.Issue("/C=KR/O=yessign/OU=personal4IB/CN=token user");
    ASSERT_FALSE(user.der.empty());
    const std::string win = "C:\\certs\\token.p12";
    const fs::path host = machine_.Host(win);
    fs::create_directories(host.parent_path());
    ASSERT_EQ(nimbra::test::ExportPfx(host, user, kFilePass), "");
    EXPECT_EQ(ZRGUI_SetP11Ctx(&ctx_), 0);
    auto& s = nimui::ImportState();
    s.format = nimui::kImportPfx;
    s.parts = nimui::kImportSign;
    s.location = 8;
    std::snprintf(s.path, sizeof s.path, "%s", win.c_str());
    std::snprintf(s.filePassword, sizeof s.filePassword, "%s", kFilePass);
  }
  nimbra::test::TempDir tmp_;
  nimbra::test::TestCa ca_{tmp_.path() / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1"};
  KTO_PKCS11_CTX ctx_{};
};

TEST_F(ImportPkcs11, ThePairLandsOnTheTokenAndTheContextIsZeroedAfter) {
  PrepareTokenImport();
  char error[1024] = "";
  ASSERT_EQ(nimui::ImportPFX(error), 0) << error;

  const KTO_PKCS11_CTX& copy = nimui::ImportP11Context();
  const auto* bytes = reinterpret_cast<const unsigned char*>(&copy);
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof copy, [](unsigned char b) { return b == 0; }));

  std::string objects;
  ASSERT_EQ(Peer(Tool({"--list-objects"}), &objects), 0);
  EXPECT_NE(objects.find("token user"), std::string::npos) << objects;
  EXPECT_NE(objects.find("Private Key Object"), std::string::npos) << objects;
}

// A refused log-in ends the import with -1: its text goes into the caller's
// buffer when there is one, and a caller without one is not written through.
TEST_F(ImportPkcs11, ARefusedLogInFailsWithOrWithoutAnErrorBuffer) {
  nimbra::test::ScopedEnv wrongPin{"NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "9999"};
  for (bool withBuffer : {true, false}) {
    SCOPED_TRACE(withBuffer ? "an error buffer" : "no error buffer");
    PrepareTokenImport();
    char error[1024] = "";
    EXPECT_EQ(nimui::ImportPFX(withBuffer ? error : nullptr), -1);
    if (withBuffer) {
      EXPECT_STRNE(error, "");
    }
    nimui::ZeroImportState();
  }
  std::string objects;
  ASSERT_EQ(Peer(Tool({"--list-objects"}), &objects), 0);
  EXPECT_EQ(objects.find("token user"), std::string::npos) << objects;
}

}  // namespace
