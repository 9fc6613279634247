// A SoftHSM2 token as the dialogs' tests use it: the certificate manager opens
// the configured provider and logs in with the PIN its prompt (the dialogs
// double, which the tests script) answers.
#pragma once
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/test_operator.h>

#include <filesystem>
#include <string>

#include "machine_fixture.h"
#include "scoped_env.h"
#include "softhsm_support.h"

namespace nimui::test {

// Places the utility and dialogs doubles in the machine's ActiveX folder and
// makes the configured "Soft token" the default provider.
inline void UseSoftHsmWithPromptDoubles(const nimbra::test::ScratchMachine& machine) {
  namespace fs = std::filesystem;
  for (auto [fake, as] : {std::pair{"libfake_NimbraUtil_QM.so", "libNimbraUtil_QM.so"},
                          std::pair{"libfake_NimbraUI_QM.so", "libNimbraUI_QM.so"}}) {
    const fs::path to = machine.Host(std::string("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\") + as);
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / fake, to, fs::copy_options::overwrite_existing);
  }
  SetP11DefaultProvider("Soft token");
}

}  // namespace nimui::test

// In the support header's own (unnamed) namespace, as its base is.
namespace {

class DialogsSoftHsm : public Pkcs11SoftHsm {
 protected:
  void SetUp() override {
    Pkcs11SoftHsm::SetUp();
    if (HasFatalFailure()) return;
    nimui::test::UseSoftHsmWithPromptDoubles(machine_);
    ZRQV_SetLanguage(1033);
  }

  nimbra::test::ScopedEnv pin_{"NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1"};
  nimbra::test::ScopedEnv pinText_{"NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "1234"};
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
};

}  // namespace
