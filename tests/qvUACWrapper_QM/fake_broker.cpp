// A stand-in broker for the bridge's tests: every IUAC method records its
// arguments and answers what the environment asks for.
//   NIMBRA_FAKE_BROKER_LOG         file that receives one line per call:
//                                  "<method>;n:<number>;t:<hex of UTF-8>|null;b:<hex>|empty;..."
//   NIMBRA_FAKE_BROKER_RESULT      the result every method answers (default 0)
//   NIMBRA_FAKE_BROKER_TEXT_LEN    length of the error text ('x' repeated), none when unset
//   NIMBRA_FAKE_BROKER_READ_BYTES  bytes an out byte array receives (values 0, 1, 2, ...)
//   NIMBRA_FAKE_BROKER_HRESULT     a failing HRESULT every method answers instead
#include <plat/text.h>
#include <uac/interfaces.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

long Env(const char* name, long def) {
  const char* v = getenv(name);
  return v ? strtol(v, nullptr, 0) : def;
}

class FakeBroker final : public plat::com::DispatchObject<uac::IUAC> {
 public:
  FakeBroker() : DispatchObject(uac::IID_IUAC) {}

#define FAKE_METHOD(n, name, params, args) \
  HRESULT name params override { return Handle(n, UAC_UNPAREN args); }
  UAC_IUAC_METHODS(FAKE_METHOD)
#undef FAKE_METHOD

 private:
  template <class... A>
  HRESULT Handle(int method, A... a) {
    std::string line = std::to_string(method);
    (Record(line, a), ...);
    if (const char* log = getenv("NIMBRA_FAKE_BROKER_LOG")) {
      if (FILE* f = fopen(log, "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
      }
    }
    long hr = Env("NIMBRA_FAKE_BROKER_HRESULT", 0);
    return hr ? HRESULT(hr) : S_OK;
  }
  void Record(std::string& l, LONG v) { l += ";n:" + std::to_string(v); }
  void Record(std::string& l, BSTR s) {
    if (!s) {
      l += ";t:null";
      return;
    }
    std::string u = plat::Utf16ToUtf8(std::u16string_view(s, SysStringLen(s)));
    l += ";t:" + Hex(reinterpret_cast<const uint8_t*>(u.data()), u.size());
  }
  void Record(std::string& l, VARIANT v) {
    if (v.vt == VT_EMPTY) {
      l += ";b:empty";
    } else if (v.vt == (VT_ARRAY | VT_UI1)) {
      l += ";b:" + Hex(static_cast<const uint8_t*>(v.parray->pvData), v.parray->rgsabound[0].cElements);
    } else {
      l += ";b:other";
    }
  }
  void Record(std::string& l, LONG* r) {
    *r = LONG(Env("NIMBRA_FAKE_BROKER_RESULT", 0));
    l += ";r";
  }
  void Record(std::string& l, BSTR* e) {
    long n = Env("NIMBRA_FAKE_BROKER_TEXT_LEN", -1);
    if (n >= 0) {
      std::u16string t(size_t(n), u'x');
      *e = SysAllocStringLen(t.data(), UINT(t.size()));
    }
    l += ";e";
  }
  void Record(std::string& l, VARIANT* v) {
    long n = Env("NIMBRA_FAKE_BROKER_READ_BYTES", 0);
    SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, ULONG(n));
    for (long i = 0; i < n; ++i) static_cast<uint8_t*>(sa->pvData)[i] = uint8_t(i);
    v->vt = VT_ARRAY | VT_UI1;
    v->parray = sa;
    l += ";o";
  }
};

}  // namespace

int main(int argc, char** argv) {
  uac::RegisterInterfaces();
  return plat::com::ServeLocalServer(argc, argv, [](const CLSID& c) -> IUnknown* {
    return c == uac::CLSID_UAC ? static_cast<uac::IUAC*>(new FakeBroker) : nullptr;
  });
}
