// The plug-in's registration: the key under which a browser finds it (its
// path) and the texts it shows for it. Unregistering removes nothing: the
// setup program's uninstall owns the key.
#include <npQMRplugin.h>
#include <plat/module.h>
#include <plat/registry.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Records the module for browsers in the machine-wide registry hive. DllRegisterServer creates the
// plug-ins key, then its own key below it, and fills in five text values. OwnPath supplies both
// the stored path and the file that VersionText reads. The first registry error ends the work and
// becomes the result, and values already written stay.
constexpr char kPluginsKey[] = "SOFTWARE\\MozillaPlugins";
constexpr char kOwnKey[] = "@brenmoor.co.kr/npQMRplugin";
constexpr char kRegisteredProduct[] = "TarvokVelmora";
constexpr char kRegisteredVendor[] = "Brenmoor";
constexpr char kRegisteredDescription[] = "TarvokVelmora Plug-in for Mozilla browsers v2.9.2.0";

std::string OwnPath() {
  // The function's own address identifies the module holding this code; a null module handle would
  // name the host program instead.
  HMODULE self = PlatModuleFromAddress(reinterpret_cast<const void*>(&OwnPath));
  if (!self) return {};
  char path[1024] = {};
  DWORD n = GetModuleFileNameA(self, path, sizeof path);
  // A truncated path fills the whole buffer, so a length of 1024 is refused like a failure's 0.
  return n && n < sizeof path ? std::string(path, n) : std::string();
}

// "%d, %d, %d, %d" of the module's file version, or what kept it from being read.
std::string VersionText(const std::string& path) {
  if (path.empty()) return "NO DLL MODULE";
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  if (!size) return "NO FILE VERSION";
  std::vector<unsigned char> block(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data()) ||
      !VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &len) || !fixed || len < sizeof *fixed)
    return "FAILED TO QUERY VERSION";
  char text[64];
  // Each 32-bit half carries two 16-bit numbers, high one first: 0x00020009 and 0x00020000 give
  // "2, 9, 2, 0".
  std::snprintf(text, sizeof text, "%d, %d, %d, %d", int(fixed->dwFileVersionMS >> 16), int(fixed->dwFileVersionMS & 0xFFFF),
                int(fixed->dwFileVersionLS >> 16), int(fixed->dwFileVersionLS & 0xFFFF));
  return text;
}

LONG SetText(HKEY key, const char* name, const std::string& value) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size()));
}

}  // namespace

NPQMR_API HRESULT DllRegisterServer(void) {
  HKEY plugins = 0;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPluginsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &plugins, nullptr);
  if (rc != ERROR_SUCCESS) return HRESULT(rc);
  HKEY own = 0;
  rc = RegCreateKeyExA(plugins, kOwnKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &own, nullptr);
  // Closed before the check so that both outcomes release it; the subkey's handle stays valid
  // without its parent.
  RegCloseKey(plugins);
  if (rc != ERROR_SUCCESS) return HRESULT(rc);
  const std::string path = OwnPath();
  for (auto [name, value] : {std::pair<const char*, std::string>{"Path", path},
                             {"Description", kRegisteredDescription},
                             {"ProductName", kRegisteredProduct},
                             {"Vendor", kRegisteredVendor},
                             {"Version", VersionText(path)}}) {
    if ((rc = SetText(own, name, value)) != ERROR_SUCCESS) break;
  }
  RegCloseKey(own);
  return HRESULT(rc);
}

NPQMR_API HRESULT DllUnregisterServer(void) { return S_OK; }
