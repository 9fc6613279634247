// The plug-in's exports as a browser meets them: the table checks of the two
// entry points, the instance functions without an instance, its registration
// and version block.
#include <plat/module.h>
#include <plat/text.h>

#include <cstring>
#include <vector>

#include "plugin_fixture.h"

namespace {

class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    nptest::Install(machine_);
    lib_ = std::make_unique<nptest::Library>();
    ASSERT_TRUE(*lib_);
  }
  // Registration writes the machine's keys: the setup program runs elevated.
  static nimbra::test::MachineSpec Elevated() {
    nimbra::test::MachineSpec spec;
    spec.integrity = plat::kIntegrityHigh;
    return spec;
  }
  nimbra::test::ScratchMachine machine_{Elevated()};
  std::unique_ptr<nptest::Library> lib_;
};

TEST_F(Exports, TheEntryTablesAreCheckedBySizeAndMajorVersion) {
  auto entry = lib_->Get<NP_GetEntryPointsFunc>("NP_GetEntryPoints");
  auto init = lib_->Get<NP_InitializeFunc>("NP_Initialize");
  auto shutdown = lib_->Get<NP_ShutdownFunc>("NP_Shutdown");
  ASSERT_TRUE(entry && init && shutdown);

  EXPECT_EQ(entry(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
  NPPluginFuncs p{};
  p.size = 59;
  EXPECT_EQ(entry(&p), NPERR_INVALID_FUNCTABLE_ERROR);
  EXPECT_EQ(p.newp, nullptr);
  p.size = 60;
  p.javaClass = &p;
  ASSERT_EQ(entry(&p), NPERR_NO_ERROR);
  EXPECT_EQ(p.version, 22);
  EXPECT_TRUE(p.newp && p.destroy && p.setwindow && p.getvalue && p.setvalue && p.event && p.write);
  EXPECT_EQ(p.javaClass, nullptr);
  EXPECT_EQ(p.writeready(nullptr, nullptr), 0x0FFFFFFF);
  EXPECT_EQ(p.write(nullptr, nullptr, 0, 1234, nullptr), 1234);
  EXPECT_EQ(p.event(nullptr, nullptr), 0);

  EXPECT_EQ(init(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
  NPNetscapeFuncs b{};
  b.size = sizeof b;
  b.version = (1 << 8) | 22;  // major version 1
  EXPECT_EQ(init(&b), NPERR_INCOMPATIBLE_VERSION_ERROR);
  b.version = 22;
  b.size = 195;
  EXPECT_EQ(init(&b), NPERR_INVALID_FUNCTABLE_ERROR);
  b.size = 196;
  EXPECT_EQ(init(&b), NPERR_NO_ERROR);
  EXPECT_EQ(shutdown(), NPERR_NO_ERROR);
}

TEST_F(Exports, InstanceFunctionsWithoutAnInstanceAnswerInvalidInstance) {
  NPPluginFuncs p{};
  p.size = sizeof p;
  ASSERT_EQ(lib_->Get<NP_GetEntryPointsFunc>("NP_GetEntryPoints")(&p), NPERR_NO_ERROR);
  NPP_t empty{};
  NPWindow window{};
  EXPECT_EQ(p.setwindow(&empty, &window), NPERR_INVALID_INSTANCE_ERROR);
  EXPECT_EQ(p.setvalue(&empty, NPNVWindowNPObject, nullptr), NPERR_INVALID_INSTANCE_ERROR);
  EXPECT_EQ(p.newstream(&empty, nullptr, nullptr, 0, nullptr), NPERR_INVALID_INSTANCE_ERROR);
  EXPECT_EQ(p.destroystream(&empty, nullptr, 0), NPERR_INVALID_INSTANCE_ERROR);
  EXPECT_EQ(p.destroy(&empty, nullptr), NPERR_INVALID_INSTANCE_ERROR);
  EXPECT_EQ(p.newp(nullptr, nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
  const char* name = nullptr;
  ASSERT_EQ(p.getvalue(&empty, NPPVpluginNameString, &name), NPERR_NO_ERROR);
  EXPECT_TRUE(name && *name);
}

TEST_F(Exports, RegistrationNamesThePathAndFileVersionAndUnregisteringKeepsIt) {
  auto reg = lib_->Get<HRESULT (*)()>("DllRegisterServer");
  auto unreg = lib_->Get<HRESULT (*)()>("DllUnregisterServer");
  ASSERT_TRUE(reg && unreg);
  ASSERT_EQ(reg(), S_OK);
  EXPECT_EQ(plat::CompareNoCase(nptest::MachineText(nptest::kOwnKey, "Path"), nptest::kInstalled), 0)
      << nptest::MachineText(nptest::kOwnKey, "Path");
  EXPECT_EQ(nptest::MachineText(nptest::kOwnKey, "Version"), "2, 9, 2, 0");
  EXPECT_EQ(nptest::MachineText(nptest::kOwnKey, "Description").rfind("TarvokVelmora Plug-in for Mozilla browsers v", 0), 0u);
  EXPECT_NE(nptest::MachineText(nptest::kOwnKey, "ProductName"), "<none>");
  EXPECT_NE(nptest::MachineText(nptest::kOwnKey, "Vendor"), "<none>");
  EXPECT_EQ(unreg(), S_OK);
  EXPECT_EQ(nptest::MachineText(nptest::kOwnKey, "Version"), "2, 9, 2, 0");
}

TEST_F(Exports, TheVersionBlockNamesTheMimeTypeABrowserLooksFor) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(nptest::kInstalled, &handle);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoA(nptest::kInstalled, handle, size, block.data()));
  for (auto [field, want] : {std::pair{"MIMEType", "application/tarvokvelmoraviewer-plugin"},
                             std::pair{"FileExtents", "|"},
                             std::pair{"FileOpenName", "|"},
                             std::pair{"FileDescription", "npQMRplugin v.2.9.2.0"},
                             std::pair{"InternalName", "npQMRplugin"},
                             std::pair{"OriginalFilename", "npQMRplugin.dll"},
                             std::pair{"FileVersion", "2.9.2.0"}}) {
    char* value = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), (std::string("\\StringFileInfo\\041203b5\\") + field).c_str(),
                               reinterpret_cast<void**>(&value), &len))
        << field;
    EXPECT_STREQ(value, want) << field;
  }
}

}  // namespace
