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
#include <functional>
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

// Calls the 4Vista forwarders against a scratch machine and judges them by return value, by the
// text they leave and by the files found on the host afterwards. SetUp puts the machine, the local
// server and the fake library in place before qvUACInitialize, and the tests then plant entries or
// links and call a put or a delete. The refusal tests compare the exact text, because a plain
// store failure answers -1 too. The last test runs deletes against a concurrent folder swap and
// counts those that reached System32.
constexpr char kProfile[] = "C:\\Users\\user";
constexpr char kPfMpki[] = "C:\\Program Files\\MPKI";

class BrokerFronts : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, though TearDown still runs.
    ASSERT_EQ(GetPki().error, "") << "the fixture, not the broker, failed";
    machine = std::make_unique<ScratchMachine>(MachineSpec{.os = MachineSpec::Os::Win7});
    machine->SetDrive('E', plat::DriveType::Removable);
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
    PlaceLibrary(*machine, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so",
                 "libNimbraUtil_QM.so");
    // The bait for the link tests: they read it back, and any content but "system" shows that a
    // call wrote through a link.
    machine->PutFile("C:\\Windows\\System32\\kernel.dll", "system");
    ASSERT_EQ(qvUACInitialize(), 0);
  }
  // Uninitialises until GetpIUAC reports nothing, so no interface outlives the machine, which goes
  // away with the fixture after TearDown.
  void TearDown() override {
    while (GetpIUAC()) qvUACUnInitialize();
  }
  bool There(const std::string& winpath) const { return fs::exists(machine->Host(winpath)); }
  std::string Content(const std::string& winpath) const {
    return nimbra::test::ReadText(machine->Host(winpath));
  }
  // Passes the signing pair only; type picks the layout. The text is emptied first, so a message
  // read afterwards can't be one left by an earlier call.
  int PutHard(const Cert& c, int type) {
    const auto& key = GetPki().key;
    text[0] = 0;
    return ZRQV_PutCertKeyToHard4Vista(c.dn.c_str(), nullptr, c.der.data(), int(c.der.size()), key.data(),
                                       int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, type, kProfile, "", 1,
                                       &code, text);
  }
  // Files the signing pair in the drive's NPKI layout, under the folder that DriveEntry names.
  int PutDrive(const char* drive, const Cert& c) {
    const auto& key = GetPki().key;
    text[0] = 0;
    return ZRQV_PutCertKeyToFile_Drv4Vista(drive, c.dn.c_str(), nullptr, c.der.data(), int(c.der.size()), key.data(),
                                           int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, 1, &code, text);
  }
  // Fits certificates filed under yessign only; k.other lives under signkorea and its path is
  // spelt out where it is needed.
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
  // The same delete again: the entry is gone by now, so the broker must pass the store's failure
  // back instead of a second success.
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
  // The exact text tells a refused path from a store that tried and failed, since both return -1.
  EXPECT_EQ(text, refused);
  EXPECT_FALSE(There("C:\\NPKI"));
  EXPECT_EQ(PutDrive("E:\\NPKI\\..\\", k.kim), -1);
  EXPECT_EQ(PutDrive("", k.kim), -1);
  // A link planted in a store folder leads the broker nowhere.
  PlaceEntry(*machine, "E:\\NPKI", "yessign", k.kim.dn, k.kim);
  fs::path victim = machine->Host("C:\\Windows\\System32\\kernel.dll");
  // The link takes one more file name of the entry, so a delete that works by name would come to
  // it beside the real signing pair.
  fs::create_symlink(victim, machine->Host(DriveEntry(k.kim) + "\\kmCert.der"));
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_Drv4Vista("E:\\", k.kim.dn.c_str(), nullptr, &code, text), -1);
  EXPECT_EQ(text, refused);
  // One bad name refuses the whole delete; the entry's ordinary files stay as well.
  EXPECT_TRUE(There(DriveEntry(k.kim) + "\\signCert.der")) << "nothing was deleted";
  EXPECT_EQ(Content("C:\\Windows\\System32\\kernel.dll"), "system");
  // A hard link to a protected file is not overwritten either.
  fs::remove(machine->Host(DriveEntry(k.kim) + "\\kmCert.der"));
  // A hard link is no link to follow: its path really lies in the store. It shares its content
  // with kernel.dll, so overwriting it would show in the content check below, where a test for
  // existence would see nothing.
  fs::create_hard_link(victim, machine->Host(DriveEntry(k.kim) + "\\kmCert.der"));
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_Drv4Vista("E:\\", k.kim.dn.c_str(), nullptr, &code, text), -1);
  EXPECT_EQ(Content("C:\\Windows\\System32\\kernel.dll"), "system");
  // The LocalLow store is the caller's own: a profile elsewhere is refused.
  const auto& key = k.key;
  EXPECT_EQ(ZRQV_PutCertKeyToHard4Vista(k.lee.dn.c_str(), nullptr, k.lee.der.data(), int(k.lee.der.size()), key.data(),
                                        int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 5, "C:\\Windows", "", 1,
                                        &code, text),
            -1);
  // The folder that a type 5 write would have had to create under the profile it was given.
  EXPECT_FALSE(There("C:\\Windows\\AppData"));
}

TEST_F(BrokerFronts, ALinkInAnyLayoutTheCallMayReachRefusesIt) {
  const Pki& k = GetPki();
  const std::string refused = "The path lies outside the product folders and stores.";
  fs::path victim = machine->Host("C:\\Windows\\System32\\kernel.dll");
  struct Row {
    // The planted names use an entry called x, not the certificate of the call, so the refusal has
    // to come from looking over the layout and not from the entry being written or deleted.
    std::string link;  // a name in a layout the call reaches
    // Kept as a function because the link has to be planted before the call runs.
    std::function<int()> call;
  };
  const Row rows[] = {
      {"C:\\GPKI\\Certificate\\Class1\\x_sig.cer", [&] { return PutHard(k.kim, 3); }},
      {std::string(kPfMpki) + "\\USER\\x\\signCert.der", [&] { return PutHard(k.kim, 4); }},
      {std::string(kPfNpki) + "\\yessign\\USER\\x\\signCert.der",
       [&] { return ZRQV_DeleteCertKeyFromHard4Vista(k.kim.dn.c_str(), nullptr, kProfile, &code, text); }},
      {"C:\\Users\\user\\AppData\\Local\\VirtualStore\\Program Files\\NPKI\\yessign\\USER\\x\\kmPri.key",
       [&] { return ZRQV_DeleteCertKeyFromHard4Vista(k.kim.dn.c_str(), nullptr, kProfile, &code, text); }},
      {"E:\\GPKI\\Certificate\\Class2\\x_sig.key",
       [&] { return ZRQV_DeleteCertKeyFromFile_Drv4Vista("E:\\", k.kim.dn.c_str(), nullptr, &code, text); }},
      {"E:\\MPKI\\USER\\x\\signPri.key", [&] { return PutDrive("E:\\", k.kim); }},
  };
  for (const Row& r : rows) {
    fs::create_directories(machine->Host(r.link).parent_path());
    fs::create_symlink(victim, machine->Host(r.link));
    text[0] = 0;
    EXPECT_EQ(r.call(), -1) << r.link;
    EXPECT_EQ(text, refused) << r.link;
    // Removes the link itself and not its target, so the next row is refused for its own link
    // alone.
    fs::remove(machine->Host(r.link));
  }
  EXPECT_EQ(Content("C:\\Windows\\System32\\kernel.dll"), "system");
  EXPECT_FALSE(There(PfEntry(k.kim))) << "nothing was written";
  // A copy of the entry under the Windows folder, outside the stores, is not
  // the broker's to touch: the delete is refused while it is there.
  const std::string windowsCopy = "C:\\Windows\\signkorea\\USER\\" + k.other.dn;
  machine->PutFile(windowsCopy + "\\signCert.der", "copy");
  // A real entry in the store gives the delete something to find; without it, -1 could simply mean
  // not found.
  PlaceEntry(*machine, kPfNpki, "signkorea", k.other.dn, k.other);
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHard4Vista(k.other.dn.c_str(), nullptr, kProfile, &code, text), -1);
  EXPECT_EQ(text, refused);
  EXPECT_EQ(Content(windowsCopy + "\\signCert.der"), "copy");
  EXPECT_TRUE(There(std::string(kPfNpki) + "\\signkorea\\USER\\" + k.other.dn));
}

// A caller exchanging a drive entry's folder with a link into System32 while
// the broker deletes it: the files there are neither overwritten nor deleted.
TEST_F(BrokerFronts, AnEntryFolderSwappedForALinkDuringTheDeleteLeavesSystem32Alone) {
  const Pki& k = GetPki();
  // The swap is a race, so a single call would prove little; many calls give it many chances to
  // fall between two steps of a delete.
  constexpr int kCalls = 1000;
  fs::path system32 = machine->Host("C:\\Windows\\System32");
  // The victims carry the names of the entry's own files, so a delete led into System32 would hit
  // exactly these.
  nimbra::test::Victims victims(system32, {{"signCert.der", "system"}, {"signPri.key", "system"}});
  fs::path entry = machine->Host(DriveEntry(k.kim)), link = entry.parent_path() / "link";
  // The entry under whichever name it has, made again when a delete took it.
  auto replant = [&] {
    // After a swap the entry's name is the symlink and the real folder answers to the other name.
    // Writing to the real one keeps the test itself from planting files in System32.
    fs::path real = fs::is_symlink(entry) ? link : entry;
    fs::create_directories(real);
    std::ofstream(real / "signCert.der", std::ios::binary) << Str(k.kim.der);
    std::ofstream(real / "signPri.key", std::ios::binary) << Str(k.key);
  };
  replant();
  // One delete without any swapping has to succeed first; otherwise a count of zero below could
  // come from calls that never work.
  ASSERT_EQ(ZRQV_DeleteCertKeyFromFile_Drv4Vista("E:\\", k.kim.dn.c_str(), nullptr, &code, text), 0) << text;
  fs::create_symlink(system32, link);
  replant();
  int through = 0;
  {
    nimbra::test::NameSwapper swapper(entry, link);
    through = victims.Count(kCalls, [&] {
      // The swapping rests during the replant, as a swap between the symlink check and the writes
      // would send the test's own files through the link.
      swapper.Paused(replant);
      // The result is ignored on purpose: a delete may succeed or be refused depending on the
      // moment, and only the victims count.
      ZRQV_DeleteCertKeyFromFile_Drv4Vista("E:\\", k.kim.dn.c_str(), nullptr, &code, text);
    });
  }
  // Read after the inner block has destroyed the swapper, so no exchange is in progress during the
  // last checks.
  EXPECT_EQ(through, 0) << "deletes that reached System32 out of " << kCalls;
  EXPECT_TRUE(victims.Intact());
}

}  // namespace
