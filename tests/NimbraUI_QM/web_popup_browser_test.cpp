// The provider dialog's web popup on a private display: the browser window
// stands where the page's text places it, and a loopback web server sees
// the page's request.
#include <NimbraUI_QM.h>
#include <gtest/gtest.h>
#include <plat/user.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "child_process.h"
#include "gtk_display.h"
#include "machine_fixture.h"

namespace {

// Answers every GET with a small page and prints the request line and its
// Host header; its first line is the port it took (port 0: its own choice).
constexpr char kServer[] = R"(import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print("GET " + self.path + " Host=" + str(self.headers.get("Host")), flush=True)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(b"<html><body>install</body></html>")
    def log_message(self, *args):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print("port %d" % s.server_address[1], flush=True)
s.serve_forever()
)";

TEST(WebPopupBrowser, TheBrowserStandsWhereThePageTextPlacesItAndTheServerSeesTheRequest) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
  nimbra::test::ScratchMachine machine;
  nimbra::test::ChildProcess server(
      {.args = {"/usr/bin/python3", "-u", "-c", kServer}, .capture_stdout = true, .die_with_parent = true});
  std::string line;
  ASSERT_TRUE(server.NextLine(&line, std::chrono::seconds(60)));
  const std::string port = line.substr(line.find(' ') + 1);
  const std::string host = "127.0.0.1:" + port;

  ASSERT_EQ(CreateWebPopup(("http://" + host + "/install.html|x|WIDTH=400,HEIGHT=300,LEFT=10,TOP=20").c_str()), 0);
  ASSERT_TRUE(server.NextLine(&line, std::chrono::seconds(60))) << "no request reached the server";
  EXPECT_EQ(line, "GET /install.html Host=" + host);

  HWND browser = FindWindowA("PlatHtmlBrowser", nullptr);
  ASSERT_TRUE(browser);
  RECT r{};
  GetWindowRect(browser, &r);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.top, 20);
  EXPECT_EQ(r.right - r.left, 400);
  EXPECT_EQ(r.bottom - r.top, 300);
  SendMessageA(browser, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(browser));
}

}  // namespace
