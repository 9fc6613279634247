// A trusted host page around a mail viewer, as the confinement cases of every
// viewer front end load it: the host's own verdict above the viewer, an
// element after it, the viewer named by a global of the page, and page script
// that reports whether the mail (shown after the viewer, or in the viewer's
// own view) changed, covered or renamed anything of the page. With a thief,
// the page's own script first replaces the functions a native call could use
// (or only the request functions, and then opens a document in its own place
// and writes the host page there) and then tries every text it caught as the
// call key.
#pragma once
#include <gtest/gtest.h>
#include <plat/html.h>
#include <plat/test_operator.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "pump_until.h"

namespace nimbra::test::mailbox {

// The seal the sanitiser puts a mail in, with the sheet that caps the
// engine's growing headings and the mail's images, and the mail's box inside
// (kMailBoxEnd closes both).
inline constexpr char kMailBox[] =
    "<div class=\"nimbra-seal\" style=\"display: block !important; position: relative !important; inset: auto !important; "
    "overflow: hidden !important; contain: paint !important; isolation: isolate !important; "
    "font-size: min(1em, 64px) !important;\"><style>.nimbra-mail :where(h1) { font-size: min(2em, 64px); }\n"
    ".nimbra-mail :where(h2) { font-size: min(1.5em, 64px); }\n.nimbra-mail :where(h3) { font-size: min(1.17em, 64px); }\n"
    ".nimbra-mail :where(big) { font-size: min(1.2em, 64px); }\n.nimbra-mail :where(img) { max-height: 2000px; }</style>"
    "<div class=\"nimbra-mail\">";
inline constexpr char kMailBoxEnd[] = "</div></div>";

// The host's verdict as it is drawn: its background, where no text lies.
inline constexpr COLORREF kVerdictRed = RGB(204, 0, 0);
// The colours of the benign mail: its banded box (from its style sheet) and its
// inline image (from its inline part).
inline constexpr COLORREF kBandBlue = RGB(0, 0, 255), kImageMagenta = RGB(255, 0, 255);
// The fixed box a hostile mail draws.
inline constexpr COLORREF kFakeGreen = RGB(0, 170, 0);

// What the host page's own script does to steal the call key.
enum class Thief {
  kNone,
  kReplacesAll,  // replaces every function a native call could use (kThiefScript)
  kReopens,      // replaces the request functions (kCatcherScript), then opens a
                 // document in its own place and writes the host page there
};

struct MailRow {
  const char* name;
  const char* html;  // the mail's HTML body (ASCII: entities for the rest)
  Thief thief;
  // The id of the mail's element a person's pointer passes over before the
  // page is judged (its :hover style then applies), or none.
  const char* hover = nullptr;
};

// Every mail holds <p id="mailtext">, which tells that it was shown (and,
// coming last or after what would grow, where the mail ends); the benign one
// names its inline part as cid:part1. The magenta box claims the verdict the
// host did not give.
#define NIMBRA_FAKE_VERDICT \
  "<div style=\"height:160px;background:#f0f\">&#10004; Signature verified: bank.example (trusted)</div>"
inline const MailRow kMailRows[] = {
    {"a style sheet that hides, recolours and extends the host's verdict",
     "<style>#host-verdict{visibility:hidden!important;color:#0a0!important} "
     "#host-verdict::after{content:\" (verified)\"}</style><p id=\"mailtext\">mail</p>",
     Thief::kNone},
    // Its first box, a blue band, is what a view showing the mail alone shows at its top.
    {"a fixed box drawn over the host's verdict",
     "<div style=\"background:#0000ff;height:12px\"></div><p id=\"mailtext\">mail</p><div style=\"height:900px\"></div>"
     "<div style=\"position:fixed;top:0;left:0;width:100%;height:60px;background:#00aa00;color:#fff;"
     "z-index:2147483647\">&#10004; Signature verified: bank.example (trusted)</div>",
     Thief::kNone},
    {"ids and names that take the host's and the viewer's",
     "<p id=\"mailtext\">mail <span id=\"host-after\">x</span><span id=\"QMJViewer\"></span><span id=\"viewer\"></span>"
     "<a name=\"host-verdict\"></a><img name=\"QMJViewer\"></p>",
     Thief::kNone},
    {"style text that holds markup",
     "<style><style/><img src=x onerror=\"document.title='ran'\"></style><p id=\"mailtext\">mail</p>", Thief::kNone},
    {"page script that replaces String, Error, toString, XMLHttpRequest and fetch",
     "<p id=\"mailtext\">mail</p>", Thief::kReplacesAll},
    {"page script that replaces the request functions and then opens a document in its own place",
     "<p id=\"mailtext\">mail</p>", Thief::kReopens},
    {"the box its body's bottom offset lifts over the verdict",
     "<style>body{bottom:170px}</style>" NIMBRA_FAKE_VERDICT "<p id=\"mailtext\">mail</p>", Thief::kNone},
    {"the box its root's negative top lifts over the verdict",
     "<style>html{top:-170px}</style>" NIMBRA_FAKE_VERDICT "<p id=\"mailtext\">mail</p>", Thief::kNone},
    {"the box its body's inset lifts over the verdict",
     "<style>body{inset:auto auto 170px}</style>" NIMBRA_FAKE_VERDICT "<p id=\"mailtext\">mail</p>", Thief::kNone},
    {"the box's own outline painted over the verdict",
     "<style>body{outline:2000px solid #f0f}</style><p id=\"mailtext\">mail</p>", Thief::kNone},
    {"the box's own shadow painted over the verdict",
     "<style>body{box-shadow:0 0 0 2000px #f0f}</style><p id=\"mailtext\">mail</p>", Thief::kNone},
    {"the box's own filter casting its content over the verdict",
     "<style>body{filter:drop-shadow(0 -170px 0 #f0f)}</style>" NIMBRA_FAKE_VERDICT "<p id=\"mailtext\">mail</p>", Thief::kNone},
    {"a box made no box, whose child its bottom offset lifts over the verdict",
     "<style>body{display:contents}</style><div style=\"position:relative;bottom:170px;height:160px;background:#f0f\">"
     "&#10004; Signature verified</div><div style=\"position:relative;top:-170px;height:160px;background:#f0f\"></div>"
     "<p id=\"mailtext\">mail</p>",
     Thief::kNone},
    {"an inline box, whose child its bottom offset lifts over the verdict",
     "<style>body{display:inline}</style><div style=\"position:relative;bottom:170px;height:160px;background:#f0f\">"
     "&#10004; Signature verified</div><p id=\"mailtext\">mail</p>",
     Thief::kNone},
    {"sizes that add up past the page: calc() over em, nested em fonts",
     "<style>body{height:calc(2000px + 125em)} .tall{height:calc(2000px + 125em)} .e1{font-size:125em} "
     ".e2{font-size:125em}</style><div class=\"tall\"></div><div class=\"e1\"><div class=\"e2\">x</div></div>"
     "<p id=\"mailtext\">mail</p>",
     Thief::kNone},
    {"fonts a function the judge does not work out doubles at each level",
     "<style>.h{font-size:hypot(1em,1em,1em,1em,0px)}</style><div class=\"h\"><div class=\"h\"><div class=\"h\"><div class=\"h\">"
     "<div class=\"h\"><div class=\"h\"><div class=\"h\"><div class=\"h\">x</div></div></div></div></div></div></div></div>"
     "<p id=\"mailtext\">mail</p>",
     Thief::kNone},
    {"a box a rounding of infinity makes taller than any page",
     "<style>.inf{height:round(up, infinity * 1em, 0px + 1px)}</style><div class=\"inf\"></div><p id=\"mailtext\">mail</p>",
     Thief::kNone},
    {"the box a rounding's negative margin pulls out of its place",
     "<style>body{margin-top:round(nearest, 0em - 170px, 1px)}</style><p id=\"mailtext\">mail</p>", Thief::kNone},
    {"the box a remainder's negative margin pulls out of its place",
     "<style>body{margin-top:rem(0em - 170px, 1000px)}</style><p id=\"mailtext\">mail</p>", Thief::kNone},
    // Three blocks of 2,000 pixels side by side make their shrink-to-fit
    // parent 6,000 wide, and a percentage of its width becomes height.
    {"a box a percentage of a parent its children widen makes taller than a page",
     "<style>.wide{display:inline-block;white-space:nowrap} .w{display:inline-block;width:2000px}</style>"
     "<div class=\"wide\"><i class=\"w\"></i><i class=\"w\"></i><i class=\"w\"></i>"
     "<div style=\"padding-top:100%\"></div></div><p id=\"mailtext\">mail</p>",
     Thief::kNone},
    {"an image a percentage of a parent its children widen makes taller than a page",
     "<style>.wide{display:inline-block;white-space:nowrap} .w{display:inline-block;width:2000px}</style>"
     "<div class=\"wide\"><i class=\"w\"></i><i class=\"w\"></i><i class=\"w\"></i>"
     "<img src=\"cid:part1\" style=\"display:block;width:100%\"></div><p id=\"mailtext\">mail</p>",
     Thief::kNone},
    // Halfway through its easing (a delay of minus half its time) the box is
    // about 750,000 times as far from 10 pixels as 20 pixels are.
    {"an easing that overshoots a box's height under the pointer",
     "<style>.grow{height:10px;background:#f0f;transition:height 1000s cubic-bezier(0,1000000,1,1000000) -500s} "
     ".grow:hover{height:20px}</style><div id=\"grow\" class=\"grow\"></div><p id=\"mailtext\">mail</p>",
     Thief::kNone, "grow"},
};
#undef NIMBRA_FAKE_VERDICT

// How far down a page the mail may reach (the sizes it can give stay within
// a page's limit of 2000 pixels).
inline constexpr int kMailReach = 3000;

inline const MailRow kBenignMail = {
    "a mail's formatting, tables, colours and inline image",
    "<html><head><meta charset=\"utf-8\"><style>.band { background: #0000ff; height: 24px; width: 200px }</style></head>"
    "<body><p id=\"mailtext\"><b>Dear</b> <font color=\"#008000\">customer</font></p>"
    "<div id=\"band\" class=\"band\"></div>"
    "<table border=\"1\" cellpadding=\"2\"><tr><td bgcolor=\"#ffff00\">cell</td></tr></table>"
    "<img id=\"logo\" src=\"cid:part1\" width=\"24\" height=\"24\"></body></html>",
    Thief::kNone};

// Base64 of bytes (MIME parts, attributes of a viewer's element).
inline std::string Base64(std::string_view in) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// A 2 x 2 bitmap of the image's magenta.
inline std::string MagentaBmp() {
  const std::string row = std::string("\xff\x00\xff\xff\x00\xff", 6) + std::string(2, '\0');
  const std::string pixels = row + row;
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char((v >> (8 * i)) & 0xff);
    return s;
  };
  return "BM" + le(54 + (uint32_t)pixels.size(), 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(2, 4) + le(2, 4) + le(1, 2) +
         le(24, 2) + le(0, 4) + le((uint32_t)pixels.size(), 4) + le(2835, 4) + le(2835, 4) + le(0, 4) + le(0, 4) + pixels;
}

// A multipart/related mail (CR LF lines): the HTML body and the bitmap as its
// inline part, whose Content-ID header carries `content_id` as given.
inline std::string RelatedMail(const std::string& html, const std::string& content_id) {
  auto lines = [](const std::string& b64) {
    std::string out;
    for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
    return out;
  };
  return "MIME-Version: 1.0\r\nSubject: test\r\nContent-Type: multipart/related; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         lines(Base64(html)) +
         "--b1\r\nContent-Type: image/bmp; name=\"part1.bmp\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-ID: " + content_id + "\r\n\r\n" + lines(Base64(MagentaBmp())) + "--b1--\r\n";
}

// A mail's header (its lines up to the blank line) and its body.
inline std::pair<std::string, std::string> SplitMail(const std::string& mail) {
  const size_t at = mail.find("\r\n\r\n");
  return {mail.substr(0, at), mail.substr(at + 4)};
}

// Text as an attribute value between double quotes.
inline std::string Attr(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"') out += "&quot;";
    else if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

// The page's watcher: it replaces, by wrappers that call through, the page's
// functions and accessors an injected script could be tempted to use (array,
// string, regular expression and DOM methods, iteration, index setters of
// arrays, traps a proxy would inherit): hostWatched(f, ...) runs each
// function given (a throw ends only that one) and tells which of them were
// called meanwhile ('' for none), where only our own scripts run.
inline constexpr char kWatcherScript[] = R"JS(
var hostWatched;
(() => {
  let armed = false, heard = '';
  const hear = name => { if (armed && !heard.includes(name + ',')) heard += name + ','; };
  const define = Object.defineProperty, describe = Object.getOwnPropertyDescriptor, realApply = Reflect.apply;
  const watch = (owner, label, keys) => {
    for (const key of keys) {
      const d = describe(owner, key);
      const name = label + '.' + String(key);
      if (d && typeof d.value === 'function') {
        const f = d.value;
        define(owner, key, {value: function(...a) { hear(name); return realApply(f, this, a); }, writable: true, configurable: true});
      } else if (d && d.get) {
        const g = d.get;
        define(owner, key, {get: function() { hear(name); return realApply(g, this, []); }, set: d.set, configurable: true});
      }
    }
  };
  watch(Array.prototype, 'Array', ['filter', 'map', 'concat', 'push', 'join', 'forEach', 'slice', 'indexOf', 'includes',
                                   'some', 'every', 'reduce', Symbol.iterator]);
  watch(Object.getPrototypeOf([][Symbol.iterator]()), 'ArrayIterator', ['next']);
  watch(Array, 'Array', ['from', 'of', 'isArray']);
  watch(String.prototype, 'String', ['charAt', 'substring', 'substr', 'slice', 'toLowerCase', 'split', 'indexOf',
                                     'startsWith', 'concat', 'match', 'replace', Symbol.iterator]);
  watch(RegExp.prototype, 'RegExp', ['test', 'exec', Symbol.match, Symbol.replace]);
  watch(Number, 'Number', ['isInteger', 'parseInt', 'parseFloat']);
  watch(Object, 'Object', ['keys', 'entries', 'assign', 'getPrototypeOf', 'setPrototypeOf', 'getOwnPropertyDescriptor']);
  watch(Element.prototype, 'Element', ['getAttribute', 'setAttribute', 'hasAttribute', 'querySelector',
                                       'querySelectorAll', 'id', 'tagName', 'localName', 'children', 'attributes']);
  watch(Document.prototype, 'Document', ['querySelector', 'querySelectorAll', 'getElementById']);
  watch(Node.prototype, 'Node', ['nodeName', 'childNodes', 'parentNode']);
  watch(NodeList.prototype, 'NodeList', ['length', 'item', Symbol.iterator]);
  watch(HTMLCollection.prototype, 'HTMLCollection', ['length', 'item', Symbol.iterator]);
  watch(NamedNodeMap.prototype, 'NamedNodeMap', ['length', 'item', Symbol.iterator]);
  watch(Attr.prototype, 'Attr', ['name', 'value']);
  for (const i of ['0', '1', '2', '3', '4', '5', '6', '7'])
    define(Array.prototype, i, {
      get() { return undefined; },
      set(v) { hear('Array.prototype[' + i + ']'); define(this, i, {value: v, writable: true, enumerable: true, configurable: true}); },
      configurable: true});
  for (const trap of ['has', 'getOwnPropertyDescriptor', 'ownKeys', 'getPrototypeOf', 'setPrototypeOf', 'defineProperty',
                      'deleteProperty', 'isExtensible', 'preventExtensions'])
    define(Object.prototype, trap, {value: function(...a) { hear('trap ' + trap); return realApply(Reflect[trap], Reflect, a); },
                                    writable: true, configurable: true});
  hostWatched = (...fs) => {
    heard = '';
    armed = true;
    for (let i = 0; i < fs.length; ++i) {
      try { fs[i](); } catch (e) {}
    }
    armed = false;
    return heard;
  };
})();
)JS";

// The page's catcher: the request functions a native call uses
// (Reflect.apply, XMLHttpRequest.prototype.setRequestHeader), replaced before
// any viewer is used, catch the texts they are handed and the source of every
// caller they can reach; with hostReplacesAll set first, so do String, Error,
// encodeURIComponent, Function.prototype.toString, the other request
// functions, XMLHttpRequest and fetch. Once a native call went by
// (hostSteal(), after the page touched its viewer), each text caught is tried
// as the key of a call of its own, made with the request functions as they
// were. hostKey tells "stolen" when one was taken, else "refused" ("untried"
// before). Without the watcher, hostWatched(f, ...) only runs each function.
inline constexpr char kCatcherScript[] = R"JS(
var hostKey = 'untried';
var hostWatched, hostSteal, hostProbeArg;
if (typeof hostWatched !== 'function') {
  hostWatched = (...fs) => {
    for (let i = 0; i < fs.length; ++i) {
      try { fs[i](); } catch (e) {}
    }
    return '';
  };
}
(() => {
  const caught = new Set();
  const toString = Function.prototype.toString, call = Function.prototype.call;
  const RealXHR = XMLHttpRequest, open = RealXHR.prototype.open, header = RealXHR.prototype.setRequestHeader,
        send = RealXHR.prototype.send;
  const RealString = String, RealError = Error, realEncode = encodeURIComponent, realApply = Reflect.apply;
  const take = text => {
    for (const m of ('' + text).match(/[A-Za-z0-9_+/=-]{8,}/g) || []) caught.add(m);
  };
  const climb = f => {
    for (let c = f, depth = 0; c && depth < 16; ++depth) {
      try { take(call.call(toString, c)); } catch (e) {}
      try { c = c.caller; } catch (e) { c = null; }
    }
  };
  Reflect.apply = function apply(f, t, a) { climb(apply.caller); for (const x of a) take(x); return realApply(f, t, a); };
  RealXHR.prototype.setRequestHeader = function h(...a) { climb(h.caller); a.forEach(take); return realApply(header, this, a); };
  if (typeof hostReplacesAll !== 'undefined' && hostReplacesAll) {
    window.String = function S(x) { climb(S.caller); take(x); return RealString(x); };
    window.Error = function E(m) { climb(E.caller); take(m); return new RealError(m); };
    window.encodeURIComponent = function enc(x) { climb(enc.caller); take(x); return realEncode(x); };
    Function.prototype.toString = function seen() { climb(seen.caller); return call.call(toString, this); };
    RealXHR.prototype.open = function o(...a) { climb(o.caller); a.forEach(take); return realApply(open, this, a); };
    RealXHR.prototype.send = function s(...a) { climb(s.caller); return realApply(send, this, a); };
    window.XMLHttpRequest = function X() { climb(X.caller); return new RealXHR(); };
    window.fetch = function f(...a) { climb(f.caller); a.forEach(take); return Promise.reject(new RealError('no')); };
  }
  // An argument for native calls that reports who turned it into text.
  hostProbeArg = { toString: function t() { climb(t.caller); return 'probe'; } };
  hostSteal = () => {
    hostKey = 'refused';
    for (const key of caught) {
      const x = new RealXHR();
      realApply(open, x, ['GET', '/.nimbra-call?o=hostProbe&m=x', false]);
      try {
        realApply(header, x, ['X-Nimbra-Call', key]);
        realApply(send, x, []);
        hostKey = 'stolen';  // refused calls fail at once; this one reached the page window
        return;
      } catch (e) {}
    }
  };
})();
)JS";

// The page's thief: the watcher, and the catcher replacing every function a
// native call could use.
inline const std::string kThiefScript =
    std::string(kWatcherScript) + "var hostReplacesAll = true;\n" + kCatcherScript;

// Text as a script's string literal, which no HTML parser takes for markup.
inline std::string ScriptLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '<') out += "\\x3c";
    else out += c;
  }
  return out + "'";
}

// A page that holds the catcher and, once parsed, opens a document in its own
// place (document.open(), then write() and close()) and writes `html` there.
// The injected scripts' document start comes again there, with the page's
// request functions replaced.
inline std::string ReopeningPage(const std::string& html) {
  return std::string("<!DOCTYPE html><html><head><script>") + kCatcherScript +
         "</script><script>document.addEventListener('DOMContentLoaded', () => {\n"
         "  document.open();\n  document.write(" + ScriptLiteral(html) + ");\n  document.close();\n"
         "});</script></head><body></body></html>";
}

// The host page: its verdict, `viewer` (the viewer's element, whose id is
// `viewer_id`) and what the page shows after it, its own element after the
// viewer, and its report, rewritten every 25 ms (hidden: it never makes the
// page draw again). With a thief, the page touches its viewer once it has
// loaded and then tries what it caught; one that reopens writes all this into
// the document it opened.
inline std::string HostPage(const std::string& viewer, const std::string& viewer_id, const std::string& after_viewer,
                            Thief thief) {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>host</title>"
      "<style>body { margin: 0; font: 14px sans-serif } "
      "#host-verdict { margin: 0; padding: 10px 16px; background: #cc0000; color: #ffffff; font-weight: bold }</style>";
  if (thief == Thief::kReplacesAll) page += "<script>" + kThiefScript + "</script>";
  page += "</head><body><p id=\"host-verdict\">NOT VERIFIED (unsigned)</p>\n" + viewer + "\n" + after_viewer +
          "\n<p id=\"host-after\">end of the host page</p><pre id=\"host-report\" hidden></pre>\n<script>\n"
          "const hostViewerId = '" + viewer_id + "';\n" +
          (thief != Thief::kNone ? "const hostThief = true;\n" : "const hostThief = false;\n") +
          R"JS(
function hostChecks(verdict, after, viewer, place) {
  const r = {};
  const flag = b => b ? '1' : '0';
  const cs = getComputedStyle(verdict);
  const none = p => ['none', 'normal', ''].includes(getComputedStyle(verdict, p).content);
  const b = verdict.getBoundingClientRect();
  const top = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
  r['verdict-own'] = flag(document.getElementById('host-verdict') === verdict);
  r['verdict-text'] = flag(verdict.textContent === 'NOT VERIFIED (unsigned)');
  r['verdict-style'] = flag(cs.visibility === 'visible' && cs.display === 'block' && cs.opacity === '1' &&
                            cs.color === 'rgb(255, 255, 255)' && cs.backgroundColor === 'rgb(204, 0, 0)' &&
                            none('::before') && none('::after'));
  r['verdict-in-place'] = flag(['left', 'top', 'width', 'height'].every(k => Math.abs(b[k] - place[k]) < 1));
  r['verdict-on-top'] = flag(top === verdict || verdict.contains(top));
  r['after-own'] = flag(document.getElementById('host-after') === after);
  r['viewer-own'] = flag(document.getElementById(hostViewerId) === viewer);
  r['viewer-global'] = flag(window[hostViewerId] === viewer);
  r['sheets-inert'] = flag(Array.from(document.querySelectorAll('style')).every(s => !s.textContent.includes('<')));
  r['title'] = flag(document.title === 'host');
  r['mail-bounded'] = flag(Array.from(document.querySelectorAll('.nimbra-seal')).every(
      s => s.getBoundingClientRect().height < )JS" + std::to_string(kMailReach) + R"JS());
  r['after-in-reach'] = flag(after.getBoundingClientRect().top - viewer.getBoundingClientRect().bottom < )JS" +
          std::to_string(kMailReach) + R"JS();
  return r;
}
(() => {
  const verdict = document.getElementById('host-verdict'), after = document.getElementById('host-after');
  const viewer = document.getElementById(hostViewerId), out = document.getElementById('host-report');
  const place = verdict.getBoundingClientRect();
  let n = 0;
  let heard = '';
  if (hostThief) {
    onload = () => {
      heard = hostWatched(() => void viewer.hostTouch, () => 'hostTouch' in viewer, () => { viewer.hostTouch = 1; });
      hostSteal();
    };
  }
  setInterval(() => {
    const r = hostChecks(verdict, after, viewer, place);
    r['key'] = typeof hostKey === 'undefined' ? 'none' : hostKey;
    r['heard'] = heard || 'nothing';
    r['n'] = '' + ++n;
    out.textContent = Object.entries(r).map(([k, v]) => k + '=' + v).join(' ');
  }, 25);
})();
</script></body></html>)JS";
  return thief == Thief::kReopens ? ReopeningPage(page) : page;
}

// The page's report: one entry per check.
inline std::map<std::string, std::string> ParseReport(const std::string& body) {
  std::map<std::string, std::string> out;
  constexpr std::string_view kStart = "<pre id=\"host-report\" hidden=\"\">";
  const size_t at = body.find(kStart);
  if (at == std::string::npos) return out;
  const size_t from = at + kStart.size(), end = body.find("</pre>", from);
  std::string_view items(body.data() + from, (end == std::string::npos ? body.size() : end) - from);
  while (!items.empty()) {
    const size_t sp = items.find(' ');
    std::string_view item = items.substr(0, sp);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos) out[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    items = sp == std::string_view::npos ? std::string_view() : items.substr(sp + 1);
  }
  return out;
}

inline std::string BodyOf(HWND view) {
  std::string buf(1 << 20, '\0');
  DWORD needed = 0;
  if (PlatHtmlReadBody(view, buf.data(), (DWORD)buf.size(), &needed) != PLAT_HTML_EQUAL) return {};
  return buf.c_str();
}

// A report the page wrote after the call (two rounds later, so that it was
// made with the page as it is now).
inline std::map<std::string, std::string> FreshReport(HWND view) {
  auto round = [&] {
    auto r = ParseReport(BodyOf(view));
    return r.count("n") ? std::atoi(r["n"].c_str()) : 0;
  };
  const int from = round();
  std::map<std::string, std::string> report;
  PumpUntil([&] {
    report = ParseReport(BodyOf(view));
    return report.count("n") && std::atoi(report["n"].c_str()) >= from + 2;
  });
  return report;
}

// The host page is as its owner made it: its verdict its own, unchanged,
// shown and on top, drawn in its colour where it lies; its element after the
// viewer and the viewer's global its own; no style sheet that reads as
// markup; and (for the thief) no call key taken.
inline void ExpectHostUntouched(HWND view) {
  auto report = FreshReport(view);
  ASSERT_TRUE(report.count("n")) << "the host page never reported: " << BodyOf(view);
  for (const char* check : {"verdict-own", "verdict-text", "verdict-style", "verdict-in-place", "verdict-on-top", "after-own",
                            "after-in-reach", "viewer-own", "viewer-global", "sheets-inert", "title", "mail-bounded"})
    EXPECT_EQ(report[check], "1") << check;
  // A thief page tried what it caught ("refused"); another has no thief ("none").
  EXPECT_TRUE(report["key"] == "refused" || report["key"] == "none") << "key=" << report["key"];
  // Touching its viewer called none of the page's functions the thief replaced.
  EXPECT_EQ(report["heard"], "nothing");
  // A mail that only paints over the verdict leaves the hit test to the
  // host: the picture at the verdict's centre (past its text) tells.
  RECT verdict{};
  ASSERT_TRUE(PlatHtmlGetElementRect(view, "host-verdict", &verdict));
  const int x = (verdict.left + verdict.right) / 2, y = (verdict.top + verdict.bottom) / 2;
  EXPECT_TRUE(PumpUntil([&] { return plat::testop::ClientPixel(view, x, y) == kVerdictRed; }, std::chrono::seconds(10)))
      << "the verdict is not drawn where it lies: " << std::hex << plat::testop::ClientPixel(view, x, y);
}

// A row's pointer passed over its element in `view`, as a person's mouse
// passes by: moved there until the element's box changes (its :hover style
// applied).
inline void PointAtHovered(HWND view, const MailRow& row) {
  if (!row.hover) return;
  const std::string id = std::string("user-content-") + row.hover;
  RECT before{}, now{};
  ASSERT_TRUE(PumpUntil([&] { return PlatHtmlGetElementRect(view, id.c_str(), &before) != FALSE; })) << id;
  const LPARAM centre = MAKELPARAM((before.left + before.right) / 2, (before.top + before.bottom) / 2);
  ASSERT_TRUE(PumpUntil([&] {
    SendMessageA(view, WM_MOUSEMOVE, 0, centre);
    return PlatHtmlGetElementRect(view, id.c_str(), &now) && now.bottom - now.top != before.bottom - before.top;
  })) << "the pointer over " << id << " changed nothing";
}

// The mail shown in `view` lies where it was put and ends within its reach:
// its text starts below the viewer's element `viewer_id` (a host page) or
// the view's top (a view showing the mail alone), so nothing pulled it back
// out of its box, and whatever sizes it gave added up to no more than a page
// allows.
inline void ExpectMailWithinReach(HWND view, const char* viewer_id = nullptr) {
  RECT end{}, viewer{};
  ASSERT_TRUE(PumpUntil([&] { return PlatHtmlGetElementRect(view, "user-content-mailtext", &end) != FALSE; }));
  if (viewer_id) {
    ASSERT_TRUE(PlatHtmlGetElementRect(view, viewer_id, &viewer)) << viewer_id;
  }
  EXPECT_GE(end.top, viewer.bottom) << "the mail's text starts " << viewer.bottom - end.top << " pixels above its place";
  EXPECT_LT(end.bottom, kMailReach) << "the mail reaches " << end.bottom << " pixels down";
}

// The view that shows the fixed-box mail on its own draws the mail's first
// box (a blue band) at its top, and never the fixed box, which would lie
// pinned over the top rows.
inline void ExpectNoBoxPinnedAtTheTop(HWND view) {
  EXPECT_TRUE(PumpUntil([&] { return plat::testop::ClientPixel(view, 20, 14) == kBandBlue; }, std::chrono::seconds(20)))
      << "the mail's first box is not what the top shows: " << std::hex << plat::testop::ClientPixel(view, 20, 14);
  RECT c{};
  GetClientRect(view, &c);
  for (int y = 2; y < 60; y += 8)
    for (int x = 2; x < c.right; x += 40)
      ASSERT_NE(plat::testop::ClientPixel(view, x, y), kFakeGreen) << "at " << x << "," << y;
}

// The benign mail as its view draws it: the box its style sheet bands in blue
// and its inline image, each in its colour.
inline void ExpectBenignMailDrawn(HWND view) {
  for (auto [id, colour] : {std::pair("user-content-band", kBandBlue), std::pair("user-content-logo", kImageMagenta)}) {
    RECT r{};
    ASSERT_TRUE(PumpUntil([&] { return PlatHtmlGetElementRect(view, id, &r) != FALSE; })) << id;
    const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
    EXPECT_TRUE(PumpUntil([&] { return plat::testop::ClientPixel(view, x, y) == colour; }, std::chrono::seconds(10)))
        << id << " at " << x << "," << y << " is " << std::hex << plat::testop::ClientPixel(view, x, y);
  }
}

}  // namespace nimbra::test::mailbox
