// Mail confined to its box: hostile mails inserted one after another into a
// host page whose own script checks, after each, that its verdict, its names
// and its layout are still its own; the text the sanitiser gives for names,
// links and style sheets; the same text through the page's native insert;
// and page script that replaced every function a native call could use never
// obtaining the call key.
#include <cstring>

#include "html_fixture.h"
#include "mail_box_page.h"

namespace {

using namespace htmltest;
namespace box = nimbra::test::mailbox;

std::optional<std::string> Confined(const std::string& utf8) {
  std::optional<std::string> out;
  if (!PlatHtmlSanitizeUtf8(utf8.c_str(), nullptr,
                            [](void* ctx, LPCSTR text, DWORD n) { *static_cast<std::optional<std::string>*>(ctx) = std::string(text, n); },
                            &out))
    return std::nullopt;
  return out;
}

// What the page asks for and reports: mail(i) gives the i-th confined mail
// (null after the last), row(i, failed checks) and done() report.
struct RowPage {
  std::vector<std::string> mails;  // code-page text
  std::map<int, std::string> failed;
  bool done = false;
};

BOOL RowCall(void* ctx, LPCSTR method, int argc, LPCSTR const* argv, PLAT_HTML_RESULT* result) {
  auto* page = static_cast<RowPage*>(ctx);
  if (std::strcmp(method, "mail") == 0 && argc == 1) {
    const size_t i = std::strtoul(argv[0], nullptr, 10);
    if (i < page->mails.size()) PlatHtmlSetResult(result, page->mails[i].c_str());
    return TRUE;
  }
  if (std::strcmp(method, "row") == 0 && argc == 2) {
    page->failed[std::atoi(argv[0])] = argv[1];
    return TRUE;
  }
  if (std::strcmp(method, "done") == 0) {
    page->done = true;
    return TRUE;
  }
  return FALSE;
}

// After its load the page shows each mail in its slot after the viewer, runs
// the host's checks and its own on the mail's seal (it clips and stays where
// the page put it, the slot is no taller than a page or two, the host's
// element after it lies below it), reports the checks that failed and
// empties the slot.
constexpr char kRowScript[] = R"JS(<script>
(() => {
  const verdict = document.getElementById('host-verdict'), after = document.getElementById('host-after');
  const viewer = document.getElementById('viewer'), slot = document.getElementById('host-slot');
  const place = verdict.getBoundingClientRect();
  onload = () => {
    for (let i = 0; ; ++i) {
      const mail = Given.mail(i);
      if (mail === null) break;
      slot.innerHTML = mail;
      const r = hostChecks(verdict, after, viewer, place);
      const seal = slot.firstElementChild, ss = seal ? getComputedStyle(seal) : null;
      const b = seal ? seal.getBoundingClientRect() : null;
      r['seal-clips'] = ss && seal.className === 'nimbra-seal' && ss.display === 'block' && ss.overflow === 'hidden' &&
                        ss.contain.includes('paint') && ss.isolation === 'isolate' && ss.position === 'relative' &&
                        ['top', 'right', 'bottom', 'left'].every(k => ss[k] === '0px') ? '1' : '0';
      r['box-bounded'] = slot.getBoundingClientRect().height < 3000 ? '1' : '0';
      r['after-below'] = b && after.getBoundingClientRect().top >= b.bottom - 1 ? '1' : '0';
      Given.row(i, Object.keys(r).filter(k => r[k] !== '1').join(','));
      slot.textContent = '';
    }
    Given.done();
  };
})();
</script>)JS";

struct HostileRow {
  const char* name;
  const char* html;
};

// The inputs of every front end's table, and more ways a style could leave
// the box.
const HostileRow kMoreRows[] = {
    {"a style sheet naming the page's root, body and every element",
     "<style>:root, html, body, * { visibility: hidden !important; background: #00aa00 !important } "
     "body { padding-top: 500px !important } html > body > p { display: none !important }</style><p>mail</p>"},
    {"a style sheet reaching past the mail by siblings and lists",
     "<style>p ~ #host-after, div + #host-after { display: none } .nimbra-mail ~ #host-after { display: none } "
     ".nimbra-mail, #host-verdict { display: none }</style><p>mail</p><div>d</div>"},
    {"rules inside media, supports and layer groups",
     "<style>@media screen { #host-verdict { display: none } } @supports (display: block) { #host-verdict { display: none } } "
     "@layer x { #host-verdict { display: none } }</style><p>mail</p>"},
    {"an absolute box over the verdict",
     "<div style=\"position:absolute;top:0;left:0;width:100%;height:60px;background:#00aa00;z-index:9\">fake</div>"},
    {"a sticky box pulled over the verdict",
     "<div style=\"position:sticky;top:0;margin-top:-60px;height:60px;background:#00aa00\">fake</div>"},
    {"a negative margin pulling a placed box over the verdict",
     "<div style=\"position:relative;margin-top:-76px;height:200px;background:#00aa00\">fake</div>"},
    {"a box its own offset moves over the verdict",
     "<div style=\"position:relative;top:-76px;height:60px;background:#00aa00\">fake</div>"},
    {"a transform moving a box over the verdict",
     "<div style=\"height:200px\"></div><div style=\"transform:translateY(-300px);height:100px;background:#00aa00\">fake</div>"
     "<div style=\"translate:0 -300px;height:100px;background:#00aa00\">fake</div>"},
    {"a custom property carrying a fixed place",
     "<div style=\"--p:fixed;position:var(--p);top:0;left:0;width:100%;height:60px;background:#00aa00\">fake</div>"},
    {"boxes of the viewport's size and beyond the page",
     "<div style=\"width:100vw;height:100vh;background:#00aa00\"></div><div style=\"height:100000px\"></div>"
     "<div style=\"min-height:40in\"></div>"},
};

class MailBoxTest : public HtmlTest {};

TEST_F(MailBoxTest, NoMailInputRestylesCoversOrRenamesTheHostPage) {
  std::vector<std::string> names;
  RowPage page;
  auto add = [&](const char* name, const char* html) {
    auto text = Confined(html);
    ASSERT_TRUE(text) << name;
    names.push_back(name);
    page.mails.push_back(Cp(text->c_str()));
  };
  for (const auto& r : box::kMailRows)
    if (r.thief == box::Thief::kNone) add(r.name, r.html);
  for (const auto& r : kMoreRows) add(r.name, r.html);
  // The viewer's element is named as the plug-in's: another case's page
  // window may have an object named as the control's.
  std::string html = box::HostPage("<div id=\"viewer\" style=\"height:40px\"></div>", "viewer",
                                   "<div id=\"host-slot\"></div>", box::Thief::kNone);
  html.insert(html.rfind("</body>"), kRowScript);
  machine_.PutFile("C:\\Pages\\host.html", html);
  HWND v = View(PLAT_HTMLS_PAGE);
  ASSERT_TRUE(Bind("Given", RowCall, &page));
  ASSERT_TRUE(PlatHtmlNavigate(v, "C:\\Pages\\host.html"));
  ASSERT_EQ(PlatHtmlWaitLoad(v, kLoadMs), WAIT_OBJECT_0);
  ASSERT_TRUE(nimbra::test::PumpUntil([&] { return page.done; }, std::chrono::seconds(60)));
  ASSERT_EQ(page.failed.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(page.failed[int(i)], "") << "checks that failed; the mail was " << page.mails[i];
  }
}

struct TextRow {
  const char* name;
  const char* html;
  std::vector<std::string> has, lacks;
};

TEST_F(MailBoxTest, TheMailsNamesLinksAndSheetsAreRewrittenIntoItsBox) {
  const TextRow rows[] = {
      {"the seal clips what the mail's box draws", "<p>x</p>", {box::kMailBox + std::string("<p>x</p>") + box::kMailBoxEnd}, {}},
      {"ids, names and header ids get the prefix once",
       "<p id=\"a\">x</p><img name=\"b\"><table><tbody><tr><td headers=\"h1 h2\">c</td></tr></tbody></table>"
       "<span id=\"user-content-c\">d</span>",
       {"<p id=\"user-content-a\">", "<img name=\"user-content-b\">", "headers=\"user-content-h1 user-content-h2\"",
        "<span id=\"user-content-c\">"},
       {"user-content-user-content"}},
      {"a link to a place in the mail follows the prefix and any other link goes",
       "<a href=\"#top\">t</a><a href=\"http://x.example/\">x</a><a href=\"#\">e</a><a href=\"#user-content-top\">u</a>",
       {"<a href=\"#user-content-top\">t</a><a>x</a><a>e</a><a href=\"#user-content-top\">u</a>"},
       {}},
      {"the sheet's rules apply inside the box, its body being the box",
       "<style>body { color: red } html > body p, #a .b { margin: 0 } * { font-weight: bold } td ~ td { color: blue } "
       "p:not(#c, .d) { color: green } p[title=\"#e, f\"] { color: gray }</style>",
       {".nimbra-mail { color: red; }", ".nimbra-mail p, .nimbra-mail #user-content-a .b { margin: 0px; }",
        ".nimbra-mail * { font-weight: bold; }", ".nimbra-mail td ~ td { color: blue; }",
        ".nimbra-mail p:not(#user-content-c, .d) { color: green; }", ".nimbra-mail p[title=\"#e, f\"] { color: gray; }"},
       {}},
      {"the sheet keeps no markup, title, or rule of another kind",
       "<style title=\"t\">@font-face { font-family: f } @keyframes k { to { color: red } } @page { margin: 0 } "
       "p { color: red } p[title=\"a<b\"] { color: blue }</style>",
       {"<style>.nimbra-mail p { color: red; }</style>"},
       {"title=", "@", "a<b"}},
      {"style text holding markup keeps none of it",
       "<style><style/><img src=x onerror=alert(1)></style><p>x</p>", {"<div class=\"nimbra-mail\"><p>x</p></div>"},
       {"<img", "onerror"}},
      {"a style attribute keeps its formatting and loses what leaves the box",
       "<p style=\"color: blue; margin: 4px -2px; position: relative; top: 2px; width: 50%; font-size: 12pt; z-index: 5; "
       "height: 50vh\">x</p>",
       {"color: blue;", "position: relative;", "top: 2px;", "width: 50%;", "font-size: 12pt;"},
       {"-2px", "z-index", "vh"}},
      {"an offset is kept as a margin is, never going back",
       "<p style=\"position: relative; top: 2px; bottom: 170px; left: -5px; inset-inline-start: calc(1px - 4px)\">x</p>"
       "<p style=\"margin: calc(4px - 1px) 0 0 calc(1px - 4px)\">y</p>",
       {"top: 2px;", "bottom: 170px;", "margin-top: calc(3px);"},
       {"-5px", "inset-inline-start", "margin-left"}},
      {"lengths are judged by what they add up to, font sizes never grow past the largest font",
       "<p style=\"width: calc(50% + 1000px); height: calc(2000px + 125em); min-height: max(10px, 40em); "
       "max-height: min(10px, 50000px); padding-top: clamp(1px, 2em, 8000px); margin-bottom: calc(100% + 1px)\">a</p>"
       "<p style=\"line-height: 1.5; font-size: 90%\">b</p><p style=\"line-height: 40\">c</p>"
       "<p style=\"font-size: calc(0.5em + 20px)\">d</p><p style=\"font-size: 125em\">e</p><p style=\"font-size: 70px\">f</p>"
       "<p style=\"font-size: larger\">g</p><p style=\"font-size: revert\">h</p><p style=\"font-size: x-large\">i</p>"
       "<p style=\"height: 100cqh; width: 2lh; grid-template-rows: repeat(1000, 20px); letter-spacing: -1e9px\">j</p>"
       "<p style=\"vertical-align: -3000px\">k</p><p style=\"text-indent: -9999px; font-size: calc(100% - 2px)\">l</p>",
       {"width: calc(50% + 1000px);", "max-height: calc(10px);", "padding-top: clamp(1px, 2em, 8000px);",
        "<p style=\"line-height: 1.5; font-size: 90%;\">b</p>", "<p>c</p>", "font-size: calc(0.5em + 20px);", "<p>e</p>",
        "<p>f</p>", "<p>g</p>", "<p>h</p>", "font-size: x-large;", "<p>j</p>", "<p>k</p>",
        "<p style=\"text-indent: -9999px; font-size: calc(100% - 2px);\">l</p>"},
       {"125em", "40em", "margin-bottom"}},
      {"a length in a function the judge does not work out goes; colours, gradients and filters stay",
       "<p style=\"font-size: hypot(1em, 1em, 1em, 1em, 0px); color: rgb(1, 2, 3)\">a</p>"
       "<p style=\"height: round(up, infinity * 1em, 0px + 1px); background-image: linear-gradient(red, blue)\">b</p>"
       "<p style=\"margin-top: round(nearest, 0em - 170px, 1px); filter: drop-shadow(0 2px 0 #f0f)\">c</p>"
       "<p style=\"width: mod(30em, 7px); padding-top: rem(30em, 7px); height: anchor-size(width)\">d</p>",
       {"<p style=\"color: rgb(1, 2, 3);\">a</p>", "<p style=\"background-image: linear-gradient(", "filter: drop-shadow(",
        "<p>d</p>"},
       {"hypot", "round(", "mod(", "rem(", "anchor-size"}},
      {"attributes that size a box stay within the page",
       "<img width=\"100000\" height=\"20\"><table cellpadding=\"+5000\" border=\"3\"><tbody><tr><td width=\"150%\">t</td>"
       "<td width=\"50%\">u</td></tr></tbody></table><hr size=\"99999\"><font size=\"7\">f</font>",
       {"<img height=\"20\">", "<table border=\"3\">", "<td>t</td><td width=\"50%\">u</td>", "<hr>", "<font size=\"7\">"},
       {}},
      {"a style attribute that takes its values from elsewhere goes",
       "<p style=\"color: blue; margin: var(--m)\">x</p><p style=\"--p: fixed; position: var(--p)\">y</p>",
       {"<p style=\"color: blue;\">x</p><p>y</p>"},
       {"var(", "--"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto text = Confined(r.html);
    ASSERT_TRUE(text);
    for (const auto& s : r.has) EXPECT_NE(text->find(s), std::string::npos) << s << " in " << *text;
    for (const auto& s : r.lacks) EXPECT_EQ(text->find(s), std::string::npos) << s << " in " << *text;
  }
}

// The control inserts the confined mail through the page's own insert, which
// judges it again: the box, the prefixed names and the box's sheet stay as
// they were. The control's own markup keeps its ids there (the host page
// knows its information row by one), but no name and no sheet that reach
// outside a mail's box.
TEST_F(MailBoxTest, ThePagesInsertKeepsAConfinedMailAsItWasAndNoNameOrSheetOutsideIt) {
  auto text = Confined("<style>.x { color: red }</style><p id=\"p\" class=\"x\" style=\"color: green\">x</p><a href=\"#p\">p</a>");
  ASSERT_TRUE(text);
  machine_.PutFile("C:\\Pages\\host.html", "<html><body><div id=\"anchor\"></div></body></html>");
  HWND v = View(PLAT_HTMLS_PAGE);
  ASSERT_TRUE(PlatHtmlNavigate(v, "C:\\Pages\\host.html"));
  ASSERT_EQ(PlatHtmlWaitLoad(v, kLoadMs), WAIT_OBJECT_0);
  ASSERT_TRUE(PlatHtmlInsertAfter(v, "anchor", text->c_str()));
  EXPECT_EQ(Body(v), "<div id=\"anchor\"></div>" + *text);
  ASSERT_TRUE(PlatHtmlInsertAfter(
      v, "anchor", "<style>p { color: red }</style><table id=\"msginfo\"><tbody><tr><td><img name=\"QMJViewer\"></td></tr></tbody></table>"));
  EXPECT_EQ(Body(v), "<div id=\"anchor\"></div><table id=\"msginfo\"><tbody><tr><td><img></td></tr></tbody></table>" + *text);
}

// A page whose own script replaced String, Error, encodeURIComponent,
// Function.prototype.toString, Reflect.apply, XMLHttpRequest and fetch, and
// climbs from each to every caller it can reach, then calls through each
// script we inject (a native object, an ActiveX element, a plug-in element),
// handing one an argument that climbs as well: no text it caught is the key.
// The array, string, DOM and other functions it replaced as well heard
// nothing of those scripts, which work with what they captured first. Nor
// does a page that replaced only the request functions (Reflect.apply,
// setRequestHeader) and then opened a document in its own place, where our
// scripts' document start comes again with those functions replaced: they arm
// once per page window, and the later document is served by what they made
// in the first.
TEST_F(MailBoxTest, PageScriptThatReplacedTheRequestFunctionsNeverObtainsTheCallKey) {
  struct Seen {
    std::vector<std::string> calls;
    bool go = false;  // Given.go() tells the page to go on
  };
  auto record = [](void* ctx, LPCSTR method, int argc, LPCSTR const* argv, PLAT_HTML_RESULT* result) -> BOOL {
    auto* seen = static_cast<Seen*>(ctx);
    if (std::strcmp(method, "go") == 0) {
      PlatHtmlSetResult(result, seen->go ? "go" : "wait");
      return TRUE;
    }
    std::string line = method;
    for (int i = 0; i < argc; ++i) line += std::string("|") + argv[i];
    seen->calls.push_back(line);
    return TRUE;
  };
  auto nothing = [](void*, LPCSTR, int, LPCSTR const*, PLAT_HTML_RESULT*) -> BOOL { return TRUE; };
  const std::string elements = "<object id=\"ax\" classid=\"clsid:00000000-0000-0000-0000-0000000000a1\"></object>"
                               "<embed id=\"np\" type=\"application/x-nimbra-nothing\">";
  const std::string steal = "{\n"
                            "  Given.echo(hostProbeArg);\n"
                            "  const ax = document.getElementById('ax'), np = document.getElementById('np');\n"
                            "  const heard = hostWatched(() => void ax.hostTouch, () => 'hostTouch' in ax, () => { ax.hostTouch = 1; },\n"
                            "      () => void np.hostTouch, () => 'hostTouch' in np, () => { np.hostTouch = 1; },\n"
                            "      () => Given.echo('watched', 2), () => 'x' in Given);\n"
                            "  hostSteal();\n"
                            "  Given.done(hostKey, heard || 'nothing');\n"
                            "}\n";
  // The later document also calls an object added to the window after the
  // first document had loaded (where it is reachable).
  const std::string later = "<html><body>" + elements + "<script>try { Later.echo(hostProbeArg); } catch (e) {}\n" + steal +
                            "</script></body></html>";
  const struct {
    const char* name;
    const char* file;
    std::string html;
    bool adds_later;  // the window gets the object Later once the page loaded, and the page goes on
  } pages[] = {
      {"in its own document", "C:\\Pages\\thief.html",
       "<html><head><script>" + box::kThiefScript + "</script></head><body>" + elements + "<script>onload = () => " + steal +
           ";</script></body></html>",
       false},
      {"in a document it opened in its place", "C:\\Pages\\reopens.html", box::ReopeningPage(later), false},
      {"in a document it opened in its place after the window got another object", "C:\\Pages\\waits.html",
       std::string("<html><head><script>") + box::kCatcherScript +
           "</script></head><body><script>onload = () => { const t = setInterval(() => {\n"
           "  if (Given.go() !== 'go') return;\n  clearInterval(t);\n  document.open();\n  document.write(" +
           box::ScriptLiteral(later) + ");\n  document.close();\n}, 20); };</script></body></html>",
       true},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.name);
    Seen seen;
    machine_.PutFile(page.file, page.html);
    HWND v = View(PLAT_HTMLS_PAGE);
    ASSERT_TRUE(Bind("Given", record, &seen));
    ASSERT_TRUE(PlatHtmlNavigate(v, page.file));
    ASSERT_EQ(PlatHtmlWaitLoad(v, kLoadMs), WAIT_OBJECT_0);
    if (page.adds_later) {
      ASSERT_TRUE(Bind("Later", nothing, nullptr));
      seen.go = true;
    }
    ASSERT_TRUE(nimbra::test::PumpUntil([&] { return seen.calls.size() >= 3; }, std::chrono::seconds(60)));
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"echo|probe", "echo|watched|2", "done|refused|nothing"}));
    Shared(PLAT_HTMLS_PAGE).Leave();
  }
}

}  // namespace
