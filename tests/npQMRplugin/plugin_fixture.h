// A machine with the plug-in installed in the viewer's folder (a copy of the
// built library), loaded through the platform as a browser loads it.
#pragma once
#include <npQMRplugin.h>
#include <gtest/gtest.h>
#include <plat/module.h>
#include <plat/registry.h>

#include <filesystem>
#include <string>

#include "machine_fixture.h"

namespace nptest {

constexpr const char* kInstalled = "C:\\Program Files\\Brenmoor\\TarvokVelmora\\npQMRplugin.dll";
constexpr const char* kOwnKey = "SOFTWARE\\MozillaPlugins\\@brenmoor.co.kr/npQMRplugin";

inline void Install(nimbra::test::ScratchMachine& m) {
  auto to = m.Host("C:\\Program Files\\Brenmoor\\TarvokVelmora\\libnpQMRplugin.so");
  std::filesystem::copy_file(nimbra::test::BuildLibDir() / "libnpQMRplugin.so", to,
                             std::filesystem::copy_options::overwrite_existing);
}

// The installed library, loaded (a counted reference held for the test).
class Library {
 public:
  Library() : mod_(LoadLibraryA(kInstalled)) {}
  ~Library() {
    if (mod_) FreeLibrary(mod_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  explicit operator bool() const { return mod_ != 0; }
  template <class F>
  F Get(const char* name) const {
    return reinterpret_cast<F>(GetProcAddress(mod_, name));
  }

 private:
  HMODULE mod_;
};

// A string value of a key under HKLM, or "<none>".
inline std::string MachineText(const std::string& key, const char* name) {
  HKEY k = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<none>";
  char buf[1024] = {};
  DWORD size = sizeof buf - 1, type = 0;
  LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? std::string(buf, size) : "<none>";
}

}  // namespace nptest
