// What both viewer controls' COM classes do alike: a BSTR property by
// name, the object safety they offer, the extent of their persistence map.
#pragma once
#include <plat/com_inproc.h>

#include <optional>
#include <string>

namespace qmrctrl {

// A BSTR property's get and put through the control's own methods.
template <class T>
plat::com::DispMember BstrProperty(std::u16string name, DISPID id, T* self, HRESULT (T::*get)(BSTR*),
                                   HRESULT (T::*put)(BSTR)) {
  plat::com::DispMember m;
  m.name = std::move(name);
  m.id = id;
  m.get = [self, get](VARIANT* r) {
    BSTR b = nullptr;
    HRESULT hr = (self->*get)(&b);
    if (SUCCEEDED(hr)) {
      r->vt = VT_BSTR;
      r->bstrVal = b;
    }
    return hr;
  };
  m.put = [self, put](const VARIANT& v) {
    BSTR b = nullptr;
    HRESULT hr = plat::com::VariantToBstr(v, &b);
    if (FAILED(hr)) return hr;
    hr = (self->*put)(b);
    SysFreeString(b);
    return hr;
  };
  return m;
}

// Safe for untrusted callers and data, each option as the page sets it, for
// an interface the object has.
HRESULT GetSafetyOptions(IUnknown* self, REFIID iid, DWORD enabled, DWORD* supported, DWORD* out_enabled);
HRESULT SetSafetyOptions(IUnknown* self, REFIID iid, DWORD* enabled, DWORD mask, DWORD value);

// "_cx" and "_cy" of a property bag, where they are numbers.
void LoadExtent(IPropertyBag* bag, IErrorLog* log, LONG* cx, LONG* cy);

// A BSTR argument in the code page; empty for a null one.
std::string BstrAnsi(BSTR b);
// A BSTR argument in UTF-8 where that is other bytes than `ansi`, its
// code-page form (text that is not plain ASCII, on a machine whose code page
// is not UTF-8); none where the two are the same.
std::optional<std::string> BstrUtf8BesideAnsi(BSTR b, const std::string& ansi);

}  // namespace qmrctrl
