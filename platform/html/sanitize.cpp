// Mail HTML as any page may show it: parsed by the engine's own parser into an
// inert template (nothing runs or loads there), then walked node by node. Only
// HTML elements of an allow-list stay, with only attributes of an allow-list;
// an element of the drop list goes with everything in it, any other element
// gives way to its children. Comments, SVG and MathML never stay. An address
// stays only when it is one the caller wrote itself (`allowed`, compared
// whole); no link, no remote, script, data or file address otherwise. The
// result is parsed and walked again until it no longer changes, so that what
// the page parses is what was judged.
#include <plat/guard.h>
#include <plat/gtk_thread.h>
#include <plat/sync.h>
#include <plat/text.h>

#include <mutex>

#include "html_internal.h"
#include "plat/winpath.h"

namespace plat::html {

const char kSanitizeScript[] = R"JS(
var nimbraSanitizeRules = (() => {
  const words = s => new Set(s.split(' '));
  return {
    keep: words('a abbr acronym address article aside b bdi bdo big blockquote br caption center cite code col colgroup dd del ' +
                'details dfn div dl dt em figcaption figure font footer h1 h2 h3 h4 h5 h6 header hr i img ins kbd li main mark ' +
                'ol p pre q rp rt ruby s samp section small span strike strong style sub summary sup table tbody td tfoot th ' +
                'thead time tr tt u ul var wbr'),
    drop: words('applet audio base basefont bgsound button canvas datalist dialog embed fieldset frame frameset head iframe ' +
                'input isindex keygen link map math meta noembed noframes noscript object optgroup option param picture ' +
                'plaintext portal script select slot source svg template textarea title track video xmp'),
    attrs: words('abbr align alt bgcolor border bordercolor cellpadding cellspacing char charoff class clear color cols colspan ' +
                 'compact dir face headers height hspace id lang noshade nowrap rowspan rules scope size span start summary ' +
                 'title valign vspace width'),
    listType: words('ol ul li'),
    address: {img: 'src', body: 'background', table: 'background', td: 'background', th: 'background', tr: 'background'},
  };
})();

// Style that reaches nothing outside: no address, import, binding or escape
// that could spell one.
function nimbraStyleIsInert(css) {
  return !/url\s*\(|image-set|image\s*\(|@import|expression|behavio|binding|\\|src\s*:/i.test(css);
}

function nimbraSanitizeNode(parent, allowed) {
  const R = nimbraSanitizeRules;
  for (const n of Array.from(parent.childNodes)) {
    if (n.nodeType === Node.TEXT_NODE) {
      if (parent.localName === 'style' && !nimbraStyleIsInert(n.data)) n.remove();
      continue;
    }
    if (n.nodeType !== Node.ELEMENT_NODE || n.namespaceURI !== 'http://www.w3.org/1999/xhtml') {
      n.remove();
      continue;
    }
    const tag = n.localName;
    if (R.drop.has(tag)) {
      n.remove();
      continue;
    }
    if (!R.keep.has(tag)) {
      nimbraSanitizeNode(n, allowed);
      n.replaceWith(...Array.from(n.childNodes));
      continue;
    }
    for (const a of Array.from(n.attributes)) {
      const name = a.name.toLowerCase();
      const keep = a.namespaceURI === null &&
          (R.attrs.has(name) || (name === 'type' && R.listType.has(tag)) ||
           (name === 'style' && tag !== 'style' && nimbraStyleIsInert(a.value)) ||
           (R.address[tag] === name && allowed.has(a.value.trim().toLowerCase())));
      if (!keep) n.removeAttributeNode(a);
    }
    if (tag === 'style') {
      for (const c of Array.from(n.childNodes)) if (c.nodeType !== Node.TEXT_NODE) c.remove();
    }
    nimbraSanitizeNode(n, allowed);
  }
}

// The sanitised markup of `html` (a fragment or a whole document), as text;
// `allowed` lists the addresses that may stay.
function nimbraSanitizeText(html, allowed) {
  const doc = document.implementation.createHTMLDocument('');
  const set = new Set(Array.from(allowed || [], s => String(s).trim().toLowerCase()));
  let text = String(html);
  for (let round = 0; round < 4; ++round) {
    const t = doc.createElement('template');
    t.innerHTML = text;
    nimbraSanitizeNode(t.content, set);
    const next = t.innerHTML;
    if (next === text) return next;
    text = next;
  }
  return '';  // never settles: nothing is shown
}

// The same, as nodes of the calling document, ready to insert.
function nimbraSanitize(html, allowed) {
  const t = document.createElement('template');
  t.innerHTML = nimbraSanitizeText(html, allowed);
  return document.importNode(t.content, true);
}
)JS";

namespace {

// How long a sanitising waits for the engine: it bounds only a web process
// that hangs (a first call starts that process).
constexpr DWORD kSanitizeWaitMs = 120000;

struct SanitizeWait {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::optional<std::string> text;
  ~SanitizeWait() {
    if (ev) CloseHandle(ev);
  }
};

std::mutex& PermittedMu() {
  static std::mutex m;
  return m;
}
std::set<std::string>& Permitted() {
  static std::set<std::string> s;
  return s;
}

}  // namespace

std::optional<std::string> SanitizeUtf8(const std::string& html, const std::vector<std::string>& allowed) {
  auto wait = std::make_shared<SanitizeWait>();
  if (!wait->ev || !PlatGtkStart()) return std::nullopt;
  const std::string script = std::string(kSanitizeScript) + "nimbraSanitizeText(" + JsString(html) + ", " + JsStringArray(allowed) + ")";
  if (!gtk::Call([&] {
        engine::EvalSanitizer(script, [wait](bool ok, std::optional<std::string> text) {
          if (ok && text) wait->text = std::move(text);
          SetEvent(wait->ev);
        });
      }))
    return std::nullopt;
  if (!WaitServing(wait->ev, kSanitizeWaitMs)) return std::nullopt;
  return std::move(wait->text);
}

bool IsPermittedFile(const std::string& win_path) {
  auto p = ParseWinPath(win_path);
  if (!p) return false;
  std::lock_guard<std::mutex> g(PermittedMu());
  return Permitted().count(FoldCase(p->str())) != 0;
}

}  // namespace plat::html

using namespace plat;

PLAT_API BOOL PlatHtmlSanitizeUtf8(LPCSTR html, LPCSTR allowed, PLAT_HTML_TAKE take, void* ctx) {
  return Guarded(FALSE, [&]() -> BOOL {
    if (!html || !take) return FALSE;
    std::vector<std::string> list;
    for (std::string_view rest = allowed ? allowed : ""; !rest.empty();) {
      const size_t nl = rest.find('\n');
      if (nl != 0) list.emplace_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    auto text = html::SanitizeUtf8(html, list);
    if (!text) return FALSE;
    take(ctx, text->c_str(), (DWORD)text->size());
    return TRUE;
  });
}

PLAT_API BOOL PlatHtmlPermitFile(LPCSTR path) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto p = path ? ParseWinPath(path) : std::nullopt;
    if (!p || !p->drive || p->parts.empty()) return FALSE;
    std::lock_guard<std::mutex> g(html::PermittedMu());
    html::Permitted().insert(FoldCase(p->str()));
    return TRUE;
  });
}
