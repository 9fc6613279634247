// Page windows: page script calling a native object synchronously, in
// EUC-KR and UTF-8 pages, and the viewer's native edits.
#include <cstring>

#include "child_process.h"
#include "html_fixture.h"

namespace {

using namespace htmltest;

struct Calls {
  std::vector<std::string> seen;  // method|arg|arg...
};

// Every call is recorded before it is judged, so a refused method shows up in seen as well. The
// return value and result give the script three outcomes: TRUE with a result hands back that text,
// TRUE without one gives null, and FALSE makes the call throw. Numbers arrive as text, so
// GetMailMsg('한글 인자', 7) is recorded as "GetMailMsg|한글 인자|7".
BOOL Invoke(void* ctx, LPCSTR method, int argc, LPCSTR const* argv, PLAT_HTML_RESULT* result) {
  auto* calls = static_cast<Calls*>(ctx);
  std::string line = method;
  for (int i = 0; i < argc; ++i) line += std::string("|") + argv[i];
  calls->seen.push_back(line);
  if (std::strcmp(method, "GetMailMsg") == 0) {
    PlatHtmlSetResult(result, Cp("<p>복호화된 본문</p>").c_str());
    return TRUE;
  }
  if (std::strcmp(method, "Nothing") == 0 || std::strcmp(method, "Later") == 0) return TRUE;  // no result: null
  return FALSE;
}

// The page asks the native object while it loads and shows what it got.
std::string PageBytes(const char* charset) {
  // The bytes are in the ANSI code page whatever charset the meta tag names; a caller that wants
  // UTF-8 must convert the result.
  return std::string("<html><head><meta charset=\"") + charset +
         "\"></head><body>"
         "<object id=\"QMJViewer\" style=\"display:block;margin:20px;width:120px;height:40px\"></object>"
         "<div id=\"out\"></div>"
         "<table name=\"msginfo\"><tr><td>row 0</td></tr><tr><td>row 1</td></tr></table>"
         "<script>\n"
         "const got = QMJViewer.GetMailMsg('" + Cp("한글 인자") + "', 7);\n"
         "document.getElementById('out').innerHTML = got + '|' + QMJViewer.Nothing();\n"
         "try { QMJViewer.Missing(); } catch (e) { document.getElementById('out').innerHTML += '|threw'; }\n"
         "</script></body></html>";
}

// The meta spelling goes into the page; reported is the upper-case form PlatHtmlGetCharset is
// expected to return for it.
struct CharsetCase {
  const char* meta;
  const char* reported;
};

TEST_F(HtmlTest, PageScriptCallsANativeObjectInEucKrAndUtf8Pages) {
  const CharsetCase cases[] = {{"euc-kr", "EUC-KR"}, {"utf-8", "UTF-8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    std::string bytes = PageBytes(c.meta);
    // Without this step the page would declare UTF-8 but carry code-page bytes for the Korean
    // argument.
    if (std::string(c.meta) == "utf-8") bytes = plat::AnsiToUtf8(bytes);
    machine_.PutFile("C:\\Pages\\mail.html", bytes);

    HWND v = View(PLAT_HTMLS_PAGE);
    ASSERT_TRUE(v);
    Calls calls;
    // Bind comes before the navigation because the page's inline script calls the object while it
    // is being parsed.
    ASSERT_TRUE(Bind("QMJViewer", Invoke, &calls));
    ASSERT_TRUE(PlatHtmlNavigate(v, "file:///C|/Pages/mail.html"));
    ASSERT_EQ(PlatHtmlWaitLoad(v, kLoadMs), WAIT_OBJECT_0);

    // The expected argument is code-page text in both passes, so the UTF-8 page's string has to be
    // converted on its way to the handler.
    EXPECT_EQ(calls.seen, (std::vector<std::string>{Cp("GetMailMsg|한글 인자|7"), "Nothing", "Missing"}));
    char cs[32];
    ASSERT_TRUE(PlatHtmlGetCharset(v, cs, sizeof cs));
    EXPECT_STREQ(cs, c.reported);
    const std::string body = Body(v);
    EXPECT_NE(body.find(Cp("<div id=\"out\"><p>복호화된 본문</p>|null|threw</div>")), std::string::npos) << body;
  }
}

TEST_F(HtmlTest, CallsAfterTheLoadReachAThreadThatOnlyPumpsItsMessages) {
  machine_.PutFile("C:\\Pages\\later.html",
                   "<html><body><script>onload = () => setTimeout(() => QMJViewer.Later('x'), 50);</script></body></html>");
  HWND v = View(PLAT_HTMLS_PAGE);
  Calls calls;
  ASSERT_TRUE(Bind("QMJViewer", Invoke, &calls));
  ASSERT_TRUE(PlatHtmlNavigate(v, "C:\\Pages\\later.html"));
  ASSERT_EQ(PlatHtmlWaitLoad(v, kLoadMs), WAIT_OBJECT_0);
  // An ordinary message loop answers the call (a posted message to the view).
  EXPECT_TRUE(nimbra::test::WaitUntil([&] {
    // An empty queue ends only this inner loop; the wait goes on until a call has been recorded or
    // kHang runs out.
    MSG m;
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    return !calls.seen.empty();
  }, kHang));
  EXPECT_EQ(calls.seen, std::vector<std::string>{"Later|x"});
}

TEST_F(HtmlTest, ThePageIsEditedNatively) {
  machine_.PutFile("C:\\Pages\\host.html",
                   "<html><body style=\"margin:0\"><div style=\"height:30px\"></div>"
                   "<object name=\"QMJViewer\" style=\"display:block;margin-left:40px;width:120px;height:50px\"></object>"
                   "<table id=\"msginfo\"><tr><td>first</td></tr><tr><td>second</td></tr></table></body></html>");
  HWND v = View(PLAT_HTMLS_PAGE);
  ASSERT_TRUE(PlatHtmlNavigate(v, "C:\\Pages\\host.html"));
  ASSERT_EQ(PlatHtmlWaitLoad(v, kLoadMs), WAIT_OBJECT_0);

  EXPECT_TRUE(PlatHtmlHasElement(v, "QMJViewer"));  // by name
  EXPECT_TRUE(PlatHtmlHasElement(v, "msginfo"));    // by id
  EXPECT_FALSE(PlatHtmlHasElement(v, "nothing"));

  // Inserted mail loses its scripts, handlers and script addresses, in a page whose scripts run.
  ASSERT_TRUE(PlatHtmlInsertAfter(
      v, "QMJViewer",
      Cp("<div id=\"mail\">메일 <img src=\"x.png\" onerror=\"document.title='ran'\">"
         "<a href=\" javascript:document.title='ran'\">a</a><script>document.title='ran'</script>"
         "<svg><script>document.title='ran'</script></svg></div>").c_str()));
  EXPECT_FALSE(PlatHtmlInsertAfter(v, "nothing", "<p>x</p>"));
  std::string body = Body(v);
  const auto obj = body.find("<object");
  // What is left shows each removal: img loses src and onerror, the link loses its href despite
  // the space before "javascript:", and both scripts go, along with the svg around one.
  const auto mail = body.find(Cp("<div id=\"mail\">메일 <img><a>a</a></div>"));
  EXPECT_NE(mail, std::string::npos) << body;
  // If the object were gone, obj would be npos, the largest value, and this would fail too.
  EXPECT_LT(obj, mail);
  EXPECT_EQ(body.find("ran"), std::string::npos) << body;

  EXPECT_TRUE(PlatHtmlDeleteRow(v, "msginfo", 0));
  // Row indexes start at 0 and one row remains by now, so 5 is out of range.
  EXPECT_FALSE(PlatHtmlDeleteRow(v, "msginfo", 5));
  body = Body(v);
  EXPECT_EQ(body.find("first"), std::string::npos);
  EXPECT_NE(body.find("second"), std::string::npos);

  // The control's own window goes where the object element is.
  HWND child = CreateWindowExA(0, "STATIC", "", WS_CHILD, 0, 0, 1, 1, v, 0, 0, nullptr);
  // The child starts as 1 by 1 at the origin, so the checks below pass only if the call both moves
  // and resizes it.
  ASSERT_TRUE(PlatHtmlPlaceOver(v, "QMJViewer", child));
  RECT r;
  GetWindowRect(child, &r);
  POINT tl{r.left, r.top};
  // GetWindowRect answers in screen coordinates, while the page's offsets count from the view's
  // client corner.
  ScreenToClient(v, &tl);
  // With no body margin, x is the object's 40px left margin and y the 30px div above it.
  EXPECT_EQ(tl.x, 40);
  EXPECT_EQ(tl.y, 30);
  EXPECT_EQ(r.right - r.left, 120);
  EXPECT_EQ(r.bottom - r.top, 50);
}

}  // namespace
