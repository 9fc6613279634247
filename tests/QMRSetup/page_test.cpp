// The installed viewer control at work: after the setup's full install a
// page window under a private X server creates the control by its class id
// (found from its ProgID), and the control, loaded from the install folder
// with the installed neighbours, shows the page's mail.
#include <gtest/gtest.h>
#include <plat/com_inproc.h>
#include <plat/fs.h>
#include <plat/html.h>
#include <plat/registry.h>
#include <plat/sync.h>
#include <plat/system.h>
#include <plat/text.h>
#include <plat/user.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "gtk_display.h"
#include "machine_fixture.h"
#include "setup.h"
#include "setup_modules.h"
#include "tables.h"

namespace fs = std::filesystem;

namespace {

// Lays out a setup package on a scratch machine, runs the installer as a program of its own, then
// opens a generated mail page in an HTML window and polls its body for the mail's text. Each stage
// feeds the next: the ProgID lookup needs the finished install, and the page must carry the class
// id that lookup returned. Messages are pumped while the text is awaited.
constexpr const char* kHere = "C:\\setup";

LRESULT CALLBACK HostProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcA(h, msg, wp, lp); }

// Tests done() before pumping and again once the queue is drained, so a condition met by the last
// message returns without another wait. The 60 second limit is checked between rounds only; a
// handler that blocks is not cut short.
template <class F>
bool PumpUntil(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG m;
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
    if (done()) break;
    // With no handles this wakes on queue input or after 50 ms, so a change that posts no message
    // is still noticed.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
  return true;
}

TEST(InstalledViewer, APageWindowShowsAMailWithTheInstalledControl) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
  nimbra::test::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;
  nimbra::test::ScratchMachine machine(spec);
  const std::map<std::string, std::string> built(std::begin(kBuiltModules), std::end(kBuiltModules));
  for (const char* row : qmrsetup::kInstallTable) {
    // The stem ends at the last dot, so "a.b.dll" would be looked up as "a.b"; a row without a dot
    // is kept whole.
    const std::string file = qmrsetup::ModuleFile(row), stem = std::string(row).substr(0, std::string(row).rfind('.'));
    auto it = built.find(stem);
    if (it != built.end())
      fs::copy_file(it->second, machine.Host(std::string(kHere) + "\\" + file));
    else
      machine.PutFile(std::string(kHere) + "\\" + file, "placeholder");
  }
  machine.PutFile(std::string(kHere) + "\\QMJ.cfg", "");
  // The two nested files also bring their folders into being; a full install stops when either
  // folder is missing.
  for (const char* f : {"banner.bmp", "topimg.bmp", "CertStorage\\readme.txt", "default\\index.html"})
    machine.PutFile(std::string(kHere) + "\\" + f, "x");
  fs::copy_file(nimbra::test::BuildBinDir() / "QMRSetup", machine.Host(std::string(kHere) + "\\QMRSetup.exe"));
  ASSERT_EQ(nimbra::test::RunProgram({machine.Host(std::string(kHere) + "\\QMRSetup.exe").string(), "-s", "-i", "c"},
                                     nullptr, machine.Host(kHere)),
            0);

  // The page names the class its ProgID gives.
  CLSID viewer{};
  ASSERT_EQ(CLSIDFromProgID(u"QMViewer.VelmoraViewer", &viewer), S_OK);
  const fs::path pages = machine.Host("C:\\Pages\\x").parent_path();
  ASSERT_EQ(nimbra::test::RunProgram({"/usr/bin/python3",
                                      (nimbra::test::SourceDir() / "tests/QMRCtrl/make_mail.py").string(),
                                      pages.string(), "euc-kr"}),
            0);
  std::string page;
  {
    std::ifstream in(pages / "page.html", std::ios::binary);
    page.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string clsid = plat::com::GuidText(viewer);
  // Drops the enclosing braces, because the page writes the bare id after "clsid:".
  clsid = clsid.substr(1, clsid.size() - 2);
  ASSERT_NE(page.find("clsid:" + clsid), std::string::npos);

  // The browser version the control's charset table is judged by.
  HKEY ie = 0;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer\\Version Vector", &ie),
            ERROR_SUCCESS);
  // The size 7 is the six characters of "9.0000" plus the terminating null, which REG_SZ data must
  // count.
  RegSetValueExA(ie, "IE", 0, REG_SZ, reinterpret_cast<const BYTE*>("9.0000"), 7);
  RegCloseKey(ie);
  WNDCLASSA wc{};
  wc.lpfnWndProc = HostProc;
  wc.lpszClassName = "SetupPageHost";
  RegisterClassA(&wc);
  HWND host = CreateWindowExA(0, "SetupPageHost", "host", WS_POPUP | WS_VISIBLE, 0, 0, 820, 620, 0, 0, 0, nullptr);
  ASSERT_TRUE(host);
  HWND view = CreateWindowExA(0, PLAT_HTML_CLASS, "", WS_CHILD | WS_VISIBLE | PLAT_HTMLS_PAGE, 0, 0, 800, 600, host,
                              (HMENU)1, 0, nullptr);
  ASSERT_TRUE(view);
  ASSERT_TRUE(PlatHtmlNavigate(view, "C:\\Pages\\page.html"));
  ASSERT_EQ(PlatHtmlWaitLoad(view, 60000), WAIT_OBJECT_0);
  // A read that does not succeed gives an empty string, which the polling below takes as "not
  // yet". Going through c_str() cuts the 64 KiB buffer at its first null.
  auto body = [&] {
    std::string buf(1 << 16, '\0');
    DWORD needed = 0;
    if (PlatHtmlReadBody(view, buf.data(), DWORD(buf.size()), &needed) != PLAT_HTML_EQUAL) return std::string();
    return std::string(buf.c_str());
  };
  // The literal is UTF-8, so it is converted to the ANSI code page before being compared with the
  // body's bytes.
  const std::string text = plat::Utf8ToAnsi("한글 본문입니다");
  EXPECT_TRUE(PumpUntil([&] { return body().find(text) != std::string::npos; })) << body();
  DestroyWindow(view);
  DestroyWindow(host);
  // Comes after the windows are destroyed, since COM unloads only those libraries that report no
  // objects in use.
  CoFreeUnusedLibraries();
}

}  // namespace
