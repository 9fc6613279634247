// OK on the signing dialog's CSP row on Windows 7: at medium integrity the
// random value kept with the container's key comes through the real CSP
// server's connection that the listing opened, and that connection is left
// for the signature the caller makes next; with no server to start, OK
// reports text 20359 and hands nothing out.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/com.h>
#include <plat/crypt.h>
#include <plat/test_operator.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <uac/interfaces.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "choice_dialogs.h"
#include "csp_support.h"
#include "location_harness.h"
#include "sign_dialog.h"
#include "installer.h"
#include "seen_texts.h"

namespace {

using plat::testop::Operator;
using plat::testop::Win;

constexpr char kConfirmProvider[] = MS_ENHANCED_PROV_A;

class CspConfirm : public ::testing::Test {
 protected:
  void SetUp() override {
    ZRQV_SetLanguage(1033);
    std::memset(state.get(), 0, sizeof *state);
    // A certificate and its key in a container of the provider the user chooses.
    cspPki.MakeKey("card");
    const std::string cert = cspPki.Cert("card", "/C=KR/O=yessign/OU=personal4IB/CN=card user");
    csp_test::PutContainer(cspPki, "card", "card", kConfirmProvider, cert);
    op.OnDialog(
        nimui::kSelectCspDialog,
        [](Win& w) {
          const auto rows = w.ReadList(nimui::kCspList).rows;
          for (size_t r = 0; r < rows.size(); ++r)
            if (rows[r].cells[0] == kConfirmProvider) w.ClickRow(nimui::kCspList, int(r));
          w.Click(IDOK);
        },
        0);
    op.On([](Win& w) { return w.IsMessageBox(); },
          [this](Win& w) {
            boxes.push_back(w.MessageText());
            w.Click(IDOK);
          },
          0)
        .Optional("records every box for the cases to check");
  }
  void TearDown() override {
    while (GetpICSPSvr()) CSPVistaSvrUnInitialize();
    nimui::FreeSelectUserCertLists(state.get());
    nimui::test::DestroyLocationMenus(state.get());
    ZRQV_FreeCertKeyDerData(record);
  }
  void SetIntegrity(DWORD integrity) {
    machine.config().integrity = integrity;
    machine.Apply();
  }
  // The CSP switch lists the chosen provider; its first row is chosen,
  // `between` runs, and OK is pressed: ConfirmSign's answer.
  bool ListChooseAndConfirm(const std::function<void()>& between, int* end) {
    state->cspName = provider;
    state->locationOptions = 0x80 | (1 << 28);
    state->ppCertKeyDerData = &record;
    bool ended = false;
    nimui::test::RunLocationHarness(op, state.get(), 2, [&](Win& w) {
      ASSERT_EQ(nimui::OnDlgCommandCSP(w.hwnd, state.get(), 2), 1);
      w.ClickRow(3024, 0);
      between();
      ended = nimui::ConfirmSign(w.hwnd, state.get(), end);
    });
    return ended;
  }

  nimbra::test::ScratchMachine machine{csp_test::HighSpec()};
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  nimbra::test::CspPki cspPki;
  std::unique_ptr<SelectUserCertState> state = std::make_unique<SelectUserCertState>();
  char provider[256] = "-";  // the switch asks for a provider only into a buffer the caller filled
  CertKeyDerData* record = nullptr;
  ::nimbra::test::SeenTexts boxes;
};

TEST_F(CspConfirm, OkReadsTheRandomThroughTheListingsConnectionAndLeavesIt) {
  unsigned char random[20];
  for (int i = 0; i < 20; ++i) random[i] = static_cast<unsigned char>(0xA0 + i);
  {
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "card", kConfirmProvider, PROV_RSA_FULL, 0));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    CRYPT_DATA_BLOB vid{20, random};
    ASSERT_TRUE(CryptSetKeyParam(key, KP_VID_RANDOM, reinterpret_cast<const BYTE*>(&vid), 0));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
  }
  const std::filesystem::path bin = nimbra::test::BuildBinDir();
  nimbra::test::InstallLocalServer(uac::CLSID_UAC, bin / "uacsvr");
  nimbra::test::InstallLocalServer(uac::CLSID_CSPSvr, bin / "uacsvr", true);
  SetIntegrity(plat::kIntegrityMedium);
  ASSERT_EQ(CheckVista(1), 1);

  int end = 0;
  EXPECT_TRUE(ListChooseAndConfirm([] {}, &end));
  EXPECT_EQ(end, IDOK);
  EXPECT_TRUE(boxes.empty()) << boxes.front();
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->nRandomLen, 20);
  EXPECT_EQ(std::memcmp(record->pRandom, random, 20), 0);
  ASSERT_NE(GetpICSPSvr(), nullptr) << "the connection holding the chosen key is left to the caller";
  KTO_BIN data{}, signature{};
  KTO_BIN_Set(&data, "signed after OK", 15);
  EXPECT_EQ(CSP_HashNSign4Vista(6, &signature, &data), 0);
  EXPECT_GT(signature.length, 0u);
  KTO_BIN_Reset(&data);
  KTO_BIN_Reset(&signature);
}

// Listed by the process itself, which then runs at medium integrity with no
// CSP server registered: text 20359, the dialog stays, and the fetched record
// is released at once (the next OK's fetch would drop it unfreed).
TEST_F(CspConfirm, OkWithoutACspServerReportsAndHandsNothingOut) {
  int end = 0;
  EXPECT_FALSE(ListChooseAndConfirm([this] { SetIntegrity(plat::kIntegrityMedium); }, &end));
  char text[1024] = "";
  ZRQV_LoadString(1033, 0, 20359, 0, text, sizeof text);
  EXPECT_EQ(boxes, std::vector<std::string>{text});
  EXPECT_EQ(record, nullptr) << "a record left here would be dropped unfreed by the next OK";
}

}  // namespace
