// The CSP choice takes the provider the IC card in the reader names (a
// private pcscd with our card emulator answering the CSP information applet)
// without asking, unless the page does not allow it; and the CSP switch of a
// signing dialog on Windows 7 at medium integrity lists that provider's
// certificates through the real elevated CSP server.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/com.h>
#include <plat/crypt.h>
#include <plat/test_operator.h>
#include <qvUACWrapper_QM.h>
#include <uac/interfaces.h>

#include <cstring>
#include <memory>
#include <string>

#include "csp_support.h"
#include "iccard_fixture.h"
#include "location_harness.h"
#include "installer.h"

namespace {

using plat::testop::Operator;
using plat::testop::Win;

constexpr char kKeycorp[] = "Keycorp CSP";
constexpr char kBase[] = "Microsoft Base Cryptographic Provider v1.0";

class CspOfTheCard : public iccard_test::IcCardTest {
 protected:
  void SetUp() override {
    const auto& pki = iccard_test::GetPki();
    ASSERT_EQ(pki.error, "");
    // The information applet's 30-byte answer: bit 1 of byte 26 names the Keycorp provider.
    zrsc_test::PkiCard card;
    card.cert = pki.npki;
    card.extra = {"applet D4106509900050 611E", "response " + std::string(52, '0') + "02" + "000000" + "9000"};
    Rig(card.Config());
    ZRQV_SetLanguage(1033);
  }
  void TearDown() override {
    while (GetpICSPSvr()) CSPVistaSvrUnInitialize();
  }
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

// No dialog is handled here: one that showed would fail the test.
TEST_F(CspOfTheCard, TheCardsProviderIsTheChoiceWithoutAskingUnlessThePageRefusesIt) {
  struct Case {
    const char* allow;
    int mode;
    const char* chosen;
  } cases[] = {
      {nullptr, 0, kKeycorp},
      {nullptr, 2, kKeycorp},
      {"Keycorp CSP", 1, kKeycorp},
      {"keycorp csp,Microsoft Base Cryptographic Provider v1.0", 0, kBase},  // exact case only: the one allowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allow ? c.allow : "(every provider)");
    char provider[256] = "";
    EXPECT_EQ(ZRGUI_SelectCSP(0, provider, c.mode, c.allow), 0);
    EXPECT_STREQ(provider, c.chosen);
  }
  EXPECT_EQ(op.HandlersLeft(), 0);
}

TEST_F(CspOfTheCard, TheSigningDialogsCspSwitchListsTheCardsProviderThroughTheCspServer) {
  // A certificate and its key in a container of the card's provider.
  nimbra::test::CspPki pki;
  pki.MakeKey("card");
  const std::string cert = pki.Cert("card", "/C=KR/O=yessign/OU=personal4IB/CN=card user");
  csp_test::PutContainer(pki, "card", "card", kKeycorp, cert);

  const std::filesystem::path bin = nimbra::test::BuildBinDir();
  nimbra::test::InstallLocalServer(uac::CLSID_UAC, bin / "uacsvr");
  nimbra::test::InstallLocalServer(uac::CLSID_CSPSvr, bin / "uacsvr", true);
  machine_.config().integrity = plat::kIntegrityMedium;
  machine_.Apply();
  ASSERT_EQ(CheckVista(1), 1);

  auto state = std::make_unique<SelectUserCertState>();
  std::memset(state.get(), 0, sizeof *state);
  char provider[256] = "-";  // the switch asks for a provider only into a buffer the caller filled
  state->cspName = provider;
  state->locationOptions = 0x80 | (1 << 28);
  int answer = 0;
  std::vector<Win::ListRow> rows;
  nimui::test::RunLocationHarness(op, state.get(), 2, [&](Win& w) {
    answer = nimui::OnDlgCommandCSP(w.hwnd, state.get(), 2);
    rows = w.ReadList(3024).rows;
  });
  EXPECT_STREQ(provider, kKeycorp);
  EXPECT_EQ(answer, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cells[2], "card user");
  EXPECT_NE(GetpICSPSvr(), nullptr) << "the listing went through the CSP server, which the dialog keeps";
  EXPECT_EQ(state->certLocation, 3);
  nimui::FreeSelectUserCertLists(state.get());
  nimui::test::DestroyLocationMenus(state.get());
}

}  // namespace
