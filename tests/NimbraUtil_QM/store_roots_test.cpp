// The store roots and the removable-drive scan on throwaway machines with
// drives C (system), D (CD-ROM, empty), E (removable) and F (fixed), and the
// dialogs double as the chooser.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/machine.h>
#include <plat/module.h>

#include <memory>
#include <string>

#include "util_fixture.h"

namespace {

using nimbra::test::MachineSpec;
using utiltest::OnMachine;

using Root = UtilText;

// C system, D an empty CD-ROM drive, E a stick holding NPKI; F (fixed, GPKI) on request.
void Drives(OnMachine& m, bool withF, const char* eFolder = "NPKI") {
  // The list is rebuilt from empty so that the letters added below are the machine's only drives.
  // Apply() has to come before MakeDir, so that E: and F: exist when their folders are made.
  auto& cfg = m.machine.config();
  cfg.drives.clear();
  auto add = [&](char letter, plat::DriveType type, bool media) {
    plat::Drive d;
    d.letter = letter, d.type = type, d.media = media;
    cfg.drives.push_back(d);
  };
  add('C', plat::DriveType::Fixed, true);
  add('D', plat::DriveType::CdRom, false);
  add('E', plat::DriveType::Removable, true);
  if (withF) add('F', plat::DriveType::Fixed, true);
  m.machine.Apply();
  m.MakeDir("C:\\NPKI");  // the system drive never counts, whatever it holds
  m.MakeDir(std::string("E:\\") + eFolder);
  if (withF) m.MakeDir("F:\\GPKI");
}

// In each row result is the number of drives named in out, whose roots are joined by commas:
// "D:\,E:\" goes with 2.
struct ScanCase {
  const char* name;
  MachineSpec::Os os;
  bool withF;
  int mode;
  int result;
  const char* out;
};

class DriveScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(DriveScan, FindsTheDrivesTheModeAsksFor) {
  const ScanCase& c = GetParam();
  OnMachine m(c.os);
  Drives(m, c.withF);
  char out[128] = "stale";
  EXPECT_EQ(ZRQV_Get_RemovableDrive(0, c.mode, out), c.result);
  EXPECT_STREQ(out, c.out);
  EXPECT_EQ(m.Calls(), "") << "no chooser for a single drive or for the list modes 4 and 6";
}

// Without F, modes 1, 2 and 7 are left with E alone: C is the system drive and D has no media.
// Mode 4 asks for neither media nor a store folder, so D joins the list and F makes it three. Mode
// 6 drops D again and keeps E and F, which hold NPKI and GPKI.
INSTANTIATE_TEST_SUITE_P(
    Table, DriveScan,
    ::testing::Values(ScanCase{"XpStoreFolderFindsTheStick", MachineSpec::Os::WinXP, false, 2, 1, "E:\\"},
                      ScanCase{"Win7StoreFolderFindsTheStick", MachineSpec::Os::Win7, false, 2, 1, "E:\\"},
                      ScanCase{"AnyMediaSkipsTheEmptyCdDrive", MachineSpec::Os::Win7, false, 1, 1, "E:\\"},
                      ScanCase{"UnknownModeActsAsAnyMedia", MachineSpec::Os::WinXP, false, 7, 1, "E:\\"},
                      ScanCase{"Mode4ListsEmptyDrivesToo", MachineSpec::Os::WinXP, false, 4, 2, "D:\\,E:\\"},
                      ScanCase{"Mode4CountsEveryDrive", MachineSpec::Os::Win7, true, 4, 3, "D:\\,E:\\,F:\\"},
                      ScanCase{"Mode6ListsTheStoreDrivesWithoutAChooser", MachineSpec::Os::Win7, true, 6, 2,
                               "E:\\,F:\\"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DriveScanChooser, TwoStoreDrivesAskTheUserAndCancelGivesNothing) {
  OnMachine m;
  Drives(m, true);
  m.PlaceDialogs();
  char out[128] = "stale";
  // No answer is scripted for the double yet, which stands for a cancel: the call returns 0 and
  // the old text in out is replaced by an empty one.
  EXPECT_EQ(ZRQV_Get_RemovableDrive(77, 2, out), 0);
  EXPECT_STREQ(out, "");
  // The logged call holds the language, the owner 77 as passed in, the mode and the candidates, so
  // the user is offered E and F but not D.
  EXPECT_EQ(m.Calls(), "ZRGUI_Select_RemovableDrv " + std::to_string(ZRQV_GetLanguage()) + " 77 2 E:\\,F:\\\n");

  m.Script("NIMBRA_FAKE_ZRGUI_Select_RemovableDrv_OUT", "F:\\");
  EXPECT_EQ(ZRQV_Get_RemovableDrive(77, 2, out), 1);
  EXPECT_STREQ(out, "F:\\");
  EXPECT_EQ(GetModuleHandleA("NimbraUI_QM.dll"), 0u) << "the chooser's library is freed after the call";
}

TEST(DriveScanChooser, WithoutTheDialogsLibrarySeveralDrivesGiveNone) {
  OnMachine m;
  Drives(m, true);
  char out[128] = "stale";
  // Both E and F qualify here, and without PlaceDialogs() there is nobody to ask; the scan then
  // reports 0 rather than picking the first.
  EXPECT_EQ(ZRQV_Get_RemovableDrive(0, 1, out), 0);
  EXPECT_STREQ(out, "");
}

TEST(DriveScanChooser, PrivateStoreLooksForItsOwnFoldersAndHasNoOwner) {
  OnMachine m;
  // E gets zrca and F gets tarvokca beside its GPKI: either name is enough to make a drive a
  // candidate.
  Drives(m, true, "zrca");
  m.MakeDir("F:\\tarvokca");
  m.PlaceDialogs();
  m.Script("NIMBRA_FAKE_ZRGUI_Select_RemovableDrv_OUT", "E:\\");
  char out[128] = "";
  EXPECT_EQ(ZRQV_Get_RemovableDrive_PRI(2, out), 1);
  EXPECT_STREQ(out, "E:\\");
  EXPECT_EQ(m.Calls(), "ZRGUI_Select_RemovableDrv " + std::to_string(ZRQV_GetLanguage()) + " 0 2 E:\\,F:\\\n");
  // The national folders are not the private store's.
  m.machine.config().drives.pop_back();
  m.machine.Apply();
  m.MakeDir("E:\\NPKI");
  std::filesystem::remove_all(m.machine.Host("E:\\zrca"));
  EXPECT_EQ(ZRQV_Get_RemovableDrive_PRI(2, out), 0);
}

TEST(StoreRoots, FollowTheWindowsVersion) {
  {
    // Each machine has its own block, so the Windows 7 one is gone before the XP one is set up.
    OnMachine m(MachineSpec::Os::Win7);
    Root npki(ZRQV_Get_NPKI_Root()), storage(ZRQV_Get_CertStorage_Root());
    ASSERT_TRUE(npki && storage);
    EXPECT_STREQ(npki.get(), "C:\\Users\\user\\AppData\\LocalLow\\NPKI");
    EXPECT_STREQ(storage.get(), "C:\\Program Files\\Brenmoor\\CertStorage");
  }
  {
    OnMachine m(MachineSpec::Os::WinXP);
    // Moving ProgramFiles to D: tells the two XP roots apart; with the usual value both would
    // begin with C:\Program Files.
    m.machine.config().environment["ProgramFiles"] = "D:\\Apps";
    m.machine.Apply();
    Root npki(ZRQV_Get_NPKI_Root()), storage(ZRQV_Get_CertStorage_Root());
    ASSERT_TRUE(npki && storage);
    EXPECT_STREQ(npki.get(), "C:\\Program Files\\NPKI") << "the national root ignores ProgramFiles";
    EXPECT_STREQ(storage.get(), "D:\\Apps\\Brenmoor\\CertStorage");
  }
}

}  // namespace
