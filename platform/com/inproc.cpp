// In-process servers: class objects from InprocServer32 libraries, ProgIDs,
// late-bound calls, property bags.
#include <plat/com_inproc.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/text.h>

#include <algorithm>
#include <mutex>

#include "plat/winpath.h"

namespace plat::com {
namespace {

// Folds only A to Z, so names that differ in the case of an accented or non-Latin letter count as
// different names. DispatchTable and MemoryPropertyBag both compare through this.
std::u16string Fold(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return r;
}

// The default value of HKCR\<sub> as code-page text.
std::optional<std::string> ClassesDefault(const std::string& sub) {
  HKEY k = 0;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, sub.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  char buf[1024];
  // One byte is held back for the terminator: a value that fills all 1023 bytes still gets its
  // zero at buf[1023].
  DWORD size = sizeof buf - 1, type = 0;
  LONG rc = RegQueryValueExA(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  buf[std::min<DWORD>(size, sizeof buf - 1)] = 0;
  // Copying up to the first zero drops a terminator that the registry counted in size.
  return std::string(buf);
}

// Loaded server libraries, each loaded once while its objects live, known
// by the file a class's path leads to: the same path on another machine root
// (a test's next machine) is another library, as a changed registration is.
std::string ServerKey(const std::string& path) {
  // A path with no host form is keyed by its case-folded text, so spellings that differ only in
  // case still share one entry.
  auto host = HostPath(path);
  return host ? host->string() : FoldCase(path);
}

// A zero mod means not loaded yet. A null can_unload means the library has no DllCanUnloadNow, and
// CoFreeUnusedLibraries then keeps it loaded.
struct Server {
  HMODULE mod = 0;
  HRESULT(*can_unload)() = nullptr;
};
// Guards the map that Servers() returns; take it before each lookup, insert or erase.
std::mutex g_servers_mu;
std::map<std::string, Server>& Servers() {
  static std::map<std::string, Server> m;
  return m;
}

}  // namespace

// The pointer goes into members_, so a later Add may invalidate it. With duplicate ids the member
// added first wins.
const DispMember* DispatchTable::ById(DISPID id) const {
  for (auto& m : members_)
    if (m.id == id) return &m;
  return nullptr;
}

const DispMember* DispatchTable::ByName(std::u16string_view name) const {
  const auto want = Fold(name);
  for (auto& m : members_)
    if (Fold(m.name) == want) return &m;
  return nullptr;
}

HRESULT DispatchTable::GetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) const {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  // Only the member's own name; named arguments are not offered.
  const DispMember* m = names[0] ? ByName(names[0]) : nullptr;
  ids[0] = m ? m->id : DISPID_UNKNOWN;
  // Names after the first would be named arguments. Asking for any makes the call fail, even
  // though ids[0] already holds the dispid of a member that was found.
  for (UINT i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  if (!m || count > 1) return DISP_E_UNKNOWNNAME;
  return S_OK;
}

// Tries put, then get, then call. A caller that sends METHOD and PROPERTYGET together (0x3)
// reaches the getter if the member has one and otherwise falls through to the method.
HRESULT DispatchTable::Invoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) const {
  const DispMember* m = ById(id);
  if (!m) return DISP_E_MEMBERNOTFOUND;
  const UINT n = params ? params->cArgs : 0;
  if (n && !params->rgvarg) return E_INVALIDARG;
  if (flags & DISPATCH_PROPERTYPUT) {
    if (!m->put) return DISP_E_MEMBERNOTFOUND;
    if (n != 1) return DISP_E_BADPARAMCOUNT;
    return m->put(params->rgvarg[0]);
  }
  if ((flags & DISPATCH_PROPERTYGET) && m->get) {
    if (n != 0) return DISP_E_BADPARAMCOUNT;
    // Gives the getter somewhere to write when the caller wants no result. Clearing it then frees
    // what the getter returned; when result was given, tmp is still empty and the clear does
    // nothing.
    VARIANT tmp;
    VariantInit(&tmp);
    HRESULT hr = m->get(result ? result : &tmp);
    VariantClear(&tmp);
    return hr;
  }
  if ((flags & DISPATCH_METHOD) && m->call) {
    // For a method with argc 2, one argument gives DISP_E_PARAMNOTOPTIONAL and three give
    // DISP_E_BADPARAMCOUNT.
    if (n != m->argc) return n < m->argc ? DISP_E_PARAMNOTOPTIONAL : DISP_E_BADPARAMCOUNT;
    // These are shallow copies: strings and arrays inside them still belong to the caller, so they
    // are not cleared here and a method must not free them.
    std::vector<VARIANT> args(params ? params->rgvarg : nullptr, params ? params->rgvarg + n : nullptr);
    // A call f(1, 2, 3) arrives in rgvarg as 3, 2, 1.
    std::reverse(args.begin(), args.end());
    VARIANT tmp;
    VariantInit(&tmp);
    HRESULT hr = m->call(args, result ? result : &tmp);
    VariantClear(&tmp);
    return hr;
  }
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT VariantToInt(const VARIANT& v, LONG* out) {
  if (!out) return E_POINTER;
  switch (v.vt) {
    case VT_I4:
    case VT_INT: *out = v.lVal; return S_OK;
    // Only the low 16 bits carry the boolean, so the cast ignores the rest of lVal. Any nonzero
    // value, such as 0xFFFF, becomes 1.
    case VT_BOOL: *out = (int16_t)v.lVal ? 1 : 0; return S_OK;
    case VT_BSTR: {
      std::string t = Utf16ToAnsi(v.bstrVal ? std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal)) : u"");
      if (t.empty()) return DISP_E_TYPEMISMATCH;
      char* end = nullptr;
      long n = std::strtol(t.c_str(), &end, 10);
      // The whole text must be used up: "12" and " 12" give 12, while "12x" and "12 " are refused.
      if (*end) return DISP_E_TYPEMISMATCH;
      *out = (LONG)n;
      return S_OK;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

// The caller owns the new string and frees it with SysFreeString. Empty, null and a null BSTR all
// become an empty string, never a null pointer, which lets the last line read null as a failed
// allocation.
HRESULT VariantToBstr(const VARIANT& v, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  switch (v.vt) {
    case VT_BSTR:
      *out = v.bstrVal ? SysAllocStringLen(v.bstrVal, SysStringLen(v.bstrVal)) : SysAllocString(u"");
      break;
    case VT_EMPTY:
    case VT_NULL: *out = SysAllocString(u""); break;
    case VT_I4:
    case VT_INT: {
      auto t = AnsiToUtf16(std::to_string(v.lVal));
      *out = SysAllocStringLen(t.data(), (UINT)t.size());
      break;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
  return *out ? S_OK : E_OUTOFMEMORY;
}

void MemoryPropertyBag::Set(std::u16string name, std::u16string value) {
  // A match replaces the value but keeps the position and the spelling of the name first stored.
  for (auto& [n, v] : values_)
    if (Fold(n) == Fold(name)) {
      v = std::move(value);
      return;
    }
  values_.emplace_back(std::move(name), std::move(value));
}

HRESULT MemoryPropertyBag::Read(LPCOLESTR name, VARIANT* value, IErrorLog*) {
  if (!name || !value) return E_POINTER;
  // Recorded before the search, so names the bag lacks are listed too.
  reads.emplace_back(name);
  for (auto& [n, v] : values_)
    if (Fold(n) == Fold(name)) {
      // The old content is released first, so the caller must pass an initialised VARIANT.
      VariantClear(value);
      value->vt = VT_BSTR;
      value->bstrVal = SysAllocStringLen(v.data(), (UINT)v.size());
      return value->bstrVal ? S_OK : E_OUTOFMEMORY;
    }
  return E_INVALIDARG;  // the bag has no such value
}

HRESULT MemoryPropertyBag::Write(LPCOLESTR name, VARIANT* value) {
  if (!name || !value) return E_POINTER;
  BSTR text = nullptr;
  // The value is stored as text: a VT_I4 of 5 reads back as the BSTR "5". A type that
  // VariantToBstr refuses leaves the bag unchanged.
  HRESULT hr = VariantToBstr(*value, &text);
  if (FAILED(hr)) return hr;
  Set(name, std::u16string(text, SysStringLen(text)));
  SysFreeString(text);
  return S_OK;
}

}  // namespace plat::com

using namespace plat;
using namespace plat::com;

// The extern declarations in the header give these constants external linkage; a namespace-scope
// const would otherwise be local to its file.
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IPropertyBag = {0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
const IID IID_IPersistPropertyBag = {0x37D84F60, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
const IID IID_IObjectSafety = {0xCB5BDC81, 0x93C1, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
const IID IID_IOleObject = {0x00000112, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleClientSite = {0x00000118, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleContainer = {0x0000011B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IHTMLDocument2 = {0x332C4425, 0x26CB, 0x11D0, {0xB4, 0x83, 0x00, 0xC0, 0x4F, 0xD9, 0x01, 0x19}};
const IID IID_IHTMLElement = {0x3050F1FF, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};
const IID IID_IHTMLElementCollection = {0x3050F21F, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};
const IID IID_IHTMLTable = {0x3050F21E, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};

PLAT_API HRESULT CoGetClassObject(const CLSID* clsid, DWORD context, void*, const IID* iid, void** out) {
  if (out) *out = nullptr;
  if (!clsid || !iid || !out) return E_INVALIDARG;
  // CLSCTX_ALL (0x17) contains the in-process bit 0x1 and passes; CLSCTX_LOCAL_SERVER (0x4) alone
  // does not.
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  return Guarded(E_UNEXPECTED, [&]() -> HRESULT {
    auto path = ClassesDefault("CLSID\\" + GuidText(*clsid) + "\\InprocServer32");
    if (!path || path->empty()) return REGDB_E_CLASSNOTREG;
    const std::string key = ServerKey(*path);
    Server s;
    {
      std::lock_guard<std::mutex> g(g_servers_mu);
      auto it = Servers().find(key);
      if (it != Servers().end()) s = it->second;
    }
    // The load runs without the mutex, so library code that runs during it can call back into this
    // function without deadlocking.
    if (!s.mod) {
      s.mod = LoadLibraryExA(path->c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH);
      if (!s.mod) return CO_E_DLLNOTFOUND;
      s.can_unload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(s.mod, "DllCanUnloadNow"));
      std::lock_guard<std::mutex> g(g_servers_mu);
      // emplace leaves an existing entry alone. The thread that comes second gives back its own
      // load reference and uses the stored entry, so the table holds one reference per library.
      auto [it, fresh] = Servers().emplace(key, s);
      if (!fresh) {  // another thread loaded it meanwhile
        FreeLibrary(s.mod);
        s = it->second;
      }
    }
    auto get = reinterpret_cast<HRESULT (*)(const CLSID*, const IID*, void**)>(GetProcAddress(s.mod, "DllGetClassObject"));
    if (!get) return CO_E_ERRORINDLL;
    return get(clsid, iid, out);
  });
}

PLAT_API HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* out) {
  if (!progid || !out) return E_INVALIDARG;
  return Guarded(E_UNEXPECTED, [&]() -> HRESULT {
    std::string name = Utf16ToAnsi(progid);
    if (name.empty()) return CO_E_CLASSSTRING;
    // CurVer is followed one step only: if Demo.Control names Demo.Control.2 there, the CLSID is
    // read from Demo.Control.2.
    if (auto cur = ClassesDefault(name + "\\CurVer"); cur && !cur->empty()) name = *cur;
    auto text = ClassesDefault(name + "\\CLSID");
    auto g = text ? ParseGuid(*text) : std::nullopt;
    if (!g) return CO_E_CLASSSTRING;
    *out = *g;
    return S_OK;
  });
}

PLAT_API void CoFreeUnusedLibraries(void) {
  GuardedVoid([&] {
    std::vector<HMODULE> gone;
    {
      std::lock_guard<std::mutex> g(g_servers_mu);
      for (auto it = Servers().begin(); it != Servers().end();) {
        // Called with g_servers_mu held, so a library's DllCanUnloadNow must not call
        // CoGetClassObject or CoFreeUnusedLibraries: the mutex is not recursive.
        if (it->second.can_unload && it->second.can_unload() == S_OK) {
          gone.push_back(it->second.mod);
          it = Servers().erase(it);
        } else {
          ++it;
        }
      }
    }
    // Freed after the lock is released, since unloading can run library code. The entries are
    // already erased, so later lookups do not find these handles.
    for (HMODULE m : gone) FreeLibrary(m);
  });
}
