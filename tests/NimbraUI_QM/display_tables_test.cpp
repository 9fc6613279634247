// The issuer and policy display tables: the line parser, the 100-entry cap,
// the page's ".tmp" copies byte for byte, the flag, and the folders by system.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <qvUACWrapper_QM.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "convert_table.h"
#include "display_tables.h"
#include "machine_fixture.h"
#include "test_pki.h"
#include "write_fault.h"

namespace {

using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

struct Entry {
  std::string key, display, extra;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> Parse(const std::string& text) {
  static nimui::ConvertTable table;
  nimui::ParseConvertTable(plat::AsBytes(text), table);
  std::vector<Entry> out;
  for (int i = 0; i < table.count; ++i) {
    const auto& e = table.entries[i];
    out.push_back({e.key, e.display, e.extra});
  }
  return out;
}

TEST(ConvertTableParser, LinesAsThePageWritesThem) {
  const std::string long_key(1100, 'k');
  struct Case {
    const char* what;
    std::string text;
    std::vector<Entry> want;
  } cases[] = {
      {"plain", "CA1:First CA\n", {{"CA1", "First CA", ""}}},
      {"blanks and CRLF trimmed", "  CA1 \t:  First CA  \r\n", {{"CA1", "First CA", ""}}},
      {"extra keeps its colons and CR", "k:d:x:y\r\n", {{"k", "d", "x:y\r"}}},
      {"leading colons and a run of colons", "::k:::d\n", {{"k", "d", ""}}},
      {"key and colon only", "k:\nk2:   \n", {}},
      {"empty key", ":d\n  :d\n", {}},
      {"no colon", "just text\n", {}},
      {"last line without LF", "a:b\nc:d", {{"a", "b", ""}, {"c", "d", ""}}},
      {"fields cut to 127", std::string(200, 'x') + ":d\n", {{std::string(127, 'x'), "d", ""}}},
      // 1,023 bytes of key without a colon, then the rest is a line of its own.
      {"over-long line in pieces", long_key.substr(0, 1023) + long_key.substr(1023) + ":tail\n",
       {{std::string(77, 'k'), "tail", ""}}},
      {"zero byte ends the text", std::string("a:b\0:c\n", 7), {{"a", "b", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.text), c.want) << c.what;
}

TEST(ConvertTableParser, KeepsAtMostAHundredEntries) {
  std::string text;
  for (int i = 0; i < 130; ++i) text += "k" + std::to_string(i) + ":d\n";
  auto got = Parse(text);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.back().key, "k99");
}

TEST(ConvertTableParser, UpdatesCutTheDisplayAtAColonNewEntriesDoNot) {
  static nimui::ConvertTable table;
  std::memset(&table, 0, sizeof table);
  EXPECT_EQ(nimui::SetConversion(table, "CA", "Shown:more", nullptr), 0);
  EXPECT_STREQ(table.entries[0].display, "Shown:more");
  EXPECT_EQ(nimui::SetConversion(table, "ca", "New:more", "x"), 0);
  EXPECT_STREQ(table.entries[0].display, "New");
  EXPECT_STREQ(table.entries[0].extra, "x");
  EXPECT_EQ(nimui::SetConversion(table, "CA", "Again", ""), 0);
  EXPECT_STREQ(table.entries[0].extra, "x") << "an empty extra keeps the old one";
  for (int i = 1; i < 100; ++i) ASSERT_EQ(nimui::SetConversion(table, "k" + std::to_string(i), "d", nullptr), 0);
  EXPECT_EQ(nimui::SetConversion(table, "one more", "d", nullptr), -1);
  EXPECT_EQ(nimui::SetConversion(table, "k5", "updated", nullptr), 0) << "a full table still updates";
}

class DisplayTables : public ::testing::Test {
 protected:
  // The flags are the process's: a case that set "TRUE" would send the next
  // suite's lists to the page's table.
  ~DisplayTables() override {
    SetConvertTableFlag(1, "");
    SetConvertTableFlag(2, "");
  }
  void Use(MachineSpec::Os os, int language) {
    MachineSpec spec;
    spec.os = os;
    // The old machine goes first: its end puts back the root it found, which
    // would otherwise undo the new machine's.
    machine.reset();
    machine = std::make_unique<ScratchMachine>(spec);
    ZRQV_SetLanguage(language);
    SetConvertTableFlag(1, "");
    SetConvertTableFlag(2, "");
  }
  std::string ConfFolder() const {
    if (CheckVista(0) != 1) return "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\conf";
    char profile[MAX_PATH + 1] = "";
    qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, profile);
    return std::string(profile) + "\\AppData\\LocalLow\\Brenmoor\\TarvokWeb\\ActiveX\\conf";
  }
  std::string Read(const std::string& winpath) const {
    return nimbra::test::ReadText(machine->Host(winpath));
  }
  static std::string Issuer(const char* name) {
    char out[1024] = "";
    nimui::GetIssuerConversion(name, out);
    return out;
  }
  std::unique_ptr<ScratchMachine> machine;
  const std::string machine_conf = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\conf";
};

// NT 6: the machine's file is copied to the profile once and read from there;
// the page's table goes to the ".tmp" sibling byte for byte and is read while
// the flag is exactly "TRUE".
TEST_F(DisplayTables, PerUserCopyAndThePagesTable) {
  Use(MachineSpec::Os::Win7, 1033);
  machine->PutFile(machine_conf + "\\issuer.tbl", "CA1:Machine CA\n");
  EXPECT_EQ(InitIssuerConvertTable(), 0);
  EXPECT_EQ(Issuer("ca1"), "Machine CA");
  EXPECT_EQ(Issuer("Other CA"), "Other CA");
  EXPECT_EQ(Read(ConfFolder() + "\\issuer.tbl"), "CA1:Machine CA\n");

  char shown[] = "Page CA";
  EXPECT_EQ(SetIssuerConversion("CA1", shown, "x:y"), 0);
  char added[] = "Added:tail";
  EXPECT_EQ(SetIssuerConversion("CA2", added, nullptr), 0);
  EXPECT_EQ(WriteIssuerTableFile(), 0);
  EXPECT_EQ(Read(ConfFolder() + "\\issuer.tbl.tmp"), "CA1:Page CA:x:y\nCA2:Added:tail\n");
  EXPECT_EQ(InitIssuerConvertTable(), 0);
  EXPECT_EQ(Issuer("CA2"), "Added") << "the writer set the flag; the colon now ends the display";

  EXPECT_EQ(SetConvertTableFlag(1, "true"), 0);
  InitIssuerConvertTable();
  EXPECT_EQ(Issuer("CA1"), "Machine CA") << "only \"TRUE\" sets the flag";
  EXPECT_EQ(SetConvertTableFlag(1, "TRUE"), 0);
  InitIssuerConvertTable();
  EXPECT_EQ(Issuer("CA1"), "Page CA");
  EXPECT_NE(SetConvertTableFlag(3, "TRUE"), 0);
}

// A write that fails midway, or a ".tmp" that is no file, leaves the page's
// earlier table byte for byte, reports the failure and sets no flag: the
// dialogs go on reading the machine's table.
TEST_F(DisplayTables, AFailedWriteKeepsTheEarlierTableAndSetsNoFlag) {
  for (const bool folder_in_place : {false, true}) {
    SCOPED_TRACE(folder_in_place ? "a folder where the table goes" : "the medium fails after 10 bytes");
    Use(MachineSpec::Os::Win7, 1033);
    machine->PutFile(machine_conf + "\\issuer.tbl", "CA1:Machine CA\n");
    EXPECT_EQ(InitIssuerConvertTable(), 0);
    const std::string earlier = "CA1:Earlier page CA with a long display name\n";
    const std::string tmp = ConfFolder() + "\\issuer.tbl.tmp";
    if (folder_in_place) std::filesystem::create_directories(machine->Host(tmp));
    else machine->PutFile(tmp, earlier);
    char shown[] = "Page CA with a display longer than ten bytes";
    EXPECT_EQ(SetIssuerConversion("CA1", shown, nullptr), 0);
    {
      nimbra::test::ScopedWriteFault fault({0, 10, false});
      EXPECT_EQ(WriteIssuerTableFile(), -1);
    }
    if (folder_in_place) {
      EXPECT_TRUE(std::filesystem::is_directory(machine->Host(tmp)));
    } else {
      EXPECT_EQ(Read(tmp), earlier);
    }
    EXPECT_EQ(InitIssuerConvertTable(), 0);
    EXPECT_EQ(Issuer("CA1"), "Machine CA") << "no flag: the machine's table is read";
  }
}

// A table file whose read fails midway (past the first 64 KiB) is not the
// table: the rows read so far and the page's rows are never written back, for
// the issuer table read from its ".tmp" while the flag is set, and for the
// policy table read from the machine's file.
TEST_F(DisplayTables, ATableReadOnlyInPartIsNeverWrittenBack) {
  std::string big;
  for (int i = 0; i < 100; ++i) big += "CA" + std::to_string(i) + ":" + std::string(700, 'd') + "\n";
  struct Case {
    const char* name;
    int kind;  // the flag's kind
    int (*init)();
    int (*set)(const char*, char*, const char*);
    int (*write)();
  } cases[] = {
      {"issuer table", 1, InitIssuerConvertTable, SetIssuerConversion, WriteIssuerTableFile},
      {"policy table", 2, InitPolicyConvertTable, SetPolicyConversion, WritePolicyTableFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use(MachineSpec::Os::WinXP, 1042);
    char policy_file[256] = "";
    ZRQV_LoadString(1042, 0, 1374, 0, policy_file, sizeof policy_file);
    const std::string file = machine_conf + "\\" + (c.kind == 1 ? std::string("issuer.tbl") : policy_file);
    machine->PutFile(file, "CA1:Machine CA\n");
    if (c.kind == 1) {
      machine->PutFile(file + ".tmp", big);
      SetConvertTableFlag(1, "TRUE");
    } else {
      machine->PutFile(file, big);
    }
    const auto before = nimbra::test::TreeBytes(machine->Host(machine_conf));
    {
      nimbra::test::ScopedWriteFault fault({0, -1, false, 2});
      c.init();
    }
    char shown[] = "Page CA";
    EXPECT_EQ(c.set("CA1", shown, nullptr), 0);
    EXPECT_EQ(c.write(), -1);
    EXPECT_EQ(nimbra::test::TreeBytes(machine->Host(machine_conf)), before);
  }
}

TEST_F(DisplayTables, BeforeVistaOnlyKoreanReadsTheIssuerTable) {
  for (int language : {1033, 1042}) {
    Use(MachineSpec::Os::WinXP, language);
    machine->PutFile(machine_conf + "\\issuer.tbl", "CA1:Shown\n");
    EXPECT_EQ(InitIssuerConvertTable(), 0);
    EXPECT_EQ(Issuer("CA1"), language == 1042 ? "Shown" : "CA1") << language;
  }
}

TEST_F(DisplayTables, PoliciesFallBackToTheirTexts) {
  Use(MachineSpec::Os::WinXP, 1033);
  char policy_file[256] = "";
  ZRQV_LoadString(1033, 0, 1374, 0, policy_file, sizeof policy_file);
  machine->PutFile(machine_conf + "\\" + policy_file, "1.2.3:Personal\n");
  InitPolicyConvertTable();
  char known[128] = "", unknown[128] = "", out[128] = "";
  ZRQV_LoadString(1033, 0, 1375, 0, known, sizeof known);
  ZRQV_LoadString(1033, 0, 1376, 0, unknown, sizeof unknown);
  nimui::GetPolicyConversion("1.2.3", out);
  EXPECT_STREQ(out, "Personal");
  nimui::GetPolicyConversion("9.9", out);
  EXPECT_STREQ(out, unknown);
  nimui::GetPolicyConversion(known, out);
  EXPECT_STREQ(out, known);
  char edited[] = "Edited";
  SetPolicyConversion("1.2.3", edited, nullptr);
  EXPECT_EQ(WritePolicyTableFile(), 0);
  EXPECT_EQ(Read(machine_conf + "\\" + policy_file + ".tmp"), "1.2.3:Edited\n");
  InitPolicyConvertTable();
  nimui::GetPolicyConversion("1.2.3", out);
  EXPECT_STREQ(out, "Personal") << "the policy writer sets no flag";
}

}  // namespace
