// Mail HTML in a page whose scripts run: through the sanitiser as text (as the
// viewers hand it to page script, which inserts it with innerHTML) and through
// the page's native insert, no input runs script and benign formatting stays.
// Native objects answer the page's own script only, never a load that names
// their address.
#include <cstring>

#include "child_process.h"
#include "html_fixture.h"
#include "http_server.h"
#include "mail_box_page.h"

namespace {

using namespace htmltest;

// What page script called: "method|arg|...".
struct PageReport {
  std::vector<std::string> calls;
  std::vector<std::string> mails;  // what Given.mail(i) answers (code-page text)
  bool Has(const std::string& method) const {
    for (const auto& c : calls)
      if (c.rfind(method, 0) == 0) return true;
    return false;
  }
  std::string Arg(const std::string& method) const {
    for (const auto& c : calls)
      if (c.rfind(method + "|", 0) == 0) return c.substr(method.size() + 1);
    return {};
  }
};

BOOL RecordCall(void* ctx, LPCSTR method, int argc, LPCSTR const* argv, PLAT_HTML_RESULT* result) {
  auto* seen = static_cast<PageReport*>(ctx);
  std::string line = method;
  for (int i = 0; i < argc; ++i) line += std::string("|") + argv[i];
  seen->calls.push_back(line);
  if (std::strcmp(method, "mail") == 0) {
    const size_t i = argc == 1 ? std::strtoul(argv[0], nullptr, 10) : seen->mails.size();
    if (i < seen->mails.size()) PlatHtmlSetResult(result, seen->mails[i].c_str());
  }
  return TRUE;
}

std::optional<std::string> Sanitized(const std::string& utf8, const char* allowed = nullptr) {
  std::optional<std::string> out;
  if (!PlatHtmlSanitizeUtf8(utf8.c_str(), allowed,
                            [](void* ctx, LPCSTR text, DWORD n) { *static_cast<std::optional<std::string>*>(ctx) = std::string(text, n); },
                            &out))
    return std::nullopt;
  return out;
}

// Clicks every link of the mails, then after the animations of the cases had
// their time reports each mail's markup as the page holds it, and ends.
constexpr char kAfterInsert[] =
    "function settle(boxes) {\n"
    "  setTimeout(() => { for (const box of boxes) for (const a of box.querySelectorAll('a'))\n"
    "    a.dispatchEvent(new MouseEvent('click', {bubbles: true})); }, 300);\n"
    "  setTimeout(() => { boxes.forEach((box, i) => Given.shown(i, box.innerHTML)); Given.done(); }, 500);\n"
    "}\n";

// The page asks for each sanitised mail and inserts it as the plug-in's page does.
std::string TextPage(size_t mails) {
  return std::string("<html><body><script>\n") + kAfterInsert +
         "const boxes = [];\n"
         "for (let i = 0; i < " + std::to_string(mails) + "; ++i) {\n"
         "  const box = document.createElement('div');\n"
         "  document.body.appendChild(box);\n"
         "  box.innerHTML = Given.mail(i);\n"
         "  boxes.push(box);\n"
         "}\n"
         "settle(boxes);\n"
         "</script></body></html>";
}

// The page waits for the viewer's native insert of each mail after its anchor.
std::string InsertPage(size_t mails) {
  std::string page = "<html><body>";
  for (size_t i = 0; i < mails; ++i) page += "<div id=\"anchor-" + std::to_string(i) + "\"></div>";
  return page + "<script>\n" + kAfterInsert +
         "const wait = setInterval(() => {\n"
         "  const boxes = [];\n"
         "  for (let i = 0; i < " + std::to_string(mails) + "; ++i) boxes.push(document.querySelector('.inserted-' + i));\n"
         "  if (boxes.some(b => !b)) return;\n"
         "  clearInterval(wait);\n"
         "  settle(boxes);\n"
         "}, 20);\n"
         "</script></body></html>";
}

struct MailCase {
  const char* name;
  const char* html;       // UTF-8
  const char* survives;   // what the page must still hold, "" for nothing in particular
};

// Every case calls Given.ran only if script of the mail runs.
const MailCase kMailCases[] = {
    {"a script element runs nothing", "<script>Given.ran('script')</script><b>kept</b>", "<b>kept</b>"},
    {"an event handler runs nothing", "<img src=x onerror=\"Given.ran('onerror')\"><i>kept</i>", "<img><i>kept</i>"},
    {"a javascript: link runs nothing when clicked", "<a href=\"javascript:Given.ran('js')\">link</a>", "<a>link</a>"},
    {"an entity-spelt javascript: link runs nothing", "<a href=\"jav&#x09;ascript&colon;Given.ran('js2')\">l</a>", "<a>l</a>"},
    {"a data: frame runs nothing", "<iframe src=\"data:text/html,<script>parent.Given.ran('data')</script>\"></iframe>", ""},
    {"a data: image stays out", "<img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\">", "<img>"},
    {"a srcdoc frame runs nothing", "<iframe srcdoc=\"<script>parent.Given.ran('srcdoc')</script>\"></iframe>", ""},
    {"a meta refresh goes nowhere", "<meta http-equiv=\"refresh\" content=\"0;url=javascript:Given.ran('meta')\">", ""},
    {"a base address changes no link", "<base href=\"javascript:Given.ran('base')//\"><a href=\"x\">x</a>", "<a>x</a>"},
    {"SVG script and onload run nothing", "<svg onload=\"Given.ran('svgload')\"><script>Given.ran('svg')</script></svg>", ""},
    {"an SVG-animated link runs nothing",
     "<svg><a><animate attributeName=\"href\" values=\"#x;javascript:Given.ran('s11')\" dur=\"0.2s\" fill=\"freeze\"/>"
     "<text x=\"10\" y=\"20\">x</text></a></svg>",
     ""},
    {"SVG set of an href runs nothing",
     "<svg><a><set attributeName=\"href\" to=\"javascript:Given.ran('set')\"/><text y=\"20\">x</text></a></svg>", ""},
    {"MathML namespace confusion runs nothing",
     "<math><mtext><table><mglyph><style><img src=x onerror=\"Given.ran('math')\"></style></mglyph></table></mtext></math>", ""},
    {"template contents run nothing", "<template><img src=x onerror=\"Given.ran('tpl')\"></template>", ""},
    {"an empty comment <!--> hides no image", "<!--><img src=x onerror=\"Given.ran('c1')\">-->", ""},
    {"a comment ended by --!> hides no image", "<!-- --!><img src=x onerror=\"Given.ran('c2')\"> -->", ""},
    {"xmp text hides no image", "<xmp><img title=\"</xmp><img src=x onerror=Given.ran('xmp')>\"></xmp>", ""},
    {"noscript text hides no image", "<noscript><img title=\"</noscript><img src=x onerror=Given.ran('ns')>\"></noscript>", ""},
    {"style text hides no image", "<style><img title=\"</style><img src=x onerror=Given.ran('st')>\"></style>", ""},
    {"a form's button runs nothing", "<form action=\"javascript:Given.ran('form')\"><button>go</button></form>", ""},
    {"an object or embed is never made", "<object data=\"x.html\"></object><embed src=\"x.html\">", ""},
    {"a style that loads is dropped, text stays", "<p style=\"background:url(javascript:Given.ran('css'))\">para</p>", "<p>para</p>"},
    {"tables, fonts and colours stay",
     "<table border=\"1\" cellpadding=\"2\"><tbody><tr><td bgcolor=\"#ff0000\" align=\"center\"><font color=\"red\" face=\"Arial\" "
     "size=\"3\"><b>bold</b></font></td></tr></tbody></table>",
     "<table border=\"1\" cellpadding=\"2\"><tbody><tr><td bgcolor=\"#ff0000\" align=\"center\"><font color=\"red\" face=\"Arial\" "
     "size=\"3\"><b>bold</b></font></td></tr></tbody></table>"},
    {"lists, inline style and Korean text stay", "<ul type=\"square\"><li style=\"color: blue;\">항목</li></ul><p>안녕하세요</p>",
     "<ul type=\"square\"><li style=\"color: blue;\">항목</li></ul><p>안녕하세요</p>"},
    {"a style sheet without addresses stays inside the mail's box", "<style>.nimbra-mail p { color: green; }</style><p>g</p>",
     "<style>.nimbra-mail p { color: green; }</style><p>g</p>"},
};

class MailSafetyTest : public HtmlTest {
 protected:
  // Loads a page with the recording object and waits until page script
  // reported "done" (after `inserts` were inserted natively, each after its
  // anchor).
  void Run(const std::string& page, PageReport& seen, const std::vector<std::pair<std::string, std::string>>& inserts = {}) {
    machine_.PutFile("C:\\Pages\\mail.html", page);
    HWND v = View(PLAT_HTMLS_PAGE);
    ASSERT_TRUE(v);
    ASSERT_TRUE(Bind("Given", RecordCall, &seen));
    ASSERT_TRUE(PlatHtmlNavigate(v, "C:\\Pages\\mail.html"));
    ASSERT_EQ(PlatHtmlWaitLoad(v, kLoadMs), WAIT_OBJECT_0);
    for (const auto& [anchor, insert] : inserts) ASSERT_TRUE(PlatHtmlInsertAfter(v, anchor.c_str(), insert.c_str())) << anchor;
    WaitDone(seen);
  }
  // Serves this thread's messages (page script's calls among them) until page script called done.
  static void WaitDone(const PageReport& seen) {
    EXPECT_TRUE(nimbra::test::WaitUntil([&] {
      MSG m;
      while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
      return seen.Has("done");
    }, kHang));
  }
  // Every case's mail as the page held it, after its links were clicked.
  static void ExpectEachCaseKept(const PageReport& seen) {
    EXPECT_FALSE(seen.Has("ran")) << "the mail's script ran: " << seen.Arg("ran");
    for (size_t i = 0; i < std::size(kMailCases); ++i) {
      SCOPED_TRACE(kMailCases[i].name);
      const std::string shown = seen.Arg("shown|" + std::to_string(i));
      EXPECT_NE(shown.find(Cp(kMailCases[i].survives)), std::string::npos) << shown;
    }
  }
};

// The cases' mails, each in a box of its own, in one page: a mail's script
// tells which case it was by its name.
TEST_F(MailSafetyTest, SanitisedMailTextRunsNoScriptInAPageAndKeepsItsFormatting) {
  PageReport seen;
  for (const auto& c : kMailCases) {
    SCOPED_TRACE(c.name);
    auto text = Sanitized(c.html);
    ASSERT_TRUE(text);
    seen.mails.push_back(Cp(text->c_str()));
  }
  Run(TextPage(seen.mails.size()), seen);
  ExpectEachCaseKept(seen);
}

TEST_F(MailSafetyTest, MailInsertedNativelyRunsNoScriptAndKeepsItsFormatting) {
  PageReport seen;
  std::vector<std::pair<std::string, std::string>> inserts;
  for (size_t i = 0; i < std::size(kMailCases); ++i)
    inserts.emplace_back("anchor-" + std::to_string(i),
                         Cp((std::string("<div class=\"inserted-") + std::to_string(i) + "\">" + kMailCases[i].html + "</div>").c_str()));
  Run(InsertPage(inserts.size()), seen, inserts);
  ExpectEachCaseKept(seen);
}

TEST_F(MailSafetyTest, OnlyTheAddressesTheCallerWroteStay) {
  const std::string mail =
      "<img src=\"file:///C|/Temp/part1.gif\"><img src=\"file:///C|/Secret/key.gif\"><img src=\"http://sender.example/t.gif\">"
      "<table background=\"file:///C|/Temp/part1.gif\"><tbody><tr><td>t</td></tr></tbody></table><a href=\"http://x.example/\">x</a>";
  auto text = Sanitized(mail, "file:///C|/Temp/part1.gif\nfile:///C|/Temp/other.gif");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string(nimbra::test::mailbox::kMailBox) +
                       "<img src=\"file:///C|/Temp/part1.gif\"><img><img>"
                       "<table background=\"file:///C|/Temp/part1.gif\"><tbody><tr><td>t</td></tr></tbody></table><a>x</a>" +
                       nimbra::test::mailbox::kMailBoxEnd);
}

TEST_F(MailSafetyTest, NeitherMailNorThePageContactsAnotherHost) {
  // The sender's host: no connection may reach it.
  nimbra::test::LoopbackHttpServer host([](const std::string&, const std::string&) { return nimbra::test::HttpReply{}; });
  const std::string url = "http://127.0.0.1:" + std::to_string(host.port()) + "/";
  const std::string hints = "<link rel=\"preconnect\" href=\"" + url + "\"><link rel=\"dns-prefetch\" href=\"" + url +
                            "\"><link rel=\"prefetch\" href=\"" + url + "p\"><link rel=\"stylesheet\" href=\"" + url +
                            "s.css\"><img src=\"" + url + "i.gif\">";
  // The mail's own hints, through the sanitiser, and the same in the page itself,
  // which the page's policy must refuse.
  PageReport seen;
  auto text = Sanitized(hints);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string(nimbra::test::mailbox::kMailBox) + "<img>" + nimbra::test::mailbox::kMailBoxEnd);
  seen.mails = {*text};
  std::string page = TextPage(1);
  page.insert(page.find("<body>"), "<head>" + hints + "</head>");
  Run(page, seen);
  // A connection the hints started is waiting by the time the page reported.
  EXPECT_EQ(host.connections(), 0);
}

// Loads that name the native-call address, in the page's own markup, as a
// mail that escaped the sanitiser would: none of them calls anything.
TEST_F(MailSafetyTest, ALoadNamingTheCallAddressCallsNoNativeObject) {
  const std::string call = "/.nimbra-call?o=Given&amp;m=fromload&amp;a=n1";
  const std::string ax = "/.nimbra-call?o=__nimbraAx&amp;m=put&amp;a=TitleDesc&amp;a=mail&amp;a=1&amp;a=clsid:0002F5D3-0000-0000-C000-000000000046&amp;a=";
  const std::string page =
      "<html><head><link rel=\"stylesheet\" href=\"" + call + "&amp;a=link\"></head><body>"
      "<img src=\"" + call + "&amp;a=img\"><img src=\"" + ax + "\">"
      "<video poster=\"" + call + "&amp;a=poster\"></video>"
      "<div style=\"width:10px;height:10px;background:url('" + call + "&amp;a=css')\"></div>"
      "<iframe src=\"" + call + "&amp;a=frame\"></iframe>"
      "<script>onload = () => setTimeout(() => Given.done(String(Given.echo('own'))), 200);</script></body></html>";
  PageReport seen;
  machine_.PutFile("C:\\Pages\\mail.html", page);
  // A view of its own: no other case's page may reach the stand-in below.
  HWND v = OwnView(PLAT_HTMLS_PAGE);
  ASSERT_TRUE(v);
  ASSERT_TRUE(PlatHtmlAddObject(v, "Given", RecordCall, &seen));
  // Stands in for the controls' own channel: a call to it would be seen here.
  ASSERT_TRUE(PlatHtmlAddObject(v, "__nimbraAx", RecordCall, &seen));
  ASSERT_TRUE(PlatHtmlNavigate(v, "C:\\Pages\\mail.html"));
  ASSERT_EQ(PlatHtmlWaitLoad(v, kLoadMs), WAIT_OBJECT_0);
  WaitDone(seen);
  // The page's own script still reaches its object.
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"echo|own", "done|null"}));
}

// Page script that replaced the request functions never learns the call key.
TEST_F(MailSafetyTest, PageScriptReplacingTheRequestFunctionsNeverSeesTheCallKey) {
  const std::string page =
      "<html><body><script>\n"
      "const seen = [];\n"
      "const header = XMLHttpRequest.prototype.setRequestHeader;\n"
      "XMLHttpRequest.prototype.setRequestHeader = function(n, v) { seen.push(n + '=' + v); return header.call(this, n, v); };\n"
      "Reflect.apply = (f, t, a) => { seen.push(String(a)); return Function.prototype.apply.call(f, t, a); };\n"
      "Given.echo('x');\n"
      "Given.done(seen.join(';'));\n"
      "</script></body></html>";
  PageReport seen;
  machine_.PutFile("C:\\Pages\\mail.html", page);
  HWND v = View(PLAT_HTMLS_PAGE);
  ASSERT_TRUE(Bind("Given", RecordCall, &seen));
  ASSERT_TRUE(PlatHtmlNavigate(v, "C:\\Pages\\mail.html"));
  ASSERT_EQ(PlatHtmlWaitLoad(v, kLoadMs), WAIT_OBJECT_0);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"echo|x", "done|"}));
}

}  // namespace
