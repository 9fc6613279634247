// Product folders, banner folders and system locations on throwaway machines.
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/machine.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "paths/paths.h"
#include "util_fixture.h"
#include "write_fault.h"

namespace {

using nimbra::test::MachineSpec;
using utiltest::OnMachine;
using namespace util;

// The per-user product folder, used from NT 6.0 on; on Windows XP the tests expect the
// machine-wide folder below in its place.
const std::string kUserProduct = "C:\\Users\\user\\AppData\\LocalLow\\Brenmoor\\TarvokWeb\\ActiveX\\";
const std::string kMachineProduct = utiltest::kActiveX;
const std::string kDownload = kUserProduct + "Download\\";

// An address and the folder that each of the two functions derives from it; nullopt means that the
// address is refused. They have a column each because they differ on addresses with four fields.
struct NameCase {
  const char* address;
  std::optional<std::string> session;  // MakeBannerSessionName's folder
  std::optional<std::string> custom;   // DeleteCustomBtnImage's folder
};

// Fields are joined with "_", and a missing one still leaves its separator: "a:b" becomes "a_b_".
// With exactly four colon fields the session name drops the fourth, so "a:b:c:d,e,f" gives
// "a_b_c_e_f", while the image's folder keeps "c:d" as one part.
TEST(SiteFolderNames, FollowTheAddressFields) {
  const NameCase cases[] = {
      {"a:b:c", "a_b_c", "a_b_c"},
      {"a:b", "a_b_", "a_b_"},  // fewer than three parts: the session folder
      {"a", "a__", "a__"},
      {"", "__", "__"},
      {"a:b:c,d,e", "a_b_c_d_e", "a_b_c_d_e"},
      {"a:b:c:d,e,f", "a_b_c_e_f", "a_b_c:d_e_f"},  // the image's folder has no four-field rule
      {"a:b:c:d:e", "a_b_c:d:e", "a_b_c:d:e"},
      {"host::443:x", "host_443_x", "host_443_x"},  // runs of separators count as one
      {"..\\..\\x:1:2", std::nullopt, std::nullopt},
      {"a:b/../..:c", std::nullopt, std::nullopt},
      {"a:b:c,/etc", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BannerSessionName(c.address), c.session) << c.address;
    EXPECT_EQ(CustomImageFolderName(c.address), c.custom) << c.address;
  }
  // The 259 characters read already fill the name, so the two "_" for the missing fields are cut
  // off.
  std::string longHost(300, 'h');
  EXPECT_EQ(BannerSessionName(longHost)->size(), 259u) << "the folder name fits its 260-byte buffer";
  // The "/" stands at position 260. Had it been read, the address would have been refused.
  EXPECT_EQ(BannerSessionName(std::string(259, 'h') + "/x"), std::string(259, 'h'))
      << "only the first 259 characters are read";
  // A refused address must clear the caller's buffer, or the old text would pass for a folder
  // name.
  char out[260] = "stale";
  MakeBannerSessionName("a/b:1", out);
  EXPECT_STREQ(out, "");
}

// Exactly one folder may stand between Download and the file, and it may not be empty or made of
// dots. The extension is matched without regard to case, as Logo.PNG shows, but the folder prefix
// is not.
TEST(DownloadPaths, OnlyImagesAndSignaturesDirectlyInASiteFolderPass) {
  for (auto os : {MachineSpec::Os::Win7, MachineSpec::Os::WinXP}) {
    OnMachine m(os);
    // Windows 7 downloads into the user's product folder and XP into the machine's, so the same
    // rows are built on a different root for each.
    const std::string d = (os == MachineSpec::Os::Win7 ? kUserProduct : kMachineProduct) + "Download\\";
    const struct {
      std::string path;
      int result;
    } rows[] = {
        {d + "site\\Logo.PNG", 0},
        {d + "site\\mark.sig", 0},
        {d + "site\\banner.bmp", 0},
        {d + "site\\setup.exe", -1},
        {d + "site\\noext", -1},
        {d + "Logo.png", -1},
        {d + "a\\b\\c.png", -1},
        {d + "\\c.png", -1},
        {d + "site\\.\\c.png", -1},
        {d + "site\\..\\..\\conf\\c.png", -1},
        {d + "site/c.png", -1},
        {"c:" + d.substr(2) + "site\\c.png", -1},  // the prefix is compared with case
        {"D:\\Other\\site\\c.png", -1},
    };
    for (const auto& r : rows) EXPECT_EQ(CheckValidPath(r.path.c_str()), r.result) << OsName(os) << " " << r.path;
  }
  EXPECT_EQ(CheckValidPath(nullptr), -1);
}

TEST(BannerPath, IsTheSiteBannerWhenTheSiteHasAFolder) {
  OnMachine m;
  char out[260];
  MakeBannerPath("bank.example:443", out);
  EXPECT_EQ(std::string(out), kDownload + "default\\tarvokweb_big.bmp") << "no folder, even without a default file";
  // The folder's existence alone decides: the site's path is returned although no banner file is
  // in it.
  m.MakeDir(kDownload + "bank.example_443_");
  MakeBannerPath("bank.example:443", out);
  EXPECT_EQ(std::string(out), kDownload + "bank.example_443_\\tarvokweb_big.bmp");
  // "__" is the folder an empty address maps to. It is made here to show that a refused address
  // falls back to the default banner and does not land in that folder.
  m.MakeDir(kDownload + "__");
  MakeBannerPath("\\..:/", out);
  EXPECT_EQ(std::string(out), kDownload + "default\\tarvokweb_big.bmp");
}

// A site folder for the address bank.example:443:p1, holding the image under the last part of its
// URL. The list beside it, BannerUrl_big.txt, is left for each test to write or leave out.
class CustomImage : public ::testing::Test {
 protected:
  OnMachine m;
  const std::string site = kDownload + "bank.example_443_p1\\";
  const std::string url = "https://img.example/btn/ok.png";

  void SetUp() override {
    m.MakeDir(site);
    m.machine.PutFile(site + "ok.png", "image");
  }
  std::string List() const { return m.Read(site + "BannerUrl_big.txt"); }
  int Delete(const char* address, const std::string& image) {
    // DeleteCustomBtnImage takes a writable address, so it gets a copy and never a string literal.
    std::string a = address;
    return DeleteCustomBtnImage(a.data(), image.c_str());
  }
};

TEST_F(CustomImage, DropsTheImagesLinesKeepsEveryOtherLineAndDeletesIt) {
  // Scheme and host differ in case from the url passed in, yet this line must go as well.
  std::string list = "HTTPS://IMG.example/btn/ok.png\r\n";
  std::string kept;
  for (int i = 1; i <= 13; ++i) {
    list += "https://img.example/btn/n" + std::to_string(i) + ".png \t\r\n";
    kept += "https://img.example/btn/n" + std::to_string(i) + ".png\n";
    // Blank lines are dropped in the rewrite, and the image's address is matched without its
    // query, so none of these lines is added to the expected list.
    if (i == 5) list += "\r\n   \n" + url + "?v=2\n";
  }
  const std::string longLine = "https://img.example/" + std::string(1500, 'q') + ".png";
  list += longLine + "\n";
  kept += longLine + "\n";  // kept whole, not in 1,023-character pieces
  list += "https://img.example/last.png";  // no line feed at the end
  kept += "https://img.example/last.png\n";
  m.machine.PutFile(site + "BannerUrl_big.txt", list);
  EXPECT_EQ(Delete("bank.example:443:p1", url), 0);
  EXPECT_EQ(List(), kept);
  EXPECT_FALSE(m.Exists(site + "ok.png"));
  std::string address = "bank.example:443:p1";
  // The result is not looked at, since the image and its lines are already gone; this call is only
  // about the address buffer.
  DeleteCustomBtnImage(address.data(), url.c_str());
  EXPECT_EQ(address, "bank.example:443:p1") << "the caller's address stays whole";
}

// With two fields the third is empty, so the folder is bank.example_443_ and not the fixture's
// bank.example_443_p1.
TEST_F(CustomImage, AShortAddressNamesTheSessionFolder) {
  const std::string two = kDownload + "bank.example_443_\\";
  m.MakeDir(two);
  m.machine.PutFile(two + "ok.png", "image");
  m.machine.PutFile(two + "BannerUrl_big.txt", url + "\nother\n");
  EXPECT_EQ(Delete("bank.example:443", url), 0);
  EXPECT_EQ(m.Read(two + "BannerUrl_big.txt"), "other\n");
  EXPECT_FALSE(m.Exists(two + "ok.png"));
}

// Each row must fail before anything is written. Both lists name the image and both folders hold
// it, so a call that went through in either place would show.
TEST_F(CustomImage, ARefusedCallTouchesNothing) {
  const std::string list = url + "\nkeep\n";
  m.machine.PutFile(site + "BannerUrl_big.txt", list);
  // A folder that a traversal address would reach, with its own list.
  const std::string victim = kUserProduct + "x_443_p1\\";
  m.MakeDir(victim);
  m.machine.PutFile(victim + "BannerUrl_big.txt", list);
  m.machine.PutFile(victim + "ok.png", "image");
  const struct {
    const char* address;
    std::string image;
  } refused[] = {
      {"..\\x:443:p1", url},                                      // the address leaves Download
      {"../x:443:p1", url},
      {"bank.example:443:p1", "ok.png"},                          // no "/" in the image address
      {"bank.example:443:p1", "https://img.example/setup.exe"},   // not an image
      {"bank.example:443:p1", "https://img.example/..\\..\\x.png"},
      {"other.example:443:p1", url},                              // no such site folder
  };
  for (const auto& r : refused) {
    EXPECT_EQ(Delete(r.address, r.image), -1) << r.address << " " << r.image;
    EXPECT_EQ(List(), list) << r.address << " " << r.image;
    EXPECT_EQ(m.Read(victim + "BannerUrl_big.txt"), list);
  }
  EXPECT_TRUE(m.Exists(site + "ok.png"));
  EXPECT_TRUE(m.Exists(victim + "ok.png"));
}

// The disk fills while the list is rewritten: the old list stays byte for
// byte with nothing beside it, the image stays, and the call fails.
TEST_F(CustomImage, AListWriteFailingMidwayKeepsTheOldListAndTheImage) {
  // About 6,500 bytes of other entries remain once the image's line is dropped, enough for the
  // rewrite to be cut off midway.
  std::string list = url + "\n";
  for (int i = 0; i < 200; ++i) list += "https://img.example/btn/n" + std::to_string(i) + ".png\n";
  m.machine.PutFile(site + "BannerUrl_big.txt", list);
  const auto folder = m.machine.Host(site + "ok.png").parent_path();
  // Captures the whole folder and not just the list, so a half-written file left beside it would
  // also make the comparison fail.
  const auto before = nimbra::test::TreeBytes(folder);
  {
    // Limited to this block, so that the fault is gone before the folder is read again.
    nimbra::test::ScopedWriteFault fault({0, 1000, false});
    EXPECT_EQ(Delete("bank.example:443:p1", url), -1);
  }
  EXPECT_EQ(nimbra::test::TreeBytes(folder), before);
}

// Without a list the call fails, and it must do so before the image is deleted.
TEST_F(CustomImage, AMissingListFileFailsAndKeepsTheImage) {
  EXPECT_EQ(Delete("bank.example:443:p1", url), -1);
  EXPECT_TRUE(m.Exists(site + "ok.png"));
}

TEST(ProductFolders, ArePerUserAndMadeOnFirstUseOnlyOnNt6) {
  {
    OnMachine m(MachineSpec::Os::Win7);
    char out[1024] = {};
    EXPECT_EQ(GetNimbraTempPath(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), kUserProduct + "temp");
    EXPECT_TRUE(m.Exists(kUserProduct + "temp"));
    // Eight bytes hold "C:\User" and its NUL, so a short buffer gets a cut but terminated path.
    char small[8];
    std::memset(small, 'x', sizeof small);
    GetNimbraTempPath(small, sizeof small);
    EXPECT_STREQ(small, "C:\\User");
    char dl[1024];
    // Success is 1 here, whereas GetNimbraTempPath reports it as 0.
    EXPECT_EQ(GetDownloadDir(dl), 1);
    EXPECT_EQ(std::string(dl), kUserProduct + "Download");
    EXPECT_TRUE(m.Exists(kUserProduct + "Download"));
  }
  {
    OnMachine m(MachineSpec::Os::WinXP);
    char out[1024] = {};
    EXPECT_EQ(GetNimbraTempPath(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), kMachineProduct + "temp");
    EXPECT_FALSE(m.Exists(kMachineProduct + "temp")) << "nothing is made before NT 6.0";
  }
}

// The first request copies the machine's file into the user's folder and later ones return that
// copy. A failed request leaves the caller's buffer as it was.
TEST(ProductFolders, TheConfigurationFileIsCopiedOnceFromTheMachine) {
  OnMachine m(MachineSpec::Os::Win7);
  char out[1024] = "untouched";
  EXPECT_EQ(GetNimbraConfPath(out, sizeof out, "Torvane.cfg"), -1) << "no machine file to copy";
  EXPECT_STREQ(out, "untouched");
  m.machine.PutFile(kMachineProduct + "conf\\Torvane.cfg", "LOG_LEVEL 3\n");
  EXPECT_EQ(GetNimbraConfPath(out, sizeof out, "Torvane.cfg"), 0);
  EXPECT_EQ(std::string(out), kUserProduct + "conf\\Torvane.cfg");
  EXPECT_EQ(m.Read(out), "LOG_LEVEL 3\n");
  // Changed on the machine after the copy was made, so the next read shows which of the two files
  // is in use.
  m.machine.PutFile(kMachineProduct + "conf\\Torvane.cfg", "LOG_LEVEL 5\n");
  EXPECT_EQ(GetNimbraConfPath(out, sizeof out, "Torvane.cfg"), 0);
  EXPECT_EQ(m.Read(out), "LOG_LEVEL 3\n") << "the user's copy is never refreshed";

  // Before NT 6.0 the machine's path is returned directly. The test puts no file on this machine,
  // so success there does not mean that the file exists.
  OnMachine xp(MachineSpec::Os::WinXP);
  EXPECT_EQ(GetNimbraConfPath(out, sizeof out, "Torvane.cfg"), 0);
  EXPECT_EQ(std::string(out), kMachineProduct + "conf\\Torvane.cfg");
}

TEST(ProductFolders, EmptyingAFolderKeepsIt) {
  OnMachine m;
  const std::string dir = kUserProduct + "temp";
  m.machine.PutFile(dir + "\\a.tmp", "1");
  // Nested two folders deep, so the emptying has to work its way down: a folder can be removed
  // only once it is empty.
  m.machine.PutFile(dir + "\\sub\\deeper\\b.tmp", "2");
  m.machine.PutFile(dir + "\\sub\\c.tmp", "3");
  DeleteDirectoryContents(dir.c_str());
  EXPECT_TRUE(m.Exists(dir));
  EXPECT_TRUE(std::filesystem::is_empty(m.machine.Host(dir)));
}

TEST(ProductFolders, EmptyingAFolderRemovesLinksButNotWhatTheyLeadTo) {
  OnMachine m;
  const std::string dir = kUserProduct + "temp";
  m.machine.PutFile(dir + "\\a.tmp", "1");
  m.machine.PutFile("C:\\Keep\\inside\\b.txt", "2");
  m.machine.PutFile("C:\\Keep\\c.txt", "3");
  // A link to a folder has to be removed as a link. Descending into it, as into an ordinary
  // subfolder, would delete the files under C:\Keep.
  std::filesystem::create_directory_symlink(m.machine.Host("C:\\Keep"), m.machine.Host(dir + "\\folderlink"));
  std::filesystem::create_symlink(m.machine.Host("C:\\Keep\\c.txt"), m.machine.Host(dir + "\\filelink"));
  DeleteDirectoryContents(dir.c_str());
  EXPECT_TRUE(std::filesystem::is_empty(m.machine.Host(dir)));
  EXPECT_EQ(m.Read("C:\\Keep\\inside\\b.txt"), "2");
  EXPECT_EQ(m.Read("C:\\Keep\\c.txt"), "3");
}

TEST(SystemLocations, AnswerFromTheMachine) {
  OnMachine m(MachineSpec::Os::Win7);
  auto& cfg = m.machine.config();
  // An empty USERPROFILE counts as missing, so GetHomeDir has to join HOMEDRIVE and HOMEPATH into
  // C:\Users\home.
  cfg.environment["USERPROFILE"] = "";
  cfg.environment["HOMEDRIVE"] = "C:";
  cfg.environment["HOMEPATH"] = "\\Users\\home";
  cfg.environment["SystemRoot"] = "C:\\WinRoot";
  plat::Drive f;
  f.letter = 'F';
  // Drive E is a copy of F with only the letter and the type changed, so being removable is the
  // one reason for it to be left out.
  plat::Drive e = f;
  e.letter = 'E', e.type = plat::DriveType::Removable;
  cfg.drives.push_back(e);
  cfg.drives.push_back(f);
  // Applies the edited configuration before the functions are asked; the second round of edits
  // below needs the same step.
  m.machine.Apply();
  char out[260];
  GetHomeDir(out);
  EXPECT_STREQ(out, "C:\\Users\\home");
  EXPECT_EQ(xGetSystemWindowsDirectory(out, sizeof out), 1);
  EXPECT_STREQ(out, "C:\\WinRoot");
  EXPECT_EQ(GetSystemDrive_GPKI(out, 0), 0);
  EXPECT_STREQ(out, "C:\\");
  GetSystemDriveProgramFilesDir(out);
  EXPECT_STREQ(out, "C:\\Program Files");
  int fixed = ZRQV_Get_HardDrive(0, out);
  std::string roots = out;
  EXPECT_EQ(roots.substr(0, 7), "C:\\,F:\\") << "fixed drives in letter order, the removable one left out";
  // One more root than there are commas, so the returned count is checked against the text without
  // fixing how many drives the machine starts with.
  EXPECT_EQ(fixed, std::count(roots.begin(), roots.end(), ',') + 1);

  // HOMEPATH is still set, but without a drive it is no usable path, so the result is empty and
  // not "\Users\home".
  cfg.environment["HOMEDRIVE"] = "";
  // Only the removable drive is left, so the call must return 0 and clear the roots written by the
  // previous one.
  cfg.drives = {e};
  m.machine.Apply();
  GetHomeDir(out);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ZRQV_Get_HardDrive(0, out), 0);
  EXPECT_STREQ(out, "");
}

}  // namespace
