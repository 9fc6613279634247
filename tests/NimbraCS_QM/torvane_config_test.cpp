// Torvane.cfg on a throwaway machine: the reader's line rules, defaults only
// after a negative read, and a writer that keeps the lines it does not own.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/system.h>

#include <machine_fixture.h>
#include <write_fault.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "qv_common/torvane_config.h"

namespace {

using qvcs::TorvaneConfig;
constexpr char kPath[] = "C:\\cfg\\Torvane.cfg";

// Runs the reader and writer on one path of a scratch machine. The same config object serves a
// whole test, so values from an earlier read are still in it when the next one starts.
class TorvaneCfg : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_;
  std::unique_ptr<TorvaneConfig> c_ = std::make_unique<TorvaneConfig>();

  // Replaces the file, then returns the reader's own code: 0 for a well-formed text, negative for
  // a malformed one.
  int Read(const std::string& text) {
    machine_.PutFile(kPath, text);
    return qvcs::ReadTorvaneConfig(*c_, kPath);
  }
  // Opened in binary so that CR LF and bare LF stay distinct in the comparison.
  std::string FileText() {
    std::ifstream f(machine_.Host(kPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

}  // namespace

TEST_F(TorvaneCfg, LineRules) {
  // Each text is sized to a field's edge. 4,095 characters and the terminator fill a 4,096-byte
  // folder field, so KeyDBDir, which needs one more for its backslash, refuses the same text
  // LogDir takes. 128 characters leave no room for the terminator in a 128-byte field.
  const std::string dir4095(4095, 'd'), ip128(128, '1');
  struct Case {
    const char* what;
    std::string text;
    bool malformed;
    std::function<void(const TorvaneConfig&)> check;
  } cases[] = {
      {"tab as blank", "LogLevel\t3\n", false, [](auto& c) { EXPECT_EQ(c.LogLevel, 3); }},
      {"nothing after the blank", "LogLevel \n", true, [](auto& c) { EXPECT_EQ(c.LogLevel, 0); }},
      {"no TVNPort line", "TVNIP 10.0.0.1\r\nListen 7\r\n", false,
       [](auto& c) {
         // An absent key reads as 0 and does not make the file malformed.
         EXPECT_EQ(c.TVNPort, 0);
         EXPECT_STREQ(c.TVNIP, "10.0.0.1");
         EXPECT_EQ(c.Listen, 7);
       }},
      {"port in 16 bits", "TVNPort 70000\n", false, [](auto& c) { EXPECT_EQ(c.TVNPort, 70000 - 65536); }},
      {"key database folder gets a backslash", "KeyDBDir  C:\\keys  \n", false, [](auto& c) { EXPECT_STREQ(c.KeyDBDir, "C:\\keys\\"); }},
      {"keys are whole words", "KeyDBDir30 D:\\k\\\n", false,
       [](auto& c) {
         // KeyDBDir is a prefix of KeyDBDir30, so a prefix match would have put text here.
         EXPECT_STREQ(c.KeyDBDir, "");
         EXPECT_STREQ(c.KeyDBDir30, "D:\\k\\");
       }},
      {"case-sensitive, unknown keys ignored", "loglevel 4\nLang 1033\nLogLevel 2\n", false, [](auto& c) { EXPECT_EQ(c.LogLevel, 2); }},
      {"empty text value", "ProviderName \t \n", true, [](auto& c) { EXPECT_STREQ(c.ProviderName, ""); }},
      {"text value of 128", "TVNIP " + ip128 + "\n", true, [](auto& c) { EXPECT_STREQ(c.TVNIP, ""); }},
      {"text value of 127 fits", "TVNIP " + ip128.substr(1) + "\n", false, [](auto& c) { EXPECT_EQ(strlen(c.TVNIP), 127u); }},
      {"a folder is never cut", "LogDir " + dir4095 + "x\n", true, [](auto& c) { EXPECT_STREQ(c.LogDir, ""); }},
      {"a folder of 4095 fits", "LogDir " + dir4095 + "\n", false, [](auto& c) { EXPECT_EQ(strnlen(c.LogDir, 4096), 4095u); }},
      {"no room for the backslash", "KeyDBDir " + dir4095 + "\n", true, [](auto& c) { EXPECT_STREQ(c.KeyDBDir, ""); }},
      {"last line without a line end", "NumSlots 9", false, [](auto& c) { EXPECT_EQ(c.NumSlots, 9); }},
  };
  for (const auto& c : cases) {
    // Set anew for each case: the reader resets the settings (LogLevel 3 from the first case must
    // be 0 in the second) but has to leave cfgPath alone.
    std::strcpy(c_->cfgPath, "kept");
    const int rc = Read(c.text);
    // Only the sign is compared. A malformed file still counts as loaded, as bLoaded shows.
    EXPECT_EQ(rc < 0, c.malformed) << c.what << " " << rc;
    EXPECT_EQ(c_->bLoaded, 1) << c.what;
    EXPECT_STREQ(c_->cfgPath, "kept") << c.what;
    c.check(*c_);
  }
}

TEST_F(TorvaneCfg, DefaultsFillOnlyWhatIsEmpty) {
  // The reader applies no defaults itself: after a missing file LogLevel is 0, not -1.
  EXPECT_EQ(qvcs::ReadTorvaneConfig(*c_, "C:\\cfg\\missing.cfg"), -1);
  EXPECT_EQ(c_->LogLevel, 0);
  // The bad first line makes the result negative, yet the lines after it are still read, which
  // leaves a mix of set and empty fields for the defaults.
  ASSERT_LT(Read("LogLevel \nTVNIP 10.1.1.1\nIdleTime 45\n"), 0);
  qvcs::ApplyTorvaneConfigDefaults(*c_);
  // The KeyDBDir default hangs on the Windows folder, so the expected text is built from it at run
  // time.
  char windows[MAX_PATH] = {};
  ASSERT_GT(GetWindowsDirectoryA(windows, sizeof windows), 0u);
  EXPECT_EQ(c_->LogLevel, -1);
  EXPECT_EQ(c_->TVNPort, 3303);
  EXPECT_STREQ(c_->TVNIP, "10.1.1.1");
  EXPECT_EQ(c_->IdleTime, 45);
  EXPECT_EQ(c_->Listen, 5);
  EXPECT_EQ(c_->NumSlots, 128);
  EXPECT_EQ(std::string(c_->KeyDBDir), std::string(windows) + "\\yessign\\");
  EXPECT_STREQ(c_->KeyDBDir30, "C:\\TarvokSSL\\Key\\");
  EXPECT_STREQ(c_->LDAPAddress, "");
  EXPECT_EQ(c_->ChkMode, 0);
  EXPECT_STREQ(c_->ProviderName, "TrustedNet Connect 2 Smart Card CSP");
}

TEST_F(TorvaneCfg, WriterKeepsOtherLinesAndAppendsMissingKeysInOrder) {
  // Mixes CR LF, bare LF, a tab, repeated blanks and a last line without an end, so that any
  // normalising of foreign lines would show.
  const std::string original =
      "# session manager\r\n"
      "Lang 1033\r\n"
      "LogLevel\t2\r\n"
      "Custom  value with  blanks\n"
      "IdleTime 99\n"
      "TVNIP 10.0.0.9";
  ASSERT_EQ(Read(original), 0);
  c_->IdleTime = 30;
  std::strcpy(c_->ProviderName, "Provider X");
  // Cleared so that the 1 checked below can only come from the writer.
  c_->bLoaded = 0;
  ASSERT_EQ(qvcs::WriteTorvaneConfig(*c_, kPath), 0);
  EXPECT_EQ(c_->bLoaded, 1);
  // Lines of unknown keys keep their bytes, CR LF included. Known keys are rewritten where they
  // stand as name, three blanks, value and LF: LogLevel loses its tab and CR, and TVNIP gains a
  // line end before anything is appended. The eleven keys not found follow, even when zero or
  // empty.
  EXPECT_EQ(FileText(),
            "# session manager\r\n"
            "Lang 1033\r\n"
            "LogLevel   2\n"
            "Custom  value with  blanks\n"
            "IdleTime   30\n"
            "TVNIP   10.0.0.9\n"
            "TVNPort   0\n"
            "LDAPAddress   \n"
            "KeyDBDir   \n"
            "KeyDBDir30   \n"
            "LogDir   \n"
            "NumSlots   0\n"
            "Listen   0\n"
            "ProxyUsage   0\n"
            "ChkMode   0\n"
            "DefaultCSP   0\n"
            "ProviderName   Provider X\n");
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(std::string(kPath) + ".new")));
  // What it wrote reads back the same.
  auto again = std::make_unique<TorvaneConfig>();
  // The result is not checked, because the file now holds keys with empty values and LineRules
  // counts such a line as malformed.
  qvcs::ReadTorvaneConfig(*again, kPath);
  EXPECT_EQ(again->IdleTime, 30);
  EXPECT_STREQ(again->ProviderName, "Provider X");

  // A new file holds the fourteen lines in the writer's order.
  ASSERT_EQ(qvcs::WriteTorvaneConfig(*c_, "C:\\cfg\\fresh.cfg"), 0);
  std::ifstream f(machine_.Host("C:\\cfg\\fresh.cfg"));
  std::string first;
  std::getline(f, first);
  EXPECT_EQ(first, "TVNIP   10.0.0.9");
  // The writer does not create missing folders.
  EXPECT_EQ(qvcs::WriteTorvaneConfig(*c_, "C:\\no\\such\\folder\\Torvane.cfg"), -1);
}

// A file the writer cannot read whole (no file but a folder, more than 1 MiB)
// or cannot write (the medium fails midway) is left byte for byte and the
// write reports -1; the reader reports such a file as unreadable, never as
// empty or cut.
TEST_F(TorvaneCfg, AFileThatCannotBeReadOrWrittenWholeIsLeftAsItWas) {
  struct Case {
    const char* what;
    std::string text;  // empty: a folder stands where the file goes
    // Below zero, the file itself is the obstacle and the reader must refuse it too. With 12 the
    // file is readable and only the write fails.
    long long fail_after = -1;
  } cases[] = {
      {"a folder in place of the file", "", -1},
      {"more than 1 MiB", "# " + std::string(1 << 20, 'x') + "\nLogLevel 2\n", -1},
      {"the medium fails midway", "# keep me\r\nLang 1033\r\nLogLevel 2\n", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case leaves a folder at this path, which has to go before a file can stand there.
    std::filesystem::remove_all(machine_.Host(kPath));
    if (c.text.empty()) std::filesystem::create_directories(machine_.Host(kPath));
    else machine_.PutFile(kPath, c.text);
    // Takes in the whole folder, so a temporary file left beside the target would fail the
    // comparison as well.
    const auto before = nimbra::test::TreeBytes(machine_.Host("C:\\cfg"));
    if (c.fail_after < 0) {
      EXPECT_EQ(qvcs::ReadTorvaneConfig(*c_, kPath), -1) << "unreadable, never empty";
    }
    // Differs from the 2 in the files, so a write that got through would change their bytes.
    c_->LogLevel = 4;
    {
      // The fault ends with this block, before the folder is compared.
      nimbra::test::ScopedWriteFault fault({0, c.fail_after, false});
      EXPECT_EQ(qvcs::WriteTorvaneConfig(*c_, kPath), -1);
    }
    EXPECT_EQ(nimbra::test::TreeBytes(machine_.Host("C:\\cfg")), before);
  }
}

// Loading joins the read and the defaults. The same object is loaded twice, so the 0 in TVNPort
// after the second load also shows that the 3303 filled in by the first does not linger.
TEST(TorvaneCfgLoad, DefaultsOnlyAfterANegativeRead) {
  nimbra::test::ScratchMachine machine({.os = nimbra::test::MachineSpec::Os::Win7});
  auto c = std::make_unique<TorvaneConfig>();
  EXPECT_EQ(qvcs::LoadTorvaneConfig(*c), -1) << "no file anywhere";
  EXPECT_EQ(c->TVNPort, 3303);
  EXPECT_EQ(c->LogLevel, -1);

  char pf[MAX_PATH] = {};
  ASSERT_GT(GetEnvironmentVariableA("ProgramFiles", pf, sizeof pf), 0u);
  machine.PutFile(std::string(pf) + "\\Brenmoor\\TarvokWeb\\ActiveX\\conf\\Torvane.cfg", "LogLevel 3\nLang 1033\n");
  EXPECT_EQ(qvcs::LoadTorvaneConfig(*c), 0);
  EXPECT_EQ(c->LogLevel, 3);
  EXPECT_EQ(c->TVNPort, 0) << "a well-formed file gets no defaults";
  // The file was put under Program Files, but cfgPath names the one under LocalLow.
  const std::string path = c->cfgPath;
  EXPECT_NE(path.find("\\AppData\\LocalLow\\Brenmoor\\TarvokWeb\\ActiveX\\conf\\Torvane.cfg"), std::string::npos) << path;
}
