// The renewal and revocation dialogs through the presenter under a private X
// server: a person picks a row, types the password and presses OK, all with
// xdotool, and the caller gets the key of the certificate on C:.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/certinfo.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gtk_display.h"
#include "hard_store.h"
#include "languages.h"
#include "machine_fixture.h"
#include "renew_revoke_dialog.h"
#include "scoped_env.h"
#include "test_pki.h"
#include "xdotool.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
constexpr auto kHang = 120s;  // bounds a hang only; every wait is for an event
using nimbra::test::kEnglish;
constexpr const char* kPass = nimui::test::kHardPass;

using nimbra::test::Xdo;

void ClickAt(POINT at) { nimbra::test::xdo::ClickAt(at.x, at.y); }

POINT Middle(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

std::string Title(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

struct OnScreenCase {
  const char* name;
  const nimui::RenewRevokeKind* kind;
  int (*run)(CertKeyDerData** out, int* location);
};

int RunRenew(CertKeyDerData** out, int* location) {
  char pin[10] = "", csp[256] = "", drive[10] = "";
  return ZRGUI_Select_Cert_RenewEx(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 3, 3, nullptr, 0, nullptr, out,
                                   location, 1, pin, csp, drive, 0, nullptr, "", nullptr, 0);
}
int RunRevoke(CertKeyDerData** out, int* location) {
  char pin[10] = "", csp[256] = "", drive[10] = "";
  return ZRGUI_Select_Cert_RevokeEx(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 3, 3, nullptr, 0, nullptr, out,
                                    location, 1, pin, csp, drive, 0, nullptr, "", nullptr);
}

class OnScreen : public ::testing::TestWithParam<OnScreenCase> {};

TEST_P(OnScreen, APersonPicksTheRowTypesThePasswordAndPressesOk) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine{
      nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
  const nimui::test::HardPki& pki = nimui::test::GetHardPki();
  ASSERT_EQ(nimui::test::PutHardCert(), "");
  const nimbra::test::IssuedCert& hong = pki.hong;
  const Bytes& key = pki.keyDer;

  ZRQV_SetLanguage(kEnglish);
  const std::string title = Title(GetParam().kind->title);
  ASSERT_FALSE(title.empty());
  std::thread person([&] {
    std::string id = Xdo({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
    EXPECT_FALSE(id.empty()) << "no window titled " << title;
    HWND dlg = FindWindowA(nullptr, title.c_str());
    EXPECT_NE(dlg, 0u);
    // Without the window the dialog is still ended, so that the test ends.
    if (!dlg) dlg = nimui::StateOf(*GetParam().kind)->hDlg;
    HWND list = GetDlgItem(dlg, 3024);
    ASSERT_TRUE(nimbra::test::WaitUntil([&] { return SendMessageA(list, LVM_GETITEMCOUNT, 0, 0) == 1; }, kHang));
    // The row, then the password field, by mouse; the password typed.
    RECT row{};
    row.left = LVIR_BOUNDS;
    SendMessageA(list, LVM_GETITEMRECT, 0, LPARAM(&row));
    POINT at = Middle(row);
    ClientToScreen(list, &at);
    ClickAt(at);
    RECT r;
    GetWindowRect(GetDlgItem(dlg, 3013), &r);
    ClickAt(Middle(r));
    Xdo({"type", "--delay", "30", kPass});
    EXPECT_TRUE(nimbra::test::WaitUntil(
        [&] { return GetWindowTextLengthA(GetDlgItem(dlg, 3013)) == int(std::strlen(kPass)); }, kHang));
    GetWindowRect(GetDlgItem(dlg, 1007), &r);
    ClickAt(Middle(r));
    // Should a click not land, the dialog is cancelled so that the test ends.
    if (!nimbra::test::WaitUntil([&] { return !IsWindow(dlg); }, kHang))
      PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(1017, BN_CLICKED), 0);
  });
  CertKeyDerData* record = nullptr;
  int location = 0;
  const int result = GetParam().run(&record, &location);
  person.join();
  EXPECT_EQ(result, 0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Bytes(record->pKey, record->pKey + record->nKeyLen), key);
  EXPECT_EQ(Bytes(record->pCert, record->pCert + record->nCertLen), hong.der);
  ZRQV_FreeCertKeyDerData(record);
}

INSTANTIATE_TEST_SUITE_P(BothDialogs, OnScreen,
                         ::testing::Values(OnScreenCase{"renew", &nimui::kRenewKind, RunRenew},
                                           OnScreenCase{"revoke", &nimui::kRevokeKind, RunRevoke}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
