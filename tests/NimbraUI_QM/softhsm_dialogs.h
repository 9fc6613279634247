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

// The signer's renewal beside the signer on the test's token: the same
// subject and CA, a new key pair under id 05 and a longer validity, as a
// token holds both after a renewal. Its DER certificate, empty on failure.
[[maybe_unused]] std::string AddRenewalToToken(const fs::path& dir) {
  auto path = [&](const char* name) { return (dir / name).string(); };
  WriteFile(dir / "r.ext", "keyUsage=critical,digitalSignature,nonRepudiation\ncertificatePolicies=1.2.3.4\n");
  const bool made =
      Peer({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", path("r.key"), "-subj",
            "/CN=Signer/O=Test/C=KR", "-out", path("r.csr")}) == 0 &&
      Peer({"openssl", "x509", "-req", "-in", path("r.csr"), "-CA", g_pki->Path("ca.crt"), "-CAkey",
            g_pki->Path("ca.key"), "-set_serial", "0x5e1ec7ed", "-days", "800", "-extfile", path("r.ext"), "-outform",
            "DER", "-out", path("r.der")}) == 0 &&
      Peer({"openssl", "pkey", "-in", path("r.key"), "-pubout", "-outform", "DER", "-out", path("r.pub.der")}) == 0;
  if (!made) return {};
  for (auto [file, type] : {std::pair{"r.der", "cert"}, {"r.key", "privkey"}, {"r.pub.der", "pubkey"}})
    if (Peer(Tool({"--write-object", path(file), "--type", type, "--id", "05", "--label", "renewed"})) != 0) return {};
  return ReadFile(dir / "r.der");
}

// The list row of the signer's certificate that ends last (the renewal) or
// first (the old one): both rows read "Signer" by "TestCA".
[[maybe_unused]] int SignerRow(const plat::testop::Win::ListData& list, bool renewal) {
  int row = -1;
  for (size_t r = 0; r < list.rows.size(); ++r) {
    if (list.rows[r].cells[2] != "Signer") continue;
    if (row < 0 || (list.rows[r].cells[3] > list.rows[size_t(row)].cells[3]) == renewal) row = int(r);
  }
  return row;
}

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
