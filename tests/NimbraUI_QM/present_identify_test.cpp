// The identification dialog and the recovery's card password dialog through
// the presenter under a private X server, typed and clicked with xdotool as a
// person would: the password, the identity number at its prompt, and the
// three passwords of the card dialog.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/certinfo.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "device_keys.h"
#include "gtk_display.h"
#include "languages.h"
#include "machine_fixture.h"
#include "recover_dialog.h"
#include "scoped_env.h"
#include "test_pki.h"
#include "vid_certs.h"
#include "xdotool.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kHang = 120s;  // bounds a hang only; every wait is for an event
using nimbra::test::kEnglish;

using nimbra::test::Xdo;

// The text comes from the English string table, the language both cases run in, so it matches the
// caption the dialog shows. If nothing is loaded the result is an empty string.
std::string Title(int id) {
  char text[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, text, sizeof text);
  return text;
}

// Waits for the window of that title and answers it.
HWND AwaitWindow(const std::string& title) {
  // Two lookups: xdotool blocks until a visible X window carries exactly this title, then
  // FindWindowA gives the handle that the message calls need. X names are UTF-8, hence the
  // conversion for the pattern, while FindWindowA takes the title in its ANSI form.
  const std::string id = Xdo({"search", "--sync", "--onlyvisible", "--name", "^" + plat::AnsiToUtf8(title) + "$"});
  return id.empty() ? 0 : FindWindowA(nullptr, title.c_str());
}

// Aims at the middle of the control in screen coordinates and does not wait for the click to take
// effect; callers wait for the result themselves.
void ClickOn(HWND dialog, int control) {
  RECT r;
  GetWindowRect(GetDlgItem(dialog, control), &r);
  nimbra::test::xdo::ClickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

// The keys go to whatever holds the focus; `control` is used only to check where they arrived. The
// caller must therefore focus the field first, by a click, by Tab or by the dialog's own initial
// focus. Only the length is compared here, and the exact text is proved by what the dialog
// returns.
void TypeInto(HWND dialog, int control, const std::string& text) {
  Xdo({"type", "--delay", "30", text});
  EXPECT_TRUE(nimbra::test::WaitUntil(
      [&] { return GetWindowTextLengthA(GetDlgItem(dialog, control)) == int(text.size()); }, kHang))
      << "control " << control;
}

TEST(IdentifyOnScreen, APersonTypesThePasswordAndTheIdentityNumber) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine{
      nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
  ZRQV_SetLanguage(kEnglish);
  const char kPass[] = "Screen-pass1", kIdn[] = "8001011234567";
  nimbra::test::TempDir tmp;
  nimbra::test::TestCa ca(tmp.path() / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
  ASSERT_TRUE(ca.ok()) << ca.error();
  // The same 20 bytes go into the certificate's options and into the encrypted key, and the dialog
  // has to hand them back at the end.
  const std::vector<uint8_t> random(20, 0x37);
  const auto user = ca.Issue("/C=KR/O=yessign/OU=personal4IB/CN=hong", nimui::test::VidOptions(kIdn, random));
  const fs::path der = tmp.path() / "key.der";
  ASSERT_EQ(nimbra::test::RunProgram(
                {"openssl", "rsa", "-in", user.key_pem.string(), "-traditional", "-outform", "DER", "-out", der.string()}),
            0);
  const auto key = nimui::test::EncryptedPkcs8(nimbra::test::ReadBytes(der), kPass, &random);
  auto info = std::make_unique<KTO_CERT_INFO>();
  ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, user.der.data(), int(user.der.size()), 1, info.get()), 0);
  int code = 0;
  char text[1024] = "";
  // Stored before the person's thread starts, so the dialog finds the certificate when it opens.
  ASSERT_EQ(ZRQV_PutCertKeyToHard(info->subjectDN, nullptr, user.der.data(), int(user.der.size()), key.data(),
                                  int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, nullptr, 0, 1, &code, text),
            0)
      << text;

  // The dialog call further down blocks the test's own thread until the dialog closes, so the
  // person must already be running and waiting for the window.
  std::thread person([&] {
    HWND dlg = AwaitWindow(Title(1218));
    ASSERT_NE(dlg, 0u) << "no identification dialog";
    ClickOn(dlg, 3013);
    TypeInto(dlg, 3013, kPass);
    ClickOn(dlg, 1007);
    HWND prompt = AwaitWindow(Title(1306));
    EXPECT_NE(prompt, 0u) << "no identity-number prompt";
    if (prompt) {
      TypeInto(prompt, 3099, kIdn);
      ClickOn(prompt, IDOK);
    }
    // If the dialog is still open after the wait, Cancel is posted so that the blocked call
    // returns and the join can finish.
    if (!nimbra::test::WaitUntil([&] { return !IsWindow(dlg); }, kHang))
      PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(1017, BN_CLICKED), 0);
  });
  char passwordOut[1024] = "", idNumber[1024] = "", csp[256] = "";
  CertKeyDerData* record = nullptr;
  void* r4vid = nullptr;
  int length = 0, location = 0;
  const int rc = ZRGUI_Select_Cert_IdentifyEx(kEnglish, 0, "", passwordOut, idNumber, "", "", 0, 3, 3, 0, nullptr,
                                              nullptr, nullptr, csp, &record, &r4vid, &length, nullptr, &location, 0, 0,
                                              "", nullptr, nullptr, nullptr, 1);
  person.join();
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(idNumber, kIdn);
  // Fatal, because the next check reads `length` bytes through this pointer.
  ASSERT_NE(r4vid, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(r4vid), static_cast<uint8_t*>(r4vid) + length), random);
  // The two results have different release functions: ZRQV_Free for the random value,
  // ZRQV_FreeCertKeyDerData for the record.
  ZRQV_Free(r4vid);
  ZRQV_FreeCertKeyDerData(record);
}

// The old password has the focus when the dialog shows; Tab moves on.
TEST(RecoverPasswordOnScreen, APersonTypesTheThreePasswords) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine;
  ZRQV_SetLanguage(kEnglish);
  std::thread person([&] {
    HWND dlg = AwaitWindow(Title(1340));
    ASSERT_NE(dlg, 0u) << "no card password dialog";
    TypeInto(dlg, nimui::kRecoverOld, "Old-pass12");
    Xdo({"key", "Tab"});
    TypeInto(dlg, nimui::kRecoverNew, "New-pass34");
    Xdo({"key", "Tab"});
    TypeInto(dlg, nimui::kRecoverRepeat, "New-pass34");
    ClickOn(dlg, IDOK);
    if (!nimbra::test::WaitUntil([&] { return !IsWindow(dlg); }, kHang))
      PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  });
  char oldOut[128] = "", newOut[128] = "";
  const int rc = nimui::GetRecoverPasswords(kEnglish, 0, oldOut, newOut);
  person.join();
  // Success is 1 here, unlike the 0 of the identification call.
  EXPECT_EQ(rc, 1);
  EXPECT_STREQ(oldOut, "Old-pass12");
  EXPECT_STREQ(newOut, "New-pass34");
}

}  // namespace
