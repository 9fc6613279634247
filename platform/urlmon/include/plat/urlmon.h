/* The URL download of the URL-moniker service: one address fetched into one
 * file, with the caller's bind-status callback told how it goes. libcurl does
 * the transfer; only http and https are fetched, redirects included. The body
 * goes to a temporary file beside the target, renamed onto it only after a
 * complete 2xx answer, so a failed transfer leaves no file behind. */
#pragma once
#include <plat/base.h>
#include <plat/com.h>

struct IBinding;
struct FORMATETC;
struct STGMEDIUM;
struct BINDINFO;

/* Called in interface order as Windows calls it: OnStartBinding, OnProgress for
 * each stage and each chunk received, OnStopBinding with the outcome. A failed
 * result from OnProgress aborts the transfer (E_ABORT). */
struct IBindStatusCallback : IUnknown {
  virtual HRESULT OnStartBinding(DWORD reserved, IBinding* binding) = 0;
  virtual HRESULT GetPriority(LONG* priority) = 0;
  virtual HRESULT OnLowResource(DWORD reserved) = 0;
  virtual HRESULT OnProgress(ULONG progress, ULONG progressMax, ULONG statusCode, LPCWSTR statusText) = 0;
  virtual HRESULT OnStopBinding(HRESULT result, LPCWSTR error) = 0;
  virtual HRESULT GetBindInfo(DWORD* flags, BINDINFO* info) = 0;
  virtual HRESULT OnDataAvailable(DWORD flags, DWORD size, FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT OnObjectAvailable(REFIID iid, IUnknown* object) = 0;
};

PLAT_CXX extern const IID IID_IBindStatusCallback;

typedef IBindStatusCallback* LPBINDSTATUSCALLBACK;
typedef IUnknown* LPUNKNOWN;

#define BINDSTATUS_FINDINGRESOURCE 1
#define BINDSTATUS_CONNECTING 2
#define BINDSTATUS_BEGINDOWNLOADDATA 4
#define BINDSTATUS_DOWNLOADINGDATA 5
#define BINDSTATUS_ENDDOWNLOADDATA 6

#define E_ABORT ((HRESULT)0x80004004)
#define INET_E_INVALID_URL ((HRESULT)0x800C0002)
#define INET_E_CANNOT_CONNECT ((HRESULT)0x800C0004)
#define INET_E_RESOURCE_NOT_FOUND ((HRESULT)0x800C0005)
#define INET_E_DOWNLOAD_FAILURE ((HRESULT)0x800C0008)
#define INET_E_CONNECTION_TIMEOUT ((HRESULT)0x800C000B)
#define INET_E_UNKNOWN_PROTOCOL ((HRESULT)0x800C000D)

PLAT_BEGIN
/* S_OK once the whole answer is in `file`. Bounds: connect and silence
 * time-outs of 30 s each (NIMBRA_URLMON_TIMEOUT_MS sets both) and a body of at
 * most 16 MiB (NIMBRA_URLMON_MAX_BYTES); beyond them the transfer fails. A
 * scheme other than http/https, here or in a redirect, gives
 * INET_E_UNKNOWN_PROTOCOL; a 404 or 410 INET_E_RESOURCE_NOT_FOUND; any other
 * non-2xx answer INET_E_DOWNLOAD_FAILURE. `caller` and `reserved` are not read. */
PLAT_API HRESULT URLDownloadToFileA(LPUNKNOWN caller, LPCSTR url, LPCSTR file, DWORD reserved,
                                    LPBINDSTATUSCALLBACK callback);
PLAT_END
