// SHGetFileInfoA: small icons by file name, drive display names in the
// machine's language, and the refusals.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/gdi.h>
#include <plat/machine.h>
#include <plat/shell.h>
#include <plat/text.h>

#include <string>
#include <vector>

#include "machine_fixture.h"

namespace {

// Asks SHGetFileInfoA for display names, type names and icons on scratch machines and compares the
// answers with fixed expectations. The flags decide what the path has to be: with
// SHGFI_USEFILEATTRIBUTES the name and the attributes passed in are enough, without it a missing
// file gives zero. The first two tests run over tables of cases, with SCOPED_TRACE naming the case
// that failed. An icon that is returned belongs to the caller, so the icon test destroys each one.
TEST(FileInfo, DriveDisplayNamesFollowTypeLabelAndLanguage) {
  struct Case {
    LANGID language;
    const char* path;
    const char* expected;  // UTF-8
  } cases[] = {
      {1033, "C:\\", "SYSTEM (C:)"},
      {1033, "a:", "Removable Disk (A:)"},
      {1042, "A:\\", "이동식 디스크 (A:)"},
      {1033, "D:/", "CD Drive (D:)"},
      {1042, "E:\\", "로컬 디스크 (E:)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    nimbra::test::MachineSpec spec;
    spec.language = c.language;
    // A fresh machine for each case, because the language is part of the spec it is built from.
    // The drives are then set and applied before the query.
    nimbra::test::ScratchMachine machine(spec);
    machine.SetDrive('A', plat::DriveType::Removable, false);
    machine.SetDrive('D', plat::DriveType::CdRom, false);
    machine.SetDrive('E', plat::DriveType::Fixed);
    machine.Apply();
    SHFILEINFOA info{};
    // "a:", "A:\" and "D:/" are all accepted as drive roots; the name shows the letter in upper
    // case with a colon and no slash.
    ASSERT_NE(SHGetFileInfoA(c.path, 0, &info, sizeof info, SHGFI_DISPLAYNAME), 0u);
    EXPECT_EQ(std::string(info.szDisplayName), plat::Utf8ToAnsi(c.expected));
  }
}

TEST(FileInfo, SmallIconsByNameAloneAndTheirKinds) {
  nimbra::test::ScratchMachine machine;
  struct Case {
    const char* name;
    DWORD attributes;
    UINT size_flag;
    int side;
    int index;
  } cases[] = {
      {"report.pdf", FILE_ATTRIBUTE_NORMAL, SHGFI_SMALLICON, 16, PLAT_SHICON_DOCUMENT},
      {"setup.EXE", FILE_ATTRIBUTE_NORMAL, SHGFI_SMALLICON, 16, PLAT_SHICON_PROGRAM},
      {"C:\\nowhere\\folder", FILE_ATTRIBUTE_DIRECTORY, SHGFI_SMALLICON, 16, PLAT_SHICON_FOLDER},
      {"report.pdf", FILE_ATTRIBUTE_NORMAL, SHGFI_LARGEICON, 32, PLAT_SHICON_DOCUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SHFILEINFOA info{};
    // None of these paths is created. The kind comes from the extension, whatever its case
    // (setup.EXE is a program), or from the directory attribute, as for "folder", which has no
    // extension.
    ASSERT_NE(SHGetFileInfoA(c.name, c.attributes, &info, sizeof info, SHGFI_USEFILEATTRIBUTES | SHGFI_ICON | c.size_flag),
              0u);
    ASSERT_NE(info.hIcon, 0u);
    EXPECT_EQ(info.iIcon, c.index);
    int w = 0, h = 0;
    std::vector<uint32_t> rgb;
    std::vector<uint8_t> mask;
    ASSERT_TRUE(plat::gdi::IconPixels(info.hIcon, w, h, rgb, mask));
    EXPECT_EQ(w, c.side);
    EXPECT_EQ(h, c.side);
    size_t drawn = 0;
    // With mask bytes of 0 or 1 the sum counts the marked pixels. It must be above zero and below
    // the full count, which rules out both an empty icon and a solid block.
    for (auto m : mask) drawn += m;
    EXPECT_GT(drawn, 0u);
    EXPECT_LT(drawn, mask.size()) << "an icon has a shape, not a square";
    EXPECT_TRUE(DestroyIcon(info.hIcon));
  }
}

TEST(FileInfo, ExistingFilesNamesAndRefusals) {
  nimbra::test::MachineSpec spec;
  spec.language = 1033;
  nimbra::test::ScratchMachine machine(spec);
  machine.PutFile("C:\\docs\\note.txt", "n");
  SHFILEINFOA info{};
  ASSERT_NE(SHGetFileInfoA("C:\\docs\\note.txt", 0, &info, sizeof info, SHGFI_DISPLAYNAME | SHGFI_TYPENAME), 0u);
  EXPECT_STREQ(info.szDisplayName, "note.txt");
  // Built from the extension in upper case, "txt" to "TXT File".
  EXPECT_STREQ(info.szTypeName, "TXT File");
  // info started zeroed, so a handle here could only have come from the call.
  EXPECT_EQ(info.hIcon, 0u);  // no icon asked for, none made

  ASSERT_NE(SHGetFileInfoA("C:\\docs", 0, &info, sizeof info, SHGFI_TYPENAME), 0u);
  EXPECT_STREQ(info.szTypeName, "File folder");

  // Without SHGFI_USEFILEATTRIBUTES the file must exist, even when only an icon is wanted.
  EXPECT_EQ(SHGetFileInfoA("C:\\docs\\missing.txt", 0, &info, sizeof info, SHGFI_ICON), 0u);
  // One byte short of the record is refused, although the path itself is good.
  EXPECT_EQ(SHGetFileInfoA("C:\\docs\\note.txt", 0, &info, sizeof info - 1, SHGFI_DISPLAYNAME), 0u);
  EXPECT_EQ(SHGetFileInfoA(nullptr, 0, &info, sizeof info, SHGFI_DISPLAYNAME), 0u);
  // 260 + 5 characters cannot fit the MAX_PATH display name. The call is expected to fail rather
  // than return a cut name.
  std::string longname(MAX_PATH + 5, 'a');
  EXPECT_EQ(SHGetFileInfoA(longname.c_str(), FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                           SHGFI_USEFILEATTRIBUTES | SHGFI_DISPLAYNAME),
            0u);
}

}  // namespace
