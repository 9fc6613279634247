// Controls of a page window: each <object classid="clsid:..."> is created in
// process on the page window's thread, loaded from its <param>s, given a
// client site onto the page's document, placed over its element, and reached
// by page script through its IDispatch members by name.
//
// While page script waits in a call to a control, the page cannot run our
// script: the document calls a control makes then fail at once instead of
// waiting on a page that waits on them.
#include <plat/com_inproc.h>
#include <plat/gtk_thread.h>
#include <plat/guard.h>
#include <plat/text.h>

#include <cstring>

#include "html_internal.h"

namespace plat::html {

// Page-world script: members a page reads, writes or calls on an ActiveX
// object element reach the control through the native channel. Every call
// carries the element's key, class and parameters, so the control can be
// made on first use without asking the page (which is busy waiting). What it
// uses of the page comes from the intrinsics captured before any page script
// ran.
const char kActiveXScript[] = R"JS((function() {
  const I = NIMBRA_INTRINSICS;
  const AX = '__nimbraAx', KEY = 'data-nimbra-ax';
  const channel = NIMBRA_CALL_CHANNEL;
  const call = (m, args) => channel(AX, m, args);
  const proto = HTMLObjectElement.prototype;
  const isAx = e => I.isPrototypeOf(proto, e) && I.lower(I.slice(I.getAttribute(e, 'classid') || '', 0, 6)) === 'clsid:';
  // The lists one after another, as one.
  const join = (...lists) => {
    const out = [];
    for (let i = 0; i < lists.length; ++i)
      for (let j = 0; j < lists[i].length; ++j) I.append(out, lists[i][j]);
    return out;
  };
  const info = e => {
    let k = I.getAttribute(e, KEY);
    if (!k) {
      k = I.String(I.count(I.querySelectorAll(I.document, '[' + KEY + ']')) + 1);
      I.setAttribute(e, KEY, k);
    }
    const out = [k, I.getAttribute(e, 'classid'), I.id(e) || I.getAttribute(e, 'name') || ''];
    const ps = I.children(e);
    for (let i = 0, n = I.childCount(ps); i < n; ++i) {
      const p = I.child(ps, i);
      if (I.tagName(p) !== 'PARAM') continue;
      I.append(out, I.getAttribute(p, 'name') || '');
      I.append(out, I.getAttribute(p, 'value') || '');
    }
    return out;
  };
  const value = r => {
    if (r === null || r === 'u') return undefined;
    return r[0] === 'i' ? I.Number(I.slice(r, 1)) : I.slice(r, 1);
  };
  const base = I.getPrototypeOf(proto);
  I.setPrototypeOf(proto, new I.Proxy(base, {
    __proto__: null,
    get(t, name, recv) {
      if (typeof name !== 'string' || name in t || !isAx(recv)) return I.get(t, name, recv);
      const r = call('get', join([name], info(recv)));
      if (r === 'n') return undefined;
      if (r === 'm') return (...a) => value(call('call', join([name, a.length], a, info(recv))));
      return value(r);
    },
    set(t, name, v, recv) {
      if (typeof name !== 'string' || name in t || !isAx(recv)) return I.set(t, name, v, recv);
      call('put', join([name, v], info(recv)));
      return true;
    }
  }));
})();
)JS";

namespace {

constexpr char kFindKey[] = "function nimbraAxFind(k) { return document.querySelector('[data-nimbra-ax=\"' + k + '\"]'); }\n";

std::u16string W(std::string_view ansi) { return AnsiToUtf16(ansi); }
std::string A(BSTR b) { return b ? Utf16ToAnsi(std::u16string_view(b, SysStringLen(b))) : std::string(); }
std::string U8(BSTR b) { return b ? Utf16ToUtf8(std::u16string_view(b, SysStringLen(b))) : std::string(); }

// Document calls are refused while page script waits on a control.
bool PageBusy(HWND page) {
  auto v = Find(page);
  return !v || v->script_depth > 0;
}

// ---- The document model a control reaches through its site ----

class Element : public com::DispatchObject<IHTMLElement> {
 public:
  Element(HWND page, std::string name) : DispatchObject(IID_IHTMLElement), page_(page), name_(std::move(name)) {}
  HRESULT QueryInterface(REFIID iid, void** out) override;
  HRESULT insertAdjacentHTML(BSTR where, BSTR html) override {
    if (!html) return E_POINTER;
    if (CompareNoCase(A(where), "afterEnd") != 0) return E_INVALIDARG;
    if (PageBusy(page_)) return E_FAIL;
    auto v = Find(page_);
    if (!v) return E_FAIL;
    std::vector<std::string> mapped;
    const std::string text = MapFileUrls(*v, U8(html), mapped, true);
    return InsertAfterUtf8(page_, name_, text, mapped) ? S_OK : E_FAIL;
  }

 private:
  HWND page_;
  std::string name_;
};

class Table : public com::DispatchObject<IHTMLTable> {
 public:
  Table(HWND page, std::string name) : DispatchObject(IID_IHTMLTable), page_(page), name_(std::move(name)) {}
  HRESULT deleteRow(LONG index) override {
    if (PageBusy(page_)) return E_FAIL;
    return PlatHtmlDeleteRow(page_, name_.c_str(), (int)index) ? S_OK : E_FAIL;
  }

 private:
  HWND page_;
  std::string name_;
};

HRESULT Element::QueryInterface(REFIID iid, void** out) {
  if (out && iid == IID_IHTMLTable) {
    // Only a table element is one.
    const std::string script = std::string("(function(){ const e = document.getElementById(") + JsString(AnsiToUtf8(name_)) +
                               ") || document.getElementsByName(" + JsString(AnsiToUtf8(name_)) +
                               ")[0]; return e && e.tagName === 'TABLE' ? '1' : '0'; })()";
    auto r = PageBusy(page_) ? std::nullopt : EvalText(page_, script);
    if (!r || *r != "1") {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IHTMLTable*>(new Table(page_, name_));
    return S_OK;
  }
  return DispatchObject::QueryInterface(iid, out);
}

class Collection : public com::DispatchObject<IHTMLElementCollection> {
 public:
  explicit Collection(HWND page) : DispatchObject(IID_IHTMLElementCollection), page_(page) {}
  HRESULT item(VARIANT name, VARIANT, IDispatch** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (name.vt != VT_BSTR || !name.bstrVal) return E_INVALIDARG;
    const std::string n = A(name.bstrVal);
    if (PageBusy(page_)) return E_FAIL;
    if (!PlatHtmlHasElement(page_, n.c_str())) return S_OK;  // no such element: none, as the browser answers
    *out = static_cast<IDispatch*>(new Element(page_, n));
    return S_OK;
  }

 private:
  HWND page_;
};

class Document : public IOleContainer, public IHTMLDocument2 {
 public:
  explicit Document(HWND page) : page_(page) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IOleContainer) *out = static_cast<IOleContainer*>(this);
    else if (iid == IID_IHTMLDocument2 || iid == IID_IDispatch) *out = static_cast<IHTMLDocument2*>(this);
    else return *out = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* n) override { return n ? (*n = 0, S_OK) : E_POINTER; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  HRESULT get_all(IHTMLElementCollection** out) override {
    if (!out) return E_POINTER;
    *out = new Collection(page_);
    return S_OK;
  }
  HRESULT get_charset(BSTR* out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    char cs[64];
    if (PageBusy(page_) || !PlatHtmlGetCharset(page_, cs, sizeof cs)) return E_FAIL;
    auto w = W(cs);
    *out = SysAllocStringLen(w.data(), (UINT)w.size());
    return *out ? S_OK : E_OUTOFMEMORY;
  }

 private:
  virtual ~Document() = default;
  HWND page_;
  std::atomic<ULONG> refs_{1};
};

class Site : public com::UnknownObject<IOleClientSite> {
 public:
  explicit Site(HWND page) : UnknownObject(IID_IOleClientSite), page_(page) {}
  HRESULT GetContainer(IOleContainer** out) override {
    if (!out) return E_POINTER;
    *out = static_cast<IOleContainer*>(new Document(page_));
    return S_OK;
  }

 private:
  HWND page_;
};

// ---- The controls of one page window ----

template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  void** out() {
    reset();
    return reinterpret_cast<void**>(&p);
  }
};

struct Hosted {
  std::string key, name;
  Ref<IUnknown> unk;
  Ref<IDispatch> disp;  // only when the control is safe for scripting
  Ref<IOleObject> ole;
  Ref<IOleClientSite> site;
  bool activated = false;
  ~Hosted() {
    if (ole.p) {
      ole.p->Close(0);
      ole.p->SetClientSite(nullptr);
    }
  }
};

struct Hosting {
  std::vector<std::unique_ptr<Hosted>> controls;
};

Hosting& HostingOf(View& v) {
  if (!v.hosting) v.hosting = std::make_shared<Hosting>();
  return *std::static_pointer_cast<Hosting>(v.hosting);
}

// The element's key, class and name (code-page text) and its parameter pairs
// as the page wrote them, as page script or our own enumeration hands them
// over.
struct ElementInfo {
  std::string key, classid, name;
  std::vector<std::pair<std::u16string, std::u16string>> params;
};

// `a` from `from` on: key, class, name, then the parameters' names and
// values; code-page text as a native call hands it over, or UTF-8 as our own
// enumeration reads the page (`utf8`). A control is handed its parameters
// as the page wrote them, whatever the machine's code page can hold: as a
// browser hands a property bag its text.
std::optional<ElementInfo> InfoFrom(const std::vector<std::string>& a, size_t from, bool utf8) {
  if (a.size() < from + 3 || (a.size() - from - 3) % 2 != 0) return std::nullopt;
  auto text = [&](const std::string& s) { return utf8 ? Utf8ToAnsi(s) : s; };
  auto wide = [&](const std::string& s) { return utf8 ? Utf8ToUtf16(s) : AnsiToUtf16(s); };
  ElementInfo e{text(a[from]), text(a[from + 1]), text(a[from + 2]), {}};
  for (size_t i = from + 3; i + 1 < a.size(); i += 2) e.params.emplace_back(wide(a[i]), wide(a[i + 1]));
  return e;
}

Hosted* Lookup(View& v, const std::string& key) {
  for (auto& c : HostingOf(v).controls)
    if (c->key == key) return c.get();
  return nullptr;
}

// Makes the control of an element: created, sited, loaded from its
// parameters. A class that cannot be made leaves an empty entry, so it is
// tried once.
Hosted* Ensure(View& v, const ElementInfo& e) {
  if (Hosted* h = Lookup(v, e.key)) return h;
  auto h = std::make_unique<Hosted>();
  h->key = e.key;
  h->name = e.name;
  Hosted* raw = h.get();
  HostingOf(v).controls.push_back(std::move(h));
  constexpr std::string_view kPrefix = "clsid:";
  if (e.classid.size() <= kPrefix.size() || CompareNoCase(std::string_view(e.classid).substr(0, kPrefix.size()), kPrefix) != 0)
    return raw;
  std::string text = e.classid.substr(kPrefix.size());
  if (text.front() != '{') text = "{" + text + "}";
  auto clsid = com::ParseGuid(text);
  if (!clsid || FAILED(CoCreateInstance(&*clsid, nullptr, CLSCTX_INPROC_SERVER, &IID_IUnknown, raw->unk.out()))) return raw;

  // Scripted and initialised only as far as the control declares itself safe.
  bool safe_script = false, safe_data = false;
  Ref<IObjectSafety> safety;
  if (SUCCEEDED(raw->unk.p->QueryInterface(IID_IObjectSafety, safety.out()))) {
    safe_script = SUCCEEDED(safety.p->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                                                 INTERFACESAFE_FOR_UNTRUSTED_CALLER));
    safe_data = SUCCEEDED(safety.p->SetInterfaceSafetyOptions(IID_IPersistPropertyBag, INTERFACESAFE_FOR_UNTRUSTED_DATA,
                                                               INTERFACESAFE_FOR_UNTRUSTED_DATA));
  }
  if (safe_script) raw->unk.p->QueryInterface(IID_IDispatch, raw->disp.out());
  if (SUCCEEDED(raw->unk.p->QueryInterface(IID_IOleObject, raw->ole.out()))) {
    raw->site.p = new Site(v.hwnd);
    raw->ole.p->SetClientSite(raw->site.p);
  }
  Ref<IPersistPropertyBag> persist;
  if (SUCCEEDED(raw->unk.p->QueryInterface(IID_IPersistPropertyBag, persist.out()))) {
    if (safe_data && !e.params.empty()) {
      auto* bag = new com::MemoryPropertyBag();
      for (auto& [n, val] : e.params) bag->Set(n, val);
      persist.p->Load(bag, nullptr);
      bag->Release();
    } else {
      persist.p->InitNew();
    }
  }
  return raw;
}

// Gives an activated control's window the element's place.
void Activate(View& v, Hosted& h) {
  if (h.activated || !h.ole.p) return;
  h.activated = true;
  RECT r{};
  const std::string script = std::string(kFindKey) + "(function() { const e = nimbraAxFind(" + JsString(h.key) +
                             "); if (!e) return null; const b = e.getBoundingClientRect(); "
                             "return [b.left, b.top, b.width, b.height].map(Math.round).join(','); })()";
  auto place = EvalText(v.hwnd, script);
  long x = 0, y = 0, w = 0, hh = 0;
  if (place && std::sscanf(place->c_str(), "%ld,%ld,%ld,%ld", &x, &y, &w, &hh) == 4) r = RECT{(LONG)x, (LONG)y, (LONG)(x + w), (LONG)(y + hh)};
  h.ole.p->DoVerb(OLEIVERB_INPLACEACTIVATE, h.site.p, v.hwnd, r.left, r.top, r.right - r.left, r.bottom - r.top);
}

BOOL Result(PLAT_HTML_RESULT* result, const std::string& text) {
  PlatHtmlSetResult(result, text.c_str());
  return TRUE;
}

// A control's answer for page script: "i<n>", "s<text>" or "u". A text may
// name the files written for the mail it shows: the page loads them by the
// view's own addresses.
BOOL ValueResult(View& page, PLAT_HTML_RESULT* result, VARIANT& v) {
  BOOL r;
  std::vector<std::string> mapped;
  if (v.vt == VT_I4 || v.vt == VT_INT) r = Result(result, "i" + std::to_string(v.lVal));
  else if (v.vt == VT_BSTR) r = Result(result, "s" + Utf8ToAnsi(MapFileUrls(page, U8(v.bstrVal), mapped, false)));
  else if (v.vt == VT_BOOL) r = Result(result, (int16_t)v.lVal ? "i-1" : "i0");
  else r = Result(result, "u");
  VariantClear(&v);
  return r;
}

struct ScriptDepth {
  View& v;
  explicit ScriptDepth(View& view) : v(view) { ++v.script_depth; }
  ~ScriptDepth() { --v.script_depth; }
};

BOOL AxInvoke(void* ctx, LPCSTR method, int argc, LPCSTR const* argv, PLAT_HTML_RESULT* result) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto v = Find(static_cast<HWND>(reinterpret_cast<uintptr_t>(ctx)));
    if (!v || !method || argc < 1) return FALSE;
    std::vector<std::string> a(argv, argv + argc);
    const std::string op = method;
    size_t from;
    if (op == "get") from = 1;
    else if (op == "put") from = 2;
    else if (op == "call" && argc >= 2) from = 2 + (size_t)std::max(0, std::atoi(a[1].c_str()));
    else return FALSE;
    auto info = InfoFrom(a, from, false);
    if (!info) return FALSE;
    ScriptDepth busy(*v);
    Hosted* h = Ensure(*v, *info);
    if (!h->disp.p) return op == "get" ? Result(result, "n") : FALSE;  // not scripted
    std::u16string name = W(a[0]);
    LPOLESTR names[] = {name.data()};
    DISPID id = 0;
    if (FAILED(h->disp.p->GetIDsOfNames(IID_IUnknown, names, 1, 0, &id))) return op == "get" ? Result(result, "n") : FALSE;
    VARIANT r;
    VariantInit(&r);
    if (op == "get") {
      HRESULT hr = h->disp.p->Invoke(id, IID_IUnknown, 0, DISPATCH_PROPERTYGET, nullptr, &r, nullptr, nullptr);
      if (hr == DISP_E_MEMBERNOTFOUND) return Result(result, "m");
      return SUCCEEDED(hr) ? ValueResult(*v, result, r) : FALSE;
    }
    // Arguments as text, reversed as IDispatch takes them; the control coerces.
    const size_t n = op == "put" ? 1 : from - 2;
    std::vector<VARIANT> args(n);
    for (size_t i = 0; i < n; ++i) {
      VARIANT& arg = args[n - 1 - i];
      VariantInit(&arg);
      auto w = W(a[(op == "put" ? 1 : 2) + i]);
      arg.vt = VT_BSTR;
      arg.bstrVal = SysAllocStringLen(w.data(), (UINT)w.size());
    }
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS dp{args.data(), op == "put" ? &named : nullptr, (UINT)n, op == "put" ? 1u : 0u};
    HRESULT hr = h->disp.p->Invoke(id, IID_IUnknown, 0, op == "put" ? DISPATCH_PROPERTYPUT : DISPATCH_METHOD, &dp, &r, nullptr,
                                   nullptr);
    for (auto& arg : args) VariantClear(&arg);
    if (FAILED(hr)) {
      VariantClear(&r);
      return FALSE;
    }
    return op == "put" ? (VariantClear(&r), Result(result, "u")) : ValueResult(*v, result, r);
  });
}

}  // namespace

void AddActiveXObject(View& v) {
  std::lock_guard<std::mutex> g(v.m);
  v.objects.push_back(NativeObject{"__nimbraAx", AxInvoke, reinterpret_cast<void*>(uintptr_t(v.hwnd)), kActiveXScript});
}

void HostObjects(HWND page) {
  GuardedVoid([&] {
    auto v = Find(page);
    if (!v || !v->page) return;
    // Every object element with a class gets its key and its parameters read;
    // one with a size keeps it as its box, where the control's window goes.
    const std::string script =
        "(function() { const out = []; let n = document.querySelectorAll('[data-nimbra-ax]').length;"
        " for (const e of document.querySelectorAll('object[classid]')) {"
        "  if (!/^clsid:/i.test(e.getAttribute('classid'))) continue;"
        "  let k = e.getAttribute('data-nimbra-ax'); if (!k) { k = String(++n); e.setAttribute('data-nimbra-ax', k); }"
        "  e.style.display = 'inline-block';"
        "  for (const d of ['width', 'height']) { const s = e.getAttribute(d); if (s) e.style[d] = /^\\d+$/.test(s) ? s + 'px' : s; }"
        "  const f = [k, e.getAttribute('classid'), e.id || e.getAttribute('name') || ''];"
        "  for (const p of e.children) if (p.tagName === 'PARAM') f.push(p.getAttribute('name') || '', p.getAttribute('value') || '');"
        "  out.push(f.map(encodeURIComponent).join('&')); }"
        " return out.join('\\n'); })()";
    auto listing = EvalText(page, script);
    if (!listing || listing->empty()) return;
    size_t pos = 0;
    while (pos <= listing->size()) {
      size_t nl = listing->find('\n', pos);
      std::string line = listing->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? listing->size() + 1 : nl + 1;
      std::vector<std::string> fields;
      size_t f = 0;
      for (;;) {
        size_t amp = line.find('&', f);
        auto dec = PercentDecodeText(line.substr(f, amp == std::string::npos ? std::string::npos : amp - f));
        fields.push_back(dec ? *dec : std::string());
        if (amp == std::string::npos) break;
        f = amp + 1;
      }
      auto info = InfoFrom(fields, 0, true);
      if (!info) continue;
      Hosted* h = Ensure(*v, *info);
      Activate(*v, *h);
    }
  });
}

void ReleaseObjects(View& v) {
  GuardedVoid([&] {
    if (!v.hosting) return;
    auto hosting = std::static_pointer_cast<Hosting>(v.hosting);
    v.hosting.reset();
    hosting->controls.clear();  // closed and released here, on the page window's thread
  });
}

}  // namespace plat::html
