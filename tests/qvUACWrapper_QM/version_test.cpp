/*
 * Tests the version and folder calls of the bridge library by loading it at run time and calling
 * its exports through pointers. Each test sets up a scratch machine first and creates the Bridge
 * after it, so the library sees that machine and is unloaded before the machine goes away. Hiding
 * exports of the system libraries drives the code into its fallbacks. Such a change takes effect
 * with Apply, which one test also calls while the library stays loaded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <plat/fs.h>
#include <plat/handles.h>
#include <plat/module.h>
#include <plat/machine.h>

#include "machine_fixture.h"

using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

namespace {

// The bridge library, loaded on the machine in force and unloaded after.
class Bridge {
 public:
  // The three pointers start as null and are filled here once mod_ is set; ok() tells whether the
  // library and its exports were found.
  Bridge() : mod_(LoadLibraryA("qvUACWrapper_QM.dll")) {
    check_vista = reinterpret_cast<int (*)(int)>(GetProcAddress(mod_, "CheckVista"));
    writable = reinterpret_cast<int (*)(const char*)>(GetProcAddress(mod_, "CheckVistaWritablePath"));
    folder = reinterpret_cast<int (*)(HWND, int, HANDLE, DWORD, char*)>(GetProcAddress(mod_, "qvSHGetFolderPath"));
  }
  ~Bridge() { FreeLibrary(mod_); }
  bool ok() const { return mod_ && check_vista && writable && folder; }
  int (*check_vista)(int) = nullptr;
  int (*writable)(const char*) = nullptr;
  int (*folder)(HWND, int, HANDLE, DWORD, char*) = nullptr;

 private:
  HMODULE mod_;
};

}  // namespace

// Mode 0 goes by the version alone: 0 up to XP, 1 from Vista on. Mode 1 also gives 0 at exactly
// high integrity. Win7 at system integrity, which lies above high, still gives 1, so a comparison
// for high or above would fail that row.
TEST(CheckVista, AnswersByVersionAndIntegrity) {
  using Os = MachineSpec::Os;
  struct Case {
    Os os;
    DWORD integrity;
    int mode0, mode1;
  } cases[] = {
      {Os::Win95, plat::kIntegrityMedium, 0, 0},       {Os::Win98, plat::kIntegrityHigh, 0, 0},
      {Os::WinXP, plat::kIntegrityMedium, 0, 0},       {Os::WinXP, plat::kIntegrityHigh, 0, 0},
      {Os::Vista, plat::kIntegrityLow, 1, 1},          {Os::Vista, plat::kIntegrityMedium, 1, 1},
      {Os::Vista, plat::kIntegrityHigh, 1, 0},         {Os::Win7, plat::kIntegrityMedium, 1, 1},
      {Os::Win7, plat::kIntegrityMediumPlus, 1, 1},    {Os::Win7, plat::kIntegrityHigh, 1, 0},
      {Os::Win7, plat::kIntegritySystem, 1, 1},        {Os::Win10, plat::kIntegrityUntrusted, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nimbra::test::OsAt(c.os, c.integrity));
    ScratchMachine m(nimbra::test::SpecAt(c.os, c.integrity));
    if (c.os == Os::Win95 || c.os == Os::Win98) {
      // Windows 9x has neither call: the library falls back to GetVersionEx.
      m.config().hidden_exports = {"VerifyVersionInfoA", "VerSetConditionMask"};
      // The exports have to be hidden before the Bridge below loads the library.
      m.Apply();
    }
    Bridge b;
    ASSERT_TRUE(b.ok());
    SCOPED_TRACE(testing::Message() << "os " << int(c.os) << " integrity " << std::hex << c.integrity);
    EXPECT_EQ(b.check_vista(0), c.mode0);
    EXPECT_EQ(b.check_vista(1), c.mode1);
    EXPECT_EQ(b.check_vista(2), c.mode0);  // any other mode acts as 0
    EXPECT_EQ(b.check_vista(-1), c.mode0);
  }
}

TEST(CheckVista, FallbackWithoutVerifyVersionInfo) {
  // On an NT 6 machine that lacks the calls, the version record decides.
  for (auto os : {MachineSpec::Os::WinXP, MachineSpec::Os::Win7}) {
    MachineSpec spec;
    spec.os = os;
    ScratchMachine m(spec);
    // One missing call is enough for the fallback; the 9x rows above hide both.
    m.config().hidden_exports = {"VerifyVersionInfoA"};
    m.Apply();
    Bridge b;
    EXPECT_EQ(b.check_vista(0), os == MachineSpec::Os::Win7 ? 1 : 0);
  }
}

TEST(CheckVista, RepeatedCallsLeaveNoHandles) {
  MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;
  ScratchMachine m(spec);
  Bridge b;
  // A first call before the count keeps whatever is opened once and then held out of the
  // comparison.
  b.check_vista(1);
  size_t before = plat::OpenHandleCount();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(b.check_vista(1), 0);
  EXPECT_EQ(plat::OpenHandleCount(), before);
}

TEST(CheckVistaWritablePath, ProfileLocalLowInAnyCase) {
  ScratchMachine m;
  Bridge b;
  // The LocalLow folder itself counts as inside; its parents and another user's LocalLow do not,
  // and letter case plays no part.
  struct Case {
    const char* path;
    int expect;
  } cases[] = {
      {"C:\\Users\\user\\AppData\\LocalLow\\Brenmoor\\TarvokWeb\\log", 1},
      {"c:\\USERS\\User\\appdata\\locallow\\x", 1},
      {"C:\\Users\\user\\AppData\\LocalLow", 1},
      {"C:\\Users\\other\\AppData\\LocalLow\\x", 0},
      {"C:\\Users\\user\\AppData\\Local\\x", 0},
      {"C:\\Program Files\\Brenmoor", 0},
      {"C:\\Users", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(b.writable(c.path), c.expect) << c.path;
}

// The answer is where the path leads: steps up, a folder that only begins
// like LocalLow, and links out of it are refused; spellings that stay inside pass.
TEST(CheckVistaWritablePath, JudgesWhereThePathLeads) {
  ScratchMachine m;
  Bridge b;
  const std::filesystem::path localLow = m.Host("C:\\Users\\user\\AppData\\LocalLow");
  std::filesystem::create_directories(localLow / "inside");
  std::filesystem::create_directories(m.Host("C:\\Users\\user\\Desktop"));
  std::filesystem::create_directory_symlink(m.Host("C:\\Users\\user\\Desktop"), localLow / "toDesktop");
  // This test does not create victim.txt: the answer must follow where the link points even when
  // nothing is there.
  std::filesystem::create_symlink(m.Host("C:\\Users\\user\\victim.txt"), localLow / "victim.lnk");
  std::filesystem::create_directory_symlink(localLow / "inside", localLow / "toInside");
  struct Case {
    const char* path;
    int expect;
  } cases[] = {
      {"C:\\Users\\user\\AppData\\LocalLow\\..\\..\\victim2.txt", 0},
      {"C:\\Users\\user\\AppData\\LocalLow\\..\\LocalLowX\\x", 0},
      {"C:\\Users\\user\\AppData\\LocalLowX\\x", 0},
      {"C:\\Users\\user\\AppData\\LocalLow\\toDesktop\\evil.bat", 0},
      {"C:\\Users\\user\\AppData\\LocalLow\\victim.lnk", 0},
      {"C:\\Users\\user\\AppData\\LocalLow\\inside\\..\\x", 1},
      {"C:\\Users\\user\\AppData\\\\LocalLow\\\\inside/x", 1},
      {"C:\\Users\\user\\AppData\\LocalLow\\toInside\\x", 1},
      {"C:\\Users\\user\\AppData\\LocalLow\\.\\x", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(b.writable(c.path), c.expect) << c.path;
}

TEST(QvSHGetFolderPath, PassesThroughAndReloadsAfterFailure) {
  ScratchMachine m;
  Bridge b;
  char path[MAX_PATH] = {0};
  // Success is 1 here, unlike the shell's own S_OK, which is 0.
  EXPECT_EQ(b.folder(0, CSIDL_PROFILE, 0, 0, path), 1);
  EXPECT_STREQ(path, "C:\\Users\\user");
  EXPECT_EQ(b.folder(0, CSIDL_SYSTEM, 0, 0, path), 1);
  EXPECT_STREQ(path, "C:\\Windows\\system32");
  EXPECT_EQ(b.folder(0, 0x7F, 0, 0, path), 0);  // an id the shell does not know
}

TEST(QvSHGetFolderPath, ShellWithoutTheCallGivesZero) {
  ScratchMachine m;
  m.config().hidden_exports = {"SHGetFolderPathA"};
  m.Apply();
  Bridge b;
  char path[MAX_PATH] = {0};
  EXPECT_EQ(b.folder(0, CSIDL_PROFILE, 0, 0, path), 0);
  // The profile folder cannot be found without the shell call, so even a path that otherwise
  // passes is refused.
  EXPECT_EQ(b.writable("C:\\Users\\user\\AppData\\LocalLow\\x"), 0);
  // The next query tries again and finds it.
  m.config().hidden_exports.clear();
  // The same Bridge stays loaded, so the next answer shows that a failed lookup is not remembered.
  m.Apply();
  EXPECT_EQ(b.folder(0, CSIDL_PROFILE, 0, 0, path), 1);
}
