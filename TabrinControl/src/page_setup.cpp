// TabrinElevation: the browser's page-setup values saved, changed for a print
// and restored; its late-bound members, its proxy and stub for the elevated
// instance, the class factory, registration and the module's exports.
#include <TabrinControl.h>
#include <plat/com_inproc.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/user.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "page_setup.h"

namespace tabrin {

std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

namespace {

constexpr const char* kPageSetupKey = "Software\\Microsoft\\Internet Explorer\\PageSetup";

// Read whole: a value cut to a fixed buffer would be restored cut, or lost.
std::string ReadValue(HKEY key, const char* name) {
  if (!key) return {};
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  std::string buf(size + 1, '\0');
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS) return {};
  buf.resize(strnlen(buf.c_str(), size));
  return buf;
}

void WriteValue(HKEY key, const char* name, const std::string& text) {
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), DWORD(text.size() + 1));
}

class Key {
 public:
  Key(const char* sub, REGSAM sam) {
    if (RegOpenKeyExA(HKEY_CURRENT_USER, sub, 0, sam, &h_) != ERROR_SUCCESS) h_ = 0;
  }
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return h_; }

 private:
  HKEY h_ = 0;
};

std::string Format(float v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%f", double(v));
  return buf;
}

}  // namespace

std::array<std::string, 6> ReadPageSetup() {
  Key key(kPageSetupKey, KEY_READ);
  std::array<std::string, 6> v;
  for (size_t i = 0; i < v.size(); ++i) v[i] = ReadValue(key.get(), kPageSetupNames[i]);
  return v;
}

bool WritePageSetup(const std::array<std::string, 6>& values) {
  Key key(kPageSetupKey, KEY_WRITE);
  if (!key.get()) return false;
  for (size_t i = 0; i < values.size(); ++i) WriteValue(key.get(), kPageSetupNames[i], values[i]);
  return true;
}

TabrinElevation::TabrinElevation() : DispatchObject(IID_ITabrinElevation) {
  ++g_objects;
  dispatch_.Add(Member(u"Test", 1, 0, [this](std::vector<VARIANT>&, VARIANT* r) {
    int n = 0;
    return IntResult(Test(&n), n, r);
  }));
  dispatch_.Add(Member(u"ExChangePageInfo", 2, 4, [this](std::vector<VARIANT>& a, VARIANT* r) {
    std::array<float, 4> m{};
    for (size_t i = 0; i < m.size(); ++i) {
      HRESULT hr = VariantToFloat(a[i], &m[i]);
      if (FAILED(hr)) return hr;
    }
    int n = 0;
    return IntResult(ExChangePageInfo(m[0], m[1], m[2], m[3], &n), n, r);
  }));
  dispatch_.Add(Member(u"RestorePageInfo", 3, 0, [this](std::vector<VARIANT>&, VARIANT* r) {
    int n = 0;
    return IntResult(RestorePageInfo(&n), n, r);
  }));
}

TabrinElevation::~TabrinElevation() { --g_objects; }

plat::com::DispMember TabrinElevation::Member(std::u16string name, DISPID id, UINT argc,
                                              std::function<HRESULT(std::vector<VARIANT>&, VARIANT*)> call) {
  plat::com::DispMember m;
  m.name = std::move(name);
  m.id = id;
  m.argc = argc;
  m.call = std::move(call);
  return m;
}

HRESULT TabrinElevation::IntResult(HRESULT hr, int value, VARIANT* r) {
  if (SUCCEEDED(hr) && r) {
    r->vt = VT_I4;
    r->lVal = value;
  }
  return hr;
}

// A page passes numbers as integers or as text ("0.75").
HRESULT TabrinElevation::VariantToFloat(const VARIANT& v, float* out) {
  if (v.vt == VT_I4) {
    *out = float(v.lVal);
    return S_OK;
  }
  BSTR b = nullptr;
  HRESULT hr = plat::com::VariantToBstr(v, &b);
  if (FAILED(hr)) return hr;
  std::string text;
  for (UINT i = 0; b && i < SysStringLen(b); ++i) text += b[i] < 0x80 ? char(b[i]) : '?';
  SysFreeString(b);
  char* end = nullptr;
  const double d = strtod(text.c_str(), &end);
  if (text.empty() || *end) return DISP_E_TYPEMISMATCH;
  *out = float(d);
  return S_OK;
}

HRESULT TabrinElevation::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return dispatch_.GetIDsOfNames(names, count, ids);
}

HRESULT TabrinElevation::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                UINT*) {
  return plat::Guarded(E_OUTOFMEMORY, [&] { return dispatch_.Invoke(id, flags, params, result); });
}

HRESULT TabrinElevation::Test(int* nRet) {
  if (nRet) *nRet = 0;
  return S_OK;
}

HRESULT TabrinElevation::ExChangePageInfo(float left, float right, float top, float bottom, int* nResult) {
  if (nResult) *nResult = 0;
  return plat::Guarded(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (!changed_) {
      saved_ = ReadPageSetup();
      saved_any_ = changed_ = true;
    }
    // Without the key nothing can be changed: the page would print with its
    // header and footer, so the change is reported as not made.
    if (!WritePageSetup({"", "", Format(left), Format(right), Format(top), Format(bottom)})) return S_FALSE;
    const auto now = ReadPageSetup();
    return now[0].empty() && now[1].empty() ? S_OK : S_FALSE;
  });
}

HRESULT TabrinElevation::RestorePageInfo(int* nReturn) {
  if (nReturn) *nReturn = 0;
  return plat::Guarded(E_OUTOFMEMORY, [&]() -> HRESULT {
    // Before any change there is nothing of the job's to undo: the values the
    // key holds are the user's and stay.
    if (!saved_any_) return S_OK;
    WritePageSetup(saved_);
    changed_ = false;
    return S_OK;
  });
}

}  // namespace tabrin
