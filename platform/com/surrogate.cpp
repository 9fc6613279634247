// Elevation of in-process classes: which classes the surrogate may serve,
// where the surrogate program lies, and the surrogate's own loop.
#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <plat/com_inproc.h>
#include <plat/registry.h>
#include <string>

namespace fs = std::filesystem;

namespace plat::com {
namespace {

std::atomic<bool> g_in_surrogate{false};

// A value of HKCR\<sub>: its type and bytes, or nothing.
bool ClassesValue(const std::string& sub, const char* name, DWORD* type, std::string* text) {
  HKEY k = 0;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, sub.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  char buf[1024] = {};
  DWORD size = sizeof buf - 1;
  LONG rc = RegQueryValueExA(k, name, nullptr, type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return false;
  if (text) text->assign(buf, *type == REG_DWORD ? size : std::char_traits<char>::length(buf));
  return true;
}

fs::path SurrogateProgram() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<const void*>(&SurrogateProgram), &info) || !info.dli_fname) return {};
  const fs::path dir = fs::path(info.dli_fname).parent_path();
  std::error_code ec;
  for (const fs::path& p : {dir / "plat_dllhost", dir.parent_path() / "bin" / "plat_dllhost"})
    if (fs::is_regular_file(p, ec)) return p;
  return {};
}

}  // namespace

std::optional<ClassEntry> LookupElevatedInprocClass(const CLSID& clsid) {
  const std::string key = "CLSID\\" + GuidText(clsid);
  DWORD type = 0;
  std::string value;
  if (!ClassesValue(key + "\\Elevation", "Enabled", &type, &value) || type != REG_DWORD || value.size() != 4 ||
      *reinterpret_cast<const uint32_t*>(value.data()) != 1)
    return std::nullopt;
  if (!ClassesValue(key, "LocalizedString", &type, &value) || value.empty()) return std::nullopt;
  std::string appid;
  if (!ClassesValue(key, "AppID", &type, &appid) || type != REG_SZ || !ParseGuid(appid)) return std::nullopt;
  // An empty DllSurrogate names the system's own surrogate; a named program is
  // not started.
  if (!ClassesValue("AppID\\" + appid, "DllSurrogate", &type, &value) || !value.empty()) return std::nullopt;
  if (!ClassesValue(key + "\\InprocServer32", nullptr, &type, &value) || value.empty()) return std::nullopt;
  ClassEntry e;
  e.server = SurrogateProgram();
  if (e.server.empty()) return std::nullopt;
  e.run_high = true;
  e.surrogate = true;
  return e;
}

bool InSurrogate() { return g_in_surrogate.load(); }
void SetInSurrogate() { g_in_surrogate = true; }

int ServeSurrogate(int argc, char** argv) {
  std::optional<CLSID> clsid;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.rfind("--surrogate=", 0) == 0) clsid = ParseGuid(a.substr(12));
  }
  if (!clsid || !StartedByCom(argc, argv)) return 2;
  SetInSurrogate();
  CoInitialize(nullptr);
  // Loading the library registers its interface's proxy and stub, which the
  // server needs before the caller's create arrives.
  IClassFactory* factory = nullptr;
  if (FAILED(CoGetClassObject(&*clsid, CLSCTX_INPROC_SERVER, nullptr, &IID_IClassFactory,
                              reinterpret_cast<void**>(&factory)))) {
    CoUninitialize();
    return 4;
  }
  int rc = ServeLocalServer(argc, argv, [&](const CLSID& asked) -> IUnknown* {
    if (asked != *clsid) return nullptr;
    void* p = nullptr;
    return SUCCEEDED(factory->CreateInstance(nullptr, IID_IUnknown, &p)) ? static_cast<IUnknown*>(p) : nullptr;
  });
  factory->Release();
  CoUninitialize();
  return rc;
}

}  // namespace plat::com
