#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <plat/fs.h>
#include <plat/handles.h>
#include <plat/winpath.h>

#include "machine_fixture.h"
#include "scoped_env.h"

using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;
namespace fs = std::filesystem;

TEST(MachineRoot, DefaultRootIsCreatedOnFirstUse) {
  nimbra::test::TempDir tmp;
  fs::path root = tmp.path() / "fresh";
  {
    nimbra::test::ScopedEnv sysroot("NIMBRA_SYSROOT", root.string());
    plat::ReloadMachine();
    EXPECT_EQ(plat::Machine().major, 6u);
    EXPECT_TRUE(fs::exists(root / "machine.ini"));
    EXPECT_TRUE(fs::is_directory(root / "drives" / "c" / "Program Files"));
    EXPECT_TRUE(fs::is_directory(root / "drives" / "c" / "Users" / "user" / "AppData" / "LocalLow"));
  }
  plat::ReloadMachine();
}

// A fresh root names its Windows by major and minor alone: a person who edits
// them gets that Windows whole (build, service pack, profile, environment and
// the profile's folders), and values written by hand still stand over it.
TEST(MachineRoot, AVersionEditedByHandGivesThatWindowsWhole) {
  nimbra::test::TempDir tmp;
  const fs::path root = tmp.path() / "fresh";
  nimbra::test::ScopedEnv sysroot("NIMBRA_SYSROOT", root.string());
  plat::ReloadMachine();
  ASSERT_EQ(plat::Machine().build, 7601u);
  auto edit = [&](const std::string& from, const std::string& to) {
    std::ifstream in(root / "machine.ini");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    std::ofstream(root / "machine.ini", std::ios::trunc) << text;
    plat::ReloadMachine();
  };
  edit("major=6", "major=5");
  const auto& xp = plat::Machine();
  EXPECT_EQ(xp.minor, 1u);
  EXPECT_EQ(xp.build, 2600u);
  EXPECT_EQ(xp.csd, "Service Pack 3");
  EXPECT_EQ(xp.sp_major, 3);
  EXPECT_EQ(xp.profile, "C:\\Documents and Settings\\user");
  EXPECT_EQ(plat::MachineEnv("TEMP").value_or(""), "C:\\Documents and Settings\\user\\Local Settings\\Temp");
  EXPECT_EQ(plat::MachineEnv("APPDATA").value_or(""), "C:\\Documents and Settings\\user\\Application Data");
  EXPECT_NE(xp.user_agent.find("Windows NT 5.1"), std::string::npos) << xp.user_agent;
  EXPECT_TRUE(fs::is_directory(root / "drives" / "c" / "Documents and Settings" / "user" / "Local Settings" / "Temp"));

  edit("[version]", "[version]\nbuild=2700\ncsd=\"Service Pack 2\"");
  EXPECT_EQ(plat::Machine().build, 2700u);
  EXPECT_EQ(plat::Machine().csd, "Service Pack 2");
  edit("[system]", "[environment]\nTEMP=C:\\t\nOS=\n[system]");
  EXPECT_EQ(plat::MachineEnv("TEMP").value_or(""), "C:\\t");
  EXPECT_FALSE(plat::MachineEnv("OS"));
  plat::ReloadMachine();
}

TEST(MachineRoot, ANewRootIsPrivateFromTheStart) {
  nimbra::test::TempDir tmp;
  fs::path root = tmp.path() / "parent" / "fresh";
  mode_t old_mask = umask(0);  // whatever the umask, nothing is made open first
  setenv("NIMBRA_SYSROOT", root.c_str(), 1);
  plat::ReloadMachine();
  plat::Machine();
  umask(old_mask);
  unsetenv("NIMBRA_SYSROOT");
  plat::ReloadMachine();
  for (const fs::path& p : {root.parent_path(), root, root / "registry"}) {
    SCOPED_TRACE(p.string());
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// Loads the machine on root and ends the process: run in a death test's child,
// whose exit status and standard error the test then reads.
[[noreturn]] void LoadMachineOn(const fs::path& root) {
  setenv("NIMBRA_SYSROOT", root.c_str(), 1);
  plat::ReloadMachine();
  plat::Machine();
  _exit(0);
}

TEST(MachineRoot, ARootOthersMayWriteIsRefused) {
  nimbra::test::TempDir tmp;
  struct Case {
    const char* name;
    mode_t mode;
    const char* why;  // nullptr: accepted
  } cases[] = {
      {"open", 0777, "others may write it (mode 0777)"},
      {"group", 0770, "others may write it (mode 0770)"},
      {"private", 0700, nullptr},
      {"readable", 0755, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = tmp.path() / c.name;
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(chmod(root.c_str(), c.mode), 0);
    EXPECT_EQ(plat::UntrustedFolder(root).value_or(""), c.why ? c.why : "");
    if (c.why) {
      EXPECT_EXIT(LoadMachineOn(root), testing::ExitedWithCode(78), testing::HasSubstr(c.why));
      EXPECT_FALSE(fs::exists(root / "machine.ini"));  // nothing written into it
    } else {
      EXPECT_EXIT(LoadMachineOn(root), testing::ExitedWithCode(0), "");
      EXPECT_TRUE(fs::exists(root / "machine.ini"));
    }
  }
}

TEST(MachineRoot, ARootOfAnotherUserIsRefused) {
  passwd* other = getpwnam("nobody");
  if (geteuid() != 0 || !other) GTEST_SKIP() << "needs root to give a folder to another user";
  nimbra::test::TempDir tmp;
  fs::path root = tmp.path() / "theirs";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(chown(root.c_str(), other->pw_uid, other->pw_gid), 0);
  EXPECT_EXIT(LoadMachineOn(root), testing::ExitedWithCode(78), testing::HasSubstr("belongs to another user"));
  EXPECT_FALSE(fs::exists(root / "machine.ini"));
}

TEST(MachineRoot, ARootReadBeforeAReloadKeepsItsValue) {
  ScratchMachine first;
  const fs::path& root = plat::MachineRoot();
  ASSERT_EQ(root, first.root());
  ScratchMachine second;
  EXPECT_EQ(plat::MachineRoot(), second.root());
  EXPECT_EQ(root, first.root());
}

TEST(MachineRoot, ConfigRoundTrips) {
  MachineSpec spec;
  spec.os = MachineSpec::Os::WinXP;
  spec.integrity = plat::kIntegrityLow;
  spec.language = 1033;
  ScratchMachine m(spec);
  const auto& c = plat::Machine();
  EXPECT_EQ(c.major, 5u);
  EXPECT_EQ(c.minor, 1u);
  EXPECT_EQ(c.integrity, plat::kIntegrityLow);
  EXPECT_EQ(c.language, 1033);
  EXPECT_EQ(c.profile, "C:\\Documents and Settings\\user");
  EXPECT_EQ(plat::MachineEnv("programfiles").value_or(""), "C:\\Program Files");
}

// machine.ini is the machine's own: the root a process runs on is rewritten by
// none of its processes below high integrity on NT 6 (the elevation consent
// and the integrity of processes would be the caller's to grant), by whatever
// name reaches the root; its installer, at high integrity, rewrites it, and an
// NT 5 machine protects nothing, as XP did not.
TEST(MachineRoot, TheRootInForceIsRewrittenOnlyAtHighIntegrity) {
  struct Case {
    MachineSpec::Os os;
    DWORD integrity;
    bool refused;
  } cases[] = {
      {MachineSpec::Os::Win7, plat::kIntegrityLow, true},
      {MachineSpec::Os::Win7, plat::kIntegrityMedium, true},
      {MachineSpec::Os::Win7, plat::kIntegrityHigh, false},
      {MachineSpec::Os::WinXP, plat::kIntegrityMedium, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nimbra::test::OsAt(c.os, c.integrity));
    ScratchMachine m(nimbra::test::SpecAt(c.os, c.integrity));
    nimbra::test::TempDir other;
    fs::create_directory_symlink(m.root(), other.path() / "link");
    plat::MachineConfig granted = m.config();
    granted.elevation = "grant";
    granted.integrity = plat::kIntegrityHigh;
    for (const fs::path& name : {m.root(), other.path() / "link"}) {
      SCOPED_TRACE(name.string());
      std::ifstream before_in(m.root() / "machine.ini");
      const std::string before(std::istreambuf_iterator<char>(before_in), {});
      errno = 0;
      EXPECT_EQ(plat::WriteMachine(name, granted), !c.refused);
      if (c.refused) {
        EXPECT_EQ(errno, EACCES);
        std::ifstream after(m.root() / "machine.ini");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), before);
      }
      m.Apply();  // back as the case began
    }
    // Another machine's root is no file of this machine.
    EXPECT_TRUE(plat::WriteMachine(other.path() / "another", granted));
  }
}

TEST(WinPaths, ParseResolvesSeparatorsDotsAndDrives) {
  ScratchMachine m;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\a\\b\\c.txt", "C:\\a\\b\\c.txt"},
      {"c:/a/b", "C:\\a\\b"},
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"C:\\..\\..\\x", "C:\\x"},  // never above the root
      {"\\\\?\\C:\\long", "C:\\long"},
  };
  for (const auto& c : cases) {
    auto wp = plat::ParseWinPath(c.in);
    ASSERT_TRUE(wp) << c.in;
    EXPECT_EQ(wp->str(), c.out) << c.in;
  }
  EXPECT_FALSE(plat::ParseWinPath("\\\\server\\share\\x"));
  EXPECT_FALSE(plat::ParseWinPath(""));
}

TEST(WinPaths, TrailByteBackslashDoesNotSeparate) {
  ScratchMachine m;
  // "\xB0\x5C" is one CP949 character whose trail byte is a backslash.
  std::string name = "C:\\dir\\\xB0\x5C.txt";
  auto wp = plat::ParseWinPath(name);
  ASSERT_TRUE(wp);
  ASSERT_EQ(wp->parts.size(), 2u);
  EXPECT_EQ(wp->parts[1], "\xB0\x5C.txt");
}

TEST(WinPaths, LookupPrefersExactThenIgnoresCase) {
  ScratchMachine m;
  m.PutFile("C:\\Data\\Sub\\File.TXT", "x");
  auto host = plat::HostPath("c:\\DATA\\sub\\file.txt");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->filename(), "File.TXT");
  EXPECT_TRUE(fs::exists(*host));
  // Two names that differ only in case: the exact one wins.
  std::ofstream(host->parent_path() / "file.txt") << "y";
  EXPECT_EQ(plat::HostPath("C:\\Data\\Sub\\file.txt")->filename(), "file.txt");
  EXPECT_EQ(plat::HostPath("C:\\Data\\Sub\\File.TXT")->filename(), "File.TXT");
  // Missing components keep their spelling.
  EXPECT_EQ(plat::HostPath("C:\\Data\\New\\Name.bin")->filename(), "Name.bin");
}

TEST(WinPaths, KoreanNamesAreUtf8OnTheHost) {
  ScratchMachine m;
  std::string cp949 = "C:\\\xC7\xD1\xB1\xDB.txt";  // "한글.txt"
  auto host = plat::HostPath(cp949);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->filename().string(), "\xED\x95\x9C\xEA\xB8\x80.txt");
  EXPECT_EQ(plat::WinPathOf(*host).value_or(""), cp949);
}

TEST(WinPaths, HostFilesHaveWindowsPathsThroughTheHostDrive) {
  ScratchMachine m;
  auto w = plat::WinPathOf("/usr/lib");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, "Z:\\usr\\lib");
  EXPECT_EQ(plat::HostPath("Z:\\usr\\lib").value(), fs::path("/usr/lib"));
  // A machine drive is preferred over the host drive.
  EXPECT_EQ(plat::WinPathOf(m.root() / "drives" / "c" / "Windows").value_or(""), "C:\\Windows");
}

TEST(Handles, AllocateLookupRelease) {
  struct Thing : plat::KernelObject {
    const char* kind() const override { return "thing"; }
  };
  HANDLE a = plat::AllocHandle(std::make_shared<Thing>());
  HANDLE b = plat::AllocHandle(std::make_shared<Thing>());
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(plat::HandleAs<Thing>(a));
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_FALSE(plat::LookupHandle(a));
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  CloseHandle(b);
}
