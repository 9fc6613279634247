// The plug-in in real pages: a page window finds it through the plug-in
// registry for its embed element, and the page's script calls its object.
// The cases share the page window (one web process), each on its own
// machine; a case's page goes, with its plug-in, when the case ends.
#include <plat/html.h>
#include <plat/sync.h>
#include <plat/text.h>
#include <plat/user.h>

#include <chrono>
#include <fstream>
#include <map>

#include "golden_page.h"
#include "gtk_display.h"
#include "mail_box_page.h"
#include "plugin_fixture.h"
#include "shared_view.h"

namespace {

using nimbra::test::mailbox::Attr;
using nimbra::test::mailbox::Base64;

constexpr DWORD kLoadMs = 60000;
constexpr char kType[] = "application/tarvokvelmoraviewer-plugin";

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && i + 2 <= s.size() - 1 + 1) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The page's script: every result as a line "name=<percent-encoded value>".
constexpr char kScript[] = R"JS(
const v = document.getElementById('viewer');
const r = [];
const put = (k, f) => { let x; try { x = f(); } catch (e) { x = 'threw'; } r.push(k + '=' + encodeURIComponent(String(x))); };
put('stateBefore', () => v.QMState);
put('get', () => v.Get(1));
put('info1', () => v.GetInfoMsg(1));
put('infoText', () => v.GetInfoMsg('abc'));
put('info2', () => v.GetInfoMsg(2));
put('mail', () => v.GetMailMsg(1.7));
put('mail2', () => v.GetMailMsg(2));
put('state', () => v.QMState);
put('attach', () => v.IsAttachFile);
put('four', () => v.SaveAttachAddDlg('a', 'b', 'c', 'd'));
put('saveOff', () => v.SaveAttachFileDlg('a', 'b', 'c', 'd', 'e'));
put('notString', () => v.SaveAttach('a', 1, 'c', 'd', 'e'));
put('unknown', () => typeof v.NoSuchMember);
put('other', () => typeof document.getElementById('other').GetMailMsg);
document.getElementById('out').textContent = r.join(' ');
)JS";

// A page as a site writes one: the information row and the mail the plug-in
// decodes, shown after its element.
constexpr char kShowScript[] = R"JS(
const v = document.getElementById('viewer');
const shown = document.createElement('div');
shown.innerHTML = v.GetInfoMsg(1) + v.GetMailMsg(1);
document.body.insertBefore(shown, document.getElementById('out'));
document.getElementById('out').textContent = 'state=' + v.QMState;
)JS";

LRESULT CALLBACK HostProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcA(h, msg, wp, lp); }

BOOL CALLBACK FindPluginWindow(HWND h, LPARAM lp) {
  char cls[64] = {};
  GetClassNameA(h, cls, sizeof cls);
  if (std::string(cls) == "NimbraPluginWindow") {
    *reinterpret_cast<HWND*>(lp) = h;
    return FALSE;
  }
  return TRUE;
}

// The page window the cases share: 800 x 600 on an 820 x 620 host.
nimbra::test::SharedView& PageWindow() {
  static nimbra::test::SharedView shared({"PluginPageHost", HostProc, 820, 620, PLAT_HTMLS_PAGE, 800, 600, 1});
  return shared;
}

class PluginPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nimbra::test::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
    nimbra::test::MachineSpec spec;
    spec.integrity = plat::kIntegrityHigh;
    spec.language = language_;
    machine_ = std::make_unique<nimbra::test::ScratchMachine>(spec);
    nptest::Install(*machine_);
    lib_ = std::make_unique<nptest::Library>();
    ASSERT_TRUE(*lib_);
    ASSERT_EQ(lib_->Get<HRESULT (*)()>("DllRegisterServer")(), S_OK);
    host_ = PageWindow().host();
    ASSERT_TRUE(host_);
  }
  void TearDown() override { PageWindow().Leave(); }

  // A page with the plug-in's embed element for a mail (header and body as
  // code-page text), the script above, and an embed of another type.
  void Load(const std::string& header, const std::string& body, const char* script = kScript) {
    const std::string info = plat::Utf8ToAnsi("<b id=\"info\">정보 행</b>");
    std::string page = "<html><head><meta charset=\"utf-8\"></head><body>\n<embed id=\"viewer\" type=\"" + std::string(kType) +
                       "\" width=\"300\" height=\"40\" smime_header=\"" + Base64(header) + "\" smime_body=\"" +
                       Attr(plat::AnsiToUtf8(body)) + "\" info_msg=\"" + Base64(info) + "\">\n" +
                       "<embed id=\"other\" type=\"application/x-nobody\" width=\"10\" height=\"10\">\n"
                       "<pre id=\"out\"></pre>\n<script>" + script + "</script></body></html>";
    ASSERT_NO_FATAL_FAILURE(LoadPage(page));
    std::string buf(1 << 20, '\0');
    DWORD needed = 0;
    ASSERT_EQ(PlatHtmlReadBody(view_, buf.data(), DWORD(buf.size()), &needed), PLAT_HTML_EQUAL);
    const std::string body_html = buf.c_str();
    const size_t at = body_html.find("<pre id=\"out\">");
    ASSERT_NE(at, std::string::npos) << body_html;
    const size_t end = body_html.find("</pre>", at);
    std::string_view lines(body_html.data() + at + 14, end - at - 14);
    while (!lines.empty()) {
      const size_t sp = lines.find(' ');
      std::string_view item = lines.substr(0, sp);
      const size_t eq = item.find('=');
      if (eq != std::string_view::npos) results_[std::string(item.substr(0, eq))] = PercentDecode(item.substr(eq + 1));
      lines = sp == std::string_view::npos ? std::string_view() : lines.substr(sp + 1);
    }
    ASSERT_FALSE(results_.empty()) << body_html;
  }

  // Writes the page as given and loads it.
  void LoadPage(const std::string& page) {
    std::ofstream(machine_->Host("C:\\Pages\\page.html"), std::ios::binary) << page;
    view_ = PageWindow().view();
    ASSERT_TRUE(view_);
    ASSERT_TRUE(PlatHtmlNavigate(view_, "C:\\Pages\\page.html"));
    ASSERT_EQ(PlatHtmlWaitLoad(view_, kLoadMs), WAIT_OBJECT_0);
  }

  LANGID language_ = 1042;  // the machine's, set before SetUp
  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
  std::unique_ptr<nptest::Library> lib_;
  HWND host_ = 0, view_ = 0;
  std::map<std::string, std::string> results_;
};

const char kMailHeader[] = "MIME-Version: 1.0\r\nSubject: test\r\nContent-Type: text/html; charset=\"euc-kr\"";

TEST_F(PluginPage, PageScriptDecodesTheMailThroughThePluginsObject) {
  const std::string body = plat::Utf8ToAnsi(
      "<html><body><p id=\"mailtext\">한글 본문입니다</p><script>document.title = 'ran';</script>"
      "<a id=\"link\" href=\"javascript:alert(1)\" onclick=\"alert(2)\">x</a></body></html>");
  Load(kMailHeader, body);
  // Before any decode the state is "Success".
  EXPECT_EQ(results_["stateBefore"], "Success");
  // "Get" reaches the information text, not the mail.
  EXPECT_EQ(results_["get"], "<b id=\"info\">정보 행</b>");
  EXPECT_EQ(results_["info1"], results_["get"]);
  // A non-number counts as -1: the system's code page (949), unlike choice 2 (UTF-8).
  EXPECT_EQ(results_["infoText"], results_["get"]);
  EXPECT_NE(results_["info2"], results_["get"]);
  // 1.7 is cut to 1: the mail's code-page text comes back whole.
  const std::string& mail = results_["mail"];
  EXPECT_NE(mail.find("<p id=\"user-content-mailtext\">한글 본문입니다</p>"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("<script"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("onclick"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("javascript:"), std::string::npos) << mail;
  // Choice 2 reads the same mail as UTF-8, which its code-page text is not.
  EXPECT_NE(results_["mail2"], mail);
  EXPECT_EQ(results_["state"], "Success");
  EXPECT_EQ(results_["attach"], "FALSE");
  // Four arguments: the call is refused, which page script sees as an exception.
  EXPECT_EQ(results_["four"], "threw");
  // Without save_attach_mode the save answers -1; so does a non-text argument.
  EXPECT_EQ(results_["saveOff"], "-1");
  EXPECT_EQ(results_["notString"], "-1");
  EXPECT_EQ(results_["unknown"], "undefined");
  // No plug-in is registered for the other element's type.
  EXPECT_EQ(results_["other"], "undefined");

  // The plug-in took over a child window placed over its element once the
  // page had loaded.
  HWND plugin = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!plugin && std::chrono::steady_clock::now() < end) {
    MSG m;
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    EnumChildWindows(view_, FindPluginWindow, reinterpret_cast<LPARAM>(&plugin));
    if (!plugin) MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
  ASSERT_TRUE(plugin);
  EXPECT_EQ(GetWindowLongPtrA(plugin, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&DefWindowProcA));
  EXPECT_NE(GetWindowLongPtrA(plugin, GWLP_USERDATA), 0);
  RECT element{}, window{};
  ASSERT_TRUE(PlatHtmlGetElementRect(view_, "viewer", &element));
  GetWindowRect(plugin, &window);
  MapWindowPoints(0, view_, reinterpret_cast<POINT*>(&window), 2);
  EXPECT_EQ(window.left, element.left);
  EXPECT_EQ(window.top, element.top);
  EXPECT_EQ(window.right - window.left, 300);

  // Another document in the page window ends the plug-in of the page before.
  ASSERT_TRUE(PlatHtmlWrite(view_, "<p>next</p>"));
  EXPECT_FALSE(IsWindow(plugin));
}

// The plug-in's element and the mail its page shows, as a person sees them
// on a Korean and on an English machine: the plug-in draws nothing of its own
// over its element (the page's script shows what it decodes), so both show
// the one kept picture.
class PluginPageLooks : public PluginPage, public ::testing::WithParamInterface<LANGID> {
 protected:
  PluginPageLooks() { language_ = GetParam(); }
};

TEST_P(PluginPageLooks, TheMailInItsPageLooksAsKept) {
  Load(kMailHeader, plat::Utf8ToAnsi("<html><body><p id=\"mailtext\">한글 본문입니다</p><p>끝</p></body></html>"),
       kShowScript);
  EXPECT_EQ(results_["state"], "Success");
  nimbra::test::TempDir scratch;
  nimbra::test::ExpectSettledLooksAsKept(host_, scratch.path(), "tests/npQMRplugin/golden", "page.png");
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, PluginPageLooks, ::testing::Values(LANGID(1042), LANGID(1033)));

TEST_F(PluginPage, AFailedDecodeReturnsTheErrorPageAndTheStateFailed) {
  Load("MIME-Version: 1.0\r\nContent-Type: application/pkcs7-mime; smime-type=signed-data; name=\"smime.p7m\"\r\n"
       "Content-Transfer-Encoding: base64",
       "bm90IGEgc2lnbmVkIG1lc3NhZ2U=");
  EXPECT_EQ(results_["stateBefore"], "Success");
  EXPECT_EQ(results_["state"], "Failed");
  const std::string& page = results_["mail"];
  EXPECT_FALSE(page.empty());
  EXPECT_EQ(page.find("mailtext"), std::string::npos);
  // After a failure the error page is read in the system's code page whatever the choice.
  EXPECT_EQ(results_["mail2"], page);
}

// A plain-text mail is what the page gets as its text: its markup escaped,
// its lines and blanks kept.
TEST_F(PluginPage, APlainTextMailIsGivenAsItsText) {
  Load("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii",
       "Dear customer,\r\n  your <b>statement</b> & notes:\r\nline three\r\n");
  const std::string& mail = results_["mail2"];
  EXPECT_NE(mail.find("white-space: pre-wrap"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Dear customer,\n  your &lt;b&gt;statement&lt;/b&gt; &amp; notes:\nline three"), std::string::npos)
      << mail;
}

// The plug-in's mail in a trusted host page whose own script shows what the
// plug-in decodes after its element (read as UTF-8): each mail of the
// confinement table leaves the host's verdict, its element after the viewer
// and the viewer's global the host's, the verdict drawn on top where it lies,
// and the call key out of reach of page script; a benign mail keeps its
// formatting and its inline image loads.
std::string PluginHostPage(const nimbra::test::mailbox::MailRow& row) {
  namespace box = nimbra::test::mailbox;
  const auto [header, body] = box::SplitMail(box::RelatedMail(row.html, "part1"));
  const std::string viewer = "<embed id=\"viewer\" type=\"" + std::string(kType) + "\" width=\"300\" height=\"40\" smime_header=\"" +
                             Base64(header) + "\" smime_body=\"" + Attr(body) + "\">";
  const std::string show = "<div id=\"host-mail\"></div><script>document.getElementById('host-mail').innerHTML = "
                           "document.getElementById('viewer').GetMailMsg(2);</script>";
  return box::HostPage(viewer, "viewer", show, row.thief);
}

TEST_F(PluginPage, NoMailRestylesCoversOrRenamesItsHostPageNorReachesTheCallKey) {
  for (const auto& row : nimbra::test::mailbox::kMailRows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(LoadPage(PluginHostPage(row)));
    ASSERT_NO_FATAL_FAILURE(nimbra::test::mailbox::PointAtHovered(view_, row));
    nimbra::test::mailbox::ExpectHostUntouched(view_);
    nimbra::test::mailbox::ExpectMailWithinReach(view_, "viewer");
  }
}

TEST_F(PluginPage, ABenignMailKeepsItsFormattingAndItsInlineImage) {
  ASSERT_NO_FATAL_FAILURE(LoadPage(PluginHostPage(nimbra::test::mailbox::kBenignMail)));
  nimbra::test::mailbox::ExpectBenignMailDrawn(view_);
  nimbra::test::mailbox::ExpectHostUntouched(view_);
}

}  // namespace
