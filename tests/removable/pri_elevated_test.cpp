// The private-CA store's writes and deletes through the elevated broker: a
// Windows 7 caller at medium integrity, the real broker behind the bridge's
// forwarders, the broker refusing stores that lie outside its roots or hold
// links.
#include <gtest/gtest.h>
#include <plat/com.h>
#include <plat/machine.h>
#include <NimbraCertMng_QM.h>
#include <qvUACWrapper_QM.h>
#include <uac/interfaces.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "name_swapper.h"
#include "npki_fixture.h"
#include "test_pki.h"
#include "installer.h"

namespace {

namespace fs = std::filesystem;
using namespace npki_test;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

// Sends the private-CA store's writes and deletes from a medium-integrity caller through the
// bridge to the elevated broker, and checks what ends up on the simulated disk. SetUp has to
// install the broker and the fake utility library before it opens the bridge, and TearDown closes
// it while the machine still exists. The tests cover normal use on the hard disk and on a drive,
// then the requests the broker must turn down, and last an entry folder that changes while the
// broker works on it.
constexpr char kUser[] = "C:\\Program Files\\Brenmoor\\CertStorage\\user\\";
constexpr char kDrive[] = "E:\\tarvokca\\";
// The tests recognise a refusal by this exact text and do not look at the code for it, so a change
// of wording has to be made here too.
constexpr char kRefused[] = "The path lies outside the product folders and stores.";

using nimbra::test::ReadText;

class PriElevated : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetPki().error, "") << "the fixture, not the store, failed";
    // The broker's own drive scan chooses E: when no drive is named.
    setenv("NIMBRA_FAKE_ZRQV_Get_RemovableDrive_PRI_OUT", "E:\\", 1);
    // Medium integrity keeps this process from writing to Program Files itself, and "grant" lets
    // the elevation request succeed.
    machine = std::make_unique<ScratchMachine>(
        MachineSpec{.os = MachineSpec::Os::Win7, .integrity = plat::kIntegrityMedium, .elevation = "grant"});
    machine->SetDrive('E', plat::DriveType::Removable);
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
    PlaceLibrary(*machine, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so",
                 "libNimbraUtil_QM.so");
    ASSERT_EQ(qvUACInitialize(), 0);
  }
  void TearDown() override {
    qvUACUnInitialize();
    unsetenv("NIMBRA_FAKE_ZRQV_Get_RemovableDrive_PRI_OUT");
  }
  // Clears text first, so a message compared afterwards comes from this call and not from an
  // earlier one. The overwrite argument is 0.
  int PutHard(const Cert& c) {
    text[0] = 0;
    const auto& k = GetPki().key;
    return ZRQV_PutCertKeyToHard_PRI4Vista(c.dn.c_str(), c.der.data(), int(c.der.size()), k.data(), int(k.size()),
                                           nullptr, 0, nullptr, 0, nullptr, 0, 0, &code, text);
  }
  // Like PutHard, but with a drive and a two-byte CaPubs file, which lets a test see that the
  // optional part arrives as well.
  int PutDrive(const char* drive, const Cert& c) {
    text[0] = 0;
    const auto& k = GetPki().key;
    const std::string ca = "ca";
    return ZRQV_PutCertKeyToFile_PRI_Drv4Vista(drive, c.dn.c_str(), c.der.data(), int(c.der.size()), k.data(),
                                               int(k.size()), nullptr, 0, nullptr, 0,
                                               reinterpret_cast<const unsigned char*>(ca.data()), int(ca.size()), 0,
                                               &code, text);
  }
  bool There(const std::string& winpath) const { return fs::exists(machine->Host(winpath)); }

  std::unique_ptr<ScratchMachine> machine;
  int code = 0;
  char text[1024] = "";
};

TEST_F(PriElevated, TheHardDiskStoreIsWrittenAndDeletedByTheBroker) {
  const Pki& k = GetPki();
  const std::string dir = kUser + Sha1(k.kim.dn);
  // This process may not write there itself.
  EXPECT_EQ(ZRQV_PutCertKeyToHard_PRI(k.kim.dn.c_str(), k.kim.der.data(), int(k.kim.der.size()), k.key.data(),
                                      int(k.key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, &code, text),
            -1);
  ASSERT_EQ(PutHard(k.kim), 0) << text;
  EXPECT_EQ(ReadText(machine->Host(dir + "\\signCert.der")), Str(k.kim.der));
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHard_PRI4Vista(k.kim.dn.c_str(), &code, text), 0) << text;
  EXPECT_FALSE(There(dir));
  // The entry is already gone, so the second delete fails, and its text carries code 110 and the
  // subject back to the caller.
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHard_PRI4Vista(k.kim.dn.c_str(), &code, text), -1);
  EXPECT_EQ(std::string(text), "text 110 " + k.kim.dn) << "the store's own error text comes back";
}

TEST_F(PriElevated, TheDriveStoreIsWrittenAndDeletedByTheBrokerOnTheDriveItChooses) {
  const Pki& k = GetPki();
  const std::string dir = kDrive + Sha1(k.kim.dn);
  // An older plain-name entry: the forwarder's write replaces it without asking.
  machine->PutFile(kDrive + k.kim.dn + "\\signCert.der", Str(k.kim.der));
  machine->PutFile(kDrive + k.kim.dn + "\\signPri.key", Str(k.key));
  ASSERT_EQ(PutDrive("E:\\", k.kim), 0) << text;
  EXPECT_EQ(ReadText(machine->Host(dir + "\\CaPubs")), "ca");
  EXPECT_FALSE(There(kDrive + k.kim.dn));
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_PRI_Drv4Vista("E:\\", k.kim.dn.c_str(), &code, text), 0) << text;
  EXPECT_FALSE(There(dir));

  // An empty drive here and a null one in the delete below both leave the choice to the broker,
  // whose scan answers E:\.
  ASSERT_EQ(PutDrive("", k.lee), 0) << text;
  EXPECT_TRUE(There(kDrive + Sha1(k.lee.dn) + "\\signPri.key"));
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_PRI_Drv4Vista(nullptr, k.lee.dn.c_str(), &code, text), 0) << text;
  EXPECT_FALSE(There(kDrive + Sha1(k.lee.dn)));
}

TEST_F(PriElevated, TheBrokerRefusesDrivesOutsideItsRootsAndStoresThatHoldLinks) {
  const Pki& k = GetPki();
  // A fixed drive's root, a folder on it, a drive without its backslash and a path that climbs out
  // of E:. Both the write and the delete must refuse each of them.
  for (const char* drive : {"C:\\", "C:\\Windows\\", "E:", "E:\\..\\C:\\"}) {
    SCOPED_TRACE(drive);
    EXPECT_EQ(PutDrive(drive, k.kim), -1);
    EXPECT_EQ(std::string(text), kRefused);
    EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_PRI_Drv4Vista(drive, k.kim.dn.c_str(), &code, text), -1);
    EXPECT_EQ(std::string(text), kRefused);
  }
  EXPECT_FALSE(There("C:\\tarvokca"));
  EXPECT_FALSE(There("C:\\Windows\\tarvokca"));

  // An entry folder that is a link to a folder outside the store.
  const fs::path outside = machine->Host("C:\\Windows\\victim\\x").parent_path();
  fs::create_directories(outside);
  // Creates the store folder itself, since "x" is stripped again; the link below needs an existing
  // parent.
  fs::create_directories(machine->Host(kDrive + std::string("x")).parent_path());
  // The link carries the digest name of kim's entry, so a write for kim would land in the outside
  // folder if it were followed.
  fs::create_directory_symlink(outside, machine->Host(kDrive + Sha1(k.kim.dn)));
  EXPECT_EQ(PutDrive("E:\\", k.kim), -1);
  EXPECT_EQ(std::string(text), kRefused);
  EXPECT_TRUE(fs::is_empty(outside));

  // A file of an entry with a second hard link elsewhere.
  ASSERT_EQ(PutHard(k.lee), 0) << text;
  const fs::path key = machine->Host(kUser + Sha1(k.lee.dn) + "\\signPri.key");
  const fs::path other = outside / "kept";
  // Both names now share one file, so wiping the key through the store would also destroy the
  // content under the other name. The delete must refuse, and the content is compared afterwards.
  ASSERT_EQ(::link(key.c_str(), other.c_str()), 0);
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHard_PRI4Vista(k.lee.dn.c_str(), &code, text), -1);
  EXPECT_EQ(std::string(text), kRefused);
  EXPECT_EQ(ReadText(other), Str(k.key));
}

// A caller exchanging the store's entry folder with a link into System32 while
// the broker writes and deletes it: nothing there is written or deleted.
TEST_F(PriElevated, AnEntryFolderSwappedForALinkLeavesSystem32Alone) {
  const Pki& k = GetPki();
  constexpr int kCalls = 800;
  fs::path system32 = machine->Host("C:\\Windows\\System32");
  // The files carry the names an entry uses, so a write or delete that went through the link would
  // change or remove them.
  nimbra::test::Victims victims(system32, {{"signCert.der", "system"}, {"signPri.key", "system"}});
  fs::path entry = machine->Host(kDrive + Sha1(k.kim.dn)), link = entry.parent_path() / "link";
  // The first write creates the real entry folder and the store folder around it, and both must
  // exist before the link is laid beside the entry.
  ASSERT_EQ(PutDrive("E:\\", k.kim), 0) << text;
  fs::create_symlink(system32, link);
  int through = 0;
  {
    // The inner block ends the swapping before the final checks, so they look at a state that no
    // longer changes.
    nimbra::test::NameSwapper swapper(entry, link);
    // Return values are ignored on purpose: a call that meets the link may fail. What counts is
    // how many of the 800 pairs reached System32, and that must be 0.
    through = victims.Count(kCalls, [&] {
      PutDrive("E:\\", k.kim);
      ZRQV_DeleteCertKeyFromFile_PRI_Drv4Vista("E:\\", k.kim.dn.c_str(), &code, text);
    });
  }
  EXPECT_EQ(through, 0) << "put and delete pairs that reached System32 out of " << kCalls;
  EXPECT_TRUE(victims.Intact());
}

}  // namespace
