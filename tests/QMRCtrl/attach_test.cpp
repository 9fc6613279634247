// The script saves and deletes a page asks for: confined to the product's
// per-user download and temporary folders where the path leads, deletes only
// of files this control wrote, and which targets need the elevated instance.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/system.h>
#include <plat/text.h>

#include <filesystem>
#include <string>

#include "machine_fixture.h"
#include "viewer.h"

namespace {

using qmrctrl::CVelmoraViewer;

BSTR B(const std::string& ansi) {
  auto w = plat::AnsiToUtf16(ansi);
  return SysAllocStringLen(w.data(), (UINT)w.size());
}

std::string Profile() {
  char p[1024] = {};
  GetEnvironmentVariableA("UserProfile", p, sizeof p);
  return p;
}

class Attach : public ::testing::Test {
 protected:
  void TearDown() override { v_->Release(); }
  int Save(const std::string& path, bool mode = true) {
    BSTR on = B(mode ? "TRUE" : "FALSE");
    v_->put_SaveAttachMode(on);
    SysFreeString(on);
    BSTR h = B("no key line"), pw = B("secret"), blk = B("00"), p = B(path), data = B("414243");
    int ret = 12345;
    EXPECT_EQ(v_->SaveAttachFile(h, pw, blk, p, data, &ret), S_OK);
    for (BSTR b : {h, pw, blk, p, data}) SysFreeString(b);
    return ret;
  }
  int Delete(const std::string& path) {
    BSTR p = B(path);
    int ret = 12345;
    EXPECT_EQ(v_->DeleteAttach(p, &ret), S_OK);
    SysFreeString(p);
    return ret;
  }
  std::filesystem::path Host(const std::string& winpath) { return machine_.Host(winpath); }

  nimbra::test::ScratchMachine machine_;
  CVelmoraViewer* v_ = new CVelmoraViewer();
  const std::string download_ = Profile() + "\\AppData\\LocalLow\\Brenmoor\\QMJ\\Download";
};

TEST_F(Attach, APageReachesTheEngineOnlyForPathsInsideTheProductFolders) {
  machine_.PutFile(download_ + "\\keep.txt", "kept");
  machine_.PutFile(Profile() + "\\Documents\\doc.txt", "doc");
  // A folder inside that leads out, and a second name of an outside file.
  std::filesystem::create_directory_symlink(Host(Profile() + "\\Documents"), Host(download_ + "\\out"));
  std::filesystem::create_hard_link(Host(Profile() + "\\Documents\\doc.txt"), Host(download_ + "\\twin.txt"));

  // 601: the engine was reached (the header has no key line); -1: refused.
  const struct {
    std::string path;
    int result;
  } rows[] = {
      {download_ + "\\new.txt", 601},
      {download_ + "\\sub\\..\\new.txt", 601},
      {download_ + "\\..\\Download2\\x.txt", -1},
      {download_, -1},
      {Profile() + "\\Documents\\doc.txt", -1},
      {"C:\\Windows\\x.txt", -1},
      {download_ + "\\out\\doc.txt", -1},
      {download_ + "\\twin.txt", -1},
      {download_ + "\\" + std::string(260, 'a'), -1},  // too long: refused, never cut
      {"", -1},
  };
  for (const auto& r : rows) EXPECT_EQ(Save(r.path), r.result) << r.path;
  EXPECT_EQ(Save(download_ + "\\new.txt", false), -1);  // save mode off
}

TEST_F(Attach, APageDeletesOnlyWhatThisControlWrote) {
  machine_.PutFile(download_ + "\\keep.txt", "kept");
  machine_.PutFile(Profile() + "\\Documents\\doc.txt", "doc");
  EXPECT_EQ(Delete(download_ + "\\keep.txt"), 0);
  EXPECT_EQ(Delete(Profile() + "\\Documents\\doc.txt"), 0);
  EXPECT_EQ(Delete(download_ + "\\missing.txt"), 0);
  EXPECT_TRUE(std::filesystem::exists(Host(download_ + "\\keep.txt")));
  EXPECT_TRUE(std::filesystem::exists(Host(Profile() + "\\Documents\\doc.txt")));
}

TEST(ElevationPath, OnlyTheProfileDriveOutsideTheProfileNeedsIt) {
  nimbra::test::ScratchMachine machine;
  const std::string home = Profile();
  ASSERT_FALSE(home.empty());
  const struct {
    std::string path;
    int need;
  } rows[] = {
      {"C:\\Program Files\\Brenmoor\\a.txt", 1},
      {"c:\\pROGRAM fILES\\a.txt", 1},
      {home + "\\Documents\\a.txt", 0},
      {plat::AsciiLower(home) + "\\a.txt", 0},
      {"D:\\a.txt", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(qmrctrl::NeedElevationForPath(r.path.c_str()), r.need) << r.path;
  SetEnvironmentVariableA("UserProfile", nullptr);
  EXPECT_EQ(qmrctrl::NeedElevationForPath("C:\\Program Files\\a.txt"), 0);
  SetEnvironmentVariableA("UserProfile", home.c_str());
}

}  // namespace
