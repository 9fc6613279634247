/* In-process COM servers: class objects from the library named under
 * HKCR\CLSID\{clsid}\InprocServer32, ProgIDs, late-bound calls by name and
 * dispid, property bags, object safety, the registrar script of a server's
 * registration and its type-library keys. The control interfaces are the
 * subset this system's controls and page window use, in our own slot order. */
#pragma once
#include <plat/com.h>

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPID_PROPERTYPUT (-3)
#define DISPID_UNKNOWN (-1)
#define DISP_E_EXCEPTION ((HRESULT)0x80020009)
#define DISP_E_UNKNOWNNAME ((HRESULT)0x80020006)
#define DISP_E_PARAMNOTOPTIONAL ((HRESULT)0x8002000F)
#define VT_BOOL 11
#define VT_INT 22
#define CO_E_DLLNOTFOUND ((HRESULT)0x800401F8)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9)
#define SELFREG_E_CLASS ((HRESULT)0x80040201)
#define SELFREG_E_TYPELIB ((HRESULT)0x80040200)
#define INTERFACESAFE_FOR_UNTRUSTED_CALLER 0x1
#define INTERFACESAFE_FOR_UNTRUSTED_DATA 0x2
#define OLEIVERB_INPLACEACTIVATE (-5)

#ifdef __cplusplus
struct DISPPARAMS {
  VARIANTARG* rgvarg; /* in reverse order, as IDispatch passes them */
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

#include <plat/guard.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

PLAT_CXX extern const IID IID_IClassFactory;
PLAT_CXX extern const IID IID_IPropertyBag;
PLAT_CXX extern const IID IID_IPersistPropertyBag;
PLAT_CXX extern const IID IID_IObjectSafety;
PLAT_CXX extern const IID IID_IOleObject;
PLAT_CXX extern const IID IID_IOleClientSite;
PLAT_CXX extern const IID IID_IOleContainer;
PLAT_CXX extern const IID IID_IHTMLDocument2;
PLAT_CXX extern const IID IID_IHTMLElement;
PLAT_CXX extern const IID IID_IHTMLElementCollection;
PLAT_CXX extern const IID IID_IHTMLTable;

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

struct IErrorLog;
struct IPropertyBag : IUnknown {
  virtual HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) = 0;
  virtual HRESULT Write(LPCOLESTR name, VARIANT* value) = 0;
};

struct IPersistPropertyBag : IUnknown {
  virtual HRESULT GetClassID(CLSID* out) = 0;
  virtual HRESULT InitNew() = 0;
  virtual HRESULT Load(IPropertyBag* bag, IErrorLog* log) = 0;
  virtual HRESULT Save(IPropertyBag* bag, BOOL clear_dirty, BOOL save_all) = 0;
};

struct IObjectSafety : IUnknown {
  virtual HRESULT GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) = 0;
  virtual HRESULT SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) = 0;
};

/* The host page's document model, as far as a control reaches it. */
struct IHTMLElementCollection : IDispatch {
  virtual HRESULT item(VARIANT name, VARIANT index, IDispatch** out) = 0;
};
struct IHTMLDocument2 : IDispatch {
  virtual HRESULT get_all(IHTMLElementCollection** out) = 0;
  virtual HRESULT get_charset(BSTR* out) = 0;
};
struct IHTMLElement : IDispatch {
  virtual HRESULT insertAdjacentHTML(BSTR where, BSTR html) = 0;
};
struct IHTMLTable : IDispatch {
  virtual HRESULT deleteRow(LONG index) = 0;
};

struct IOleContainer : IUnknown {};
struct IOleClientSite : IUnknown {
  virtual HRESULT GetContainer(IOleContainer** out) = 0;
};
/* A control's embedding: its site, its window (created as a child of the
 * host's window by the in-place activation verb) and its close. */
struct IOleObject : IUnknown {
  virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
  virtual HRESULT GetClientSite(IOleClientSite** out) = 0;
  virtual HRESULT DoVerb(LONG verb, IOleClientSite* site, HWND parent, LONG x, LONG y, LONG cx, LONG cy) = 0;
  virtual HRESULT GetWindow(HWND* out) = 0;
  virtual HRESULT Close(DWORD save) = 0;
};

namespace plat::com {

/* Base of an object with one plain (not IDispatch) interface. */
template <class I>
class UnknownObject : public I {
 public:
  explicit UnknownObject(const IID& iid) : iid_(iid) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == iid_ || iid == IID_IUnknown) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~UnknownObject() = default;

 private:
  IID iid_;
  std::atomic<ULONG> refs_{1};
};

/* Late-bound members of an object: names (compared without regard to case)
 * with their dispids; a property's get and put, a method's call. Arguments
 * come in call order, already without IDispatch's reversal. */
struct DispMember {
  std::u16string name;
  DISPID id = 0;
  std::function<HRESULT(VARIANT* result)> get;               /* property get */
  std::function<HRESULT(const VARIANT& value)> put;          /* property put */
  std::function<HRESULT(std::vector<VARIANT>& args, VARIANT* result)> call; /* method */
  UINT argc = 0; /* a method's argument count */
};
class PLAT_CXX DispatchTable {
 public:
  void Add(DispMember m) { members_.push_back(std::move(m)); }
  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) const;
  HRESULT Invoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) const;
  const DispMember* ById(DISPID id) const;
  const DispMember* ByName(std::u16string_view name) const;

 private:
  std::vector<DispMember> members_;
};

/* Coercions an IDispatch member makes of its arguments. */
PLAT_CXX HRESULT VariantToInt(const VARIANT& v, LONG* out);
/* A new BSTR of the value as text (numbers in decimal). */
PLAT_CXX HRESULT VariantToBstr(const VARIANT& v, BSTR* out);

/* A property bag in memory: names compared without regard to case, values
 * kept as text, read back as BSTR. */
class PLAT_CXX MemoryPropertyBag : public UnknownObject<IPropertyBag> {
 public:
  MemoryPropertyBag() : UnknownObject<IPropertyBag>(IID_IPropertyBag) {}
  void Set(std::u16string name, std::u16string value);
  HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) override;
  HRESULT Write(LPCOLESTR name, VARIANT* value) override;
  std::vector<std::u16string> reads; /* names asked for, in order */

 private:
  std::vector<std::pair<std::u16string, std::u16string>> values_;
};

/* ---- Registration of an in-process server ----
 * The registrar script: hives (HKCR, HKLM, HKCU), keys with optional default
 * value ("= s 'text'"), values ("val Name = s 'text'" or "= d 'n'"),
 * nested blocks, and the flags ForceRemove (the key is deleted whole before
 * it is written, and goes on removal), NoRemove (kept on removal, its
 * children are visited) and Delete. Keys named without a flag are removed on
 * removal. %NAME% is replaced from the map. Returns S_OK or the first
 * failure (E_ACCESSDENIED where the registry refused; DISP_E_EXCEPTION for a
 * malformed script). */
PLAT_CXX HRESULT RunRegistrarScript(std::string_view script, const std::map<std::string, std::string>& vars, bool do_register);

struct TypeLibInterface {
  IID iid;
  std::string name;
};
struct TypeLibInfo {
  GUID libid;
  WORD major = 1, minor = 0;
  std::string help;   /* the library's help string */
  std::string path;   /* Windows path of the module holding it */
  std::vector<TypeLibInterface> interfaces; /* dual interfaces */
};
/* HKCR\TypeLib\{libid}\<major.minor> and HKCR\Interface\{iid} for each
 * interface (through the automation marshaler). */
PLAT_CXX HRESULT RegisterTypeLibrary(const TypeLibInfo& info);
PLAT_CXX HRESULT UnregisterTypeLibrary(const TypeLibInfo& info);

/* A server module's live objects (its class objects among them) and
 * LockServer locks: it may be unloaded when both are zero. */
struct ServerCounts {
  std::atomic<long>& objects;
  std::atomic<long>& locks;
  HRESULT CanUnloadNow() const { return objects.load() == 0 && locks.load() == 0 ? S_OK : S_FALSE; }
};

/* The class object of class T (made with new T(), one reference), counted
 * in the module's counts; no aggregation. */
template <class T>
class ClassFactory : public UnknownObject<IClassFactory> {
 public:
  explicit ClassFactory(ServerCounts counts) : UnknownObject(IID_IClassFactory), counts_(counts) { ++counts_.objects; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return plat::Guarded(E_OUTOFMEMORY, [&] {
      auto* object = new T();
      HRESULT hr = object->QueryInterface(iid, out);
      object->Release();
      return hr;
    });
  }
  HRESULT LockServer(BOOL lock) override {
    lock ? ++counts_.locks : --counts_.locks;
    return S_OK;
  }

 protected:
  ~ClassFactory() override { --counts_.objects; }

 private:
  ServerCounts counts_;
};

/* DllGetClassObject of a module serving the one class T under served. */
template <class T>
HRESULT GetClassObject(const CLSID& served, ServerCounts counts, const CLSID* clsid, const IID* iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!clsid || !iid) return E_INVALIDARG;
  if (*clsid != served) return CLASS_E_CLASSNOTAVAILABLE;
  return plat::Guarded(E_OUTOFMEMORY, [&] {
    auto* factory = new ClassFactory<T>(counts);
    HRESULT hr = factory->QueryInterface(*iid, out);
    factory->Release();
    return hr;
  });
}

/* DllRegisterServer's work: the registrar script, then the type library.
 * E_ACCESSDENIED comes back as it is, any other failure as SELFREG_E_CLASS or
 * SELFREG_E_TYPELIB (what a registering setup program tells apart). */
PLAT_CXX HRESULT RegisterServer(std::string_view script, const std::map<std::string, std::string>& vars,
                                const TypeLibInfo& typelib);
/* DllUnregisterServer's: both removals are tried; the script's failure first. */
PLAT_CXX HRESULT UnregisterServer(std::string_view script, const std::map<std::string, std::string>& vars,
                                  const TypeLibInfo& typelib);
/* The file of the module that holds address (a server's own registration
 * names it as %MODULE%). */
PLAT_CXX std::string ModuleFileOf(const void* address);

}  // namespace plat::com
#endif

PLAT_BEGIN
/* The class object of an in-process server (CLSCTX_INPROC_SERVER). */
PLAT_API HRESULT CoGetClassObject(const CLSID* clsid, DWORD context, void* reserved, const IID* iid, void** out);
/* The class of a ProgID, through its CurVer when it has one. */
PLAT_API HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* out);
/* Unloads the in-process servers whose DllCanUnloadNow answers S_OK. */
PLAT_API void CoFreeUnusedLibraries(void);
PLAT_END
