/*
 * Checks what a program learns about its system when a ScratchMachine describes it: Windows
 * version, integrity level, processes, loopback ports and environment. A test typically sets
 * fields of a MachineSpec, builds the machine from it, then asks through the Win32-style calls;
 * the port test instead changes the live configuration and calls Apply. The machine must exist
 * before the first query, since the expected answers come from it, while parent process ids are
 * compared with the host's getppid.
 */
#include <gtest/gtest.h>
#include <plat/system.h>
#include <plat/machine.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "machine_fixture.h"
#include "scoped_env.h"

using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

TEST(Version, RecordsByOs) {
  struct Case {
    MachineSpec::Os os;
    DWORD major, minor, platform;
    bool extended;
  } cases[] = {
      {MachineSpec::Os::Win95, 4, 0, 1, false}, {MachineSpec::Os::Win98, 4, 10, 1, false}, {MachineSpec::Os::WinXP, 5, 1, 2, true},
      {MachineSpec::Os::Vista, 6, 0, 2, true},  {MachineSpec::Os::Win7, 6, 1, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nimbra::test::OsName(c.os));
    MachineSpec spec;
    spec.os = c.os;
    ScratchMachine m(spec);
    OSVERSIONINFOEXA ex;
    memset(&ex, 0, sizeof ex);
    ex.dwOSVersionInfoSize = sizeof ex;
    // The size field tells the call which record it was given. The larger one is refused on the
    // Win95 and Win98 machines, while the basic one below must work on all five.
    EXPECT_EQ(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)) != FALSE, c.extended);
    OSVERSIONINFOA basic;
    memset(&basic, 0, sizeof basic);
    basic.dwOSVersionInfoSize = sizeof basic;
    ASSERT_TRUE(GetVersionExA(&basic));
    EXPECT_EQ(basic.dwMajorVersion, c.major);
    EXPECT_EQ(basic.dwMinorVersion, c.minor);
    EXPECT_EQ(basic.dwPlatformId, c.platform);
    basic.dwOSVersionInfoSize = 10;
    EXPECT_FALSE(GetVersionExA(&basic));
  }
}

TEST(Version, VerifyVersionInfo) {
  MachineSpec spec;
  spec.os = MachineSpec::Os::Vista;
  ScratchMachine m(spec);
  // The record holds the wanted version and the machine stands on the left of the comparison, so
  // VER_GREATER_EQUAL asks for machine >= wanted. Conditions are set for three fields, but types
  // picks those that count.
  auto check = [](DWORD major, DWORD minor, BYTE cond, DWORD types) {
    OSVERSIONINFOEXA v;
    memset(&v, 0, sizeof v);
    v.dwOSVersionInfoSize = sizeof v;
    v.dwMajorVersion = major;
    v.dwMinorVersion = minor;
    v.dwPlatformId = VER_PLATFORM_WIN32_NT;
    ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, cond);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, cond);
    mask = VerSetConditionMask(mask, VER_PLATFORMID, VER_EQUAL);
    return VerifyVersionInfoA(&v, types, mask) != FALSE;
  };
  EXPECT_TRUE(check(6, 0, VER_GREATER_EQUAL, VER_MAJORVERSION | VER_PLATFORMID));
  // The major version decides first: 6 is above 5, so the minor 0 being below 1 does not matter.
  EXPECT_TRUE(check(5, 1, VER_GREATER_EQUAL, VER_MAJORVERSION | VER_MINORVERSION));
  EXPECT_FALSE(check(6, 1, VER_GREATER_EQUAL, VER_MAJORVERSION | VER_MINORVERSION));  // Vista is 6.0
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_OLD_WIN_VERSION);
  EXPECT_TRUE(check(7, 0, VER_LESS, VER_MAJORVERSION));
}

TEST(Token, IntegrityLevelAsTheMachineSays) {
  for (DWORD level : {plat::kIntegrityLow, plat::kIntegrityMedium, plat::kIntegrityHigh, plat::kIntegritySystem}) {
    MachineSpec spec;
    spec.integrity = level;
    ScratchMachine m(spec);
    HANDLE tok = 0;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok));
    DWORD need = 0;
    // The first call has no buffer, so it fails but puts the needed size in need; the second call
    // uses a buffer of that size.
    EXPECT_FALSE(GetTokenInformation(tok, TokenIntegrityLevel, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buf(need);
    ASSERT_TRUE(GetTokenInformation(tok, TokenIntegrityLevel, buf.data(), need, &need));
    auto* label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buf.data());
    BYTE count = *GetSidSubAuthorityCount(label->Label.Sid);
    // The level is the last sub-authority of the SID, so its index is one less than the count.
    EXPECT_EQ(*GetSidSubAuthority(label->Label.Sid, count - 1), level);
    EXPECT_TRUE(CloseHandle(tok));
  }
  // The process's own override wins over the machine.
  ScratchMachine m;
  {
    nimbra::test::ScopedEnv integrity("NIMBRA_INTEGRITY", "0x3000");
    EXPECT_EQ(plat::ProcessIntegrity(), (DWORD)plat::kIntegrityHigh);
  }
  EXPECT_EQ(plat::ProcessIntegrity(), (DWORD)plat::kIntegrityMedium);
}

TEST(Token, NoIntegrityBeforeNT6) {
  MachineSpec spec;
  spec.os = MachineSpec::Os::WinXP;
  ScratchMachine m(spec);
  HANDLE tok = 0;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok));
  DWORD need = 0;
  EXPECT_FALSE(GetTokenInformation(tok, TokenIntegrityLevel, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  CloseHandle(tok);
}

TEST(Processes, SnapshotHasThisProcessAndItsParent) {
  ScratchMachine m;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32 pe;
  // dwSize must be set before Process32First, which uses it to check the record.
  pe.dwSize = sizeof pe;
  bool found = false;
  for (BOOL ok = Process32First(snap, &pe); ok; ok = Process32Next(snap, &pe)) {
    if (pe.th32ProcessID == GetCurrentProcessId()) {
      found = true;
      EXPECT_EQ(pe.th32ParentProcessID, (DWORD)getppid());
      EXPECT_STREQ(pe.szExeFile, "plat_base_tests.exe");
    }
  }
  EXPECT_TRUE(found);
  CloseHandle(snap);
  EXPECT_EQ(PlatParentProcessId(GetCurrentProcessId()), (DWORD)getppid());
}

// A loopback port the machine serves on another host port reads as that port,
// here and as any process of the machine reads it from machine.ini.
TEST(Processes, LoopbackPortsAreTheMachinesMapOrThemselves) {
  ScratchMachine m;
  EXPECT_EQ(PlatLoopbackPort(3303), 3303);
  m.config().loopback_ports[3303] = 40123;
  m.Apply();
  EXPECT_EQ(PlatLoopbackPort(3303), 40123);
  EXPECT_EQ(PlatLoopbackPort(15151), 15151);
  // After a reload the map must still hold exactly the one pair set above, so Apply has to have
  // stored it outside the configuration in memory.
  plat::ReloadMachine();
  EXPECT_EQ(PlatLoopbackPort(3303), 40123);
  EXPECT_EQ((std::map<int, int>{{3303, 40123}}), plat::Machine().loopback_ports);
}

TEST(Environment, MachineValuesAndOverlay) {
  MachineSpec spec;
  spec.program_files_env = false;
  ScratchMachine m(spec);
  char buf[MAX_PATH];
  EXPECT_EQ(GetEnvironmentVariableA("ProgramFiles", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND);
  // Names match without regard to case, and a successful call returns the length without the
  // terminator: C:\Windows has 10 characters.
  EXPECT_EQ(GetEnvironmentVariableA("systemroot", buf, sizeof buf), 10u);
  EXPECT_STREQ(buf, "C:\\Windows");
  EXPECT_EQ(GetEnvironmentVariableA("SystemRoot", buf, 5), 11u);  // too small: size with the terminator
  EXPECT_TRUE(SetEnvironmentVariableA("NIMBRA_X", "1"));
  EXPECT_EQ(GetEnvironmentVariableA("nimbra_x", buf, sizeof buf), 1u);
  EXPECT_TRUE(SetEnvironmentVariableA("NIMBRA_X", nullptr));
  EXPECT_EQ(GetEnvironmentVariableA("NIMBRA_X", buf, sizeof buf), 0u);
  // An unknown name stays as written, and here the count includes the terminator: 10 for
  // C:\Windows, 2 for \x, 6 for %NOPE% and 1 more make 19.
  EXPECT_EQ(ExpandEnvironmentStringsA("%SystemRoot%\\x%NOPE%", buf, sizeof buf), 19u);
  EXPECT_STREQ(buf, "C:\\Windows\\x%NOPE%");
  DWORD n = sizeof buf;
  ASSERT_TRUE(GetComputerNameA(buf, &n));
  EXPECT_STREQ(buf, "NIMBRA-PC");
  n = 3;
  EXPECT_FALSE(GetUserNameA(buf, &n));
  // The call replaces the short size with the one needed: four characters and the terminator.
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(GetSystemDefaultLangID(), 1042);
}
