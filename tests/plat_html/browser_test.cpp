// Browser windows for web pages: placed and sized, without bars, web
// addresses only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "child_process.h"
#include "html_fixture.h"

namespace {

using namespace htmltest;

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST_F(HtmlTest, ABrowserWindowShowsAWebPageWhereItWasPlaced) {
  nimbra::test::TempDir site;
  std::ofstream(site.path() / "install.html")
      << "<html><body><p id=\"p\">install page</p>"
         "<script>document.getElementById('p').textContent += ' ran';</script></body></html>";
  const int port = nimbra::test::PickFreePort();
  nimbra::test::ChildProcess server({.args = {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                              std::to_string(port), "--directory", site.path().string()}});
  ASSERT_TRUE(nimbra::test::WaitUntil([&] { return Accepts(port); })) << "the test web server did not start";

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
  ASSERT_EQ(PlatHtmlWaitLoad(view, 20000), WAIT_OBJECT_0);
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
