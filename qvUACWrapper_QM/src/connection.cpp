// Connections to the two elevated servers: the broker (IUAC), created through
// the elevation moniker, and the CSP server (ICSPSvr), a plain local server.
// One pointer each per process, unguarded: a connection belongs to the thread
// that made it.
#include <qvUACWrapper_QM.h>

#include "bridge_internal.h"

namespace qvuac {
namespace {

IUAC* g_iuac = nullptr;
ICSPSvr* g_icsp = nullptr;

// The COM initialisations the bridge made on this thread and has not undone.
// An uninitialise undoes only those: callers pair every initialise with an
// uninitialise, also one that failed, and a thread already in its caller's
// multithreaded apartment (which the bridge cannot join) keeps it.
thread_local int t_bridge_inits = 0;

bool EnterApartment() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return false;
  ++t_bridge_inits;
  return true;
}

void LeaveApartment() {
  if (t_bridge_inits <= 0) return;
  --t_bridge_inits;
  CoUninitialize();
}

template <class I>
void Drop(I*& p) {
  if (p) {
    I* old = p;
    p = nullptr;
    old->Release();
  }
}

}  // namespace

IUAC* Broker() { return g_iuac; }
ICSPSvr* CspServer() { return g_icsp; }

}  // namespace qvuac

using namespace qvuac;

QVUAC_API HRESULT CoCreateInstanceAsAdmin(HWND owner, const GUID* clsid, const GUID* iid, void** out) {
  try {
    EnsureInterfaces();
    WCHAR clsid_text[50] = {};
    if (!clsid || StringFromGUID2(clsid, clsid_text, 50) == 0) return E_INVALIDARG;
    // "Elevation:Administrator!new:" + the brace text, into 300 wide characters.
    static const char kPrefix[] = "Elevation:Administrator!new:";
    WCHAR moniker[300] = {};
    size_t n = 0;
    for (const char* p = kPrefix; *p; ++p) moniker[n++] = WCHAR(*p);
    for (const WCHAR* p = clsid_text; *p; ++p) {
      if (n + 1 >= 300) return STRSAFE_E_INSUFFICIENT_BUFFER;
      moniker[n++] = *p;
    }
    BIND_OPTS3 bo{};
    bo.cbStruct = sizeof(bo);
    bo.dwClassContext = CLSCTX_LOCAL_SERVER;
    bo.hwnd = owner;
    return CoGetObject(moniker, &bo, iid, out);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

QVUAC_API int qvUACInitialize(void) {
  try {
    EnsureInterfaces();
    if (!EnterApartment()) return -1;
    void* p = nullptr;
    HRESULT hr = CoCreateInstanceAsAdmin(0, &uac::CLSID_UAC, &uac::IID_IUAC, &p);
    // A new connection replaces one still held; the old server ends with it.
    Drop(g_iuac);
    if (FAILED(hr) || !p) return -1;
    g_iuac = static_cast<IUAC*>(p);
    return 0;
  } catch (...) {
    return -1;
  }
}

QVUAC_API int qvUACUnInitialize(void) {
  Drop(g_iuac);
  LeaveApartment();
  return 0;
}

QVUAC_API void* GetpIUAC(void) { return g_iuac; }

QVUAC_API int CSPVistaSvrInitialize(void) {
  try {
    EnsureInterfaces();
    if (!EnterApartment()) return -1;
    void* p = nullptr;
    HRESULT hr = CoCreateInstance(&uac::CLSID_CSPSvr, nullptr, CLSCTX_LOCAL_SERVER, &uac::IID_ICSPSvr, &p);
    Drop(g_icsp);
    if (FAILED(hr) || !p) return -1;
    g_icsp = static_cast<ICSPSvr*>(p);
    return 0;
  } catch (...) {
    return -1;
  }
}

QVUAC_API int CSPVistaSvrUnInitialize(void) {
  Drop(g_icsp);
  LeaveApartment();
  return 0;
}

QVUAC_API void* GetpICSPSvr(void) { return g_icsp; }
