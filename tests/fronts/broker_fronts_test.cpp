// The store front-ends run by the real elevated broker for a Windows 7 process
// at medium integrity, through the bridge's forwarders: writes and deletes
// under Program Files and on drives, and the paths the broker refuses.
#include <gtest/gtest.h>
#include <plat/com.h>
#include <plat/machine.h>
#include <qvUACWrapper_QM.h>
#include <uac/interfaces.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "npki_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace npki_test;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

constexpr char kProfile[] = "C:\\Users\\user";

class BrokerFronts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetPki().error, "") << "the fixture, not the broker, failed";
    machine = std::make_unique<ScratchMachine>(MachineSpec{.os = MachineSpec::Os::Win7});
    machine->SetDrive('E', plat::DriveType::Removable);
    plat::com::RegisterLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
    PlaceLibrary(*machine, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so",
                 "libNimbraUtil_QM.so");
    machine->PutFile("C:\\Windows\\System32\\kernel.dll", "system");
    ASSERT_EQ(qvUACInitialize(), 0);
  }
  void TearDown() override {
    while (GetpIUAC()) qvUACUnInitialize();
  }
  bool There(const std::string& winpath) const { return fs::exists(machine->Host(winpath)); }
  std::string Content(const std::string& winpath) const {
    std::ifstream in(machine->Host(winpath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  int PutHard(const Cert& c, int type) {
    const auto& key = GetPki().key;
    text[0] = 0;
    return ZRQV_PutCertKeyToHard4Vista(c.dn.c_str(), nullptr, c.der.data(), int(c.der.size()), key.data(),
                                       int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, type, kProfile, "", 1,
                                       &code, text);
  }
  int PutDrive(const char* drive, const Cert& c) {
    const auto& key = GetPki().key;
    text[0] = 0;
    return ZRQV_PutCertKeyToFile_Drv4Vista(drive, c.dn.c_str(), nullptr, c.der.data(), int(c.der.size()), key.data(),
                                           int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, 1, &code, text);
  }
  std::string PfEntry(const Cert& c) const { return std::string(kPfNpki) + "\\yessign\\USER\\" + c.dn; }
  std::string DriveEntry(const Cert& c) const { return "E:\\NPKI\\yessign\\USER\\" + c.dn; }

  std::unique_ptr<ScratchMachine> machine;
  int code = 0;
  char text[1024] = "";
};

TEST_F(BrokerFronts, TheBrokerWritesAndDeletesWhereTheCallerMayNot) {
  const Pki& k = GetPki();
  ASSERT_EQ(PutHard(k.kim, 1), 0) << text;
  EXPECT_EQ(Content(PfEntry(k.kim) + "\\signCert.der"), Str(k.kim.der));
  ASSERT_EQ(ZRQV_DeleteCertKeyFromHard4Vista(k.kim.dn.c_str(), nullptr, kProfile, &code, text), 0) << text;
  EXPECT_FALSE(There(PfEntry(k.kim)));
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHard4Vista(k.kim.dn.c_str(), nullptr, kProfile, &code, text), -1);
  EXPECT_NE(std::string(text), "") << "the store's text comes back";
  ASSERT_EQ(PutDrive("E:\\", k.lee), 0) << text;
  EXPECT_TRUE(There(DriveEntry(k.lee) + "\\signPri.key"));
  ASSERT_EQ(ZRQV_DeleteCertKeyFromFile_Drv4Vista("E:\\", k.lee.dn.c_str(), nullptr, &code, text), 0) << text;
  EXPECT_FALSE(There(DriveEntry(k.lee)));
}

TEST_F(BrokerFronts, PathsOutsideTheStoresAreRefusedBeforeAnyWork) {
  const Pki& k = GetPki();
  const std::string refused = "The path lies outside the product folders and stores.";
  // The system drive is not a removable store, and a drive text must be a root.
  EXPECT_EQ(PutDrive("C:\\", k.kim), -1);
  EXPECT_EQ(text, refused);
  EXPECT_FALSE(There("C:\\NPKI"));
  EXPECT_EQ(PutDrive("E:\\NPKI\\..\\", k.kim), -1);
  EXPECT_EQ(PutDrive("", k.kim), -1);
  // A link planted in a store folder leads the broker nowhere.
  PlaceEntry(*machine, "E:\\NPKI", "yessign", k.kim.dn, k.kim);
  fs::path victim = machine->Host("C:\\Windows\\System32\\kernel.dll");
  fs::create_symlink(victim, machine->Host(DriveEntry(k.kim) + "\\kmCert.der"));
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_Drv4Vista("E:\\", k.kim.dn.c_str(), nullptr, &code, text), -1);
  EXPECT_EQ(text, refused);
  EXPECT_TRUE(There(DriveEntry(k.kim) + "\\signCert.der")) << "nothing was deleted";
  EXPECT_EQ(Content("C:\\Windows\\System32\\kernel.dll"), "system");
  // A hard link to a protected file is not overwritten either.
  fs::remove(machine->Host(DriveEntry(k.kim) + "\\kmCert.der"));
  fs::create_hard_link(victim, machine->Host(DriveEntry(k.kim) + "\\kmCert.der"));
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_Drv4Vista("E:\\", k.kim.dn.c_str(), nullptr, &code, text), -1);
  EXPECT_EQ(Content("C:\\Windows\\System32\\kernel.dll"), "system");
  // The LocalLow store is the caller's own: a profile elsewhere is refused.
  const auto& key = k.key;
  EXPECT_EQ(ZRQV_PutCertKeyToHard4Vista(k.lee.dn.c_str(), nullptr, k.lee.der.data(), int(k.lee.der.size()), key.data(),
                                        int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 5, "C:\\Windows", "", 1,
                                        &code, text),
            -1);
  EXPECT_FALSE(There("C:\\Windows\\AppData"));
}

}  // namespace
