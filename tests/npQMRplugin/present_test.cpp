// The plug-in's page on the screen through the presenter, used with the mouse
// (xdotool): "Show the mail", then Detail opens the security sheet, which
// draws and closes on its OK button and, opened again, on Escape; on a Korean
// and an English machine. The sheet opens inside page script's call to the
// plug-in, while the page itself cannot be drawn by the engine.
#include <plat/html.h>
#include <plat/sync.h>
#include <plat/text.h>
#include <plat/user.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "gtk_display.h"
#include "plugin_fixture.h"
#include "scoped_env.h"
#include "xdotool.h"

namespace {

namespace nt = nimbra::test;
namespace xdo = nimbra::test::xdo;
constexpr DWORD kLoadMs = 60000;
// A sheet drawn: well under the two minutes a paint that asks the engine for
// the page waits while page script is in the call (the fault this catches),
// well over what a loaded machine takes to paint a dialog.
constexpr auto kPainted = std::chrono::seconds(60);

LRESULT CALLBACK HostProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcA(h, msg, wp, lp); }

// The example page's mail and buttons, the buttons at fixed places of the page.
std::string Page() {
  return "<html><head><meta charset=\"utf-8\"><style>body{margin:0} button{position:absolute;top:10px;width:120px;"
         "height:30px}</style></head><body>"
         "<embed id=\"viewer\" type=\"application/tarvokvelmoraviewer-plugin\" width=\"1\" height=\"1\" "
         "smime_header=\"Q29udGVudC1UeXBlOiB0ZXh0L2h0bWw7IGNoYXJzZXQ9ImV1Yy1rciI=\" "
         "smime_body=\"&lt;p&gt;Hello from the viewer plug-in.&lt;/p&gt;\">"
         "<script>function show() { const v = document.getElementById('viewer');"
         " document.getElementById('mail').innerHTML = v.GetMailMsg(1); }</script>"
         "<button style=\"left:10px\" onclick=\"show()\">Show the mail</button>"
         "<button style=\"left:150px\" onclick=\"document.getElementById('viewer').ShowQMMailInfo()\">Detail</button>"
         "<div id=\"mail\" style=\"position:absolute;top:60px\"></div></body></html>";
}

// The sheet in either language, once the window system has it.
HWND TheSheet() {
  for (const char* caption : {"Security Information", "보안정보 보기"})
    if (HWND h = FindWindowA(nullptr, plat::Utf8ToAnsi(caption).c_str())) return h;
  return 0;
}

class PluginOnScreen : public ::testing::TestWithParam<LANGID> {};

TEST_P(PluginOnScreen, DetailOpensTheSheetWhichDrawsAndClosesOnOkAndOnEscape) {
  nt::ScopedEnv present("NIMBRA_PRESENT", "1");
  ASSERT_TRUE(nt::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
  nt::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;
  spec.language = GetParam();
  nt::ScratchMachine machine(spec);
  nptest::Install(machine);
  nptest::Library lib;
  ASSERT_TRUE(lib);
  ASSERT_EQ(lib.Get<HRESULT (*)()>("DllRegisterServer")(), S_OK);
  WNDCLASSA wc{};
  wc.lpfnWndProc = HostProc;
  wc.lpszClassName = "PluginOnScreenHost";
  RegisterClassA(&wc);
  HWND host = CreateWindowExA(0, wc.lpszClassName, "plugin page", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, 0, 0, 0, nullptr);
  ASSERT_TRUE(host);
  std::ofstream(machine.Host("C:\\Pages\\page.html"), std::ios::binary) << Page();
  HWND view = CreateWindowExA(0, PLAT_HTML_CLASS, "", WS_CHILD | WS_VISIBLE | PLAT_HTMLS_PAGE, 0, 0, 640, 480, host,
                              (HMENU)1, 0, nullptr);
  ASSERT_TRUE(view);
  ASSERT_TRUE(PlatHtmlNavigate(view, "C:\\Pages\\page.html"));
  ASSERT_EQ(PlatHtmlWaitLoad(view, kLoadMs), WAIT_OBJECT_0);
  RECT page;
  GetWindowRect(view, &page);

  std::string stopped = "nothing";
  std::atomic<bool> done{false};
  std::thread person([&] {
    auto click = [](HWND h, int id) {
      RECT r;
      GetWindowRect(GetDlgItem(h, id), &r);
      xdo::ClickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    };
    auto detail = [&]() -> HWND {
      xdo::ClickAt(page.left + 210, page.top + 25);
      HWND sheet = 0;
      if (!nt::WaitUntil([&] { return (sheet = TheSheet()) != 0 && IsWindowVisible(sheet); }, nt::kXdoHang)) return 0;
      if (xdo::WindowNamed("^(Security Information|보안정보 보기)$").empty()) return 0;
      return sheet;
    };
    // Nothing of the sheet waits to be painted (its owner thread serves it).
    auto drawn = [&](HWND sheet) {
      return nt::WaitUntil([&] {
        return !GetUpdateRect(sheet, nullptr, FALSE) && !GetUpdateRect(GetDlgItem(sheet, IDOK), nullptr, FALSE);
      }, kPainted);
    };
    auto script = [&]() -> std::string {
      if (xdo::WindowNamed("^plugin page$").empty()) return "the page never showed";
      xdo::ClickAt(page.left + 70, page.top + 25);
      HWND sheet = detail();
      if (!sheet) return "Detail opened no sheet";
      if (!drawn(sheet)) return "the sheet was not drawn";
      click(sheet, IDOK);
      if (!nt::WaitUntil([&] { return !IsWindow(sheet); }, nt::kXdoHang)) return "OK left the sheet open";
      sheet = detail();
      if (!sheet) return "Detail opened no sheet a second time";
      if (!drawn(sheet)) return "the sheet was not drawn the second time";
      if (!xdo::FocusOn(xdo::WindowNamed("^(Security Information|보안정보 보기)$"))) return "the sheet took no focus";
      xdo::Key("Escape");
      if (!nt::WaitUntil([&] { return !IsWindow(sheet); }, nt::kXdoHang)) return "Escape left the sheet open";
      return "";
    };
    stopped = script();
    if (HWND sheet = TheSheet()) PostMessageA(sheet, WM_COMMAND, IDCANCEL, 0);
    done = true;
    PostMessageA(host, WM_NULL, 0, 0);
  });
  MSG m;
  while (!done && GetMessageA(&m, 0, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  person.join();
  EXPECT_EQ(stopped, "");
  DestroyWindow(host);
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, PluginOnScreen, ::testing::Values(LANGID(1042), LANGID(1033)));

}  // namespace
