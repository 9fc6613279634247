// Browser windows for web pages: placed and sized, without bars, web
// addresses only.
#include <cstdlib>
#include <fstream>
#include <string>

#include "child_process.h"
#include "html_fixture.h"

namespace {

using namespace htmltest;

// The port a server announced on its first line ("Serving HTTP on 127.0.0.1
// port N ..."): printed once it listens. -1 when it never did.
int AnnouncedPort(nimbra::test::ChildProcess& server) {
  std::string line;
  if (!server.NextLine(&line, kHang)) return -1;
  size_t at = line.find(" port ");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 6);
}

TEST_F(HtmlTest, ABrowserWindowShowsAWebPageWhereItWasPlaced) {
  nimbra::test::TempDir site;
  std::ofstream(site.path() / "install.html")
      << "<html><body><p id=\"p\">install page</p>"
         "<script>document.getElementById('p').textContent += ' ran';</script></body></html>";
  // Port 0: the server takes a free port itself and says which, so no other
  // process can take it between a pick and the bind.
  nimbra::test::ChildProcess server({.args = {"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "0",
                                              "--directory", site.path().string()},
                                     .capture_stdout = true,
                                     .die_with_parent = true});
  const int port = AnnouncedPort(server);
  ASSERT_GT(port, 0) << "the test web server did not start";

  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  HWND b = PlatHtmlOpenBrowser((base + "install.html").c_str(), 10, 20, 500, 400);
  ASSERT_TRUE(b);
  RECT r;
  GetWindowRect(b, &r);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.top, 20);
  EXPECT_EQ(r.right - r.left, 500);
  EXPECT_EQ(r.bottom - r.top, 400);
  EXPECT_EQ(GetWindowLongA(b, GWL_STYLE) & WS_THICKFRAME, 0);  // not resizable

  HWND view = GetDlgItem(b, 1);
  ASSERT_EQ(PlatHtmlWaitLoad(view, kLoadMs), WAIT_OBJECT_0);
  PLAT_HTML_LOADSTATE st{};
  PlatHtmlGetLoadState(view, &st);
  EXPECT_TRUE(st.document_complete);
  EXPECT_NE(Body(view).find("install page ran"), std::string::npos) << Body(view);
  // A web page gets no native objects.
  EXPECT_FALSE(PlatHtmlAddObject(view, "QMJViewer", [](void*, LPCSTR, int, LPCSTR const*, PLAT_HTML_RESULT*) { return TRUE; },
                                 nullptr));
  SendMessageA(b, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(b));
}

TEST_F(HtmlTest, ABrowserWindowOpensWebAddressesOnly) {
  for (const char* url : {"file:///C|/x.html", "C:\\x.html", "javascript:alert(1)", "ftp://127.0.0.1/", "nimbra://c/x.html", ""})
    EXPECT_FALSE(PlatHtmlOpenBrowser(url, 0, 0, 100, 100)) << url;
  EXPECT_FALSE(PlatHtmlOpenBrowser(nullptr, 0, 0, 100, 100));
}

}  // namespace
