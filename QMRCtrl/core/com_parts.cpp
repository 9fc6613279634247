/*
 * Option bits, extents and strings cross here between a host's COM types and plain values; the
 * state stays with the caller.
 */
#include "com_parts.h"

#include <plat/text.h>

namespace qmrctrl {
namespace {

constexpr DWORD kSafetyMask = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;

bool Has(IUnknown* self, REFIID iid) {
  void* p = nullptr;
  if (FAILED(self->QueryInterface(iid, &p))) return false;
  // Success took a reference on the object; without giving it back the count would never reach
  // zero.
  self->Release();
  return true;
}

}  // namespace

HRESULT GetSafetyOptions(IUnknown* self, REFIID iid, DWORD enabled, DWORD* supported, DWORD* out_enabled) {
  if (!supported || !out_enabled) return E_POINTER;
  if (!Has(self, iid)) {
    *supported = *out_enabled = 0;
    return E_NOINTERFACE;
  }
  *supported = kSafetyMask;
  *out_enabled = enabled;
  return S_OK;
}

HRESULT SetSafetyOptions(IUnknown* self, REFIID iid, DWORD* enabled, DWORD mask, DWORD value) {
  if (!Has(self, iid)) return E_NOINTERFACE;
  // A bit outside the two supported ones refuses the whole call before *enabled changes. Otherwise
  // only masked bits move: enabled 0, mask 2, value 3 gives 2.
  if (mask & ~kSafetyMask) return E_FAIL;
  *enabled = (*enabled & ~mask) | (value & mask);
  return S_OK;
}

void LoadExtent(IPropertyBag* bag, IErrorLog* log, LONG* cx, LONG* cy) {
  for (auto [name, dim] : {std::pair{u"_cx", cx}, std::pair{u"_cy", cy}}) {
    VARIANT v;
    VariantInit(&v);
    // A value that is missing or not convertible leaves the caller's extent as it was.
    if (SUCCEEDED(bag->Read(name, &v, log))) {
      LONG n = 0;
      if (SUCCEEDED(plat::com::VariantToInt(v, &n))) *dim = n;
    }
    VariantClear(&v);
  }
}

std::string BstrAnsi(BSTR b) { return b ? plat::Utf16ToAnsi(std::u16string_view(b, SysStringLen(b))) : std::string(); }

std::optional<std::string> BstrUtf8BesideAnsi(BSTR b, const std::string& ansi) {
  if (!b) return std::nullopt;
  std::string utf8 = plat::Utf16ToUtf8(std::u16string_view(b, SysStringLen(b)));
  if (utf8 == ansi) return std::nullopt;
  return utf8;
}

}  // namespace qmrctrl
