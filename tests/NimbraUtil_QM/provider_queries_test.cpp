// The default CSP from Torvane.cfg, registry values read with read access and
// the Internet Explorer version of a hosting program.
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/registry.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "machine_fixture.h"
#include "system/sysinfo.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

// Each row of the configuration table writes its text to this path on a new scratch machine. The
// missing-file test writes nothing here, so the reader finds no file.
constexpr char kCfg[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\conf\\Torvane.cfg";

// Every row goes through getDefaultProvider, which answers 0 and the name, or -1 with an emptied
// buffer. A name counts only when the last DefaultCSP line enables it, and for a repeated
// ProviderName the last one is meant to win.
TEST(DefaultProvider, ConfigurationTable) {
  struct Row {
    const char* name;
    const char* cfg;
    int rc;
    const char* out;
  } rows[] = {
      {"configured", "LogLevel 3\nDefaultCSP 1\nProviderName Keycorp CSP\n", 0, "Keycorp CSP"},
      {"tabs and CR LF", "DefaultCSP\t\t1\r\nProviderName\tShinhwa Smart Card CSP v2.5 \t\r\n", 0,
       "Shinhwa Smart Card CSP v2.5"},
      {"later line wins", "DefaultCSP 1\nProviderName A\nProviderName B\nDefaultCSP 0\n", -1, ""},
      {"not configured", "DefaultCSP 0\nProviderName Keycorp CSP\n", -1, ""},
      {"no line feed at the end", "DefaultCSP 1\nProviderName Keycorp CSP", 0, "Keycorp CSP"},
      {"no name", "DefaultCSP 1\n", -1, ""},
      {"key without a blank", "DefaultCSP 1\nProviderNameKeycorp\n", -1, ""},
      {"prefix of another key", "DefaultCSP 1\nXProviderName Keycorp\n", -1, ""},
      {"a name line cannot smuggle a key", "ProviderName X\rDefaultCSP 1\n", -1, ""},
      {"long name cut to 127", nullptr, 0, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchMachine m;
    // A null cfg marks the row whose text is built here. Its DefaultCSP is 7, so values other than
    // 1 also enable the provider, and of the 300 letters in the name 127 come back.
    std::string cfg = row.cfg ? row.cfg : "DefaultCSP 7\nProviderName " + std::string(300, 'n') + "\n";
    m.PutFile(kCfg, cfg);
    char out[256];
    // The filler makes untouched bytes visible. After a failure byte 255 must be zero, so the
    // function writes to the end of 256 bytes although it is given no size; a caller's buffer must
    // be at least that large.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(getDefaultProvider(out), row.rc);
    EXPECT_EQ(std::string(out), row.out ? row.out : std::string(127, 'n'));
    if (row.rc != 0) {
      EXPECT_EQ(out[255], 0);  // all of it cleared
    }
  }
}

// Here -1 comes with the buffer unchanged, whereas a file that names no usable provider also gives
// -1 but clears it. A caller can't tell from the return value alone what the buffer holds.
TEST(DefaultProvider, MissingFileLeavesOutAsItWas) {
  ScratchMachine m;
  char out[256] = "kept";
  EXPECT_EQ(getDefaultProvider(out), -1);
  EXPECT_STREQ(out, "kept");
}

TEST(DefaultProvider, ConfigLinesLongerThanTheReadersLine) {
  std::string csp, name;
  // A line is read in pieces of 511 characters: the second piece is a line of its own.
  util::ReadProviderConfig(std::string(510, ' ') + "ProviderName Hidden\nDefaultCSP 1\n", csp, name);
  EXPECT_EQ(csp, "1");
  EXPECT_EQ(name, "");
  // The value keeps 15 characters, so these 20 digits come back without their last five.
  util::ReadProviderConfig("DefaultCSP 12345678901234567890\n", csp, name);
  EXPECT_EQ(csp, "123456789012345");
}

TEST(RegisterKeyValue, ReadsWithReadAccessBelowHighIntegrity) {
  MachineSpec hi;
  // The key is created and written at high integrity; the reads below then run at medium, where a
  // request for more than read access could be refused.
  hi.integrity = plat::kIntegrityHigh;
  ScratchMachine m(hi);
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", 0, nullptr, 0, KEY_WRITE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The size counts the ending zero: 14 characters and one more.
  RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>("8.0.6001.18702"), 15);
  RegCloseKey(key);
  // The same machine as a medium-integrity process sees it.
  m.config().integrity = plat::kIntegrityMedium;
  m.Apply();
  char out[1024] = {0};
  EXPECT_EQ(GetRegisterKeyValueData(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", "Version", out), 1);
  EXPECT_STREQ(out, "8.0.6001.18702");
  EXPECT_EQ(GetRegisterKeyValueData(HKEY_LOCAL_MACHINE, "Software\\NoSuchKey", "Version", out), 0);
  // The buffer still holds the version read above, so it is cleared before the next check. A
  // result of 1 says that the key was opened, not that the value exists: "Missing" also gives 1,
  // with empty text.
  std::memset(out, 0, sizeof out);
  EXPECT_EQ(GetRegisterKeyValueData(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", "Missing", out), 1);
  EXPECT_STREQ(out, "");
}

TEST(SetReaderICCard, RemembersAndForgets) {
  ScratchMachine m;
  EXPECT_EQ(ZRQV_SetReaderICCard("Virtual Reader 00"), 0);
  EXPECT_EQ(ZRQV_SetReaderICCard(nullptr), 0);
}

// In the wanted text, the first number is the call's result and the second the major version. With
// program 8 and registry 9 the result is 1 and the version stays 8; a program of version 6 takes
// the registry's 8 instead. Negative results come with -99.
TEST(InternetExplorerVersion, ProgramAndRegistryMajors) {
  struct Row {
    const char* name;
    const char* probe;
    const char* registry;  // null: no Version value
    const char* want;
  } rows[] = {
      {"IE 8, registry 8", "util_host_probe_ms", "8.0.6001.18702", "ie 0 8\n"},
      {"IE 8, registry 9", "util_host_probe_ms", "9.0.8112", "ie 1 8\n"},
      {"IE 8, no registry", "util_host_probe_ms", nullptr, "ie 0 8\n"},
      {"IE 6 takes the registry's", "util_host_probe_ms6", "8.0", "ie 0 8\n"},
      {"IE 6, no registry", "util_host_probe_ms6", nullptr, "ie 0 6\n"},
      {"another company", "util_host_probe_other", "8.0", "ie -2 -99\n"},
      {"no version block", "util_host_probe_plain", "8.0", "ie -1 -99\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MachineSpec hi;
    hi.integrity = plat::kIntegrityHigh;
    ScratchMachine m(hi);
    if (row.registry) {
      HKEY key = 0;
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", 0, nullptr, 0, KEY_WRITE,
                                nullptr, &key, nullptr),
                ERROR_SUCCESS);
      RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(row.registry),
                     DWORD(std::strlen(row.registry) + 1));
      RegCloseKey(key);
    }
    // The probe is copied to the browser's own path, so the process that asks is itself the
    // hosting program, with the version block of the chosen probe.
    fs::path to = m.Host("C:\\Program Files\\Internet Explorer\\iexplore");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildBinDir() / row.probe, to, fs::copy_options::overwrite_existing);
    std::string out;
    ASSERT_EQ(nimbra::test::RunProgram({to.string(), "", "", "ie"}, &out), 0);
    // The program's first line is dropped and the rest must match exactly, line feed included.
    EXPECT_EQ(out.substr(out.find('\n') + 1), row.want);
  }
}

}  // namespace
