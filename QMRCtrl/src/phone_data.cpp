// SetPhoneData: a page hands mobile-phone data to the web security API, bound
// late from the API's folder as the product binds its libraries there.
#include <plat/module.h>
#include <plat/text.h>

#include <cstdio>

#include "neighbours.h"
#include "paths.h"
#include "viewer.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl {
namespace {

constexpr UINT kMaxPhoneChars = 1024;

}  // namespace

HRESULT CVelmoraViewer::SetPhoneData(BSTR PhoneData, int Vender, int* retval) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "SetPhoneData");
  if (!retval) return E_POINTER;
  if (!PhoneData || SysStringLen(PhoneData) >= kMaxPhoneChars) {
    *retval = -1;
    return S_FALSE;
  }
  const std::string data = plat::Utf16ToAnsi(std::u16string_view(PhoneData, SysStringLen(PhoneData)));
  *retval = neighbours::SetPhoneData(data.c_str(), Vender);
  return S_OK;
}

}  // namespace qmrctrl
