// The internal text, folder and version helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "helpers/helpers.h"
#include "machine_fixture.h"

namespace {

using namespace certmng;

// Exercises the helpers that edit text in place, those that return a new heap string, and those
// that read versions and folders from the machine. Take copies a returned string and frees it,
// turning null into "(null)", so tables of cases can expect a missing value like any other; a
// pointer given to Take must not be used again. Tests that depend on drives, files or the system
// version first set up a ScratchMachine and keep it alive during the calls.
std::string Take(char* p) {
  std::string s = p ? p : "(null)";
  std::free(p);
  return s;
}

// The trims and the reversal write into their argument, which is why each sample is a local array
// and not a pointer to a literal.
TEST(TextHelpers, TrimsRemoveBlanksTabsAndLineEndsOnTheirSideOnly) {
  char a[] = " x y \t\r\n";
  qvCertMng_RTrim(a);
  EXPECT_STREQ(a, " x y");
  char b[] = " \t x y ";
  qvCertMng_LTrim(b);
  EXPECT_STREQ(b, "x y ");
  char16_t w[] = u"  ab\t";
  qvCertMng_RTrimW(w);
  qvCertMng_LTrimW(w);
  EXPECT_EQ(std::u16string(w), u"ab");
  char r[] = "abc";
  qvCertMng_Reverse(r);
  EXPECT_STREQ(r, "cba");
}

// Occurrences count from 1, so 0 finds nothing, as does a third "ou" where there are two. Names
// ignore case but must match whole: "o" yields "x" and does not stop at "ou=a".
TEST(TextHelpers, DNValuesByNameAndOccurrence) {
  const char* dn = "cn=kim,ou=a,ou=b,o=x,c=kr";
  struct Case {
    const char* name;
    int n;
    const char* value;
  } cases[] = {{"ou", 2, "b"}, {"OU", 1, "a"}, {"ou", 3, "(null)"}, {"o", 1, "x"},
               {"cn", 1, "kim"}, {"c", 1, "kr"}, {"cn", 0, "(null)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(c.n));
    EXPECT_EQ(Take(qvCertMng_GetDNValue(dn, c.name, c.n)), c.value);
  }
  WCHAR* w = qvCertMng_GetDNValueW(u"cn=kim,ou=a,ou=b", u"Ou", 2);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w), u"b");
  std::free(w);
  EXPECT_EQ(qvCertMng_GetDNValue(nullptr, "cn", 1), nullptr);
}

// Splitting at the last hyphen keeps "hong-gil" in one piece. Part 0 is the text before it and
// part 1 the text after it; without a hyphen, or for another part number, the result is null.
TEST(TextHelpers, NickNamesSplitAtTheLastHyphenTrimmed) {
  EXPECT_EQ(Take(qvCertMng_SplitNickName(0, " hong-gil  -  yessignCA ")), "hong-gil");
  EXPECT_EQ(Take(qvCertMng_SplitNickName(1, " hong-gil  -  yessignCA ")), "yessignCA");
  EXPECT_EQ(Take(qvCertMng_SplitNickName(0, "nohyphen")), "(null)");
  EXPECT_EQ(Take(qvCertMng_SplitNickName(1, "nohyphen")), "(null)");
  EXPECT_EQ(Take(qvCertMng_SplitNickName(2, "a-b")), "(null)");
}

TEST(TextHelpers, CodePageConversionsRoundTripKorean) {
  nimbra::test::ScratchMachine m;
  const char* hangul = "\xc8\xab\xb1\xe6\xb5\xbf";  // "홍길동" in code page 949
  WCHAR* w = qvCertMng_ToWideChar(hangul);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w), u"홍길동");
  char* back = qvCertMng_ToMultiByte(w);
  std::free(w);
  EXPECT_EQ(Take(back), hangul);
  EXPECT_EQ(qvCertMng_ToWideChar(nullptr), nullptr);
}

TEST(VersionHelpers, ComparesFourPartVersions) {
  int diff = 99;
  // The return value reports whether both versions could be parsed; the order goes to diff. Parts
  // compare as numbers from the left: 10 is above 9 in the third part, so diff is 1 although the
  // fourth part, 0 against 5, points the other way.
  EXPECT_EQ(CompareVersionString("1.2.10.0", "1.2.9.5", &diff), 1);
  EXPECT_EQ(diff, 1);
  EXPECT_EQ(CompareVersionString("1.2.3.4", "1.2.3.4", &diff), 1);
  EXPECT_EQ(diff, 0);
  diff = 99;
  EXPECT_EQ(CompareVersionString("1.2", "1.2.3.4", &diff), 0);
  // A version with too few parts fails the call, and diff keeps the value it had.
  EXPECT_EQ(diff, 99);
  int v[4] = {9, 9, 9, 9};
  // Tab, line end and dot all separate parts. Letters after the digits are dropped, so "12beta"
  // reads as 12, and the fifth part is ignored.
  char t[] = "4\t7\n12beta.5.x";
  EXPECT_EQ(ParseVersionString(v, t), 1);
  EXPECT_EQ(v[0], 4);
  EXPECT_EQ(v[1], 7);
  EXPECT_EQ(v[2], 12);
  EXPECT_EQ(v[3], 5);
}

TEST(VersionHelpers, ReadsALibrarysFileVersion) {
  nimbra::test::ScratchMachine m;
  std::string host = (nimbra::test::BuildLibDir() / "OskelPKIX_QM.dll").string();
  char win[MAX_PATH];
  std::snprintf(win, sizeof win, "Z:%s", host.c_str());
  for (char* p = win; *p; ++p)
    if (*p == '/') *p = '\\';
  char out[32];
  ASSERT_EQ(GetLibVerInfo(win, out, sizeof out), 0);
  EXPECT_STREQ(out, "4.0.0.0");
  // Filling the buffer first makes the last check meaningful: the failed call itself must have
  // written the terminator at the start.
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(GetLibVerInfo("C:\\missing.dll", out, sizeof out), -1);
  EXPECT_EQ(out[0], 0);
}

TEST(FolderHelpers, RootDriveAndProgramFolders) {
  struct Case {
    const char* name;
    char system_drive;
    bool program_files_env;
    const char* root;
    const char* storage;
  } cases[] = {
      {"Windows on C:", 'C', true, "C:\\", "C:\\Program Files\\Brenmoor\\CertStorage"},
      {"no drive C:, Windows on D:", 'D', false, "D:\\", "D:\\Program Files\\Brenmoor\\CertStorage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nimbra::test::MachineSpec spec;
    spec.system_drive = c.system_drive;
    spec.program_files_env = c.program_files_env;
    nimbra::test::ScratchMachine m(spec);
    char root[8];
    EXPECT_EQ(qvCertMng_GetRootDrive(root), 0);
    EXPECT_STREQ(root, c.root);
    EXPECT_EQ(Take(qvCertMng_GetCertStorageDir()), c.storage);
    char pf[MAX_PATH];
    qvCertMng_GetSysDriveProgramFiles(pf);
    EXPECT_EQ(pf[0], c.system_drive);
    EXPECT_EQ(IsUnicodeSupported(), 1);
  }
  nimbra::test::MachineSpec nine;
  nine.os = nimbra::test::MachineSpec::Os::Win98;
  nimbra::test::ScratchMachine m(nine);
  EXPECT_EQ(IsUnicodeSupported(), 0);
}

}  // namespace
