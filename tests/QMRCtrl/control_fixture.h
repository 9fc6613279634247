// A machine with the control installed in the viewer's folder (a copy of the
// built library) and, on request, registered through its own export.
#pragma once
#include <QMRCtrl.h>
#include <gtest/gtest.h>
#include <plat/com_inproc.h>
#include <plat/module.h>
#include <plat/registry.h>
#include <plat/system.h>
#include <plat/text.h>

#include <filesystem>
#include <memory>
#include <string>

#include "machine_fixture.h"

namespace ctrltest {

constexpr const char* kInstalled = "C:\\Program Files\\Brenmoor\\TarvokVelmora\\QMRCtrl.dll";

// The default value, or a named value, of an HKCR key: "<no key>", "<no
// value>", "dword:N" or the text.
inline std::string Classes(const std::string& sub, const char* name = nullptr) {
  HKEY k = 0;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, sub.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  char buf[1024];
  DWORD size = sizeof buf, type = 0;
  LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return "<no value>";
  if (type == REG_DWORD) return "dword:" + std::to_string(*reinterpret_cast<DWORD*>(buf));
  return std::string(buf);
}

// A BSTR of code-page text (the caller frees it).
inline BSTR AnsiBstr(const std::string& ansi) {
  auto w = plat::AnsiToUtf16(ansi);
  return SysAllocStringLen(w.data(), (UINT)w.size());
}

// The machine's "UserProfile" folder.
inline std::string Profile() {
  char p[1024] = {};
  GetEnvironmentVariableA("UserProfile", p, sizeof p);
  return p;
}

inline void Install(nimbra::test::ScratchMachine& m) {
  auto to = m.Host("C:\\Program Files\\Brenmoor\\TarvokVelmora\\libQMRCtrl.so");
  std::filesystem::copy_file(nimbra::test::BuildLibDir() / "libQMRCtrl.so", to,
                             std::filesystem::copy_options::overwrite_existing);
}

// The installed library, loaded (a counted reference held for the test).
class Library {
 public:
  Library() : mod_(LoadLibraryA(kInstalled)) {}
  ~Library() {
    if (mod_) FreeLibrary(mod_);
  }
  explicit operator bool() const { return mod_ != 0; }
  HRESULT Call(const char* name) {
    auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(mod_, name));
    return fn ? fn() : E_NOTIMPL;
  }

 private:
  HMODULE mod_;
};

}  // namespace ctrltest
