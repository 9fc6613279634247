// The export wizard through the presenter under a private X server, used as a
// person uses it with xdotool: the new password typed twice, a folder typed in
// front of the name the save dialog proposes (the dialog the file page opens
// by itself), Next and Finish; openssl then opens the file with that password.
// And the import wizard's format chosen with the arrow keys.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/shell.h>
#include <plat/text.h>
#include <plat/user.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gtk_display.h"
#include "languages.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "test_pki.h"
#include "xdotool.h"

namespace {

namespace nt = nimbra::test;
namespace xdo = nimbra::test::xdo;
using Bytes = std::vector<uint8_t>;
using nimbra::test::kEnglish;
constexpr char kKeyPassword[] = "key-pass 1!";
constexpr char kNew[] = "q7w3e9r5t1";

std::string Text(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

std::string TextOf(HWND h) {
  char text[512] = "";
  GetWindowTextA(h, text, sizeof text);
  return text;
}

void ClickOn(HWND dialog, int control) {
  RECT r;
  GetWindowRect(GetDlgItem(dialog, control), &r);
  xdo::ClickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

// The window of a plain-text title once the screen shows it.
HWND Shown(const std::string& title) {
  std::string pattern = "^";
  for (char c : title) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return xdo::WindowNamed(pattern + "$").empty() ? 0 : FindWindowA(nullptr, title.c_str());
}

// The save dialog speaks the machine's language: either title; its X window in xid.
HWND ShownOneOf(std::initializer_list<std::string> titles, std::string* xid) {
  std::string pattern;
  for (const std::string& t : titles) pattern += (pattern.empty() ? "^(" : "|") + plat::AnsiToUtf8(t);
  if ((*xid = xdo::WindowNamed(pattern + ")$")).empty()) return 0;
  for (const std::string& t : titles)
    if (HWND h = FindWindowA(nullptr, t.c_str())) return h;
  return 0;
}

HWND Page(HWND sheet) { return HWND(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0)); }

// Clicks into an entry of the current page and types there, until the entry holds the text.
bool TypeInto(HWND page, int control, const std::string& text) {
  ClickOn(page, control);
  xdo::Type(text);
  return nt::WaitUntil([&] { return GetWindowTextLengthA(GetDlgItem(page, control)) == int(text.size()); }, nt::kXdoHang);
}

TEST(ExportOnScreen, APersonTypesThePasswordAndTheFileNameAndFinishes) {
  ASSERT_TRUE(nt::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nt::ScopedEnv present("NIMBRA_PRESENT", "1");
  nt::ScratchMachine machine;
  nt::TempDir tmp;
  nt::TestCa ca(tmp.path() / "ca", "/C=KR/O=Nowhere/CN=Nowhere CA");
  ASSERT_TRUE(ca.ok()) << ca.error();
  const nt::IssuedCert holder = ca.Issue("/C=KR/O=Nowhere/CN=holder");
  const auto p8 = tmp.path() / "sign.key";
  ASSERT_EQ(nt::RunProgram({"openssl", "pkcs8", "-topk8", "-in", holder.key_pem.string(), "-v2", "aes-256-cbc",
                            "-outform", "DER", "-out", p8.string(), "-passout", std::string("pass:") + kKeyPassword}),
            0);
  Bytes key = nt::ReadBytes(p8);
  CertKeyDerData d{};
  d.pCert = const_cast<uint8_t*>(holder.der.data());
  d.nCertLen = int32_t(holder.der.size());
  d.pKey = key.data();
  d.nKeyLen = int32_t(key.size());
  std::snprintf(d.szSubjectDN, sizeof d.szSubjectDN, "cn=holder,o=Nowhere,c=KR");
  machine.PutFile("C:\\Out\\x", "x");
  const std::string chosen = "C:\\Out\\holder.pfx";

  ZRQV_SetLanguage(kEnglish);
  const std::string caption = Text(1215);
  std::string step = "nothing", proposed, typed, shown;
  std::thread person([&] {
    auto script = [&]() -> bool {
      HWND sheet = Shown(caption + " 2/4");
      if (!sheet) return false;
      HWND page = Page(sheet);
      if (!TypeInto(page, 4093, kNew) || !TypeInto(page, 4094, kNew)) return false;
      step = "the password typed twice";
      ClickOn(sheet, IDC_PS_NEXT);
      // The file page opens the save dialog by itself; keys reach it once it holds the focus.
      std::string xid;
      HWND save = ShownOneOf({"Save As", plat::Utf8ToAnsi("다른 이름으로 저장")}, &xid);
      if (!save || !xdo::FocusOn(xid)) return false;
      step = "the save dialog showed";
      HWND name = GetDlgItem(save, PLAT_FILEDLG_NAME);
      proposed = TextOf(name);
      // The person puts the folder in front of the proposed name (a Ctrl+A on
      // the way types nothing); the dialog adds the extension.
      ClickOn(save, PLAT_FILEDLG_NAME);
      xdo::Key("ctrl+a");
      xdo::Key("Home");
      xdo::Type("C:\\Out\\");
      if (!nt::WaitUntil([&] { return (typed = TextOf(name)) == "C:\\Out\\holder"; }, nt::kXdoHang)) return false;
      step = "the folder typed";
      ClickOn(save, IDOK);
      if (!nt::WaitUntil([&] { return !IsWindow(save); }, nt::kXdoHang)) return false;
      page = Page(sheet);
      if (!nt::WaitUntil([&] { return (shown = TextOf(GetDlgItem(page, 4095))) == chosen; }, nt::kXdoHang)) return false;
      step = "the save dialog closed";
      ClickOn(sheet, IDC_PS_NEXT);
      if (!nt::WaitUntil([&] { return IsWindowVisible(GetDlgItem(sheet, IDC_PS_FINISH)); }, nt::kXdoHang)) return false;
      step = "the finish page";
      ClickOn(sheet, IDC_PS_FINISH);
      HWND done = Shown(Text(1369));
      if (!done) return false;
      step = "the done message";
      ClickOn(done, IDOK);
      return nt::WaitUntil([&] { return !IsWindow(sheet); }, nt::kXdoHang);
    };
    if (script()) return;
    // Stopped short: whatever is open is cancelled so that the case ends on its checks.
    ADD_FAILURE() << "the person stopped after " << step;
    nt::WaitUntil([&] {
      HWND open = 0;
      for (const std::string& t : {std::string("Save As"), plat::Utf8ToAnsi("다른 이름으로 저장"), Text(1369), Text(1216)})
        if (HWND w = FindWindowA(nullptr, t.c_str())) PostMessageA(open = w, WM_COMMAND, IDCANCEL, 0);
      for (int i = 1; i <= 4; ++i)
        if (HWND w = FindWindowA(nullptr, (caption + " " + std::to_string(i) + "/4").c_str()))
          PostMessageA(open = w, WM_COMMAND, IDCANCEL, 0);
      return open == 0;
    }, nt::kXdoHang);
  });
  EXPECT_EQ(ZRGUI_Cert_Export(0, &d, kKeyPassword), 0);
  person.join();
  EXPECT_EQ(proposed, "holder");  // the subject's cn
  EXPECT_EQ(typed, "C:\\Out\\holder");
  EXPECT_EQ(shown, chosen);
  const auto host = machine.Host(chosen);
  ASSERT_TRUE(std::filesystem::exists(host)) << "nothing written after " << step;
  EXPECT_EQ(nt::RunProgram({"openssl", "pkcs12", "-noout", "-in", host.string(), "-passin",
                            std::string("pass:") + kNew}),
            0);
}

// The import wizard's format by the keyboard, as a person presses the keys:
// Down on the PKCS #12 radio (the one focused when the wizard opens) moves
// the choice to the DER pair with its controls, Up back; Escape cancels.
TEST(ImportOnScreen, TheArrowKeysChooseTheFormat) {
  ASSERT_TRUE(nt::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nt::ScopedEnv present("NIMBRA_PRESENT", "1");
  nt::ScratchMachine machine;
  ZRQV_SetLanguage(kEnglish);
  const std::string caption = Text(1165);
  std::string stopped;
  std::thread person([&] {
    auto script = [&]() -> std::string {
      HWND sheet = Shown(caption + " 2/4");
      if (!sheet) return "the wizard never showed";
      HWND page = Page(sheet);
      auto checked = [&](int id) { return SendDlgItemMessageA(page, id, BM_GETCHECK, 0, 0) == BST_CHECKED; };
      auto format = [&](bool der) {
        return nt::WaitUntil([&] {
          return checked(der ? 3110 : 3109) && !checked(der ? 3109 : 3110) &&
                 IsWindowEnabled(GetDlgItem(page, 3124)) == der && IsWindowEnabled(GetDlgItem(page, 3111)) == !der;
        }, nt::kXdoHang);
      };
      if (!format(false)) return "it did not open on the PKCS #12 file";
      xdo::Key("Down");
      if (!format(true)) return "Down did not choose the DER pair";
      xdo::Key("Up");
      if (!format(false)) return "Up did not choose the PKCS #12 file";
      xdo::Key("Escape");
      if (!nt::WaitUntil([&] { return !IsWindow(sheet); }, nt::kXdoHang)) return "Escape did not cancel";
      return "";
    };
    stopped = script();
    for (int i = 1; i <= 4; ++i)
      if (HWND w = FindWindowA(nullptr, (caption + " " + std::to_string(i) + "/4").c_str()))
        PostMessageA(w, WM_COMMAND, IDCANCEL, 0);
  });
  EXPECT_EQ(ZRGUI_Cert_Import(0, nullptr, nullptr, nullptr, nullptr, 0), -2);
  person.join();
  EXPECT_EQ(stopped, "");
}

}  // namespace
