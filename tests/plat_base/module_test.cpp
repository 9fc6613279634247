#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/late_call.h>
#include <plat/module.h>
#include <plat/module_beside.h>
#include <plat/system.h>

#include <cstring>

#include "machine_fixture.h"

using nimbra::test::ScratchMachine;
namespace fs = std::filesystem;

namespace {
using IntFn = int (*)(void);
int Call(HMODULE m, const char* name) {
  auto f = reinterpret_cast<IntFn>(GetProcAddress(m, name));
  return f ? f() : -1;
}
}  // namespace

TEST(Modules, LoadByNameCountsReferences) {
  ScratchMachine m;
  HMODULE a = LoadLibraryA("plat_testmod.dll");
  ASSERT_NE(a, 0u);
  EXPECT_EQ(Call(a, "TestModAnswer"), 42);
  EXPECT_EQ(GetProcAddress(a, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
  HMODULE b = LoadLibraryA("PLAT_TESTMOD");  // same module, one more reference
  EXPECT_EQ(a, b);
  EXPECT_EQ(GetModuleHandleA("plat_testmod.dll"), a);  // takes no reference
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_EQ(GetModuleHandleA("plat_testmod.dll"), a);
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_EQ(GetModuleHandleA("plat_testmod.dll"), 0u);
  EXPECT_FALSE(FreeLibrary(a));
}

TEST(Modules, MissingModule) {
  ScratchMachine m;
  EXPECT_EQ(LoadLibraryA("NoSuchModule.dll"), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryA("C:\\Program Files\\None\\x.dll"), 0u);
  EXPECT_EQ(GetModuleHandleA("NoSuchModule.dll"), 0u);
}

TEST(Modules, SearchPathFindsAModuleInAFolderOrOnTheSearchPath) {
  ScratchMachine m;
  const std::string dir = "C:\\Program Files\\Vendor";
  fs::create_directories(m.Host(dir));
  fs::copy_file(nimbra::test::BuildLibDir() / "libplat_testmod.so", m.Host(dir + "\\libplat_testmod.so"));
  char out[MAX_PATH] = {0};
  DWORD n = SearchPathA(dir.c_str(), "PLAT_TESTMOD.dll", nullptr, sizeof out, out, nullptr);
  EXPECT_EQ(std::string(out, n), dir + "\\PLAT_TESTMOD.dll");
  char small[4] = "abc";
  EXPECT_EQ(SearchPathA(dir.c_str(), "plat_testmod.dll", nullptr, sizeof small, small, nullptr), n + 1);
  EXPECT_STREQ(small, "abc") << "a path that does not fit is not written";
  EXPECT_NE(SearchPathA(nullptr, "plat_testmod.dll", nullptr, sizeof out, out, nullptr), 0u);
  EXPECT_EQ(SearchPathA(nullptr, "NoSuchModule.dll", nullptr, sizeof out, out, nullptr), 0u);
  EXPECT_EQ(SearchPathA("C:\\Windows", "plat_testmod.dll", nullptr, sizeof out, out, nullptr), 0u);
}

TEST(Modules, FullWindowsPathAndFileName) {
  ScratchMachine m;
  // A copy inside the machine's product folder, loaded by its Windows path.
  const std::string dir = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX";
  fs::path host = m.Host(dir + "\\libplat_testmod.so");
  fs::copy_file(nimbra::test::BuildLibDir() / "libplat_testmod.so", host);
  HMODULE h = LoadLibraryExA((dir + "\\Plat_TestMod.dll").c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(h, 0u);
  char name[MAX_PATH];
  DWORD n = GetModuleFileNameA(h, name, sizeof name);
  EXPECT_EQ(std::string(name, n), dir + "\\plat_testmod.dll");
  // Cut to a small buffer, terminated.
  char small[8];
  EXPECT_EQ(GetModuleFileNameA(h, small, sizeof small), 8u);
  EXPECT_EQ(small[7], 0);
  FreeLibrary(h);
}

// Asked by a full path, only the module loaded from that very file answers:
// a module of the same name loaded from another folder (one a page or a
// download can fill) is never taken for the one in the install folder.
TEST(Modules, AFullPathFindsOnlyTheModuleOfThatFile) {
  ScratchMachine m;
  const std::string vendor = "C:\\Program Files\\Vendor\\", temp = "C:\\Temp\\";
  for (const std::string& dir : {vendor, temp})
    fs::copy_file(nimbra::test::BuildLibDir() / "libplat_testmod.so", m.Host(dir + "libplat_testmod.so"));
  HMODULE planted = LoadLibraryA((temp + "plat_testmod.dll").c_str());
  ASSERT_NE(planted, 0u);
  struct {
    std::string path;
    bool found;
  } cases[] = {
      {vendor + "plat_testmod.dll", false},            // present there, but not loaded from there
      {"C:\\Program Files\\None\\plat_testmod.dll", false},  // no such file
      {temp + "PLAT_TESTMOD.DLL", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HMODULE h = GetModuleHandleA(c.path.c_str());
    EXPECT_EQ(h, c.found ? planted : HMODULE{0});
  }
  HMODULE installed = LoadLibraryA((vendor + "plat_testmod.dll").c_str());
  ASSERT_NE(installed, 0u);
  EXPECT_NE(installed, planted);
  EXPECT_EQ(GetModuleHandleA((vendor + "plat_testmod.dll").c_str()), installed);
  // A system module named by its place in the system folder is that module.
  char sys[MAX_PATH];
  UINT n = GetSystemDirectoryA(sys, sizeof sys);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(GetModuleHandleA((std::string(sys, n) + "\\kernel32.dll").c_str()), GetModuleHandleA("kernel32.dll"));
  EXPECT_TRUE(FreeLibrary(installed));
  EXPECT_TRUE(FreeLibrary(planted));
}

// A library of a system module's name loaded from another folder by its path
// is never the system module: not by the bare name, nor by its place in the
// system folder.
TEST(Modules, ASystemNameNeverLeadsToALibraryOfThatNameFromElsewhere) {
  ScratchMachine m;
  fs::copy_file(nimbra::test::BuildLibDir() / "libplat_testmod.so", m.Host("C:\\Temp\\libwsock32.so"));
  HMODULE planted = LoadLibraryA("C:\\Temp\\wsock32.dll");
  ASSERT_NE(planted, 0u);
  char sys[MAX_PATH];
  const UINT n = GetSystemDirectoryA(sys, sizeof sys);
  ASSERT_GT(n, 0u);
  const std::string in_system = std::string(sys, n) + "\\wsock32.dll";
  for (const std::string& name : {std::string("wsock32.dll"), in_system}) {
    SCOPED_TRACE(name);
    HMODULE h = LoadLibraryA(name.c_str());
    EXPECT_NE(h, 0u);
    EXPECT_NE(h, planted);
    EXPECT_EQ(GetProcAddress(h, "TestModAnswer"), nullptr);
    EXPECT_TRUE(FreeLibrary(h));
  }
  for (const std::string& name : {std::string("WSOCK32.DLL"), in_system}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(GetModuleHandleA(name.c_str()), GetModuleHandleA("wsock32"));
    EXPECT_NE(GetModuleHandleA(name.c_str()), planted);
  }
  EXPECT_TRUE(FreeLibrary(planted));
}

// A neighbour beside a module counts only when loaded from that very folder;
// nothing is loaded for the question.
TEST(Modules, ANeighbourIsTheModuleLoadedFromBesideTheAnchor) {
  ScratchMachine m;
  const std::string vendor = "C:\\Program Files\\Vendor\\", temp = "C:\\Temp\\";
  for (const std::string& dir : {vendor, temp})
    for (const char* file : {"libplat_testmod.so", "libneighbour.so"})
      fs::copy_file(nimbra::test::BuildLibDir() / "libplat_testmod.so", m.Host(dir + file));
  HMODULE anchor = LoadLibraryA((vendor + "plat_testmod.dll").c_str());
  HMODULE elsewhere = LoadLibraryA((temp + "neighbour.dll").c_str());
  ASSERT_NE(anchor, 0u);
  ASSERT_NE(elsewhere, 0u);
  EXPECT_EQ(PlatModuleBeside(anchor, "neighbour.dll"), 0u) << "loaded only from elsewhere";
  EXPECT_EQ(GetModuleHandleA((vendor + "neighbour.dll").c_str()), 0u) << "the question loaded it";
  HMODULE beside = LoadLibraryA((vendor + "neighbour.dll").c_str());
  ASSERT_NE(beside, 0u);
  EXPECT_EQ(PlatModuleBeside(anchor, "NEIGHBOUR.DLL"), beside);
  for (const char* bad : {"", "..\\neighbour.dll", "C:neighbour.dll", "."})
    EXPECT_EQ(PlatModuleBeside(anchor, bad), 0u) << bad;
  for (HMODULE h : {beside, elsewhere, anchor}) EXPECT_TRUE(FreeLibrary(h));
}

// A late call by a bare name reaches the neighbour loaded from beside the
// library that makes it: two copies of one library in two folders each reach
// their own, and a neighbour of the name loaded only from elsewhere answers
// neither (the loader they are given loads nothing).
TEST(Modules, ALateCallReachesOnlyTheNeighbourBesideTheLibraryThatMakesIt) {
  ScratchMachine m;
  const std::string vendor = "C:\\Program Files\\Vendor\\", other = "C:\\Other\\";
  for (const std::string& dir : {vendor, other})
    for (const char* file : {"libcaller.so", "libneighbour.so"})
      fs::copy_file(nimbra::test::BuildLibDir() / "libplat_testmod.so", m.Host(dir + file));
  // The other folder's neighbour goes first: a match by name finds it.
  HMODULE other_neighbour = LoadLibraryA((other + "neighbour.dll").c_str());
  HMODULE vendor_caller = LoadLibraryA((vendor + "caller.dll").c_str());
  HMODULE other_caller = LoadLibraryA((other + "caller.dll").c_str());
  ASSERT_NE(other_neighbour, 0u);
  ASSERT_NE(vendor_caller, 0u);
  ASSERT_NE(other_caller, 0u);
  using LateFn = HMODULE (*)(const char*, int);
  auto late = [](HMODULE caller, int through_call) {
    auto fn = reinterpret_cast<LateFn>(GetProcAddress(caller, "TestModLateNeighbour"));
    return fn ? fn("neighbour.dll", through_call) : HMODULE(-1);
  };
  for (int through_call : {0, 1}) {
    SCOPED_TRACE(through_call ? "through a late call" : "by LateModule");
    EXPECT_EQ(late(vendor_caller, through_call), 0u) << "its own neighbour is not loaded";
    EXPECT_EQ(late(other_caller, through_call), other_neighbour);
  }
  // This program's folder holds no neighbour at all.
  EXPECT_EQ(plat::LateModule("neighbour.dll", [](const char*) { return HMODULE{0}; }).get(), 0u);
  HMODULE vendor_neighbour = LoadLibraryA((vendor + "neighbour.dll").c_str());
  ASSERT_NE(vendor_neighbour, 0u);
  for (int through_call : {0, 1}) {
    SCOPED_TRACE(through_call ? "through a late call" : "by LateModule");
    EXPECT_EQ(late(vendor_caller, through_call), vendor_neighbour);
    EXPECT_EQ(late(other_caller, through_call), other_neighbour);
  }
  for (HMODULE h : {vendor_neighbour, other_caller, vendor_caller, other_neighbour}) EXPECT_TRUE(FreeLibrary(h));
}

TEST(Modules, BuildLibrariesHaveWindowsPaths) {
  ScratchMachine m;
  HMODULE h = LoadLibraryA("plat_testmod.dll");
  ASSERT_NE(h, 0u);
  char name[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(h, name, sizeof name), 0u);
  EXPECT_EQ(std::string(name).rfind("Z:\\", 0), 0u) << name;
  // Loading the same file by that path gives the same module.
  HMODULE again = LoadLibraryA(name);
  EXPECT_EQ(again, h);
  FreeLibrary(again);
  FreeLibrary(h);
}

TEST(Modules, SystemNamesAnswerFromThePlatform) {
  ScratchMachine m;
  HMODULE k = GetModuleHandleA("kernel32.dll");
  ASSERT_NE(k, 0u);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(k, "GetVersionExA")), reinterpret_cast<void*>(&GetVersionExA));
  EXPECT_NE(GetProcAddress(k, "VerifyVersionInfoA"), nullptr);
  HMODULE adv = LoadLibraryA("ADVAPI32.DLL");
  ASSERT_NE(adv, 0u);
  EXPECT_NE(GetProcAddress(adv, "RegOpenKeyExA"), nullptr);
  FreeLibrary(adv);
  // A machine that lacks an export.
  m.config().hidden_exports = {"VerifyVersionInfoA"};
  m.Apply();
  EXPECT_EQ(GetProcAddress(k, "VerifyVersionInfoA"), nullptr);
  EXPECT_NE(GetProcAddress(k, "VerSetConditionMask"), nullptr);
}

TEST(Modules, ModuleOfAnAddress) {
  ScratchMachine m;
  HMODULE base = PlatModuleFromAddress(reinterpret_cast<const void*>(&GetLastError));
  ASSERT_NE(base, 0u);
  char name[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(base, name, sizeof name), 0u);
  EXPECT_NE(std::string(name).find("plat_base.dll"), std::string::npos) << name;
}

TEST(Modules, VersionInformation) {
  ScratchMachine m;
  DWORD handle = 1;
  DWORD size = GetFileVersionInfoSizeA("plat_testmod.dll", &handle);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(handle, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoA("plat_testmod.dll", 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &len));
  EXPECT_EQ(fixed->dwFileVersionMS, (2u << 16) | 5u);
  EXPECT_EQ(fixed->dwFileVersionLS, (1u << 16) | 7u);
  DWORD* tr = nullptr;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &len));
  char sub[64];
  snprintf(sub, sizeof sub, "\\StringFileInfo\\%04x%04x\\CompanyName", *tr & 0xFFFF, *tr >> 16);
  char* company = nullptr;
  ASSERT_TRUE(VerQueryValueA(block.data(), sub, reinterpret_cast<void**>(&company), &len));
  EXPECT_STREQ(company, "Brenmoor");
  EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\04090000\\CompanyName", reinterpret_cast<void**>(&company), &len));
  // A module without a version block.
  EXPECT_EQ(GetFileVersionInfoSizeA("plat_base.dll", &handle), 0u);
  EXPECT_EQ(GetFileVersionInfoSizeA("nosuch.dll", &handle), 0u);
}
