// Browser windows for web pages (install pages of outside software): a
// top-level window with one browsing view, on a thread of its own so that it
// outlives the dialog that opened it.
#include <plat/guard.h>
#include <plat/text.h>

#include <future>
#include <thread>

#include "html_internal.h"

namespace plat::html {

namespace {

constexpr const char* kBrowserClass = "PlatHtmlBrowser";

LRESULT CALLBACK BrowserProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE: {
      RECT rc;
      GetClientRect(h, &rc);
      HWND view = CreateWindowExA(0, PLAT_HTML_CLASS, "", WS_CHILD | WS_VISIBLE | kBrowseStyle, 0, 0, rc.right, rc.bottom,
                                  h, (HMENU)1, 0, nullptr);
      return view ? 0 : -1;
    }
    case WM_SIZE:
      if (HWND view = GetDlgItem(h, 1)) MoveWindow(view, 0, 0, LOWORD(lp), HIWORD(lp), TRUE);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

bool IsWebAddress(std::string_view url) {
  auto lower = AsciiLower(url.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace

}  // namespace plat::html

using namespace plat;
using namespace plat::html;

namespace {

bool Registered() {
  static const bool registered = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = BrowserProc;
    wc.lpszClassName = kBrowserClass;
    wc.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
    return RegisterClassA(&wc) != 0;
  }();
  return registered;
}

// The window with its page started, on the calling thread; 0 when either fails.
HWND MakeBrowser(const std::string& address, int left, int top, int width, int height) {
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;  // no sizing frame
  HWND h = CreateWindowExA(0, kBrowserClass, "", style, left, top, width > 0 ? width : 800, height > 0 ? height : 600,
                           0, 0, 0, nullptr);
  HWND view = h ? GetDlgItem(h, 1) : 0;
  if (!view || !StartLoad(view, [&](View&) { return address; })) {
    if (h) DestroyWindow(h);
    return 0;
  }
  SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  return h;
}

// The window's messages until it is closed (its WM_DESTROY posts the quit).
void RunUntilClosed() {
  MSG m;
  while (GetMessageA(&m, 0, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
}

}  // namespace

PLAT_API HWND PlatHtmlOpenBrowser(LPCSTR url, int left, int top, int width, int height) {
  return Guarded<HWND>(0, [&]() -> HWND {
    if (!url || !IsWebAddress(url) || !Registered()) return 0;
    std::string address = AnsiToUtf8(url);
    std::promise<HWND> made;
    std::future<HWND> result = made.get_future();
    std::thread([made = std::move(made), address, left, top, width, height]() mutable {
      HWND h = MakeBrowser(address, left, top, width, height);
      made.set_value(h);
      if (h) RunUntilClosed();
    }).detach();
    return result.get();
  });
}

PLAT_API BOOL PlatHtmlRunBrowser(LPCSTR url, int left, int top, int width, int height,
                                 void (*opened)(HWND window, void* context), void* context) {
  bool told = false;
  const BOOL shown = Guarded<BOOL>(FALSE, [&]() -> BOOL {
    HWND h = url && IsWebAddress(url) && Registered() ? MakeBrowser(AnsiToUtf8(url), left, top, width, height) : 0;
    told = true;
    if (opened) opened(h, context);
    if (!h) return FALSE;
    RunUntilClosed();
    return TRUE;
  });
  if (!told && opened) opened(0, context);
  return shown;
}
