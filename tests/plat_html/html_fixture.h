// A scratch machine, the private display and a top-level window holding the
// HTML view under test; the window records what the view notifies.
#pragma once
#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/sync.h>
#include <plat/html.h>
#include <plat/text.h>
#include <plat/user.h>

#include <chrono>
#include <string>
#include <vector>

#include "gtk_display.h"
#include "machine_fixture.h"

namespace htmltest {

// Every wait is for an event; these bound only a hang (WebKit under a
// sanitizer on a loaded machine is slow, never this slow).
constexpr DWORD kLoadMs = 60000;
constexpr std::chrono::milliseconds kHang{60000};

inline std::vector<int>& Notices() {
  static std::vector<int> n;
  return n;
}

inline LRESULT CALLBACK HostProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NOTIFY) Notices().push_back((int)reinterpret_cast<NMHDR*>(lp)->code);
  return DefWindowProcA(h, msg, wp, lp);
}

inline std::string Cp(const char* utf8) { return plat::Utf8ToAnsi(utf8); }

class HtmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nimbra::test::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
    WNDCLASSA wc{};
    wc.lpfnWndProc = HostProc;
    wc.lpszClassName = "HtmlTestHost";
    RegisterClassA(&wc);
    host_ = CreateWindowExA(0, "HtmlTestHost", "host", WS_POPUP | WS_VISIBLE, 0, 0, 420, 340, 0, 0, 0, nullptr);
    ASSERT_TRUE(host_);
    Notices().clear();
  }
  void TearDown() override {
    if (host_) DestroyWindow(host_);
  }
  HWND MakeView(LONG extra_style = 0, int w = 400, int h = 300) {
    return CreateWindowExA(0, PLAT_HTML_CLASS, "", WS_CHILD | WS_VISIBLE | extra_style, 0, 0, w, h, host_, (HMENU)201, 0,
                           nullptr);
  }
  std::string Body(HWND v) {
    char buf[8192];
    DWORD needed = 0;
    if (PlatHtmlReadBody(v, buf, sizeof buf, &needed) != PLAT_HTML_EQUAL) return "<unreachable>";
    return buf;
  }

  nimbra::test::ScratchMachine machine_;
  HWND host_ = 0;
};

}  // namespace htmltest
