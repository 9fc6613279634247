// A page window holding the control: the page and its mail written by
// make_mail.py, loaded, the control's window found, the mail shown. The
// program's cases share the page window (one web process), each on its own
// machine; a case's page goes, with its control, when the case ends.
#pragma once
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/html.h>
#include <plat/sync.h>
#include <plat/text.h>
#include <plat/user.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "control_fixture.h"
#include "fixture_cache.h"
#include "gtk_display.h"
#include "pump_until.h"
#include "shared_view.h"
#include "test_pki.h"
#include "viewer.h"

namespace ctrltest {

inline constexpr DWORD kLoadMs = 60000;
inline constexpr auto kHang = std::chrono::seconds(60);

inline std::string Cp(const char* utf8) { return plat::Utf8ToAnsi(utf8); }

inline LRESULT CALLBACK HostProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcA(h, msg, wp, lp); }

// Serves this thread's messages until the condition holds (false after a hang).
template <class F>
inline bool PumpUntil(F done) {
  return nimbra::test::PumpUntil(done, kHang);
}

// The page window the cases share: 800 x 600 on an 820 x 620 host.
inline nimbra::test::SharedView& PageWindow() {
  static nimbra::test::SharedView shared({"CtrlPageHost", HostProc, 820, 620, PLAT_HTMLS_PAGE, 800, 600, 1});
  return shared;
}

inline BOOL CALLBACK FindControl(HWND h, LPARAM lp) {
  if (plat::ui::DialogTemplateId(h) == qmrctrl::kTemplate) {
    *reinterpret_cast<HWND*>(lp) = h;
    return FALSE;
  }
  return TRUE;
}

class ControlPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nimbra::test::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
    nimbra::test::MachineSpec spec;
    spec.integrity = plat::kIntegrityHigh;
    spec.language = language_;
    spec.codepage = codepage_;
    machine_ = std::make_unique<nimbra::test::ScratchMachine>(spec);
    ctrltest::Install(*machine_);
    lib_ = std::make_unique<ctrltest::Library>();
    ASSERT_TRUE(*lib_);
    ASSERT_EQ(lib_->Call("DllRegisterServer"), S_OK);
    // The browser version the charset table's minimums are judged by.
    HKEY ie = 0;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer\\Version Vector", &ie), ERROR_SUCCESS);
    RegSetValueExA(ie, "IE", 0, REG_SZ, reinterpret_cast<const BYTE*>("9.0000"), 7);
    RegCloseKey(ie);
    host_ = PageWindow().host();
    ASSERT_TRUE(host_);
  }
  void TearDown() override {
    PageWindow().Leave();
    // Servers are cached by their Windows path: the next test's machine
    // loads its own copy.
    CoFreeUnusedLibraries();
  }

  // Writes the page and its mail, loads the page and finds the control.
  // A mail file given replaces the Python mail. Both depend on the arguments
  // alone: the script runs once per run for them.
  void Load(const char* charset, const char* mode = "", const std::string& mail = "") {
    auto dir = machine_->Host("C:\\Pages\\x").parent_path();
    const auto script = nimbra::test::SourceDir() / "tests/QMRCtrl/make_mail.py";
    const std::string inputs = nimbra::test::ReadText(script) + "\n" + charset + "\n" + mode + "\n" +
                               (mail.empty() ? "" : nimbra::test::ReadText(mail));
    ASSERT_TRUE(nimbra::test::MadeOnceAfter(inputs, dir, [&] {
      return nimbra::test::RunProgram({"/usr/bin/python3", script.string(), dir.string(), charset, mode, mail}) == 0;
    }));
    Open();
  }
  // Writes the page as given, loads it and finds the control.
  void LoadPage(const std::string& html) {
    machine_->PutFile("C:\\Pages\\page.html", html);
    Open();
  }
  void Open() {
    ctrl_ = 0;
    view_ = PageWindow().view();
    ASSERT_TRUE(view_);
    ASSERT_TRUE(PlatHtmlNavigate(view_, "C:\\Pages\\page.html"));
    ASSERT_EQ(PlatHtmlWaitLoad(view_, kLoadMs), WAIT_OBJECT_0);
    ASSERT_TRUE(PumpUntil([&] {
      EnumChildWindows(view_, FindControl, reinterpret_cast<LPARAM>(&ctrl_));
      return ctrl_ != 0;
    })) << "no control window over the page";
    viewer_ = reinterpret_cast<qmrctrl::CVelmoraViewer*>(GetWindowLongPtrA(ctrl_, DWLP_USER));
    ASSERT_TRUE(viewer_);
  }
  std::string Body() {
    std::string buf(1 << 16, '\0');
    DWORD needed = 0;
    if (PlatHtmlReadBody(view_, buf.data(), (DWORD)buf.size(), &needed) != PLAT_HTML_EQUAL) return "<unreachable>";
    return buf.c_str();
  }
  bool BodyHas(const std::string& s) { return Body().find(s) != std::string::npos; }

  // What the page reports of its body's text (make_mail.py's "text" mode):
  // UTF-8, whatever the machine's code page.
  std::string PageText() {
    const std::string body = Body();
    const size_t at = body.find("data-text=\"");
    if (at == std::string::npos) return "";
    std::string text;
    for (size_t i = at + 11; i < body.size() && body[i] != '"'; ++i) {
      if (body[i] == '%' && i + 2 < body.size()) {
        text += char(std::stoi(body.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        text += body[i];
      }
    }
    return text;
  }
  // The mail file as the object's parameters of a page (UTF-8, or the
  // charset given) that reports its text, once the mail is in (its text
  // holds `last`, a text the mail ends with) or an error page showed: the
  // text the page shows.
  std::string ShownText(const std::filesystem::path& mail, const std::string& last, const char* charset = "utf-8") {
    Load(charset, "text", mail.string());
    std::string text;
    PumpUntil([&] {
      text = PageText();
      return text.find(last) != std::string::npos || viewer_->errors_shown() > 0;
    });
    EXPECT_EQ(viewer_->errors_shown(), 0) << "error " << viewer_->error_code();
    return text;
  }

  // The worker decodes the mail and the window thread writes it after the
  // element.
  void ShowMail() {
    ASSERT_TRUE(PumpUntil([&] { return BodyHas("mailtext") || viewer_->errors_shown() > 0; })) << Body();
    ASSERT_EQ(viewer_->errors_shown(), 0) << "error " << viewer_->error_code();
  }

  LANGID language_ = 1042;  // the machine's, set before SetUp
  DWORD codepage_ = 949;    // its ANSI code page, likewise
  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
  std::unique_ptr<ctrltest::Library> lib_;
  HWND host_ = 0, view_ = 0, ctrl_ = 0;
  qmrctrl::CVelmoraViewer* viewer_ = nullptr;
};

}  // namespace ctrltest
