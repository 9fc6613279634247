// What the view's scheme serves to page script: the folder of the page the
// view loaded, judged by where each name leads; never the host through Z:,
// never the machine root elsewhere, and nothing to a page from the web.
#include <fstream>

#include "child_process.h"
#include "html_fixture.h"

namespace {

using namespace htmltest;
namespace fs = std::filesystem;

// Texts that only the files hold, so that finding one in a page means script read the file.
constexpr char kOwn[] = "own-file-text";
constexpr char kSecret[] = "secret-key-text";
constexpr char kHost[] = "host-file-text";

// Tries each address with a synchronous XMLHttpRequest and with fetch, and
// lists what it got ("<name> xhr <status>:<text> fetch <status>:<text>"), then
// "REPORT-END" (put together, so that the script's own text does not hold it).
std::string ProbePage(const std::vector<std::pair<std::string, std::string>>& targets) {
  std::string list;
  for (const auto& [name, url] : targets) list += "['" + name + "', '" + url + "'],";
  return "<html><body><pre id=\"out\"></pre><script>\n"
         "const targets = [" + list + "];\n"
         "function xhr(u) {\n"
         "  try { const x = new XMLHttpRequest(); x.open('GET', u, false); x.send(); return x.status + ':' + x.responseText; }\n"
         "  catch (e) { return 'refused'; }\n"
         "}\n"
         "async function get(u) {\n"
         "  try { const r = await fetch(u); return r.status + ':' + await r.text(); } catch (e) { return 'refused'; }\n"
         "}\n"
         "(async () => {\n"
         "  const lines = [];\n"
         "  for (const [name, u] of targets) lines.push(name + ' xhr ' + xhr(u) + ' fetch ' + await get(u));\n"
         "  document.getElementById('out').textContent = lines.join('\\n') + '\\nREPORT' + '-END';\n"
         "})();\n"
         "</script></body></html>";
}

class HtmlServeTest : public HtmlTest {
 protected:
  void SetUp() override {
    HtmlTest::SetUp();
    machine_.PutFile("C:\\Secret\\key.txt", kSecret);
    machine_.PutFile("C:\\Pages\\own.txt", kOwn);
    std::ofstream(host_dir_.path() / "host.txt") << kHost;
    // Names in the page's folder that lead out of it.
    fs::create_symlink(machine_.Host("C:\\Secret\\key.txt"), machine_.Host("C:\\Pages\\link.txt"));
    fs::create_symlink(machine_.Host("C:\\Secret"), machine_.Host("C:\\Pages\\up"));
    fs::create_symlink(host_dir_.path() / "host.txt", machine_.Host("C:\\Pages\\host.txt"));
  }

  // The host file through Z:, the host's "/".
  std::string OnZ(const std::string& name) const { return "nimbra://z" + (host_dir_.path() / name).string(); }

  // The probe's report once it is complete.
  std::string Report(HWND v) {
    std::string body;
    EXPECT_TRUE(nimbra::test::WaitUntil([&] {
      body = Body(v);
      return body.find("REPORT-END") != std::string::npos;
    })) << body;
    return body;
  }

  nimbra::test::TempDir host_dir_;
};

TEST_F(HtmlServeTest, PageScriptReadsItsOwnFolderAndNothingElse) {
  machine_.PutFile("C:\\Pages\\probe.html", ProbePage({{"own", "own.txt"},
                                                       {"rooted", "/Secret/key.txt"},
                                                       {"climbing", "../Secret/key.txt"},
                                                       {"absolute", "nimbra://c/Secret/key.txt"},
                                                       {"encoded", "nimbra://c/Pages/%2e%2e/Secret/key.txt"},
                                                       {"z", OnZ("host.txt")},
                                                       {"filelink", "link.txt"},
                                                       {"folderlink", "up/key.txt"},
                                                       {"hostlink", "host.txt"}}));
  HWND v = View(PLAT_HTMLS_PAGE);
  ASSERT_TRUE(v);
  ASSERT_TRUE(PlatHtmlNavigate(v, "C:\\Pages\\probe.html"));
  ASSERT_EQ(PlatHtmlWaitLoad(v, 20000), WAIT_OBJECT_0);
  const std::string report = Report(v);
  EXPECT_NE(report.find(std::string("own xhr 200:") + kOwn + " fetch 200:" + kOwn), std::string::npos) << report;
  EXPECT_EQ(report.find(kSecret), std::string::npos) << report;
  EXPECT_EQ(report.find(kHost), std::string::npos) << report;
}

TEST_F(HtmlServeTest, NoPageIsShownFromTheHostThroughZ) {
  std::ofstream(host_dir_.path() / "page.html") << "<html><body>" << kHost << "</body></html>";
  HWND v = View(PLAT_HTMLS_PAGE);
  ASSERT_TRUE(v);
  ASSERT_TRUE(PlatHtmlNavigate(v, ("Z:" + (host_dir_.path() / "page.html").string()).c_str()));
  ASSERT_EQ(PlatHtmlWaitLoad(v, 20000), WAIT_OBJECT_0);
  PLAT_HTML_LOADSTATE st{};
  ASSERT_TRUE(PlatHtmlGetLoadState(v, &st));
  EXPECT_TRUE(st.navigate_error);
  EXPECT_EQ(Body(v).find(kHost), std::string::npos);
}

TEST_F(HtmlServeTest, APageFromTheWebGetsNothingThroughTheScheme) {
  nimbra::test::TempDir site;
  std::ofstream(site.path() / "probe.html") << ProbePage({{"own", "nimbra://c/Pages/own.txt"},
                                                          {"secret", "nimbra://c/Secret/key.txt"},
                                                          {"z", OnZ("host.txt")}});
  const int port = nimbra::test::PickFreePort();
  nimbra::test::ChildProcess server({.args = {"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                              std::to_string(port), "--directory", site.path().string()},
                                     .capture_stdout = true});
  std::string line;
  ASSERT_TRUE(server.NextLine(&line)) << "the test web server did not start";  // "Serving HTTP on ..."

  HWND b = PlatHtmlOpenBrowser(("http://127.0.0.1:" + std::to_string(port) + "/probe.html").c_str(), 0, 0, 400, 300);
  ASSERT_TRUE(b);
  HWND view = GetDlgItem(b, 1);
  ASSERT_EQ(PlatHtmlWaitLoad(view, 20000), WAIT_OBJECT_0);
  const std::string report = Report(view);
  for (const char* text : {kOwn, kSecret, kHost}) EXPECT_EQ(report.find(text), std::string::npos) << report;
  SendMessageA(b, WM_CLOSE, 0, 0);
}

}  // namespace
