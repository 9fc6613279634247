// Mail HTML as any page may show it: parsed by the engine's own parser into an
// inert template (nothing runs or loads there), then walked node by node. Only
// HTML elements of an allow-list stay, with only attributes of an allow-list;
// an element of the drop list goes with everything in it, any other element
// gives way to its children. Comments, SVG and MathML never stay. An address
// stays only when it is one the caller wrote itself (`allowed`, compared
// whole); no link, no remote, script, data or file address otherwise. Style
// draws only inside the mail's own box: no fixed, absolute or sticky box, no
// stacking order, transform, offset or margin that goes back, no transition or
// animation, and no length beyond the page by what it comes to (calc(), em
// and percentage chains; a percentage whose basis the mail's content can
// widen at will where it would grow a height; a value holding a function or
// unit the judge does not know goes); style sheets keep only rules whose
// every selector lies inside the box. The result
// is parsed and walked again until it no longer changes, so that what the
// page parses is what was judged.
//
// Confined (the mail's own text): every id and name gets the mail's prefix and
// links within the mail follow it, the mail's style rules are rewritten to
// apply to the box or inside it (the document's root and body stand for the
// box), and the box is put into a seal that no rule or attribute of the mail
// can name, whose own style clips whatever the box and its contents draw.
// Mail then names, styles and covers nothing of the page.
#include <plat/guard.h>
#include <plat/gtk_thread.h>
#include <plat/sync.h>
#include <plat/text.h>

#include <cctype>
#include <mutex>

#include "html_internal.h"
#include "plat/winpath.h"

namespace plat::html {

// Turns outside mail HTML into markup a page can take in, with the judging done by this script and
// C++ around it that only feeds and waits. SanitizeUtf8 joins the script to one quoted mail, has
// the engine run it and blocks on an event until the callback hands back text; InsertAfterUtf8
// joins the same script to a call that yields nodes. Each round in the script parses, filters and
// serialises, and the text is accepted once a round leaves it unchanged, or given up as '' after
// four. Separately, a process-wide set of permitted paths, which must be filled first, decides
// which file addresses MapFileUrls rewrites.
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
    // The mail's box (a class) and the seal around it, the prefix of the
    // mail's names. Every rule of the mail is rewritten to apply to the box or
    // inside it, never to the seal, so the seal's own style is the page's:
    // whatever the box or its contents do (move, outline, shadow, filter,
    // lose their own box) is drawn inside the seal or not at all.
    box: 'nimbra-mail',
    seal: 'nimbra-seal',
    prefix: 'user-content-',
    sealStyle: 'display: block !important; position: relative !important; inset: auto !important; ' +
               'overflow: hidden !important; contain: paint !important; isolation: isolate !important; ' +
               'font-size: min(1em, 64px) !important;',
    // The engine's own sheet makes headings and big text larger than the text
    // around them, so that nested ones would grow without end: in the box
    // they grow as there, to the largest font at most. The mail's own rules
    // come later and say more, so they still decide.
    // An image is as tall as its width and its own shape make it, whatever
    // the judge saw of either: no taller than a box may be. No mail rule can
    // lift that (a limit of the mail's own is a length within it).
    boxSheet: '.nimbra-mail :where(h1) { font-size: min(2em, 64px) } .nimbra-mail :where(h2) { font-size: min(1.5em, 64px) } ' +
              '.nimbra-mail :where(h3) { font-size: min(1.17em, 64px) } .nimbra-mail :where(big) { font-size: min(1.2em, 64px) } ' +
              '.nimbra-mail :where(img) { max-height: 2000px }',
    // Properties that place, stack, move or scale a box out of its flow.
    moving: words('z-index transform translate rotate scale perspective zoom offset offset-path offset-distance ' +
                  'offset-position offset-anchor offset-rotate aspect-ratio font-size-adjust initial-letter ' +
                  '-webkit-initial-letter'),
    // Mail gets no animation: a transition or an animation (its easing can
    // overshoot any length the judge saw by as much as it likes) goes whole.
    animated: /^(?:-webkit-)?(?:transition|animation)(?:-|$)/,
    // Limits of a box's height (max-height, or a logical limit a writing mode
    // makes one): a limit that is no length (none, a keyword, a percentage of
    // a height that may be none) would lift the box sheet's limit on images.
    heightLimit: /^max-(?:height|block-size|inline-size)$/,
    // Lengths are judged by the most they can come to wherever they stand:
    // CSS pixels of each absolute unit; a font-relative unit counts as the
    // largest font (no font of the mail is larger: a font size is kept only
    // when it stays within it, measured against a parent of that size); a
    // percentage counts as of the largest box (or font) it can be taken of.
    units: {px: 1, pt: 4 / 3, pc: 16, in: 96, cm: 96 / 2.54, mm: 96 / 25.4, q: 96 / 101.6},
    fontUnits: words('em rem ex rex ch rch cap rcap ic ric'),
    otherUnits: words('deg grad rad turn s ms hz khz dpi dpcm dppx x fr'),
    maxSize: 2000,
    maxFont: 64,
    // Properties whose percentages are of a box's size; those that may not go
    // below zero (they would take a box back over what lies before it); those
    // that grow nothing below zero (a size stops at zero, a first line's
    // indent only moves its text where the box clips it). Any other length
    // stays within the page either way.
    ofBox: /^(?:(?:min-|max-)?(?:width|height|inline-size|block-size)|padding-[a-z-]+|margin-[a-z-]+|top|right|bottom|left|inset-[a-z-]+|flex-basis|(?:row-|column-)?gap|text-indent|vertical-align)$/,
    forward: /^(?:margin-[a-z-]+|top|right|bottom|left|inset-[a-z-]+)$/,
    floorless: /^(?:font-size|(?:min-|max-)?(?:width|height|inline-size|block-size)|padding-[a-z-]+|flex-basis|(?:row-|column-)?gap|text-indent)$/,
    // Percentages of padding and margin are of the containing block's width,
    // which the mail's own content can make as wide as it likes (a
    // shrink-to-fit box or a table around wide children): on a side that
    // grows a box's height, or may under a writing mode (the logical sides),
    // such a percentage would grow the page by that width, so it is refused.
    acrossWidth: /^(?:padding|margin)-(?:top|bottom|block|inline)/,
    fontSizes: words('xx-small x-small small medium large x-large xx-large xxx-large smaller inherit initial unset'),
    // Functions whose result the judge works out. Those that give no length
    // of their own (colours, gradients, filters, shapes, counters), whose
    // lengths are judged where they stand. A value holding any other function
    // (one that multiplies what it holds, or that the engine works out in
    // ways the judge does not: round(), hypot(), abs(), an easing, ...) is
    // refused.
    math: words('calc -webkit-calc min max clamp'),
    lengthless: words('rgb rgba hsl hsla hwb lab lch oklab oklch color color-mix light-dark ' +
                      'linear-gradient radial-gradient conic-gradient repeating-linear-gradient ' +
                      'repeating-radial-gradient repeating-conic-gradient -webkit-linear-gradient -webkit-radial-gradient ' +
                      'blur brightness contrast drop-shadow grayscale hue-rotate invert opacity saturate sepia ' +
                      'inset circle ellipse polygon counter counters'),
    // Attributes that size a box as a length does (a number, or a percentage).
    sizeAttrs: words('width height hspace vspace cellpadding cellspacing border size'),
  };
})();

// Style that reaches nothing outside: no address, import, binding or escape
// that could spell one.
function nimbraStyleIsInert(css) {
  return !/url\s*\(|image-set|image\s*\(|@import|expression|behavio|binding|\\|src\s*:/i.test(css);
}

// The ranges [lo, hi] (CSS pixels) of every length a declaration's value can
// come to, worked out through calc(), min(), max() and clamp(); the numbers
// of a line height count as the font sizes they multiply. Null when a length
// has no bound or the judge does not know what the value comes to: a
// viewport, container or line unit, an unknown unit, function or constant, a
// division by what may be zero, a repetition.
function nimbraLengthRanges(name, value) {
  const R = nimbraSanitizeRules;
  const tokens = value.match(/"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|#[\w-]+|[+-]?(?:\d*\.)?\d+(?:e[+-]?\d+)?(?:%|[a-z]+)?|-?[a-z_][\w-]*\(?|\S/g) || [];
  const font = name === 'font-size' || name === 'line-height';
  const percentOf = font ? R.maxFont : R.ofBox.test(name) ? R.maxSize : 0;
  const span = (x, a, b, length) => ({lo: Math.min(x * a, x * b), hi: Math.max(x * a, x * b), length});
  const number = t => {
    const m = /^([+-]?(?:\d*\.)?\d+(?:e[+-]?\d+)?)(.*)$/.exec(t);
    if (!m) return null;
    const x = Number(m[1]), unit = m[2];
    if (unit === '') return name === 'line-height' ? span(x, 0, R.maxFont, true) : span(x, 1, 1, false);
    if (unit === '%') return R.acrossWidth.test(name) ? null : span(x / 100, 0, percentOf, true);
    if (unit in R.units) return span(x, R.units[unit], R.units[unit], true);
    if (R.fontUnits.has(unit)) return span(x, 0, R.maxFont, true);
    return R.otherUnits.has(unit) ? span(x, 1, 1, false) : null;
  };
  let i = 0;
  const isNumber = t => /^[+-]?[\d.]/.test(t);
  const add = (a, b) => ({lo: a.lo + b.lo, hi: a.hi + b.hi, length: a.length || b.length});
  const times = (a, b) => {
    const p = [a.lo * b.lo, a.lo * b.hi, a.hi * b.lo, a.hi * b.hi];
    return {lo: Math.min(...p), hi: Math.max(...p), length: a.length || b.length};
  };
  // sum := product (('+' | '-') product)*; product := factor (('*' | '/') factor)*
  const sum = () => {
    let a = product();
    while (a && (tokens[i] === '+' || tokens[i] === '-')) {
      const op = tokens[i++], b = product();
      a = b && add(a, op === '+' ? b : {lo: -b.hi, hi: -b.lo, length: b.length});
    }
    return a;
  };
  const product = () => {
    let a = factor();
    while (a && (tokens[i] === '*' || tokens[i] === '/')) {
      const op = tokens[i++], b = factor();
      if (!b || (op === '/' && (b.length || (b.lo <= 0 && b.hi >= 0)))) return null;
      a = times(a, op === '*' ? b : {lo: 1 / b.hi, hi: 1 / b.lo, length: false});
    }
    return a;
  };
  const factor = () => {
    const t = tokens[i++];
    if (t === '(') {
      const a = sum();
      return tokens[i++] === ')' ? a : null;
    }
    if (t !== undefined && isNumber(t)) return number(t);
    return t !== undefined && t.endsWith('(') && R.math.has(t.slice(0, -1)) ? call(t.slice(0, -1)) : null;
  };
  const call = fn => {
    const args = [];
    for (;;) {
      const a = sum();
      if (!a) return null;
      args.push(a);
      if (tokens[i] !== ',') break;
      ++i;
    }
    if (tokens[i++] !== ')') return null;
    const length = args.some(a => a.length);
    const least = xs => ({lo: Math.min(...xs.map(a => a.lo)), hi: Math.min(...xs.map(a => a.hi)), length});
    const most = xs => ({lo: Math.max(...xs.map(a => a.lo)), hi: Math.max(...xs.map(a => a.hi)), length});
    if (fn === 'min') return least(args);
    if (fn === 'max') return most(args);
    if (fn === 'clamp') return args.length === 3 ? most([args[0], least([args[1], args[2]])]) : null;
    return args.length === 1 ? args[0] : null;
  };
  const out = [];
  while (i < tokens.length) {
    const t = tokens[i++];
    let r;
    if (isNumber(t)) r = number(t);
    else if (t.endsWith('(') && R.math.has(t.slice(0, -1))) r = call(t.slice(0, -1));
    else if (t.endsWith('(') && R.lengthless.has(t.slice(0, -1))) continue;
    else if (t.endsWith('(')) return null;
    else continue;
    if (!r || !Number.isFinite(r.lo) || !Number.isFinite(r.hi)) return null;
    if (r.length) out.push([r.lo, r.hi]);
  }
  return out;
}

// Whether one declaration (a longhand, as the engine parsed it) keeps to the
// mail's box: no fixed, absolute or sticky place, stacking, transform or
// scale; no offset or margin that goes back; no length beyond the page, no
// font beyond the largest, wherever it stands; no value that another
// declaration or the page supplies (custom properties).
function nimbraDeclarationKept(name, value) {
  const R = nimbraSanitizeRules;
  const n = name.toLowerCase(), v = value.trim().toLowerCase();
  if (!v || n.startsWith('--') || R.moving.has(n) || R.animated.test(n)) return false;
  if (n === 'position') return v === 'static' || v === 'relative';
  if (R.heightLimit.test(n) && (/^[a-z-]+$/.test(v) || v.includes('%'))) return false;
  if (n === 'font-size' && /^[a-z-]+$/.test(v)) return R.fontSizes.has(v);
  const ranges = nimbraLengthRanges(n, v);
  if (!ranges) return false;
  const low = R.forward.test(n) ? 0 : R.floorless.test(n) ? -Infinity : -R.maxSize;
  const high = n === 'font-size' ? R.maxFont : R.maxSize;
  return ranges.every(([lo, hi]) => lo >= low && hi <= high);
}

// Whether an attribute that sizes a box (as the engine reads its number)
// stays within the page. An image's vertical space is a margin above and
// below it, and a percentage of it one of the containing block's width.
function nimbraSizeAttrKept(tag, name, value) {
  if (name === 'size' && tag !== 'hr') return true;  // a font's size is one of seven
  const m = /^[\t\n\f\r ]*\+?(\d+(?:\.\d*)?)(%?)/.exec(value);
  if (m && m[2] && name === 'vspace') return false;
  return !m || Number(m[1]) <= (m[2] ? 100 : nimbraSanitizeRules.maxSize);
}

// Removes every declaration the box does not allow; the text that remains,
// '' when a value would still be taken from elsewhere (var(), env(), attr():
// a longhand of such a shorthand has no value of its own to judge).
function nimbraJudgeDeclarations(style) {
  for (const name of Array.from(style)) {
    if (!nimbraDeclarationKept(name, style.getPropertyValue(name))) style.removeProperty(name);
  }
  return /var\s*\(|env\s*\(|attr\s*\(/i.test(style.cssText) ? '' : style.cssText;
}

// A style attribute's text as the box allows it ('' for nothing).
function nimbraInlineStyle(css) {
  if (!nimbraStyleIsInert(css)) return '';
  const probe = document.createElement('div');
  probe.setAttribute('style', css);
  return nimbraJudgeDeclarations(probe.style);
}

// Walks a selector's text: at(i, c, parens, brackets) hears each character
// that is no quote, bracket or parenthesis and stands outside quotes, with
// the parentheses and brackets open there.
function nimbraSelectorWalk(sel, at) {
  let quote = '', parens = 0, brackets = 0;
  for (let i = 0; i < sel.length; ++i) {
    const c = sel[i];
    if (quote) {
      if (c === quote) quote = '';
    } else if (c === '"' || c === "'") {
      quote = c;
    } else if (c === '(' || c === ')') {
      parens += c === '(' ? 1 : -1;
    } else if (c === '[' || c === ']') {
      brackets += c === '[' ? 1 : -1;
    } else {
      at(i, c, parens, brackets);
    }
  }
}

// The selectors of a list, split where a comma stands outside brackets and quotes.
function nimbraSplitSelectors(list) {
  const out = [];
  let from = 0;
  nimbraSelectorWalk(list, (i, c, parens, brackets) => {
    if (c !== ',' || parens || brackets) return;
    out.push(list.slice(from, i).trim());
    from = i + 1;
  });
  out.push(list.slice(from).trim());
  return out;
}

// Whether a selector (as the engine serialises it) matches only the box or
// what lies inside it.
function nimbraSelectorInBox(sel) {
  const box = '.' + nimbraSanitizeRules.box;
  return sel === box || (sel.startsWith(box) && /^(?: +| *> *)(?![~+>\s])./.test(sel.slice(box.length)));
}

// The selector's ids as the mail's elements carry them (with the prefix).
function nimbraSelectorIds(sel) {
  let out = '', from = 0;
  nimbraSelectorWalk(sel, (i, c, parens, brackets) => {
    if (c !== '#' || brackets) return;
    const m = /^[A-Za-z_\u0080-\uffff-][\w\u0080-\uffff-]*/.exec(sel.slice(i + 1));
    if (!m) return;
    out += sel.slice(from, i + 1) + nimbraMailName(m[0]);
    from = i + 1 + m[0].length;
  });
  return out + sel.slice(from);
}

// The selector rewritten to apply inside the box, naming the mail's ids as
// they are there: the document's own root and body stand for the box,
// anything else lies inside it. Null when it cannot be.
function nimbraSelectorToBox(sel) {
  sel = nimbraSelectorIds(sel);
  if (nimbraSelectorInBox(sel)) return sel;
  const box = '.' + nimbraSanitizeRules.box;
  const root = /^(?::root|html|body)(?=$|[\s>])\s*(?:>\s*)?/i;
  let rest = sel, rooted = false;
  for (let m; (m = root.exec(rest));) {
    rest = rest.slice(m[0].length);
    rooted = true;
  }
  const scoped = rooted ? (rest ? box + ' ' + rest : box) : box + ' ' + sel;
  return nimbraSelectorInBox(scoped) ? scoped : null;
}

// A style sheet's text with only rules that apply inside the box (rewritten
// there first when `confine`), each declaration judged as in a style
// attribute. Rules other than style rules and media groups of them go, and
// so does any rule whose text could read as markup ('<').
function nimbraSheetText(css, confine) {
  if (!nimbraStyleIsInert(css)) return '';
  const sheet = new CSSStyleSheet();
  try {
    sheet.replaceSync(css);
  } catch (e) {
    return '';
  }
  const rules = list => {
    const out = [];
    for (const r of Array.from(list)) {
      let text = '';
      if (r instanceof CSSStyleRule) {
        const selectors = nimbraSplitSelectors(r.selectorText).map(s => confine ? nimbraSelectorToBox(s) : s);
        if (!selectors.every(s => s && nimbraSelectorInBox(s))) continue;
        const body = nimbraJudgeDeclarations(r.style);
        if (body) text = selectors.join(', ') + ' { ' + body + ' }';
      } else if (r instanceof CSSMediaRule) {
        const inner = rules(r.cssRules);
        if (inner.length) text = '@media ' + r.media.mediaText + ' {\n' + inner.join('\n') + '\n}';
      }
      if (text && !text.includes('<') && nimbraStyleIsInert(text)) out.push(text);
    }
    return out;
  };
  return rules(sheet.cssRules).join('\n');
}

// A name of the mail with its prefix (once).
function nimbraMailName(v) {
  const P = nimbraSanitizeRules.prefix;
  return v.startsWith(P) ? v : P + v;
}

// Gives the mail's names their prefix: ids, names, a cell's header ids, and
// links to a place in the mail.
function nimbraConfineNames(n) {
  for (const name of ['id', 'name']) {
    if (n.hasAttribute(name)) n.setAttribute(name, nimbraMailName(n.getAttribute(name)));
  }
  if (n.hasAttribute('headers')) {
    n.setAttribute('headers', n.getAttribute('headers').split(/\s+/).filter(Boolean).map(nimbraMailName).join(' '));
  }
  const href = n.localName === 'a' ? n.getAttribute('href') : null;
  if (href !== null && /^\s*#./.test(href)) n.setAttribute('href', '#' + nimbraMailName(href.trim().slice(1)));
}

function nimbraSanitizeNode(parent, allowed, confine) {
  const R = nimbraSanitizeRules;
  for (const n of Array.from(parent.childNodes)) {
    if (n.nodeType === Node.TEXT_NODE) continue;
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
      nimbraSanitizeNode(n, allowed, confine);
      n.replaceWith(...Array.from(n.childNodes));
      continue;
    }
    if (tag === 'style') {
      // A sheet keeps no attribute (a title would make it one the page's
      // own sheets give way to) and no markup, only the rules it may keep.
      const css = nimbraSheetText(n.textContent, confine);
      if (!css) {
        n.remove();
        continue;
      }
      for (const a of Array.from(n.attributes)) n.removeAttributeNode(a);
      n.textContent = css;
      continue;
    }
    if (confine) nimbraConfineNames(n);
    for (const a of Array.from(n.attributes)) {
      const name = a.name.toLowerCase();
      const keep = a.namespaceURI === null &&
          (R.attrs.has(name) || (name === 'type' && R.listType.has(tag)) ||
           (name === 'name' && a.value.startsWith(R.prefix)) ||
           (name === 'href' && tag === 'a' && a.value.startsWith('#' + R.prefix)) ||
           (R.address[tag] === name && allowed.has(a.value.trim().toLowerCase()))) &&
          (!R.sizeAttrs.has(name) || nimbraSizeAttrKept(tag, name, a.value));
      if (name === 'style' && a.namespaceURI === null) {
        const css = nimbraInlineStyle(a.value);
        if (css) {
          a.value = css;
          continue;
        }
      }
      if (!keep) n.removeAttributeNode(a);
    }
    nimbraSanitizeNode(n, allowed, confine);
  }
}

// The sanitised markup of `html` (a fragment or a whole document), as text;
// `allowed` lists the addresses that may stay. Confined, it is the mail's
// text in the mail's box, in its seal.
function nimbraSanitizeText(html, allowed, confine) {
  const doc = document.implementation.createHTMLDocument('');
  const set = new Set(Array.from(allowed || [], s => String(s).trim().toLowerCase()));
  let text = String(html);
  for (let round = 0; round < 4; ++round) {
    const t = doc.createElement('template');
    t.innerHTML = text;
    nimbraSanitizeNode(t.content, set, !!confine);
    const next = t.innerHTML;
    if (next === text) {
      if (!confine) return next;
      // The seal's style and the box's sheet in the engine's own words, as a
      // second judgement (the page's insert) gives them back.
      const R = nimbraSanitizeRules;
      const seal = doc.createElement('div'), caps = doc.createElement('style'), box = doc.createElement('div');
      seal.className = R.seal;
      seal.setAttribute('style', nimbraInlineStyle(R.sealStyle));
      caps.textContent = nimbraSheetText(R.boxSheet, false);
      box.className = R.box;
      box.innerHTML = next;
      seal.append(caps, box);
      return seal.outerHTML;
    }
    text = next;
  }
  return '';  // never settles: nothing is shown
}

// Judged text (not confined) as nodes of the calling document, ready to insert.
function nimbraSanitize(html, allowed) {
  const t = document.createElement('template');
  t.innerHTML = nimbraSanitizeText(html, allowed, false);
  return document.importNode(t.content, true);
}
)JS";

namespace {

// How long a sanitising waits for the engine: it bounds only a web process
// that hangs (a first call starts that process).
constexpr DWORD kSanitizeWaitMs = 120000;

// What the waiting caller and the engine's callback share for one sanitising. Both hold it through
// a shared_ptr, so whichever finishes last destroys it. It must not be copied: a copy would hold
// the same handle and close it a second time.
struct SanitizeWait {
  // Manual reset, unsignalled at first and without a name. Once set it stays set, so a callback
  // that finishes before the caller starts to wait is not missed. The handle is null when creation
  // fails, which SanitizeUtf8 checks before it uses it.
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Written by the callback before it sets the event and read by the caller only after a wait that
  // succeeded; that order is what stands in for a lock. It stays empty when the engine reports
  // failure or has no text to give.
  std::optional<std::string> text;
  // Runs after a timeout too, but then only when the engine lets go of its callback, so a late
  // SetEvent still finds an open handle.
  ~SanitizeWait() {
    if (ev) CloseHandle(ev);
  }
};

// Guards the set that Permitted() returns. It is a local static, built on first use and by one
// thread only, so the exported functions can be called before this file's other statics would have
// been set up.
std::mutex& PermittedMu() {
  static std::mutex m;
  return m;
}
// Paths the program itself has permitted, for the whole process and not per view. The reference
// comes back without a lock, so a caller has to hold PermittedMu() for as long as it uses it.
// Entries are normalised by ParseWinPath and then case-folded; a lookup that skips either step can
// miss. Nothing erases from the set, so a permission lasts until the process ends.
std::set<std::string>& Permitted() {
  static std::set<std::string> s;
  return s;
}

}  // namespace

// Blocks the calling thread until the engine answers or the time limit passes. An empty optional
// means failure: no event, no GTK, a call that was not made, a script that failed, or a timeout.
// That differs from a text that is merely short: an empty mail is unchanged in its first round and
// still comes back as a seal with its style sheet and an empty box. `allowed` is matched trimmed
// and in lower case, since the script treats both sides that way.
std::optional<std::string> SanitizeUtf8(const std::string& html, const std::vector<std::string>& allowed) {
  // On the heap and shared, not on this stack: after a timeout this function is gone while the
  // callback may still be to come.
  auto wait = std::make_shared<SanitizeWait>();
  // Checked before the script is put together, as that copies the whole mail, and before
  // gtk::Call, which needs GTK to have been started.
  if (!wait->ev || !PlatGtkStart()) return std::nullopt;
  // JsString and JsStringArray turn the mail and the addresses into literals, so the mail reaches
  // the script as a string value and cannot end the call and go on as code. The call stands last
  // so that its value is the script's result. The closing `true` asks for confinement: prefixed
  // names, rewritten style rules and the seal. InsertAfterUtf8 reaches the same judge with false.
  const std::string script =
      std::string(kSanitizeScript) + "nimbraSanitizeText(" + JsString(html) + ", " + JsStringArray(allowed) + ", true)";
  // Starting the evaluation is all that happens inside this call; the answer comes later through
  // the callback. When the call itself fails there is nothing to wait for, so the function returns
  // at once and does not sit out the limit.
  if (!gtk::Call([&] {
        // `wait` is captured by value, which adds an owner. By reference it would dangle whenever
        // the callback runs after a timeout has ended this function.
        engine::EvalSanitizer(script, [wait](bool ok, std::optional<std::string> text) {
          // A failed evaluation, or a result that is no text, leaves the field empty, and the
          // caller then returns that emptiness as its failure.
          if (ok && text) wait->text = std::move(text);
          // Set on failure as well, or the caller would wait the full two minutes for an answer
          // that is already known. It has to come after the text is stored: from here on the other
          // thread may read and move it.
          SetEvent(wait->ev);
        });
      }))
    return std::nullopt;
  // On a timeout the shared text is not touched, because the callback may be writing it at that
  // very moment. The late result is dropped with the last owner.
  if (!WaitServing(wait->ev, kSanitizeWaitMs)) return std::nullopt;
  // The event says the callback has finished with the text, so it can be moved out. A plain return
  // of the member would copy what may be a large mail.
  return std::move(wait->text);
}

// Whether exactly this path was permitted, apart from case and whatever ParseWinPath evens out.
// Permitting a folder does not admit the files in it: with C:\pics in the set, C:\pics\a.png is
// still refused. A path that does not parse is refused as well.
bool IsPermittedFile(const std::string& win_path) {
  auto p = ParseWinPath(win_path);
  if (!p) return false;
  // Taken after the parsing, which needs no shared state, and released on return. MapFileUrls
  // therefore never holds this mutex together with the view's own, and the two have no locking
  // order to keep.
  std::lock_guard<std::mutex> g(PermittedMu());
  // The same two steps as in PlatHtmlPermitFile, ParseWinPath and then FoldCase, make the key.
  // Changing them in one place only would make permitted files fail to match.
  return Permitted().count(FoldCase(p->str())) != 0;
}

// Returns a copy of the text in which each permitted file address with a drive letter is replaced
// by the address MapLocation gives for it. Such replacements are appended to `mapped`, keeping
// what the caller had in it, and their paths are noted in the view's `granted`. Other addresses of
// that form become about:blank with `blank_others` and stay as written without it.
std::string MapFileUrls(View& v, const std::string& utf8, std::vector<std::string>& mapped, bool blank_others) {
  // A plain scan: mail HTML is outside input and may be large.
  auto is_end = [](char c) { return c == '"' || c == '\'' || c == '<' || c == '>' || std::isspace((unsigned char)c); };
  std::string out;
  // `at` is where the search goes on, `last` is the end of the input already accounted for in
  // `out`. Only a replacement moves `last`; text passed over in between is copied in one piece at
  // the next replacement or at the end.
  size_t last = 0, at = 0;
  while ((at = utf8.find("file:", at)) != std::string::npos) {
    // "file:", two or three slashes, a drive letter, ':' or '|', a separator.
    size_t p = at + 5, slashes = 0;
    while (p < utf8.size() && utf8[p] == '/' && slashes < 3) ++p, ++slashes;
    if (slashes < 2 || p + 2 >= utf8.size() || !std::isalpha((unsigned char)utf8[p]) ||
        (utf8[p + 1] != ':' && utf8[p + 1] != '|') || (utf8[p + 2] != '/' && utf8[p + 2] != '\\')) {
      // Steps over "file:" alone and not over what followed it, so a real address starting right
      // behind a false match is still found. `last` stays, so the text is kept as it was.
      at += 5;
      continue;
    }
    size_t end = p + 3;
    while (end < utf8.size() && !is_end(utf8[end])) ++end;
    // The path helpers take ANSI text, so the piece is converted first. An address that
    // MapLocation does not map leaves `win` empty below and counts as not permitted.
    auto address = MapLocation(Utf8ToAnsi(std::string_view(utf8).substr(at, end - at)));
    // The path to be judged is worked back from the mapped address, not from the mail's spelling,
    // so the permission applies to the file that the address put into the text stands for.
    auto win = address ? WinPathOfAddress(*address) : std::nullopt;
    if (win && IsPermittedFile(*win)) {
      // One entry for each occurrence: a picture used twice in the mail is listed twice. Only
      // permitted addresses get here, so the list never names one that was refused.
      mapped.push_back(*address);
      {
        // Held for this one insert. The scan, the mapping and the permission check run without it,
        // so a long mail does not keep others from the view.
        std::lock_guard<std::mutex> g(v.m);
        // Recorded under the case-folded path, so whoever looks a path up here has to fold it in
        // the same way.
        v.granted.insert(FoldCase(*win));
      }
      out.append(utf8, last, at - last);
      out += *address;
      last = end;
    } else if (blank_others) {
      // Same bookkeeping as for a permitted address, but neither `mapped` nor `granted` hears of
      // it.
      out.append(utf8, last, at - last);
      out += "about:blank";  // nothing else of the host is reached
      last = end;
    }
    // Reached by all three outcomes: mapped, blanked or left alone. `end` lies at least three
    // characters past the drive letter, so the search moves forward each time, and a second
    // "file:" inside one address is not taken for an address of its own.
    at = end;
  }
  // The rest after the last replacement; with no replacement at all this is the whole input.
  // `last` can equal the size, which appends nothing.
  out.append(utf8, last, std::string::npos);
  return out;
}

}  // namespace plat::html

using namespace plat;

// The exported form of the confined sanitising. `allowed` holds one address per line, and null
// allows none. The result is handed to `take` during the call and not returned, so the caller has
// nothing to free. Each FALSE returned in the body comes before `take` has been called.
PLAT_API BOOL PlatHtmlSanitizeUtf8(LPCSTR html, LPCSTR allowed, PLAT_HTML_TAKE take, void* ctx) {
  return Guarded(FALSE, [&]() -> BOOL {
    if (!html || !take) return FALSE;
    std::vector<std::string> list;
    // Splits on line feeds without copying the remainder. "a\n\nb" gives "a", then an empty line
    // that is skipped, then "b" with no line feed after it. A carriage return left at the end of a
    // line does no harm, as the script trims each address.
    for (std::string_view rest = allowed ? allowed : ""; !rest.empty();) {
      const size_t nl = rest.find('\n');
      // For the last line nl is npos, which is not zero, and substr(0, npos) then takes all that
      // is left.
      if (nl != 0) list.emplace_back(rest.substr(0, nl));
      // The npos case needs its own branch: npos + 1 wraps to 0, so substr would give back the
      // same remainder and the loop would never end.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    auto text = html::SanitizeUtf8(html, list);
    if (!text) return FALSE;
    // The pointer belongs to the local `text` and is good only until `take` returns; a receiver
    // that needs the markup longer has to copy it. The size counts bytes of UTF-8 without the
    // terminating zero, which is there as well.
    take(ctx, text->c_str(), (DWORD)text->size());
    return TRUE;
  });
}

// Lets mail show one file of the host. It has to be called before MapFileUrls goes over a mail
// that names the file, as text already rewritten is not revisited. Permitting the same path again
// changes nothing and still returns TRUE.
PLAT_API BOOL PlatHtmlPermitFile(LPCSTR path) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto p = path ? ParseWinPath(path) : std::nullopt;
    if (!p || !p->drive || p->parts.empty()) return FALSE;
    std::lock_guard<std::mutex> g(html::PermittedMu());
    // Stored in the form IsPermittedFile builds for its lookup, so a path permitted as
    // C:\Pics\A.png is also found as c:\pics\a.png.
    html::Permitted().insert(FoldCase(p->str()));
    return TRUE;
  });
}
