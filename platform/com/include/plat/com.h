/* The small part of COM the system uses: class and interface ids, BSTR,
 * byte SAFEARRAYs and VARIANTs, apartments, and local servers started on
 * demand as separate processes (with the elevation moniker). A local server
 * is reached over a socket pair and checks its caller with SO_PEERCRED. */
#pragma once
#include <plat/base.h>

typedef struct _GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
} GUID, CLSID, IID;
typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* BSTR;
typedef uint16_t VARTYPE;
typedef LONG DISPID;
typedef uint16_t VARIANT_BOOL;

#ifdef __cplusplus
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
static_assert(sizeof(GUID) == 16, "GUID");
#endif

#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3)
#define CO_E_SERVER_EXEC_FAILURE ((HRESULT)0x80080005)
#define CO_E_ELEVATION_DISABLED ((HRESULT)0x80080017)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define MK_E_SYNTAX ((HRESULT)0x800401E4)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106)
#define RPC_E_DISCONNECTED ((HRESULT)0x80010108)
#define RPC_E_WRONG_THREAD ((HRESULT)0x8001010E)
#define RPC_E_INVALID_DATA ((HRESULT)0x8001010F)
#define RPC_E_SERVERFAULT ((HRESULT)0x80010105)
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005)
#define DISP_E_BADPARAMCOUNT ((HRESULT)0x8002000E)
#define DISP_E_MEMBERNOTFOUND ((HRESULT)0x80020003)
#define DISP_E_ARRAYISLOCKED ((HRESULT)0x8002000D)
#define DISP_E_BADINDEX ((HRESULT)0x8002000B)
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007A)

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_ALL 0x17
#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2

/* Bind options as the elevation moniker takes them. The remote-server field
 * is never used here (remote activation does not exist), so it stays a 32-bit
 * slot and the record keeps its 36-byte size. */
typedef struct tagBIND_OPTS3 {
  DWORD cbStruct;
  DWORD grfFlags;
  DWORD grfMode;
  DWORD dwTickCountDeadline;
  DWORD dwTrackFlags;
  DWORD dwClassContext;
  LCID locale;
  DWORD pServerInfo; /* must be 0 */
  HWND hwnd;
} BIND_OPTS3, BIND_OPTS;
#ifdef __cplusplus
static_assert(sizeof(BIND_OPTS3) == 36, "BIND_OPTS3");
#endif

/* VARIANT types used here. */
#define VT_EMPTY 0
#define VT_NULL 1
#define VT_I4 3
#define VT_BSTR 8
#define VT_UI1 17
#define VT_ARRAY 0x2000

typedef struct tagSAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
} SAFEARRAYBOUND;

typedef struct tagSAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY;

typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    BYTE bVal;
    LONGLONG llVal;
    BSTR bstrVal;
    SAFEARRAY* parray;
    void* byref;
  };
} VARIANT, VARIANTARG;

/* BSTR: length-prefixed UTF-16, zero-terminated. Freeing wipes the text
 * (passwords cross the broker as BSTRs). */
PLAT_API BSTR SysAllocString(LPCOLESTR s);
PLAT_API BSTR SysAllocStringLen(LPCOLESTR s, UINT len);
PLAT_API BSTR SysAllocStringByteLen(LPCSTR s, UINT bytes);
PLAT_API void SysFreeString(BSTR s);
PLAT_API UINT SysStringLen(BSTR s);
PLAT_API UINT SysStringByteLen(BSTR s);

/* One-dimensional arrays (byte arrays are the only element type used). */
PLAT_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
PLAT_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG elements);
PLAT_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
PLAT_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
PLAT_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
PLAT_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* lbound);
PLAT_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* ubound);
PLAT_API UINT SafeArrayGetDim(SAFEARRAY* psa);
PLAT_API UINT SafeArrayGetElemsize(SAFEARRAY* psa);

PLAT_API void VariantInit(VARIANTARG* v);
PLAT_API HRESULT VariantClear(VARIANTARG* v);

/* Ids. */
PLAT_API int StringFromGUID2(const GUID* guid, LPOLESTR out, int size);
PLAT_API HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out);
PLAT_API HRESULT IIDFromString(LPCOLESTR text, IID* out);
PLAT_API BOOL IsEqualGUID(const GUID* a, const GUID* b);

/* Apartments: per thread, counted; a thread keeps the model it started with. */
PLAT_API HRESULT CoInitialize(LPVOID reserved);
PLAT_API HRESULT CoInitializeEx(LPVOID reserved, DWORD model);
PLAT_API void CoUninitialize(void);

/* Activation. Only local servers exist. */
PLAT_API HRESULT CoCreateInstance(const CLSID* clsid, void* outer, DWORD context, const IID* iid, void** out);
/* Accepts the moniker "Elevation:Administrator!new:{clsid}" (and "new:{clsid}"). */
PLAT_API HRESULT CoGetObject(LPCWSTR name, BIND_OPTS* opts, const IID* iid, void** out);

#ifdef __cplusplus
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

struct ITypeInfo;
struct DISPPARAMS;
struct EXCEPINFO;

/* Interfaces are plain abstract structs without destructors, so the vtable
 * holds the methods only, in declaration order. */
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excep, UINT* argerr) = 0;
};

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

PLAT_CXX extern const IID IID_IUnknown;
PLAT_CXX extern const IID IID_IDispatch;

namespace plat::com {

/* "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case. */
PLAT_CXX std::string GuidText(const GUID& g);
PLAT_CXX std::optional<GUID> ParseGuid(std::string_view text);

/* ---- Class registry: <machine root>/com/classes/{CLSID}.ini ----
 *   server=<host path of the program>
 *   runas=caller | high     integrity of a server created without the moniker
 * The program is started with the argument vector {server, "-Embedding"}. */
struct ClassEntry {
  std::filesystem::path server;
  bool run_high = false;
  bool surrogate = false;  // the platform's surrogate, serving an in-process class
};
PLAT_CXX bool RegisterLocalServer(const CLSID& clsid, const std::filesystem::path& server, bool run_high = false);
PLAT_CXX bool UnregisterLocalServer(const CLSID& clsid);
PLAT_CXX std::optional<ClassEntry> LookupClass(const CLSID& clsid);

/* ---- Elevation of an in-process class through the surrogate ----
 * The elevation moniker also creates an in-process class whose HKCR\CLSID key
 * holds Elevation\Enabled = 1 and LocalizedString and whose AppID holds
 * DllSurrogate "": the surrogate program (plat_dllhost, beside the platform's
 * libraries or in ../bin) loads InprocServer32 at high integrity and serves the
 * object over the same wire; the library registers its interface's proxy and
 * stub when it loads. Without those keys the class is not elevated. */
PLAT_CXX std::optional<ClassEntry> LookupElevatedInprocClass(const CLSID& clsid);
/* True in the surrogate process: its object's one caller is the process that
 * created it (the socket's peer), never a page. */
PLAT_CXX bool InSurrogate();
PLAT_CXX void SetInSurrogate();
/* The surrogate's main: "-Embedding --com-fd=N --surrogate={clsid}". */
PLAT_CXX int ServeSurrogate(int argc, char** argv);

/* ---- Wire values: what crosses between proxy and server ---- */
struct PLAT_CXX WireValue {
  enum Kind : uint8_t { kEmpty = 0, kI4 = 1, kBstr = 2, kNullBstr = 3, kBytes = 4 };
  Kind kind = kEmpty;
  int32_t i4 = 0;
  std::u16string str;
  std::vector<uint8_t> bytes;
  WireValue() = default;
  WireValue(const WireValue&) = default;
  WireValue(WireValue&&) = default;
  WireValue& operator=(const WireValue&) = default;
  WireValue& operator=(WireValue&&) = default;
  ~WireValue();  // wipes the text and bytes
};
using Frame = std::vector<WireValue>;

PLAT_CXX HRESULT VariantToWire(const VARIANT& v, WireValue& w);
PLAT_CXX HRESULT WireToVariant(const WireValue& w, VARIANT* v);
PLAT_CXX BSTR WireToBstr(const WireValue& w);  // kBstr/kNullBstr only
PLAT_CXX void BstrToWire(BSTR s, WireValue& w);

/* ---- Client side: a connection to one server object ---- */
class PLAT_CXX Connection {
 public:
  virtual ~Connection() = default;
  virtual HRESULT Call(uint32_t method, const Frame& in, Frame& out) = 0;
  virtual void Disconnect() = 0;
};

/* Marshalling of one proxy argument by its C++ type. */
namespace marshal {
inline HRESULT In(Frame& f, LONG v) {
  f.emplace_back().kind = WireValue::kI4;
  f.back().i4 = v;
  return S_OK;
}
inline HRESULT In(Frame& f, BSTR s) {
  BstrToWire(s, f.emplace_back());
  return S_OK;
}
inline HRESULT In(Frame& f, VARIANT v) { return VariantToWire(v, f.emplace_back()); }
inline HRESULT In(Frame& f, LONG*) { f.emplace_back(); return S_OK; }
inline HRESULT In(Frame& f, BSTR*) { f.emplace_back(); return S_OK; }
inline HRESULT In(Frame& f, VARIANT*) { f.emplace_back(); return S_OK; }
inline HRESULT Out(const WireValue&, LONG) { return S_OK; }
inline HRESULT Out(const WireValue&, BSTR) { return S_OK; }
inline HRESULT Out(const WireValue&, VARIANT) { return S_OK; }
inline HRESULT Out(const WireValue& w, LONG* p) {
  if (w.kind != WireValue::kI4) return RPC_E_INVALID_DATA;
  if (p) *p = w.i4;
  return S_OK;
}
inline HRESULT Out(const WireValue& w, BSTR* p) {
  if (w.kind != WireValue::kBstr && w.kind != WireValue::kNullBstr) return RPC_E_INVALID_DATA;
  if (p) *p = WireToBstr(w);
  return S_OK;
}
inline HRESULT Out(const WireValue& w, VARIANT* p) { return p ? WireToVariant(w, p) : S_OK; }
}  // namespace marshal

/* Base of a server object: reference counting (deleted at zero),
 * QueryInterface for its one interface and its bases, and IDispatch's own
 * methods answering E_NOTIMPL (callers use the vtable). */
template <class I>
class DispatchObject : public I {
 public:
  explicit DispatchObject(const IID& iid) : iid_(iid) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == iid_ || iid == IID_IUnknown || (std::is_base_of_v<IDispatch, I> && iid == IID_IDispatch)) {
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
    if (n == 0) FinalRelease();
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

 protected:
  virtual ~DispatchObject() = default;
  // The last reference is gone.
  virtual void FinalRelease() { delete this; }

 private:
  IID iid_;
  std::atomic<ULONG> refs_{1};
};

/* Base of a generated proxy: a server object's base whose last release ends
 * the connection, and Call(method, args...) over it. */
template <class I>
class Proxy : public DispatchObject<I> {
 public:
  Proxy(std::shared_ptr<Connection> c, const IID& iid) : DispatchObject<I>(iid), conn_(std::move(c)) {}

 protected:
  ~Proxy() override = default;
  void FinalRelease() override {
    conn_->Disconnect();
    delete this;
  }
  template <class... A>
  HRESULT Call(uint32_t method, A... args) {
    Frame in;
    in.reserve(sizeof...(A));
    HRESULT hr = S_OK;
    ((hr = SUCCEEDED(hr) ? marshal::In(in, args) : hr), ...);
    if (FAILED(hr)) return hr;
    Frame out;
    hr = conn_->Call(method, in, out);
    if (FAILED(hr)) return hr;
    if (out.size() != sizeof...(A)) return RPC_E_INVALID_DATA;
    size_t i = 0;
    HRESULT ohr = S_OK;
    ((ohr = SUCCEEDED(ohr) ? marshal::Out(out[i], args) : ohr, ++i), ...);
    return FAILED(ohr) ? ohr : hr;
  }

 private:
  std::shared_ptr<Connection> conn_;
};

/* ---- Server side: decoding a call onto a method of the real object ---- */
namespace stub {
template <class T>
struct Slot;
template <>
struct Slot<LONG> {
  LONG v = 0;
  HRESULT Load(const WireValue& w) {
    if (w.kind != WireValue::kI4) return DISP_E_TYPEMISMATCH;
    v = w.i4;
    return S_OK;
  }
  LONG get() { return v; }
  void Store(WireValue&) {}
};
template <>
struct Slot<BSTR> {
  BSTR v = nullptr;
  Slot() = default;
  Slot(const Slot&) = delete;
  ~Slot() { SysFreeString(v); }
  HRESULT Load(const WireValue& w) {
    if (w.kind != WireValue::kBstr && w.kind != WireValue::kNullBstr) return DISP_E_TYPEMISMATCH;
    v = WireToBstr(w);
    return (w.kind == WireValue::kBstr && !v) ? E_OUTOFMEMORY : S_OK;
  }
  BSTR get() { return v; }
  void Store(WireValue&) {}
};
template <>
struct Slot<VARIANT> {
  VARIANT v;
  Slot() { VariantInit(&v); }
  Slot(const Slot&) = delete;
  ~Slot() { VariantClear(&v); }
  HRESULT Load(const WireValue& w) { return WireToVariant(w, &v); }
  VARIANT get() { return v; }
  void Store(WireValue&) {}
};
template <>
struct Slot<LONG*> {
  LONG v = 0;
  HRESULT Load(const WireValue&) { return S_OK; }
  LONG* get() { return &v; }
  void Store(WireValue& w) {
    w.kind = WireValue::kI4;
    w.i4 = v;
  }
};
template <>
struct Slot<BSTR*> {
  BSTR v = nullptr;
  Slot() = default;
  Slot(const Slot&) = delete;
  ~Slot() { SysFreeString(v); }
  HRESULT Load(const WireValue&) { return S_OK; }
  BSTR* get() { return &v; }
  void Store(WireValue& w) { BstrToWire(v, w); }
};
template <>
struct Slot<VARIANT*> {
  VARIANT v;
  Slot() { VariantInit(&v); }
  Slot(const Slot&) = delete;
  ~Slot() { VariantClear(&v); }
  HRESULT Load(const WireValue&) { return S_OK; }
  VARIANT* get() { return &v; }
  void Store(WireValue& w) {
    if (FAILED(VariantToWire(v, w))) w = WireValue{};
  }
};

template <class I, class... A, size_t... Is>
HRESULT InvokeImpl(I* obj, HRESULT (I::*fn)(A...), const Frame& in, Frame& out, std::index_sequence<Is...>) {
  if (in.size() != sizeof...(A)) return DISP_E_BADPARAMCOUNT;
  std::tuple<Slot<A>...> slots;
  HRESULT hr = S_OK;
  ((hr = SUCCEEDED(hr) ? std::get<Is>(slots).Load(in[Is]) : hr), ...);
  if (FAILED(hr)) return hr;
  hr = (obj->*fn)(std::get<Is>(slots).get()...);
  if (FAILED(hr)) return hr;
  out.clear();
  out.resize(sizeof...(A));
  (std::get<Is>(slots).Store(out[Is]), ...);
  return hr;
}
template <class I, class... A>
HRESULT Invoke(I* obj, HRESULT (I::*fn)(A...), const Frame& in, Frame& out) {
  return InvokeImpl(obj, fn, in, out, std::index_sequence_for<A...>{});
}
}  // namespace stub

/* Per interface: how a client gets a proxy and how a server dispatches. */
using ProxyFactory = std::function<IUnknown*(std::shared_ptr<Connection>)>;
using StubFn = std::function<HRESULT(IUnknown* obj, uint32_t method, const Frame& in, Frame& out)>;
PLAT_CXX void RegisterInterface(const IID& iid, ProxyFactory proxy, StubFn stub);
/* Forgets an interface: a library that registered one unregisters it before
 * it unloads, since the entry holds its code. */
PLAT_CXX void UnregisterInterface(const IID& iid);

/* A server program's main: serves the one object that the caller asks for on
 * the socket it was started with ("-Embedding --com-fd=N"), after checking that
 * the peer is the process that started it and runs as the same user. Returns
 * the process exit code: 0 after the caller released the object, 2 when not
 * started by COM, 3 when the caller was refused. */
using ClassFactoryFn = std::function<IUnknown*(const CLSID& clsid)>;
PLAT_CXX int ServeLocalServer(int argc, char** argv, ClassFactoryFn factory);
PLAT_CXX bool StartedByCom(int argc, char** argv);

}  // namespace plat::com
#endif
