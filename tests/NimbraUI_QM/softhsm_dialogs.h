// A SoftHSM2 token as the dialogs' tests use it: the certificate manager opens
// the configured provider and logs in with the PIN its prompt (the dialogs
// double) answers.
#pragma once
#include <OskelPKIX_QM.h>
#include <plat/test_operator.h>

#include <filesystem>
#include <string>

#include "scoped_env.h"
#include "softhsm_support.h"

// In the support header's own (unnamed) namespace, as its base is.
namespace {

class DialogsSoftHsm : public Pkcs11SoftHsm {
 protected:
  void SetUp() override {
    Pkcs11SoftHsm::SetUp();
    if (HasFatalFailure()) return;
    // The certificate manager's PIN prompt goes to the dialogs double.
    constexpr char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";
    for (auto [fake, as] : {std::pair{"libfake_NimbraUtil_QM.so", "libNimbraUtil_QM.so"},
                            std::pair{"libfake_NimbraUI_QM.so", "libNimbraUI_QM.so"}}) {
      const std::filesystem::path to = machine_.Host(std::string(kActiveX) + as);
      std::filesystem::create_directories(to.parent_path());
      std::filesystem::copy_file(nimbra::test::BuildFakesDir() / fake, to,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    SetP11DefaultProvider("Soft token");
    ZRQV_SetLanguage(1033);
  }

  nimbra::test::ScopedEnv pin_{"NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1"};
  nimbra::test::ScopedEnv pinText_{"NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "1234"};
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
};

}  // namespace
