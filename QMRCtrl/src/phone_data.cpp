// SetPhoneData: a page hands mobile-phone data to the web security API, bound
// late from the API's folder as the product binds its libraries there.
#include <plat/module.h>
#include <plat/text.h>
#include <program_files.h>

#include <cstdio>

#include "paths.h"
#include "viewer.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl {
namespace {

constexpr UINT kMaxPhoneChars = 1024;

// The web security API's QV_SetPhoneData (cdecl), or nothing.
int CallSetPhoneData(const char* data, int value) {
  char pf[1024] = {};
  EnsureProgramFilesDir(pf);
  char path[1200];
  int n = std::snprintf(path, sizeof path, "%sNimbraCS_QM.dll", zrqv::ProductDir(pf).c_str());
  if (!pf[0] || n < 0 || size_t(n) >= sizeof path) return -1;
  HMODULE api = LoadLibraryExA(path, 0, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!api) return -1;
  auto fn = reinterpret_cast<int (*)(const char*, int)>(GetProcAddress(api, "QV_SetPhoneData"));
  const int rc = fn ? fn(data, value) : -1;
  FreeLibrary(api);
  return rc;
}

}  // namespace

HRESULT CVelmoraViewer::SetPhoneData(BSTR PhoneData, int Vender, int* retval) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "SetPhoneData");
  if (!retval) return E_POINTER;
  if (!PhoneData || SysStringLen(PhoneData) >= kMaxPhoneChars) {
    *retval = -1;
    return S_FALSE;
  }
  const std::string data = plat::Utf16ToAnsi(std::u16string_view(PhoneData, SysStringLen(PhoneData)));
  *retval = CallSetPhoneData(data.c_str(), Vender);
  return S_OK;
}

}  // namespace qmrctrl
