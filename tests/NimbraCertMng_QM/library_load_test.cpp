// Loading the library runs its start: the web log module is set up, which on
// NT 6 and later makes the per-user log folder.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "machine_fixture.h"

namespace {

TEST(CertMngLoad, LoadingTheLibrarySetsUpItsLog) {
  nimbra::test::ScratchMachine m;
  auto log = m.Host("C:\\Users\\user\\AppData\\LocalLow\\Brenmoor\\TarvokWeb\\ActiveX\\log");
  std::filesystem::remove_all(log);
  void* lib = dlopen((nimbra::test::BuildLibDir() / "libNimbraCertMng_QM.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_TRUE(std::filesystem::is_directory(log));
  dlclose(lib);
}

}  // namespace
