// Plug-ins of page windows (the browser side of NPAPI): each <embed type=...>
// finds the plug-in registered for its MIME type under
// HKLM\SOFTWARE\MozillaPlugins, which is loaded once per process, handed the
// browser's functions and made an instance with the element's attributes and
// a child window over the element. Page script reaches the plug-in's
// scriptable object through the element: integral numbers go as int32,
// other numbers as double, texts as UTF-8.
#include <plat/guard.h>
#include <plat/machine.h>
#include <plat/module.h>
#include <plat/npapi.h>
#include <plat/registry.h>
#include <plat/secure.h>
#include <plat/text.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "html_internal.h"

namespace plat::html {

// Page-world script: members of an <embed> with a type reach its plug-in's
// object. Texts travel percent-encoded in both directions, so that UTF-8 the
// code page lacks survives; a call the plug-in refuses throws. What it uses of
// the page comes from the intrinsics captured before any page script ran.
const char kPluginScript[] = R"JS((function() {
  const I = NIMBRA_INTRINSICS;
  const NP = '__nimbraNp', KEY = 'data-nimbra-np';
  const channel = NIMBRA_CALL_CHANNEL;
  const call = (m, args) => channel(NP, m, args);
  const proto = HTMLEmbedElement.prototype;
  const isPlugin = e => I.isPrototypeOf(proto, e) && !!I.getAttribute(e, 'type');
  const info = e => {
    let k = I.getAttribute(e, KEY);
    if (!k) {
      k = I.String(I.count(I.querySelectorAll(I.document, '[' + KEY + ']')) + 1);
      I.setAttribute(e, KEY, k);
    }
    const f = [k];
    const as = I.attributes(e);
    for (let i = 0, n = I.attributeCount(as); i < n; ++i) {
      const a = I.attribute(as, i), name = I.attributeName(a);
      if (name === KEY) continue;
      I.append(f, name);
      I.append(f, I.attributeValue(a));
    }
    return f;
  };
  const arg = a => {
    if (typeof a === 'number')
      return (I.isInteger(a) && a >= -2147483648 && a <= 2147483647 ? 'i' : 'd') + I.String(a);
    if (typeof a === 'string') return 's' + I.encode(a);
    if (typeof a === 'boolean') return a ? 'b1' : 'b0';
    if (a === null) return 'n';
    return 'v';
  };
  // The head of a call's arguments, then the page's arguments coded, then the element's.
  const args = (head, page, e) => {
    for (let i = 0; i < page.length; ++i) I.append(head, arg(page[i]));
    const f = info(e);
    for (let i = 0; i < f.length; ++i) I.append(head, f[i]);
    return head;
  };
  const value = r => {
    if (r === null || r === 'v') return undefined;
    const t = r[0], s = I.slice(r, 1);
    if (t === 'n') return null;
    if (t === 'i' || t === 'd') return I.Number(s);
    if (t === 'b') return s === '1';
    if (t === 's') return I.decode(s);
    return undefined;
  };
  const base = I.getPrototypeOf(proto);
  I.setPrototypeOf(proto, new I.Proxy(base, {
    __proto__: null,
    get(t, name, recv) {
      if (typeof name !== 'string' || name in t || !isPlugin(recv)) return I.get(t, name, recv);
      const r = call('get', args([name], [], recv));
      if (r === 'x') return undefined;
      if (r === 'm') return (...a) => {
        const res = call('call', args([name, a.length], a, recv));
        if (res === 'f') throw new I.Error(name + ' failed');
        return value(res);
      };
      return value(r);
    },
    set(t, name, v, recv) {
      if (typeof name !== 'string' || name in t || !isPlugin(recv)) return I.set(t, name, v, recv);
      call('put', args([name, arg(v)], [], recv));
      return true;
    }
  }));
})();
)JS";

namespace {

constexpr char kPluginsKey[] = "SOFTWARE\\MozillaPlugins";
constexpr char kWindowClass[] = "NimbraPluginWindow";

// ---- Identifiers: interned for the process, never freed ----

struct Identifier {
  // Plug-ins hold an Identifier as an opaque pointer and compare pointers, so one name or number
  // must always give the same object. This flag tells which of the two fields below holds the
  // value.
  bool is_string;
  std::string text;
  int32_t number;
};

std::mutex& IdMu() {
  static std::mutex m;
  return m;
}

NPIdentifier StringIdentifier(const char* name) {
  if (!name) return nullptr;
  static std::map<std::string, std::unique_ptr<Identifier>> ids;
  std::lock_guard<std::mutex> g(IdMu());
  // The map owns its entries through pointers, so an address handed out stays valid however much
  // the map grows. The lock covers lookup and insertion together, or two threads could intern one
  // name twice.
  auto& slot = ids[name];
  if (!slot) slot = std::make_unique<Identifier>(Identifier{true, name, 0});
  return slot.get();
}

NPIdentifier IntIdentifier(int32_t n) {
  static std::map<int32_t, std::unique_ptr<Identifier>> ids;
  std::lock_guard<std::mutex> g(IdMu());
  auto& slot = ids[n];
  if (!slot) slot = std::make_unique<Identifier>(Identifier{false, {}, n});
  return slot.get();
}

// A size of 0 still gets one byte, so null means only that memory ran out. Plug-in and browser
// free each other's blocks, so both must go through this pair of functions.
void* MemAlloc(uint32_t size) { return std::malloc(size ? size : 1); }
void MemFree(void* p) { std::free(p); }
uint32_t MemFlush(uint32_t) { return 0; }

// Gives the caller its own copy with the terminator, to be freed with MemFree; null for an integer
// identifier.
char* Utf8FromIdentifier(NPIdentifier id) {
  auto* i = static_cast<Identifier*>(id);
  if (!i || !i->is_string) return nullptr;
  auto* out = static_cast<char*>(MemAlloc(uint32_t(i->text.size() + 1)));
  if (out) std::memcpy(out, i->text.c_str(), i->text.size() + 1);
  return out;
}

// ---- Objects ----

NPObject* CreateObject(NPP npp, NPClass* cls) {
  if (!cls) return nullptr;
  // A class without its own allocate gets a plain NPObject from MemAlloc, which ReleaseObject
  // gives back with MemFree when the class has no deallocate either.
  NPObject* o = cls->allocate ? cls->allocate(npp, cls) : static_cast<NPObject*>(MemAlloc(sizeof(NPObject)));
  if (!o) return nullptr;
  o->_class = cls;
  // The first reference belongs to the caller, who must end it with ReleaseObject.
  o->referenceCount = 1;
  return o;
}

NPObject* RetainObject(NPObject* o) {
  if (o) ++o->referenceCount;
  return o;
}

void ReleaseObject(NPObject* o) {
  // A count already at zero is left alone, so a release made from within the object's own
  // deallocate does not start a second one.
  if (!o || o->referenceCount == 0) return;
  if (--o->referenceCount) return;
  if (o->_class && o->_class->deallocate) o->_class->deallocate(o);
  else MemFree(o);
}

void ReleaseVariantValue(NPVariant* v) {
  if (!v) return;
  if (v->type == NPVariantType_String) MemFree(const_cast<char*>(v->value.stringValue.UTF8Characters));
  else if (v->type == NPVariantType_Object) ReleaseObject(v->value.objectValue);
  // Set to void so that releasing the same variant again does nothing.
  v->type = NPVariantType_Void;
}

bool Invoke(NPP, NPObject* o, NPIdentifier n, const NPVariant* a, uint32_t c, NPVariant* r) {
  // Each entry of a plug-in's class is optional. This wrapper and those below answer false for a
  // null object, class or entry, and then leave the result untouched.
  return o && o->_class && o->_class->invoke && o->_class->invoke(o, n, a, c, r);
}
bool InvokeDefault(NPP, NPObject* o, const NPVariant* a, uint32_t c, NPVariant* r) {
  return o && o->_class && o->_class->invokeDefault && o->_class->invokeDefault(o, a, c, r);
}
bool Evaluate(NPP, NPObject*, NPString*, NPVariant*) { return false; }
bool GetProperty(NPP, NPObject* o, NPIdentifier n, NPVariant* r) {
  return o && o->_class && o->_class->getProperty && o->_class->getProperty(o, n, r);
}
bool SetProperty(NPP, NPObject* o, NPIdentifier n, const NPVariant* v) {
  return o && o->_class && o->_class->setProperty && o->_class->setProperty(o, n, v);
}
bool RemoveProperty(NPP, NPObject* o, NPIdentifier n) {
  return o && o->_class && o->_class->removeProperty && o->_class->removeProperty(o, n);
}
bool HasProperty(NPP, NPObject* o, NPIdentifier n) {
  return o && o->_class && o->_class->hasProperty && o->_class->hasProperty(o, n);
}
bool HasMethod(NPP, NPObject* o, NPIdentifier n) {
  return o && o->_class && o->_class->hasMethod && o->_class->hasMethod(o, n);
}
bool Enumerate(NPP, NPObject* o, NPIdentifier** ids, uint32_t* count) {
  return o && o->_class && o->_class->enumerate && o->_class->enumerate(o, ids, count);
}
bool Construct(NPP, NPObject* o, const NPVariant* a, uint32_t c, NPVariant* r) {
  return o && o->_class && o->_class->construct && o->_class->construct(o, a, c, r);
}
// The plug-in's message is dropped: page script learns of a refused call from the "f" that
// NpInvoke answers.
void SetException(NPObject*, const char*) {}

// The page's window object: the plug-in may hold it; it offers nothing.
NPClass g_windowClass = {NP_CLASS_STRUCT_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr,                 nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- Instances ----

struct Instance {
  std::string key;
  // The plug-in is given the address of this member, and its ndata points back to the Instance, so
  // an Instance must never move; the list holds them by pointer for that reason.
  NPP_t npp{};
  const NPPluginFuncs* funcs = nullptr;
  HWND page = 0;
  HWND window = 0;
  NPWindow npwin{};
  NPObject* window_object = nullptr;
  // A reference this Instance owns. Null while there is no plug-in, when the plug-in offers no
  // object, or after it refused its window.
  NPObject* scriptable = nullptr;
  std::string user_agent;
  // True from a successful newp until the plug-in refuses its window. Only in that state may the
  // plug-in's functions be called for this instance, destroy among them.
  bool alive = false;
  ~Instance() {
    // The order counts: the scriptable object goes while its instance still exists, then the
    // instance. The page's window object and the child window outlast destroy, since the plug-in
    // may still use both in there.
    if (scriptable) ReleaseObject(scriptable);
    if (alive && funcs && funcs->destroy) {
      NPSavedData* saved = nullptr;
      funcs->destroy(&npp, &saved);
    }
    if (window_object) ReleaseObject(window_object);
    if (window && IsWindow(window)) DestroyWindow(window);
  }
};

Instance* InstanceOf(NPP npp) { return npp ? static_cast<Instance*>(npp->ndata) : nullptr; }

const char* UserAgent(NPP npp) {
  Instance* i = InstanceOf(npp);
  // The text belongs to the Instance and is valid as long as it is; without an instance the
  // plug-in gets an empty text, not null.
  return i ? i->user_agent.c_str() : "";
}

NPError GetValue(NPP npp, NPNVariable variable, void* out) {
  Instance* i = InstanceOf(npp);
  if (!out) return NPERR_INVALID_PARAM;
  if (!i) return NPERR_INVALID_INSTANCE_ERROR;
  switch (variable) {
    case NPNVWindowNPObject:
      // Made on the first request and kept. The Instance holds one reference and every answer adds
      // one for the plug-in, so after the first request the count is 2.
      if (!i->window_object) i->window_object = CreateObject(npp, &g_windowClass);
      *static_cast<NPObject**>(out) = RetainObject(i->window_object);
      return i->window_object ? NPERR_NO_ERROR : NPERR_OUT_OF_MEMORY_ERROR;
    case NPNVnetscapeWindow:
      *static_cast<void**>(out) = reinterpret_cast<void*>(uintptr_t(i->page));
      return NPERR_NO_ERROR;
    case NPNVjavascriptEnabledBool:
      *static_cast<NPBool*>(out) = 1;
      return NPERR_NO_ERROR;
    default:
      return NPERR_GENERIC_ERROR;
  }
}

// Settings are accepted and ignored: a plug-in that asks for another mode is told it succeeded,
// but is still given a window.
NPError SetValue(NPP, NPPVariable, void*) { return NPERR_NO_ERROR; }
void Status(NPP, const char*) {}
void InvalidateRectFn(NPP, NPRect*) {}
void ForceRedraw(NPP) {}
void GetStringIdentifiers(const char** names, int32_t count, NPIdentifier* out) {
  // A null name yields a null identifier in its slot, so the results stay in step with the names.
  // A negative count does nothing.
  for (int32_t k = 0; names && out && k < count; ++k) out[k] = StringIdentifier(names[k]);
}
bool IdentifierIsString(NPIdentifier id) { return id && static_cast<Identifier*>(id)->is_string; }
int32_t IntFromIdentifier(NPIdentifier id) {
  auto* i = static_cast<Identifier*>(id);
  return i && !i->is_string ? i->number : INT32_MIN;
}

const NPNetscapeFuncs& BrowserFuncs() {
  static const NPNetscapeFuncs funcs = [] {
    // Zeroed first, so the functions not set below are null to the plug-in.
    NPNetscapeFuncs f{};
    f.size = sizeof f;
    f.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    f.status = Status;
    f.uagent = UserAgent;
    f.memalloc = MemAlloc;
    f.memfree = MemFree;
    f.memflush = MemFlush;
    f.getvalue = GetValue;
    f.setvalue = SetValue;
    f.invalidaterect = InvalidateRectFn;
    f.forceredraw = ForceRedraw;
    f.getstringidentifier = StringIdentifier;
    f.getstringidentifiers = GetStringIdentifiers;
    f.getintidentifier = IntIdentifier;
    f.identifierisstring = IdentifierIsString;
    f.utf8fromidentifier = Utf8FromIdentifier;
    f.intfromidentifier = IntFromIdentifier;
    f.createobject = CreateObject;
    f.retainobject = RetainObject;
    f.releaseobject = ReleaseObject;
    f.invoke = Invoke;
    f.invokeDefault = InvokeDefault;
    f.evaluate = Evaluate;
    f.getproperty = GetProperty;
    f.setproperty = SetProperty;
    f.removeproperty = RemoveProperty;
    f.hasproperty = HasProperty;
    f.hasmethod = HasMethod;
    f.releasevariantvalue = ReleaseVariantValue;
    f.setexception = SetException;
    f.enumerate = Enumerate;
    f.construct = Construct;
    return f;
  }();
  return funcs;
}

// ---- Plug-in modules: loaded once per process, by path ----

struct Module {
  HMODULE mod = 0;
  NPPluginFuncs funcs{};
  // Stays false for a module that failed to load or start. The entry is kept all the same, so the
  // failure is remembered and not tried again.
  bool ok = false;
};

std::mutex& ModuleMu() {
  static std::mutex m;
  return m;
}

// The MIME types of a module's version block include this one (case-insensitive).
bool HandlesType(const std::string& path, const std::string& type) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  if (!size) return false;
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data())) return false;
  DWORD* tr = nullptr;
  UINT len = 0;
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &len) || !tr || len < 4)
    return false;
  char sub[64];
  // The low word of the translation is the language and the high word the code page: 0x04E40409
  // gives \StringFileInfo\040904e4\MIMEType. Only the first translation in the block is looked at.
  std::snprintf(sub, sizeof sub, "\\StringFileInfo\\%04x%04x\\MIMEType", unsigned(*tr & 0xFFFF), unsigned(*tr >> 16));
  char* mime = nullptr;
  if (!VerQueryValueA(block.data(), sub, reinterpret_cast<void**>(&mime), &len) || !mime) return false;
  std::string_view rest(mime);
  while (!rest.empty()) {
    const size_t bar = rest.find('|');
    // The value is a list split by bars, and whole entries are compared. For "a/x|a/y" and the
    // type "A/Y", the first round drops "a/x|" and the second matches; in the last entry bar is
    // npos, so substr takes the rest.
    if (CompareNoCase(rest.substr(0, bar), type) == 0) return true;
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return false;
}

// The registered plug-in's path for a MIME type, in the order of the key's subkeys.
std::optional<std::string> FindPlugin(const std::string& type) {
  HKEY plugins = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPluginsKey, 0, KEY_READ, &plugins) != ERROR_SUCCESS) return std::nullopt;
  std::optional<std::string> found;
  for (DWORD index = 0; !found; ++index) {
    char name[256];
    // RegEnumKeyExA overwrites the length, so it is set afresh for every subkey.
    DWORD n = sizeof name;
    if (RegEnumKeyExA(plugins, index, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub = 0;
    // A subkey that cannot be opened is passed over, while a failed enumeration above ends the
    // search.
    if (RegOpenKeyExA(plugins, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    char path[1024] = {};
    // One byte is held back because registry text may be stored without a terminator; the zeroed
    // buffer then supplies it.
    DWORD size = sizeof path - 1, kind = 0;
    if (RegQueryValueExA(sub, "Path", nullptr, &kind, reinterpret_cast<BYTE*>(path), &size) == ERROR_SUCCESS && kind == REG_SZ &&
        *path && HandlesType(path, type))
      found = std::string(path);
    RegCloseKey(sub);
  }
  RegCloseKey(plugins);
  return found;
}

const Module* LoadPlugin(const std::string& path) {
  static std::map<std::string, std::unique_ptr<Module>> modules;
  std::lock_guard<std::mutex> g(ModuleMu());
  // The path is folded because Windows file names ignore case: two spellings of one path must not
  // initialize the module twice. The lock is held through loading, so a second thread waits for
  // the outcome.
  auto& slot = modules[FoldCase(path)];
  if (slot) return slot->ok ? slot.get() : nullptr;
  // The entry is stored before anything can fail, and each early return below leaves its ok false.
  slot = std::make_unique<Module>();
  Module& m = *slot;
  m.mod = LoadLibraryA(path.c_str());
  if (!m.mod) return nullptr;
  auto entry = reinterpret_cast<NP_GetEntryPointsFunc>(GetProcAddress(m.mod, "NP_GetEntryPoints"));
  auto init = reinterpret_cast<NP_InitializeFunc>(GetProcAddress(m.mod, "NP_Initialize"));
  if (!entry || !init) return nullptr;
  // The plug-in reads the size to learn how much of the table it may fill, so it is set before the
  // call.
  m.funcs.size = sizeof m.funcs;
  if (entry(&m.funcs) != NPERR_NO_ERROR) return nullptr;
  // The plug-in gets a copy, since it takes a writable table and the shared one is constant.
  NPNetscapeFuncs browser = BrowserFuncs();
  if (init(&browser) != NPERR_NO_ERROR) return nullptr;
  m.ok = true;
  // The entry is never removed from the map, so instances may keep a pointer to its funcs.
  return &m;
}

// ---- The plug-ins of one page window ----

struct Plugins {
  std::vector<std::unique_ptr<Instance>> instances;
};

Plugins& PluginsOf(View& v) {
  // Made on first use. The view's pointer does not show the type, so the list must be reached
  // through this function or the same cast.
  if (!v.plugins) v.plugins = std::make_shared<Plugins>();
  return *std::static_pointer_cast<Plugins>(v.plugins);
}

LRESULT CALLBACK PluginWindowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcA(h, msg, wp, lp); }

HWND NewPluginWindow(HWND page) {
  // The class is registered once for the process; a failure is remembered too, and then no plug-in
  // gets a window.
  static const bool registered = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = PluginWindowProc;
    wc.lpszClassName = kWindowClass;
    return RegisterClassA(&wc) != 0;
  }();
  if (!registered) return 0;
  // Created without a size; Place moves it over the element.
  return CreateWindowExA(0, kWindowClass, "", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0, page, 0, 0, nullptr);
}

// The element's box in the page window, found by its key.
RECT ElementBox(HWND page, const std::string& key) {
  RECT r{};
  const std::string script = "(function() { const e = document.querySelector('[data-nimbra-np=\"' + " + JsString(key) +
                             " + '\"]'); if (!e) return null; const b = e.getBoundingClientRect(); "
                             "return [b.left, b.top, b.width, b.height].map(Math.round).join(','); })()";
  auto place = EvalText(page, script);
  long x = 0, y = 0, w = 0, h = 0;
  // The page answers left, top, width and height: "10,20,300,40" becomes the corners 10,20 and
  // 310,60. If the element is gone or the script fails, the box stays empty.
  if (place && std::sscanf(place->c_str(), "%ld,%ld,%ld,%ld", &x, &y, &w, &h) == 4)
    r = RECT{LONG(x), LONG(y), LONG(x + w), LONG(y + h)};
  return r;
}

struct EmbedInfo {
  std::string key, type;
  std::vector<std::pair<std::string, std::string>> attributes;
};

std::optional<EmbedInfo> EmbedFrom(const std::vector<std::string>& a, size_t from) {
  // From index from on come the key and then name and value pairs, so what follows the key must be
  // even in number. The first test also keeps the unsigned subtraction from wrapping.
  if (a.size() < from + 1 || (a.size() - from - 1) % 2 != 0) return std::nullopt;
  EmbedInfo e{a[from], {}, {}};
  for (size_t i = from + 1; i + 1 < a.size(); i += 2) {
    e.attributes.emplace_back(a[i], a[i + 1]);
    if (CompareNoCase(a[i], "type") == 0) e.type = a[i + 1];
  }
  return e;
}

// The instance of an element: made on first use, with its attributes and its
// scriptable object. One that cannot be made
// stays an empty entry, so it is tried once.
Instance* Ensure(View& v, const EmbedInfo& e) {
  for (auto& i : PluginsOf(v).instances)
    if (i->key == e.key) return i.get();
  auto inst = std::make_unique<Instance>();
  Instance* i = inst.get();
  i->key = e.key;
  i->page = v.hwnd;
  // Set before newp, because the plug-in may ask for browser values from inside that call.
  i->npp.ndata = i;
  i->user_agent = Machine().user_agent;
  // Listed before the plug-in starts, so that a nested request for the same element finds this
  // entry and does not make another. The raw pointer stays valid when the vector grows.
  PluginsOf(v).instances.push_back(std::move(inst));
  if (e.type.empty()) return i;
  auto path = FindPlugin(e.type);
  const Module* m = path ? LoadPlugin(*path) : nullptr;
  if (!m || !m->funcs.newp) return i;
  i->funcs = &m->funcs;
  std::vector<std::string> names, values;
  for (auto& [n, val] : e.attributes) names.push_back(n), values.push_back(val);
  std::vector<char*> argn, argv;
  // The pointers are taken only once both lists are complete: a growing vector moves its strings,
  // and short ones keep their characters inside the string object.
  for (size_t k = 0; k < names.size(); ++k) argn.push_back(names[k].data()), argv.push_back(values[k].data());
  std::string type = e.type;
  if (m->funcs.newp(type.data(), &i->npp, NP_EMBED, int16_t(argn.size()), argn.data(), argv.data(), nullptr) != NPERR_NO_ERROR)
    return i;
  i->alive = true;
  if (m->funcs.getvalue) {
    NPObject* obj = nullptr;
    // The plug-in hands over a reference of its own, so it is not retained again here.
    if (m->funcs.getvalue(&i->npp, NPPVpluginScriptableNPObject, &obj) == NPERR_NO_ERROR) i->scriptable = obj;
  }
  return i;
}

// Gives a live instance its window over the element, once. Not while page
// script waits in a call (the page cannot tell the element's place then).
void Place(View& v, Instance& i) {
  // A window already made ends this at once, so repeated calls are harmless. An instance passed
  // over because of script_depth gets its window on a later HostPlugins.
  if (!i.alive || i.window || !i.funcs || !i.funcs->setwindow || v.script_depth > 0) return;
  const RECT box = ElementBox(v.hwnd, i.key);
  i.window = NewPluginWindow(v.hwnd);
  if (!i.window) return;
  SetWindowPos(i.window, HWND_TOP, box.left, box.top, box.right - box.left, box.bottom - box.top,
               SWP_NOACTIVATE | SWP_SHOWWINDOW);
  // npwin lives in the Instance, not on the stack, so that its address stays valid if the plug-in
  // keeps it.
  i.npwin.window = reinterpret_cast<void*>(uintptr_t(i.window));
  i.npwin.x = box.left;
  i.npwin.y = box.top;
  i.npwin.width = uint32_t(std::max<LONG>(0, box.right - box.left));
  i.npwin.height = uint32_t(std::max<LONG>(0, box.bottom - box.top));
  // NPRect runs top, left, bottom, right, hence height before width; it is relative to the
  // plug-in's own window.
  i.npwin.clipRect = NPRect{0, 0, uint16_t(i.npwin.height), uint16_t(i.npwin.width)};
  i.npwin.type = NPWindowTypeWindow;
  if (i.funcs->setwindow(&i.npp, &i.npwin) != NPERR_NO_ERROR) {
    // The plug-in let its instance go: nothing of it may be called again.
    i.alive = false;
    // With the object gone, NpInvoke answers later reads with "x" and fails puts and calls.
    if (i.scriptable) ReleaseObject(i.scriptable);
    i.scriptable = nullptr;
  }
}

// An argument from page script: "i<n>", "d<n>", "s<percent-encoded UTF-8>",
// "b0"/"b1", "n", "v". Strings are NPN_MemAlloc'd, as a browser's are.
NPVariant ArgumentOf(const std::string& a) {
  NPVariant v{};
  v.type = NPVariantType_Void;
  if (a.empty()) return v;
  const std::string rest = a.substr(1);
  switch (a[0]) {
    case 'i':
      v.type = NPVariantType_Int32;
      v.value.intValue = int32_t(std::strtol(rest.c_str(), nullptr, 10));
      break;
    case 'd':
      v.type = NPVariantType_Double;
      // strtod also reads the NaN and Infinity that page script sends for such numbers.
      v.value.doubleValue = std::strtod(rest.c_str(), nullptr);
      break;
    case 'b':
      v.type = NPVariantType_Bool;
      v.value.boolValue = rest == "1";
      break;
    case 'n':
      v.type = NPVariantType_Null;
      break;
    case 's': {
      auto text = PercentDecodeText(rest);
      // With a broken escape or no memory the argument stays void, and the call still goes ahead.
      if (!text) break;
      auto* chars = static_cast<char*>(MemAlloc(uint32_t(text->size() + 1)));
      if (!chars) break;
      std::memcpy(chars, text->c_str(), text->size() + 1);
      v.type = NPVariantType_String;
      // The length leaves out the terminator: "sA%20b" gives "A b" with length 3 in a block of 4
      // bytes.
      v.value.stringValue = NPString{chars, uint32_t(text->size())};
      break;
    }
    default:
      break;
  }
  return v;
}

std::string PercentEncode(std::string_view utf8) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : utf8) {
    // The output is pure ASCII, so no code page can change it on its way to the page: the UTF-8
    // bytes C3 A9 become %C3%A9.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += char(c);
    else out += '%', out += kHex[c >> 4], out += kHex[c & 15];
  }
  return out;
}

// A plug-in's answer for page script (its value released here). A text may
// name the files written for the mail it shows: the page loads them by the
// view's own addresses.
BOOL ValueResult(View& page, PLAT_HTML_RESULT* result, NPVariant& v) {
  // The answer for void and also for an object, which page script cannot receive: it sees
  // undefined.
  std::string text = "v";
  switch (v.type) {
    case NPVariantType_Null: text = "n"; break;
    case NPVariantType_Bool: text = v.value.boolValue ? "b1" : "b0"; break;
    case NPVariantType_Int32: text = "i" + std::to_string(v.value.intValue); break;
    case NPVariantType_Double: {
      char d[64];
      // 17 significant digits are enough for the page to read back exactly the same double.
      std::snprintf(d, sizeof d, "d%.17g", v.value.doubleValue);
      text = d;
      break;
    }
    case NPVariantType_String: {
      std::vector<std::string> mapped;
      // The length is passed along because a plug-in's text need not end in a zero byte.
      const std::string utf8(v.value.stringValue.UTF8Characters ? v.value.stringValue.UTF8Characters : "",
                             v.value.stringValue.UTF8Length);
      // File addresses are mapped before the encoding, which would hide them.
      text = "s" + PercentEncode(MapFileUrls(page, utf8, mapped, false));
      break;
    }
    default: break;
  }
  // Everything needed has been copied into text by now, so the plug-in's memory can go.
  ReleaseVariantValue(&v);
  PlatHtmlSetResult(result, text.c_str());
  return TRUE;
}

BOOL NpInvoke(void* ctx, LPCSTR method, int argc, LPCSTR const* argv, PLAT_HTML_RESULT* result) {
  return Guarded(FALSE, [&]() -> BOOL {
    // The context is the window handle itself, not a pointer to the view, so a call that comes
    // after the page has gone finds no view and fails.
    auto v = Find(static_cast<HWND>(reinterpret_cast<uintptr_t>(ctx)));
    if (!v || !method || argc < 1) return FALSE;
    std::vector<std::string> a(argv, argv + argc);
    const std::string op = method;
    // Index of the element's key, which follows the call's own arguments. A get has only the name
    // before it, a put the name and value, a call the name, the count and that many arguments:
    // with a count of 2 the key is at 4.
    size_t from;
    if (op == "get") from = 1;
    else if (op == "put") from = 2;
    else if (op == "call" && argc >= 2) from = 2 + size_t(std::max(0, std::atoi(a[1].c_str())));
    else return FALSE;
    // This also bounds the page's count: a from beyond the list is refused here, so the loop over
    // the arguments below stays within it.
    auto info = EmbedFrom(a, from);
    if (!info) return FALSE;
    // Above zero, page script is waiting for this answer and Place must not question the page. The
    // guard below lowers it again on every return and on an exception.
    ++v->script_depth;
    struct Depth {
      View& v;
      ~Depth() { --v.script_depth; }
    } depth{*v};
    // Page script may reach an element before HostPlugins has seen it; the plug-in is then started
    // here and gets its window later.
    Instance* i = Ensure(*v, *info);
    NPObject* obj = i->scriptable;
    if (!obj) return op == "get" ? (PlatHtmlSetResult(result, "x"), TRUE) : FALSE;
    NPIdentifier id = StringIdentifier(AnsiToUtf8(a[0]).c_str());
    NPVariant r{};
    r.type = NPVariantType_Void;
    if (op == "get") {
      // A name that is both a property and a method is answered as a property.
      if (HasProperty(&i->npp, obj, id)) {
        if (!GetProperty(&i->npp, obj, id, &r)) return FALSE;
        return ValueResult(*v, result, r);
      }
      // For "m" the page script makes a function that comes back here with "call"; "x" reads as
      // undefined.
      PlatHtmlSetResult(result, HasMethod(&i->npp, obj, id) ? "m" : "x");
      return TRUE;
    }
    if (op == "put") {
      NPVariant value = ArgumentOf(a[1]);
      const bool ok = SetProperty(&i->npp, obj, id, &value);
      // The value was only lent to the plug-in, which must copy or retain what it wants to keep.
      ReleaseVariantValue(&value);
      if (!ok) return FALSE;
      PlatHtmlSetResult(result, "v");
      return TRUE;
    }
    std::vector<NPVariant> args;
    for (size_t k = 2; k < from; ++k) args.push_back(ArgumentOf(a[k]));
    const bool ok = Invoke(&i->npp, obj, id, args.data(), uint32_t(args.size()), &r);
    // A text argument may be a password: the page window's copy is wiped.
    for (auto& arg : args) {
      // Has to come before the release, which frees the characters and clears the variant.
      if (arg.type == NPVariantType_String)
        Wipe(const_cast<char*>(arg.value.stringValue.UTF8Characters), arg.value.stringValue.UTF8Length);
      ReleaseVariantValue(&arg);
    }
    if (!ok) {
      // A plug-in may have filled the result before it refused.
      ReleaseVariantValue(&r);
      PlatHtmlSetResult(result, "f");  // the plug-in refused: page script sees an exception
      return TRUE;
    }
    return ValueResult(*v, result, r);
  });
}

}  // namespace

void AddPluginObject(View& v) {
  std::lock_guard<std::mutex> g(v.m);
  // The name must match the one the page script calls by. The handle travels as the context and is
  // looked up again on each call, so the entry does not keep the view alive.
  v.objects.push_back(NativeObject{"__nimbraNp", NpInvoke, reinterpret_cast<void*>(uintptr_t(v.hwnd)), kPluginScript});
}

void HostPlugins(HWND page) {
  GuardedVoid([&] {
    auto v = Find(page);
    if (!v || !v->page) return;
    // Every embed element with a type gets its key; its attributes are read.
    const std::string script =
        "(function() { const out = []; let n = document.querySelectorAll('[data-nimbra-np]').length;"
        " for (const e of document.querySelectorAll('embed[type]')) {"
        "  let k = e.getAttribute('data-nimbra-np'); if (!k) { k = String(++n); e.setAttribute('data-nimbra-np', k); }"
        "  const f = [k];"
        "  for (const a of Array.from(e.attributes)) if (a.name !== 'data-nimbra-np') f.push(a.name, a.value);"
        "  out.push(f.map(encodeURIComponent).join('&')); }"
        " return out.join('\\n'); })()";
    auto listing = EvalText(page, script);
    if (!listing || listing->empty()) return;
    size_t pos = 0;
    // The last line sets pos to size + 1, which ends the loop.
    while (pos <= listing->size()) {
      const size_t nl = listing->find('\n', pos);
      const std::string line = listing->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? listing->size() + 1 : nl + 1;
      std::vector<std::string> fields;
      // The page encodes each field, so a bare & or line break can only be a separator:
      // "1&type&a%2Fb" gives "1", "type" and "a/b".
      for (size_t f = 0;;) {
        const size_t amp = line.find('&', f);
        auto dec = PercentDecodeText(line.substr(f, amp == std::string::npos ? std::string::npos : amp - f));
        // A field that cannot be decoded stays as an empty text, since dropping it would shift the
        // name and value pairs after it.
        fields.push_back(dec ? Utf8ToAnsi(*dec) : std::string());
        if (amp == std::string::npos) break;
        f = amp + 1;
      }
      // Elements met before are found again by their key, so this function may run repeatedly: it
      // starts what is new and places what page script started earlier.
      if (auto info = EmbedFrom(fields, 0)) Place(*v, *Ensure(*v, *info));
    }
  });
}

void ReleasePlugins(View& v) {
  GuardedVoid([&] {
    if (!v.plugins) return;
    auto plugins = std::static_pointer_cast<Plugins>(v.plugins);
    // The view lets go of the list before the instances are destroyed, so a plug-in that calls
    // back during its destroy does not find a list half taken down.
    v.plugins.reset();
    plugins->instances.clear();  // destroyed on the page window's thread
  });
}

}  // namespace plat::html
