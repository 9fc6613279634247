// The selection dialogs over a SoftHSM2 token: the certificate manager asks
// its PIN through the dialogs double, which the tests script.
#pragma once
#include <NimbraCertMng_QM.h>

#include <filesystem>
#include <string>

#include "machine_fixture.h"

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
