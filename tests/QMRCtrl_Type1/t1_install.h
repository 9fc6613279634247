// A machine with the first-edition control installed in the viewer's folder
// (a copy of the built library), loaded from there.
#pragma once
#include <QMRCtrl_Type1.h>
#include <plat/com_inproc.h>
#include <plat/module.h>
#include <plat/text.h>

#include <filesystem>
#include <string>

#include "machine_fixture.h"

namespace t1test {

constexpr const char* kInstalled = "C:\\Program Files\\Brenmoor\\TarvokVelmora\\QMRCtrl_Type1.dll";
constexpr const char* kDefaultPages = "C:\\Program Files\\Brenmoor\\QMJ\\default";
inline constexpr DWORD kLoadMs = 60000;

inline std::string Cp(const char* utf8) { return plat::Utf8ToAnsi(utf8); }

inline void Install(nimbra::test::ScratchMachine& m) {
  auto to = m.Host("C:\\Program Files\\Brenmoor\\TarvokVelmora\\libQMRCtrl_Type1.so");
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(nimbra::test::BuildLibDir() / "libQMRCtrl_Type1.so", to,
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

}  // namespace t1test
