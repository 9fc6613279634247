// The control's elevated instance: a second object of the class served by
// the platform's surrogate at high integrity, which writes where the medium
// caller may not; refused or unregistered elevation gives -1.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/system.h>

#include "control_fixture.h"
#include "elevated.h"

namespace {

constexpr const char* kTarget = "C:\\Program Files\\Brenmoor\\TarvokVelmora\\old.zip";

class Elevated : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbra::test::MachineSpec spec;
    spec.integrity = plat::kIntegrityHigh;
    machine_ = std::make_unique<nimbra::test::ScratchMachine>(spec);
    ctrltest::Install(*machine_);
    lib_ = std::make_unique<ctrltest::Library>();
    ASSERT_TRUE(*lib_);
  }
  void TearDown() override { qmrctrl::ReleaseElevatedViewer(); }
  // Registered while high, then the caller runs at medium integrity.
  void RegisterThenRunMedium(const std::string& elevation) {
    ASSERT_EQ(lib_->Call("DllRegisterServer"), S_OK);
    machine_->config().integrity = plat::kIntegrityMedium;
    machine_->config().elevation = elevation;
    machine_->Apply();
  }
  bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
  std::unique_ptr<ctrltest::Library> lib_;
};

TEST_F(Elevated, TheSurrogateDeletesUnderProgramFilesForAMediumCaller) {
  RegisterThenRunMedium("grant");
  machine_->PutFile(kTarget, "old archive");
  ASSERT_FALSE(DeleteFileA(kTarget));  // the caller itself may not
  ASSERT_TRUE(Exists(kTarget));

  ASSERT_EQ(qmrctrl::CreateElevatedViewer(), 0);
  EXPECT_EQ(qmrctrl::ElevatedDeleteAttach(kTarget), 1);
  EXPECT_FALSE(Exists(kTarget));
  EXPECT_EQ(qmrctrl::ElevatedDeleteAttach(kTarget), 0);  // nothing left to delete
  qmrctrl::ReleaseElevatedViewer();
  EXPECT_EQ(qmrctrl::ElevatedDeleteAttach(kTarget), -1);  // no instance
}

TEST_F(Elevated, RefusedOrUnregisteredElevationGivesNoInstance) {
  struct Case {
    const char* name;
    bool registered;
    const char* elevation;
  } cases[] = {{"before registration", false, "grant"}, {"elevation refused", true, "refuse"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.registered) RegisterThenRunMedium(c.elevation);
    machine_->PutFile(kTarget, "old archive");
    EXPECT_EQ(qmrctrl::CreateElevatedViewer(), -1);
    EXPECT_FALSE(qmrctrl::HaveElevatedViewer());
    EXPECT_EQ(qmrctrl::ElevatedDeleteAttach(kTarget), -1);
    EXPECT_TRUE(Exists(kTarget));
  }
}

// The surrogate serves only a class that asks for it: without the AppID's
// DllSurrogate the moniker finds no server.
TEST_F(Elevated, AClassWithoutDllSurrogateIsNotElevated) {
  RegisterThenRunMedium("grant");
  machine_->config().integrity = plat::kIntegrityHigh;
  machine_->Apply();
  HKEY k = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID\\{2629D981-2C4A-48f6-BEA0-C690DDA75FC7}", 0, KEY_ALL_ACCESS, &k),
            ERROR_SUCCESS);
  RegDeleteValueA(k, "DllSurrogate");
  RegCloseKey(k);
  machine_->config().integrity = plat::kIntegrityMedium;
  machine_->Apply();
  EXPECT_EQ(qmrctrl::CreateElevatedViewer(), -1);
}

}  // namespace
