// Page windows: native objects page script calls by name, and the DOM edits
// the viewer makes natively. Native edits run in our own script world, so a
// page's script cannot stand in for the DOM functions they use.
#include <plat/guard.h>
#include <plat/gtk_thread.h>
#include <plat/text.h>

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "html_internal.h"

namespace plat::html {

namespace {

constexpr const char* kFind =
    "function nimbraFind(k) { return document.getElementById(k) || document.getElementsByName(k)[0] || null; }\n";

// Script in the page's own world: window.<name>.<method>(...) becomes a
// synchronous call that the view answers from the page window's thread.
std::string ObjectScript(const std::string& name_utf8) {
  return "(function() {\n"
         "  const name = " + JsString(name_utf8) + ";\n"
         "  const channel = NIMBRA_CALL_CHANNEL, I = NIMBRA_INTRINSICS;\n"
         "  window[name] = new I.Proxy({}, { __proto__: null,\n"
         "    get: (t, m) => typeof m === 'string' ? (...a) => channel(name, m, a) : undefined });\n"
         "})();\n";
}

std::string Key(LPCSTR id_or_name) { return JsString(AnsiToUtf8(id_or_name)); }

bool Yes(const std::optional<std::string>& r) { return r && *r == "1"; }

}  // namespace

// The synchronous request of every native call. It carries the view's call
// key in a header, which no image, style sheet or other load can send. The
// script is strict (the page world's script that holds it is) and captures
// what the request uses before any page script runs, so page script
// replacing those functions or walking up its callers never reaches the
// request; the key is a constant of the script's block, passed in where the
// request function is made, so that no function's source text holds it.
//
// The script's own work on the page (reading an element's attributes and
// children, building the call's arguments, decoding the answer) goes through
// the intrinsics captured with it (NIMBRA_INTRINSICS): methods and accessors
// taken as functions of (self, ...args) and called through the captured
// Reflect.apply, never looked up on prototypes the page may have replaced by
// then. Its arrays are literals and grow by a captured define, never through
// an iterator, a species constructor or an index setter of the page's; its
// proxies' handlers and descriptors have no prototype, so a trap the page adds
// to Object.prototype is none of theirs.
std::string WithCallChannel(std::string script, const std::string& key) {
  const std::string channel =
      "try {\n"
      "const nimbraCall = ((XHR, apply, open, header, send, status, text, enc, str, Err, name, key) => (object, m, args) => {\n"
      "  let q = 'o=' + enc(object) + '&m=' + enc(m);\n"
      "  for (let i = 0; i < args.length; ++i) q += '&a=' + enc(str(args[i]));\n"
      "  const x = new XHR();\n"
      "  apply(open, x, ['GET', '/.nimbra-call?' + q, false]);\n"
      "  apply(header, x, [name, key]);\n"
      "  apply(send, x, []);\n"
      "  const st = apply(status, x, []);\n"
      "  if (st === 204) return null;\n"
      "  if (st !== 200) throw new Err(object + '.' + m + ' failed');\n"
      "  return apply(text, x, []);\n"
      "})(XMLHttpRequest, Reflect.apply, XMLHttpRequest.prototype.open, XMLHttpRequest.prototype.setRequestHeader,\n"
      "   XMLHttpRequest.prototype.send, Object.getOwnPropertyDescriptor(XMLHttpRequest.prototype, 'status').get,\n"
      "   Object.getOwnPropertyDescriptor(XMLHttpRequest.prototype, 'responseText').get, encodeURIComponent, String, Error,\n"
      "   " + JsString(kCallHeader) + ", " + JsString(key) + ");\n"
      "const nimbraIntrinsics = ((apply, own, define) => {\n"
      "  const method = f => (self, ...a) => apply(f, self, a);\n"
      "  const getter = (proto, name) => { const g = own(proto, name).get; return self => apply(g, self, []); };\n"
      "  return {\n"
      "    __proto__: null, document, String, Number, Error, Proxy, isInteger: Number.isInteger,\n"
      "    encode: encodeURIComponent, decode: decodeURIComponent, get: Reflect.get, set: Reflect.set,\n"
      "    getPrototypeOf: Object.getPrototypeOf, setPrototypeOf: Object.setPrototypeOf,\n"
      "    isPrototypeOf: method(Object.prototype.isPrototypeOf), slice: method(String.prototype.slice),\n"
      "    lower: method(String.prototype.toLowerCase),\n"
      "    getAttribute: method(Element.prototype.getAttribute), setAttribute: method(Element.prototype.setAttribute),\n"
      "    querySelectorAll: method(Document.prototype.querySelectorAll), count: getter(NodeList.prototype, 'length'),\n"
      "    id: getter(Element.prototype, 'id'), tagName: getter(Element.prototype, 'tagName'),\n"
      "    children: getter(Element.prototype, 'children'), childCount: getter(HTMLCollection.prototype, 'length'),\n"
      "    child: method(HTMLCollection.prototype.item), attributes: getter(Element.prototype, 'attributes'),\n"
      "    attributeCount: getter(NamedNodeMap.prototype, 'length'), attribute: method(NamedNodeMap.prototype.item),\n"
      "    attributeName: getter(Attr.prototype, 'name'), attributeValue: getter(Attr.prototype, 'value'),\n"
      "    append: (list, x) => { define(list, list.length, {__proto__: null, value: x, writable: true, enumerable: true,\n"
      "                                                     configurable: true}); return list; },\n"
      "  };\n"
      "})(Reflect.apply, Object.getOwnPropertyDescriptor, Reflect.defineProperty);\n";
  for (const auto& [token, name] : {std::pair<std::string, std::string>{"NIMBRA_CALL_CHANNEL", "nimbraCall"},
                                    {"NIMBRA_INTRINSICS", "nimbraIntrinsics"}})
    for (size_t at; (at = script.find(token)) != std::string::npos;) script.replace(at, token.size(), name);
  return channel + script + "} catch (e) {}\n";
}

// A page's script world (its global object) outlives its document: a later
// document of the same window (document.open(), document.write() after the
// load) starts the document again, and a script injected there would run
// again with the page's own functions as the page left them, capture those
// and hand them the key. So the window's objects are reached by one script,
// armed once per world: it declares a constant of the world's top level, and
// a second run in the same world fails on that declaration before any of it
// runs. The page can neither remove that constant nor declare it first (the
// script runs before any of the page's), and what the first run made (the
// objects, the element prototypes' proxies) serves the later document as it
// served the first. A navigation makes a new world, where the script runs
// first again; an object added meanwhile is reached from then on.
std::string PageWorldScript(View& v) {
  std::string out = "'use strict';\nconst nimbraArmed = true;\n";
  std::lock_guard<std::mutex> g(v.m);
  for (const auto& o : v.objects) out += WithCallChannel(o.script, v.call_key);
  return out;
}

std::string JsStringArray(const std::vector<std::string>& utf8) {
  std::string out = "[";
  for (const auto& s : utf8) out += (out.size() > 1 ? "," : "") + JsString(s);
  return out + "]";
}

bool InsertAfterUtf8(HWND page, std::string_view id_or_name, const std::string& html_utf8, const std::vector<std::string>& allowed) {
  std::string script = std::string(kFind) + kSanitizeScript + "(function() { const e = nimbraFind(" +
                       JsString(AnsiToUtf8(id_or_name)) + "); if (!e || !e.parentNode) return '0'; e.parentNode.insertBefore(nimbraSanitize(" +
                       JsString(html_utf8) + ", " + JsStringArray(allowed) + "), e.nextSibling); return '1'; })()";
  if (!Yes(EvalText(page, script))) return false;
  InvalidateRect(page, nullptr, FALSE);
  return true;
}

}  // namespace plat::html

using namespace plat;
using namespace plat::html;

PLAT_API BOOL PlatHtmlAddObject(HWND page, LPCSTR name, PLAT_HTML_INVOKE invoke, void* ctx) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto v = Find(page);
    if (!v || !v->page || !name || !*name || !invoke) return FALSE;
    {
      std::lock_guard<std::mutex> g(v->m);
      v->objects.push_back(NativeObject{name, invoke, ctx, ObjectScript(AnsiToUtf8(name))});
    }
    return gtk::Call([&] { engine::SetPageScript(*v); }) ? TRUE : FALSE;
  });
}

PLAT_API BOOL PlatHtmlHasElement(HWND page, LPCSTR id_or_name) {
  return Guarded(FALSE, [&]() -> BOOL {
    if (!id_or_name) return FALSE;
    return Yes(EvalText(page, std::string(kFind) + "nimbraFind(" + Key(id_or_name) + ") ? '1' : '0'"));
  });
}

PLAT_API BOOL PlatHtmlGetCharset(HWND page, LPSTR out, DWORD cap) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto cs = EvalText(page, "document.characterSet || null");
    if (!cs || !out || cap < cs->size() + 1) return FALSE;
    std::memcpy(out, cs->c_str(), cs->size() + 1);
    return TRUE;
  });
}

PLAT_API BOOL PlatHtmlInsertAfter(HWND page, LPCSTR id_or_name, LPCSTR html) {
  return Guarded(FALSE, [&]() -> BOOL {
    if (!id_or_name || !html) return FALSE;
    return InsertAfterUtf8(page, id_or_name, AnsiToUtf8(html)) ? TRUE : FALSE;
  });
}

PLAT_API BOOL PlatHtmlDeleteRow(HWND page, LPCSTR table_id_or_name, int row) {
  return Guarded(FALSE, [&]() -> BOOL {
    if (!table_id_or_name) return FALSE;
    std::string script = std::string(kFind) + "(function() { const t = nimbraFind(" + Key(table_id_or_name) +
                         "); const r = " + std::to_string(row) +
                         "; if (!t || !t.rows || r < 0 || r >= t.rows.length) return '0'; t.deleteRow(r); return '1'; })()";
    if (!Yes(EvalText(page, script))) return FALSE;
    InvalidateRect(page, nullptr, FALSE);
    return TRUE;
  });
}

PLAT_API BOOL PlatHtmlGetElementRect(HWND page, LPCSTR id_or_name, RECT* rect) {
  return Guarded(FALSE, [&]() -> BOOL {
    if (!id_or_name || !rect) return FALSE;
    auto r = EvalText(page, std::string(kFind) + "(function() { const e = nimbraFind(" + Key(id_or_name) +
                                "); if (!e) return null; const b = e.getBoundingClientRect(); "
                                "return [b.left, b.top, b.right, b.bottom].map(Math.round).join(','); })()");
    long l, t, rr, b;
    if (!r || std::sscanf(r->c_str(), "%ld,%ld,%ld,%ld", &l, &t, &rr, &b) != 4) return FALSE;
    *rect = RECT{(LONG)l, (LONG)t, (LONG)rr, (LONG)b};
    return TRUE;
  });
}

PLAT_API BOOL PlatHtmlPlaceOver(HWND page, LPCSTR id_or_name, HWND child) {
  return Guarded(FALSE, [&]() -> BOOL {
    RECT r;
    if (!child || !PlatHtmlGetElementRect(page, id_or_name, &r)) return FALSE;
    // The element's place in the child's parent's client coordinates.
    POINT pts[2] = {{r.left, r.top}, {r.right, r.bottom}};
    HWND parent = GetParent(child);
    if (parent && parent != page) MapWindowPoints(page, parent, pts, 2);
    return SetWindowPos(child, HWND_TOP, pts[0].x, pts[0].y, pts[1].x - pts[0].x, pts[1].y - pts[0].y,
                        SWP_NOACTIVATE | SWP_SHOWWINDOW);
  });
}
