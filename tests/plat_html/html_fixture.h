// A scratch machine, the private display and the HTML views under test: one
// view of each style that the program's cases share (one web process each),
// on host windows that record what the views notify. A case binds the native
// objects its page calls (Bind) for itself alone; its document goes when it
// ends.
#pragma once
#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/sync.h>
#include <plat/html.h>
#include <plat/text.h>
#include <plat/user.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtk_display.h"
#include "machine_fixture.h"
#include "shared_view.h"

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

// The shared view of a style: 400 x 300 on a 420 x 340 host of its own.
inline nimbra::test::SharedView& Shared(LONG style) {
  static nimbra::test::SharedView document({"HtmlTestHost", HostProc, 420, 340, 0, 400, 300, 201});
  static nimbra::test::SharedView page({"HtmlTestPageHost", HostProc, 420, 340, PLAT_HTMLS_PAGE, 400, 300, 201});
  return style & PLAT_HTMLS_PAGE ? page : document;
}

// The native objects of the shared views: each name the page calls reaches
// what the running case bound to it, and nothing once that case ended.
struct Binding {
  PLAT_HTML_INVOKE invoke = nullptr;
  void* ctx = nullptr;
};
inline std::map<std::string, Binding>& Bindings() {
  static std::map<std::string, Binding> b;
  return b;
}
inline BOOL CallBinding(void* name, LPCSTR method, int argc, LPCSTR const* argv, PLAT_HTML_RESULT* result) {
  auto it = Bindings().find(*static_cast<const std::string*>(name));
  if (it == Bindings().end() || !it->second.invoke) return FALSE;
  return it->second.invoke(it->second.ctx, method, argc, argv, result);
}

class HtmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nimbra::test::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
    Notices().clear();
    Bindings().clear();
  }
  void TearDown() override {
    Bindings().clear();
    for (LONG style : {LONG(0), LONG(PLAT_HTMLS_PAGE)}) Shared(style).Leave();
    if (own_host_) DestroyWindow(own_host_);
  }
  // The shared view of the style (0 or PLAT_HTMLS_PAGE), 400 x 300.
  HWND View(LONG style = 0) { return Shared(style).view(); }
  // A view of this case alone, gone with it: for a page window that gets
  // objects no other case's page may reach.
  HWND OwnView(LONG style) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = HostProc;
    wc.lpszClassName = "HtmlTestOwnHost";
    RegisterClassA(&wc);
    if (!own_host_) own_host_ = CreateWindowExA(0, "HtmlTestOwnHost", "host", WS_POPUP | WS_VISIBLE, 0, 0, 420, 340, 0, 0, 0, nullptr);
    return CreateWindowExA(0, PLAT_HTML_CLASS, "", WS_CHILD | WS_VISIBLE | style, 0, 0, 400, 300, own_host_, (HMENU)201, 0, nullptr);
  }
  // Page script in the shared page view calls `name` and reaches
  // invoke(ctx, ...) until this case ends.
  bool Bind(const std::string& name, PLAT_HTML_INVOKE invoke, void* ctx) {
    static std::set<std::string> names;  // their texts, as long as the program runs
    static std::set<std::string> added;  // the names the view has an object for
    static unsigned view_made = 0;
    auto& shared = Shared(PLAT_HTMLS_PAGE);
    const HWND v = shared.view();
    if (shared.made() != view_made) {
      added.clear();
      view_made = shared.made();
    }
    if (!added.count(name)) {
      if (!PlatHtmlAddObject(v, name.c_str(), CallBinding, const_cast<std::string*>(&*names.insert(name).first)))
        return false;
      added.insert(name);
    }
    Bindings()[name] = Binding{invoke, ctx};
    return true;
  }
  std::string Body(HWND v) {
    char buf[8192];
    DWORD needed = 0;
    if (PlatHtmlReadBody(v, buf, sizeof buf, &needed) != PLAT_HTML_EQUAL) return "<unreachable>";
    return buf;
  }

  nimbra::test::ScratchMachine machine_;
  HWND own_host_ = 0;
};

}  // namespace htmltest
