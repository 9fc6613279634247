// A page window that hosts the installed and registered first-edition control
// with a mail written by make_page.py. The program's cases share the page
// window (one web process), each on its own machine; a case's page goes, with
// its control, when the case ends.
#pragma once
#include <QMRCtrl_Type1.h>
#include <gtest/gtest.h>
#include <plat/com_inproc.h>
#include <plat/fs.h>
#include <plat/html.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/sync.h>
#include <plat/system.h>
#include <plat/text.h>
#include <plat/user.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "fixture_cache.h"
#include "gtk_display.h"
#include "pump_until.h"
#include "shared_view.h"
#include "test_pki.h"
#include "machine_fixture.h"
#include "t1_install.h"
#include "viewer_t1.h"

namespace t1test {

// Serves this thread's messages until the condition holds (false after a hang).
template <class F>
inline bool PumpUntil(F done) {
  return nimbra::test::PumpUntil(done, std::chrono::seconds(60));
}

inline BOOL CALLBACK FindControl(HWND h, LPARAM lp) {
  if (plat::ui::DialogTemplateId(h) == qmrctrl::t1::kTemplate) {
    *reinterpret_cast<HWND*>(lp) = h;
    return FALSE;
  }
  return TRUE;
}

inline LRESULT CALLBACK HostProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcA(h, msg, wp, lp); }

// The page window the cases share: 800 x 600 on an 820 x 620 host.
inline nimbra::test::SharedView& PageWindow() {
  static nimbra::test::SharedView shared({"T1PageHost", HostProc, 820, 620, PLAT_HTMLS_PAGE, 800, 600, 1});
  return shared;
}

// A document view the program keeps: each control's own document view runs
// in the web process of another one, so all of them in this one's.
inline nimbra::test::SharedView& DocumentWindow() {
  static nimbra::test::SharedView shared({"T1DocumentHost", HostProc, 120, 120, 0, 100, 100, 1});
  return shared;
}

class T1Page : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nimbra::test::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
    nimbra::test::MachineSpec spec;
    spec.integrity = plat::kIntegrityHigh;
    spec.language = language_;
    spec.codepage = codepage_;
    machine_ = std::make_unique<nimbra::test::ScratchMachine>(spec);
    Install(*machine_);
    lib_ = std::make_unique<Library>();
    ASSERT_TRUE(*lib_);
    ASSERT_EQ(lib_->Call("DllRegisterServer"), S_OK);
    ASSERT_TRUE(DocumentWindow().view());
    host_ = PageWindow().host();
    ASSERT_TRUE(host_);
  }
  void TearDown() override {
    PageWindow().Leave();
    CoFreeUnusedLibraries();
  }

  // A file of the machine, written whole.
  void WriteFile(const std::string& winpath, const std::string& bytes) {
    auto host = machine_->Host(winpath);
    std::filesystem::create_directories(host.parent_path());
    FILE* f = std::fopen(host.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  // The page (and what it names) depends on the arguments alone: the script
  // runs once per run for them.
  void Load(const char* mode, const char* ui_option = "") {
    auto dir = machine_->Host("C:\\Pages\\x").parent_path();
    std::filesystem::create_directories(dir);
    const auto script = nimbra::test::SourceDir() / "tests/QMRCtrl_Type1/make_page.py";
    const std::string inputs = nimbra::test::ReadText(script) + "\n" + mode + "\n" + ui_option;
    ASSERT_TRUE(nimbra::test::MadeOnceAfter(inputs, dir, [&] {
      return nimbra::test::RunProgram({"/usr/bin/python3", script.string(), dir.string(), mode, ui_option}) == 0;
    }));
    Open();
  }
  // Writes the page as given, loads it and finds the control.
  void LoadPage(const std::string& html) {
    WriteFile("C:\\Pages\\page.html", html);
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
    viewer_ = reinterpret_cast<qmrctrl::t1::CVelmoraViewerT1*>(GetWindowLongPtrA(ctrl_, DWLP_USER));
    ASSERT_TRUE(viewer_);
  }

  // The document control's body once it holds `text` (or what it holds after a hang).
  std::string ShownBody() {
    std::string buf(1 << 16, '\0');
    DWORD needed = 0;
    if (PlatHtmlReadBody(viewer_->browser(), buf.data(), (DWORD)buf.size(), &needed) != PLAT_HTML_EQUAL) return "<unreachable>";
    return buf.c_str();
  }
  bool Shows(const std::string& text) {
    return PumpUntil([&] { return ShownBody().find(text) != std::string::npos; });
  }
  bool Visible(int id) { return IsWindowVisible(GetDlgItem(ctrl_, id)) != FALSE; }

  LANGID language_ = 1042;  // the machine's, set before SetUp
  DWORD codepage_ = 949;    // its ANSI code page, likewise
  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
  std::unique_ptr<Library> lib_;
  HWND host_ = 0, view_ = 0, ctrl_ = 0;
  qmrctrl::t1::CVelmoraViewerT1* viewer_ = nullptr;
};

}  // namespace t1test
