// The server side of the COM layer's tests.

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include <plat/machine.h>

#include "test_interface.h"

extern char** environ;

namespace {

class TestSvc final : public plat::com::DispatchObject<comtest::ITestSvc> {
 public:
  TestSvc() : DispatchObject(comtest::IID_ITestSvc) {}

  // Repeats the text n times; a null text comes back null with result -1.
  HRESULT Echo(BSTR in, LONG n, BSTR* out, LONG* result) override {
    if (!in) {
      *result = -1;
      return S_OK;
    }
    if (n < 0) return Environment(in, out, result);
    std::u16string s;
    for (LONG i = 0; i < n; ++i) s.append(in, SysStringLen(in));
    *out = SysAllocStringLen(s.data(), UINT(s.size()));
    *result = LONG(s.size());
    return S_OK;
  }
  // A negative count asks for the server's own value of the variable named
  // (ASCII): what the caller's environment left in the started server; "*"
  // asks for the whole environment it started with, one NAME=value a line.
  static HRESULT Environment(BSTR name, BSTR* out, LONG* result) {
    std::string n(name, name + SysStringLen(name));
    std::string all;
    if (n == "*")
      for (char** e = environ; e && *e; ++e) all += std::string(*e) + "\n";
    const char* v = n == "*" ? all.c_str() : getenv(n.c_str());
    std::string_view value = v ? v : "";
    std::u16string w(value.begin(), value.end());
    *out = SysAllocStringLen(w.data(), UINT(w.size()));
    *result = v ? LONG(w.size()) : -1;
    return S_OK;
  }
  HRESULT Reverse(VARIANT in, VARIANT* out, LONG* count) override {
    if (in.vt != (VT_ARRAY | VT_UI1)) return DISP_E_TYPEMISMATCH;
    ULONG n = in.parray->rgsabound[0].cElements;
    SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, n);
    for (ULONG i = 0; i < n; ++i)
      static_cast<BYTE*>(sa->pvData)[i] = static_cast<BYTE*>(in.parray->pvData)[n - 1 - i];
    out->vt = VT_ARRAY | VT_UI1;
    out->parray = sa;
    *count = LONG(n);
    return S_OK;
  }
  HRESULT Integrity(LONG* result) override {
    *result = LONG(plat::ProcessIntegrity());
    return S_OK;
  }
  HRESULT Fail(LONG code) override { return HRESULT(code); }

};

}  // namespace

int main(int argc, char** argv) {
  comtest::Register();
  return plat::com::ServeLocalServer(argc, argv, [](const CLSID& c) -> IUnknown* {
    return c == comtest::CLSID_TestSvc ? static_cast<comtest::ITestSvc*>(new TestSvc) : nullptr;
  });
}
