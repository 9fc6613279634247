// The view live: pages that change by themselves show in the window's
// surface, and mouse and keys sent to the view's window reach the page.
#include <cstring>

#include "child_process.h"
#include "html_fixture.h"

namespace {

using namespace htmltest;

void Pump() {
  MSG m;
  while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

bool PumpUntil(const std::function<bool()>& done) {
  return nimbra::test::WaitUntil([&] {
    Pump();
    return done();
  }, kHang);
}

LPARAM At(int x, int y) { return MAKELPARAM(x, y); }

void Click(HWND v, int x, int y) {
  SendMessageA(v, WM_MOUSEMOVE, 0, At(x, y));
  SendMessageA(v, WM_LBUTTONDOWN, MK_LBUTTON, At(x, y));
  SendMessageA(v, WM_LBUTTONUP, 0, At(x, y));
}

void ClickOn(HWND v, const char* id) {
  RECT r{};
  ASSERT_TRUE(PlatHtmlGetElementRect(v, id, &r)) << id;
  Click(v, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

// Code-page text as the characters a keyboard makes: one WM_CHAR per byte.
void Type(HWND v, const std::string& cp) {
  for (unsigned char b : cp) SendMessageA(v, WM_CHAR, b, 1);
}

void Key(HWND v, WPARAM vk) {
  SendMessageA(v, WM_KEYDOWN, vk, 1);
  SendMessageA(v, WM_KEYUP, vk, (LPARAM)0xC0000001u);
}

COLORREF PixelAt(HWND v, int x, int y) {
  HDC dc = GetDC(v);
  COLORREF c = GetPixel(dc, x, y);
  ReleaseDC(v, dc);
  return c;
}

struct Seen {
  std::vector<std::string> calls;  // method|arg
};

BOOL Record(void* ctx, LPCSTR method, int argc, LPCSTR const* argv, PLAT_HTML_RESULT*) {
  std::string line = method;
  for (int i = 0; i < argc; ++i) line += std::string("|") + argv[i];
  static_cast<Seen*>(ctx)->calls.push_back(line);
  return TRUE;
}

// The page's answer to "may it turn red": "yes" once the test has seen it white.
BOOL MayTurn(void* ctx, LPCSTR, int, LPCSTR const*, PLAT_HTML_RESULT* result) {
  PlatHtmlSetResult(result, *static_cast<bool*>(ctx) ? "yes" : "no");
  return TRUE;
}

TEST_F(HtmlTest, AChangeThePageMakesItselfShowsInTheWindowsSurface) {
  // The page turns red on a timer of its own, but only once the test has seen
  // it white (it asks on each tick), so no load can skip the white page.
  // Nothing invalidates the window.
  machine_.PutFile("C:\\Pages\\later.html",
                   "<html><body style=\"margin:0;background:#fff\"><script>"
                   "const tick = setInterval(() => { if (Host.MayTurn() === 'yes') {"
                   " clearInterval(tick); document.body.style.background = '#f00'; } }, 50);"
                   "</script></body></html>");
  HWND v = View(PLAT_HTMLS_PAGE);
  ASSERT_TRUE(v);
  bool may_turn = false;
  ASSERT_TRUE(Bind("Host", MayTurn, &may_turn));
  ASSERT_TRUE(PlatHtmlNavigate(v, "C:\\Pages\\later.html"));
  ASSERT_EQ(PlatHtmlWaitLoad(v, kLoadMs), WAIT_OBJECT_0);
  ASSERT_TRUE(PumpUntil([&] { return PixelAt(v, 200, 150) == RGB(255, 255, 255); })) << "the loaded page never showed";
  may_turn = true;
  EXPECT_TRUE(PumpUntil([&] { return PixelAt(v, 200, 150) == RGB(255, 0, 0); }))
      << std::hex << PixelAt(v, 200, 150);
}

TEST_F(HtmlTest, AClickRunsAButtonsHandlerAndTypedTextLandsInAField) {
  machine_.PutFile("C:\\Pages\\form.html",
                   "<html><body style=\"margin:0\">"
                   "<button id=\"go\" style=\"margin:40px;width:120px;height:40px\" "
                   "onclick=\"Viewer.Clicked('go')\">go</button>"
                   "<input id=\"field\" style=\"display:block;margin:20px;width:200px;height:30px\" "
                   "onfocus=\"Viewer.Focused()\" oninput=\"Viewer.Typed(this.value)\">"
                   "</body></html>");
  HWND v = View(PLAT_HTMLS_PAGE);
  ASSERT_TRUE(v);
  Seen seen;
  ASSERT_TRUE(Bind("Viewer", Record, &seen));
  ASSERT_TRUE(PlatHtmlNavigate(v, "C:\\Pages\\form.html"));
  ASSERT_EQ(PlatHtmlWaitLoad(v, kLoadMs), WAIT_OBJECT_0);

  ClickOn(v, "go");
  ASSERT_TRUE(PumpUntil([&] { return !seen.calls.empty(); })) << "the click did not reach the button";
  EXPECT_EQ(seen.calls, std::vector<std::string>{"Clicked|go"});

  // WebKit queues keys apart from the mouse: type once the click focused the field.
  ClickOn(v, "field");
  ASSERT_TRUE(PumpUntil([&] { return seen.calls.back() == "Focused"; }));
  // Korean arrives as two code-page bytes; Backspace goes as a key.
  Type(v, "ax");
  Key(v, VK_BACK);
  Type(v, Cp("한") + "b");
  const std::string want = "Typed|" + Cp("a한b");
  EXPECT_TRUE(PumpUntil([&] { return !seen.calls.empty() && seen.calls.back() == want; }))
      << ::testing::PrintToString(seen.calls);
}

TEST_F(HtmlTest, AClickOnALinkInTheDocumentControlNavigatesNowhere) {
  machine_.PutFile("C:\\Pages\\other.html", "<html><body>other page</body></html>");
  HWND v = View();
  ASSERT_TRUE(v);
  // The link names the file by the view's own address, as a machine-root link resolves.
  ASSERT_TRUE(PlatHtmlWrite(v, "<a id=\"link\" href=\"nimbra://c/Pages/other.html\" "
                               "style=\"display:block;width:200px;height:60px\">away</a>"
                               "<details id=\"more\"><summary id=\"open\">more</summary>text</details>"));
  Pump();
  Notices().clear();
  ClickOn(v, "link");
  // Clicks reach the page in order and a summary opens its details without
  // script: once it shows open, the link's navigation was already asked for.
  ClickOn(v, "open");
  std::string body;
  ASSERT_TRUE(PumpUntil([&] {
    body = Body(v);
    return body.find("<details id=\"more\" open") != std::string::npos || body.find("other page") != std::string::npos;
  })) << body;
  EXPECT_EQ(body.find("other page"), std::string::npos) << body;
  Pump();
  EXPECT_TRUE(Notices().empty());
  EXPECT_NE(Body(v).find("away"), std::string::npos);
}

}  // namespace
