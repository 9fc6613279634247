/*
 * Runs the Windows registry calls against a scratch machine whose keys are folders on the host,
 * under registry/HKCU, registry/HKLM and so on, with a key's values in a .values file in its
 * folder. A ScratchMachine is built before the registry calls that use it, with an OS and
 * integrity level that decide whether machine keys may change. Early tests work through the API
 * alone. Later ones also reach under it, writing a values file by hand, linking one hive into
 * another or swapping folders during deletes, and then check the result through the API, on the
 * host, or both.
 */
#include <gtest/gtest.h>
#include <plat/registry.h>
#include <plat/machine.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "machine_fixture.h"
#include "name_swapper.h"

using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

TEST(Registry, CreateSetQueryEnumerateDelete) {
  MachineSpec spec;
  // The default machine is Windows 7 at medium integrity, where the create in HKLM below would
  // give ERROR_ACCESS_DENIED.
  spec.integrity = plat::kIntegrityHigh;
  ScratchMachine m(spec);
  HKEY k = 0;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\SmartCard", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, (DWORD)REG_CREATED_NEW_KEY);
  const char path[] = "C:\\Windows\\system32\\drv.dll";
  DWORD v = 0x12345678;
  BYTE bin[] = {0, 1, 2, 0xFF};
  // The size counts the terminating NUL, 27 characters plus 1, so the stored value is 28 bytes and
  // can be read back as a C string.
  EXPECT_EQ(RegSetValueExA(k, "DLLPath", 0, REG_SZ, (const BYTE*)path, sizeof path), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(k, "Count", 0, REG_DWORD, (const BYTE*)&v, 4), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(k, "Blob", 0, REG_BINARY, bin, sizeof bin), ERROR_SUCCESS);
  // A null name writes the key's default value, which is read back below under the name "". The 5
  // bytes are "dflt" and its NUL.
  EXPECT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, (const BYTE*)"dflt", 5), ERROR_SUCCESS);
  RegCloseKey(k);

  // The path differs in case from the one that was created, and must still find the same key.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\BRENMOOR\\smartcard", 0, KEY_READ, &k), ERROR_SUCCESS);
  char buf[64];
  DWORD type = 0, size = sizeof buf;
  EXPECT_EQ(RegQueryValueExA(k, "dllpath", nullptr, &type, (BYTE*)buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, (DWORD)REG_SZ);
  EXPECT_EQ(size, sizeof path);
  EXPECT_STREQ(buf, path);
  // A buffer of 4 bytes cannot hold the 28, so the call fails but sets size to the length needed,
  // which lets a caller retry with enough room.
  size = 4;
  EXPECT_EQ(RegQueryValueExA(k, "DLLPath", nullptr, &type, (BYTE*)buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof path);
  // With no data buffer the call just reports the length, and that is a success, not
  // ERROR_MORE_DATA, even though size came in as 0.
  size = 0;
  EXPECT_EQ(RegQueryValueExA(k, "Count", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  DWORD got = 0;
  size = 4;
  EXPECT_EQ(RegQueryValueExA(k, "Count", nullptr, &type, (BYTE*)&got, &size), ERROR_SUCCESS);
  EXPECT_EQ(got, v);
  EXPECT_EQ(type, (DWORD)REG_DWORD);
  size = sizeof buf;
  EXPECT_EQ(RegQueryValueExA(k, "", nullptr, &type, (BYTE*)buf, &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "dflt");
  EXPECT_EQ(RegQueryValueExA(k, "Missing", nullptr, &type, (BYTE*)buf, &size), ERROR_FILE_NOT_FOUND);

  // UTF-16 view of a code-page string.
  char16_t w[64];
  // The size is in bytes for the wide call too: 128 here, enough for the 56 that 28 UTF-16 units
  // take. As w is not initialised, the comparison also relies on the terminator being converted.
  size = sizeof w;
  EXPECT_EQ(RegQueryValueExW(k, u"DLLPath", nullptr, &type, (BYTE*)w, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(w), u"C:\\Windows\\system32\\drv.dll");

  // A set makes the check independent of the order in which values are enumerated. The default
  // value is listed as well, under an empty name.
  std::set<std::string> names;
  for (DWORD i = 0;; ++i) {
    char n[64];
    // The length is both input and output: the call replaces it with the length of the name found,
    // so it must be reset to the full buffer size on every pass.
    DWORD nl = sizeof n;
    LONG r = RegEnumValueA(k, i, n, &nl, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    // An unexpected error leaves the test here; otherwise the loop, which has no bound of its own,
    // could go on without end.
    ASSERT_EQ(r, ERROR_SUCCESS);
    names.insert(n);
  }
  EXPECT_EQ(names, (std::set<std::string>{"", "Blob", "Count", "DLLPath"}));
  EXPECT_EQ(RegDeleteValueA(k, "Blob"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(k, "Blob"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);

  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor", 0, KEY_READ, &k), ERROR_SUCCESS);
  char sub[64];
  DWORD sl = sizeof sub;
  EXPECT_EQ(RegEnumKeyExA(k, 0, sub, &sl, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // Enumeration gives the name in the case it was created with, although the key was last opened
  // as "smartcard".
  EXPECT_STREQ(sub, "SmartCard");
  sl = sizeof sub;
  EXPECT_EQ(RegEnumKeyExA(k, 1, sub, &sl, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(k);
  // The machine runs at high integrity, so this refusal comes from the subkey and not from the
  // level. Deletes must go from the innermost key outwards.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\SmartCard"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\SmartCard", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, NamesWithSlashesAndKoreanText) {
  ScratchMachine m;
  HKEY k;
  // The slash is part of one key name, though on the host it would separate folders. Enumerating
  // "Software" below must therefore give "a/b" and not "a". The two high bytes after the last
  // backslash must also find their key again.
  ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\a/b\\\xC7\xD1", &k), ERROR_SUCCESS);
  // The size of 3 is the two bytes of text and the NUL.
  EXPECT_EQ(RegSetValueExA(k, "x/y", 0, REG_SZ, (const BYTE*)"\xB1\xDB", 3), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "Software\\A/B\\\xC7\xD1", &k), ERROR_SUCCESS);
  char buf[8];
  DWORD size = sizeof buf;
  EXPECT_EQ(RegQueryValueExA(k, "X/Y", nullptr, nullptr, (BYTE*)buf, &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "\xB1\xDB");
  RegCloseKey(k);
  HKEY parent;
  ASSERT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "Software", &parent), ERROR_SUCCESS);
  char sub[16];
  EXPECT_EQ(RegEnumKeyA(parent, 0, sub, sizeof sub), ERROR_SUCCESS);
  EXPECT_STREQ(sub, "a/b");
  RegCloseKey(parent);
}

TEST(Registry, MachineKeysRefuseChangesBelowHighIntegrityOnNT6) {
  struct Case {
    MachineSpec::Os os;
    DWORD integrity;
    LONG expect;
  } cases[] = {
      {MachineSpec::Os::Win7, plat::kIntegrityMedium, ERROR_ACCESS_DENIED},
      {MachineSpec::Os::Win7, plat::kIntegrityHigh, ERROR_SUCCESS},
      {MachineSpec::Os::WinXP, plat::kIntegrityMedium, ERROR_SUCCESS},
  };
  // A new machine for each case keeps a key created under one OS and level from being found by the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(nimbra::test::OsAt(c.os, c.integrity));
    ScratchMachine m(nimbra::test::SpecAt(c.os, c.integrity));
    HKEY k = 0;
    EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", &k), c.expect);
    // k starts at 0 and a refused create leaves no handle to close.
    if (k) RegCloseKey(k);
    // The user's own keys are always writable.
    EXPECT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\X", &k), ERROR_SUCCESS);
    RegCloseKey(k);
  }
}

// The values file keeps its layout across versions: per value its type, name
// length, name, data length and data, 32-bit little-endian. A record cut short
// (a torn write) loses only itself.
TEST(Registry, ReadsTheValuesFileLayoutAndSurvivesATornTail) {
  ScratchMachine m;
  HKEY k = 0;
  // Creating the key through the API makes its folder, so the values file can then be put there by
  // hand.
  ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Layout", &k), ERROR_SUCCESS);
  RegCloseKey(k);
  // The lengths are given because the text holds NUL bytes. The first record is 4+4+5+4+4 = 21
  // bytes, its data 78 56 34 12 reading as 0x12345678; the second is 4+4+1+4+2 = 15. The last 5
  // bytes hold a type and one byte of a name length, so that record cannot be completed.
  std::string file = std::string("\x04\0\0\0" "\x05\0\0\0" "Count" "\x04\0\0\0" "\x78\x56\x34\x12", 21) +
                     std::string("\x01\0\0\0" "\x01\0\0\0" "N" "\x02\0\0\0" "ab", 15) + std::string("\x03\0\0\0\x09", 5);
  std::filesystem::path dir = m.root() / "registry" / "HKCU" / "Software" / "Layout";
  {
    // The stream lives in its own block so that it is flushed and closed before the key is opened
    // again.
    std::ofstream out(dir / ".values", std::ios::binary);
    out.write(file.data(), std::streamsize(file.size()));
  }
  ASSERT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "Software\\Layout", &k), ERROR_SUCCESS);
  DWORD type = 0, got = 0, size = sizeof got, values = 0;
  EXPECT_EQ(RegQueryValueExA(k, "count", nullptr, &type, (BYTE*)&got, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, (DWORD)REG_DWORD);
  EXPECT_EQ(got, 0x12345678u);
  // The record stores "ab" without a NUL, so the zeroed buffer is what ends the string for the
  // comparison.
  char text[8] = {};
  size = sizeof text;
  EXPECT_EQ(RegQueryValueExA(k, "N", nullptr, &type, (BYTE*)text, &size), ERROR_SUCCESS);
  EXPECT_STREQ(text, "ab");
  EXPECT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                             nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 2u) << "the torn record is dropped";
  RegCloseKey(k);
}

// A key is the machine's by where its folder lies, not by the hive its handle
// names: below high integrity on NT 6 no registry call changes HKLM through a
// key folder of the user's own hive that is a link into it (made on the host),
// nor HKU or HKCC, as Windows refuses those keys to a medium process; an
// installer, at high integrity, changes them all.
TEST(Registry, TheMachinesKeysChangeOnlyAtHighIntegrityWhicheverHiveReachesThem) {
  namespace fs = std::filesystem;
  struct Level {
    DWORD integrity;
    bool refused;
  } levels[] = {{plat::kIntegrityLow, true}, {plat::kIntegrityMedium, true}, {plat::kIntegrityHigh, false}};
  // The first two routes reach the same machine key, one through a link to the whole hive and one
  // through a link to the key itself. For example, creating "Software\\m\\SOFTWARE\\Planted" in
  // HKCU would show up as "SOFTWARE\\Planted" in HKLM.
  struct Route {
    const char* what;
    HKEY root;
    const char* existing;  // a key that is there, through this route
    const char* fresh;     // a key this route would create
    const char* seen;      // where HKLM shows the change, or null for a hive of its own
  } routes[] = {
      {"HKCU through a link to HKLM", HKEY_CURRENT_USER, "Software\\m\\SOFTWARE\\Brenmoor", "Software\\m\\SOFTWARE\\Planted",
       "SOFTWARE\\Planted"},
      {"HKCU through a link to an HKLM key", HKEY_CURRENT_USER, "Software\\k", "Software\\k\\Planted",
       "SOFTWARE\\Brenmoor\\Planted"},
      {"HKU", HKEY_USERS, "S-1-5-18\\Software", "S-1-5-18\\Software\\Planted", nullptr},
      {"HKCC", HKEY_CURRENT_CONFIG, "Software", "Software\\Planted", nullptr},
  };
  // Reports a missing key and a missing value as different texts, so a failed comparison shows
  // which of the two was lost.
  auto value_of = [](HKEY root, const char* sub) {
    HKEY k = 0;
    if (RegOpenKeyExA(root, sub, 0, KEY_READ, &k) != ERROR_SUCCESS) return std::string("(no key)");
    char buf[32] = "";
    DWORD size = sizeof buf;
    LONG r = RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    return r == ERROR_SUCCESS ? std::string(buf) : std::string("(no value)");
  };
  auto set = [](HKEY k, const char* text) {
    return RegSetValueExA(k, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), DWORD(strlen(text) + 1));
  };
  for (const auto& level : levels) {
    MachineSpec spec;
    spec.integrity = level.integrity;
    ScratchMachine m(spec);
    {
      // The keys have to exist at every level tested, including those that may not create them.
      // The block ends the installer's role before the routes are tried.
      nimbra::test::AsInstaller installer;
      for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_CONFIG}) {
        HKEY k = 0;
        ASSERT_EQ(RegCreateKeyA(root, root == HKEY_USERS ? "S-1-5-18\\Software" : root == HKEY_LOCAL_MACHINE ? "SOFTWARE\\Brenmoor" : "Software", &k),
                  ERROR_SUCCESS);
        ASSERT_EQ(set(k, "old"), ERROR_SUCCESS);
        RegCloseKey(k);
      }
    }
    const fs::path reg = m.root() / "registry";
    // The links are made directly on the host, and the folder that holds them must exist first.
    fs::create_directories(reg / "HKCU" / "Software");
    fs::create_symlink(reg / "HKLM", reg / "HKCU" / "Software" / "m");
    fs::create_symlink(reg / "HKLM" / "SOFTWARE" / "Brenmoor", reg / "HKCU" / "Software" / "k");
    for (const auto& route : routes) {
      SCOPED_TRACE(testing::Message() << route.what << " at 0x" << std::hex << level.integrity);
      const LONG expect = level.refused ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
      HKEY k = 0;
      // Opening succeeds at low integrity even when asking for KEY_ALL_ACCESS, so the refusal has
      // to come from each changing call and not from the open.
      ASSERT_EQ(RegOpenKeyExA(route.root, route.existing, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);  // reading is anyone's
      EXPECT_EQ(set(k, "new"), expect);
      // At high integrity this removes the value just set. The second route shares its key with
      // the first, and works because it sets the value again before deleting it.
      EXPECT_EQ(RegDeleteValueA(k, "v"), level.refused ? ERROR_ACCESS_DENIED : ERROR_SUCCESS);
      RegCloseKey(k);
      HKEY fresh = 0;
      EXPECT_EQ(RegCreateKeyExA(route.root, route.fresh, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &fresh, nullptr), expect);
      // Just the high level gets a handle here; it writes through it and then deletes the key
      // again.
      if (fresh) {
        EXPECT_EQ(set(fresh, "planted"), ERROR_SUCCESS);
        RegCloseKey(fresh);
        EXPECT_EQ(RegDeleteKeyA(route.root, route.fresh), ERROR_SUCCESS);
      }
      if (level.refused) {
        // An error code alone would not show that nothing changed. Finding "old" shows that
        // neither the write of "new" nor the delete took effect.
        EXPECT_EQ(value_of(route.root, route.existing), "old");
        if (route.seen) {
          EXPECT_EQ(value_of(HKEY_LOCAL_MACHINE, route.seen), "(no key)");
        }
      }
    }
    // The user's own keys stay the user's at every level.
    HKEY mine = 0;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Mine", &mine), ERROR_SUCCESS);
    EXPECT_EQ(set(mine, "mine"), ERROR_SUCCESS);
    RegCloseKey(mine);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Mine"), ERROR_SUCCESS);
  }
}

// A key delete judges the folder it removes: while a thread exchanges a folder
// of the user's hive with a link to a machine key of the same layout, a
// medium process's deletes of the user's keys through that folder's name
// never remove a machine key (nor the subkey below it), and the calls that
// found the user's folder removed the user's key.
TEST(Registry, ADeleteNeverRemovesAMachineKeyThroughAFolderSwappedForALink) {
  namespace fs = std::filesystem;
  constexpr int kCalls = 300;
  ScratchMachine m;  // Windows 7, medium integrity
  const fs::path reg = m.root() / "registry", victim = reg / "HKLM" / "SOFTWARE" / "Victim";
  const fs::path folder = reg / "HKCU" / "Software" / "race", link = reg / "HKCU" / "Software" / "link";
  // Every call gets a key of its own, since a successful delete uses it up. The machine's copy has
  // a subkey and the user's has none, so the user's key can be deleted whenever the call lands in
  // the user's folder.
  for (int i = 0; i < kCalls; ++i) {
    const std::string key = "Sub" + std::to_string(i);
    fs::create_directories(victim / key / "Deeper");
    fs::create_directories(folder / key);
  }
  fs::create_symlink(victim, link);
  int deleted = 0;
  {
    // The swapping lasts as long as this block, so it covers all the deletes and is over before
    // the results are counted.
    nimbra::test::NameSwapper swapper(folder, link);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The time limit keeps a slow host from holding up the run, while the test on i makes sure
    // that at least one delete is tried.
    for (int i = 0; i < kCalls && (i == 0 || std::chrono::steady_clock::now() < end); ++i)
      deleted += RegDeleteKeyA(HKEY_CURRENT_USER, ("Software\\race\\Sub" + std::to_string(i)).c_str()) == ERROR_SUCCESS;
  }
  int gone = 0;
  // Looking for "Deeper" catches both losses, as the path fails if either it or the key above it
  // is gone. The look goes by the HKLM folder, whose name is not one of those swapped.
  for (int i = 0; i < kCalls; ++i) gone += !fs::is_directory(victim / ("Sub" + std::to_string(i)) / "Deeper");
  EXPECT_EQ(gone, 0) << "machine keys removed through the user's hive, of " << kCalls << " calls";
  // How many calls meet the user's folder depends on timing, so one success is enough. With none,
  // the zero count above could just mean that every delete failed.
  EXPECT_GT(deleted, 0) << "the calls that found the user's folder deleted the user's key";
}
